#include "reelkit/speech/whisper_plan.h"

#include "reelkit/speech/whisper_cpp.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>

namespace reelkit::speech {

namespace fs = std::filesystem;

// Apple Silicon runs the large models well, but only a Mac has one.
#ifdef __APPLE__
constexpr const char* TURBO_NOTES = "Near-best accuracy; recommended with a GPU or Apple Silicon.";
#else
constexpr const char* TURBO_NOTES = "Near-best accuracy; recommended with a GPU.";
#endif

const std::vector<ModelOption> WHISPER_MODELS = {
    {"tiny", "Tiny", 75, 1, 1, 5, true, "MIT", "Fastest; fine for clear dialogue, merges lines together."},
    {"base", "Base", 145, 2, 2, 4, true, "MIT", "Good for older or low-power laptops."},
    {"small", "Small", 484, 3, 3, 3, true, "MIT", "Best balance on most CPUs."},
    {"medium", "Medium", 1530, 5, 4, 2, true, "MIT", "More accurate; slow without a GPU."},
    {"large-v3-turbo", "Large v3 Turbo", 1620, 6, 5, 2, true, "MIT",
     TURBO_NOTES},
    {"large-v3", "Large v3", 3090, 10, 5, 1, true, "MIT", "Highest accuracy; needs a strong GPU."},
};

const std::set<std::string> MODEL_IDS = [] {
  std::set<std::string> ids;
  for (const ModelOption& o : WHISPER_MODELS) ids.insert(o.id);
  return ids;
}();

const std::set<std::string> GPU_DEVICES = {"cuda", "metal", "vulkan"};

const std::map<std::string, std::string> MLX_REPOS = {
    {"tiny", "mlx-community/whisper-tiny"},
    {"base", "mlx-community/whisper-base-mlx"},
    {"small", "mlx-community/whisper-small-mlx"},
    {"medium", "mlx-community/whisper-medium-mlx"},
    {"large-v3", "mlx-community/whisper-large-v3-mlx"},
    {"large-v3-turbo", "mlx-community/whisper-large-v3-turbo"},
    {"turbo", "mlx-community/whisper-large-v3-turbo"},
};

// The revisions and digests are pinned together; a file without a digest would be refused
// rather than fetched unverified.
const std::string WHISPER_CPP_REPO = "ggerganov/whisper.cpp";
const std::string WHISPER_CPP_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";
const std::map<std::string, PinnedFile> WHISPER_CPP_FILES = {
    {"tiny", {"ggml-tiny-q8_0.bin", "c2085835d3f50733e2ff6e4b41ae8a2b8d8110461e18821b09a15c40c42d1cca", 41}},
    {"base", {"ggml-base-q8_0.bin", "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9", 77}},
    {"small", {"ggml-small-q8_0.bin", "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f", 252}},
    {"medium", {"ggml-medium-q8_0.bin", "42a1ffcbe4167d224232443396968db4d02d4e8e87e213d3ee2e03095dea6502", 785}},
    {"large-v3-turbo", {"ggml-large-v3-turbo-q8_0.bin", "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1", 833}},
    {"large-v3", {"ggml-large-v3-q5_0.bin", "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1", 1031}},
};

const std::string VAD_REPO = "ggml-org/whisper-vad";
const std::string VAD_REVISION = "9ffd54a1e1ee413ddf265af9913beaf518d1639b";
const PinnedFile VAD_FILE = {"ggml-silero-v6.2.0.bin", "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987", 1};

const std::vector<std::string> VAD_ARGS = {"-vsd", "700", "-vp", "300", "-vt", "0.35"};

namespace {

// The quantisation a whisper.cpp model file carries: what follows the last "-" of its name,
// without ".bin" ("ggml-large-v3-q5_0.bin" -> "q5_0").
std::string quantisation(const std::string& file_name) {
  std::string stem = file_name.size() >= 4 ? file_name.substr(0, file_name.size() - 4) : file_name;
  size_t dash = stem.rfind('-');
  return dash == std::string::npos ? stem : stem.substr(dash + 1);
}

// Python's "%g": shortest general form, at most six significant digits (10, 7.9, 16).
std::string general_number(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

util::json whole_or_real(double x) {
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9.0e15) return static_cast<int64_t>(x);
  return x;
}

}  // namespace

bool version_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the numbers without leading zeros: by length, then digit by digit.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj;
      const int c = a.compare(zi, ei - zi, b, zj, ej - zj);
      if (c != 0) return c < 0;
      if (ei - i != ej - j) return ei - i < ej - j;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

PlanProbes PlanProbes::system() {
  PlanProbes p;
  p.list_gpus = [] { return models::list_gpus(); };
  p.mlx_available = [] { return speech::mlx_available(); };
  p.ctranslate2 = CTRANSLATE2_IN_BUILD;
  p.find_program = [](const fs::path& models_dir) { return find_whisper_cpp(models_dir); };
  return p;
}

bool mlx_available() {
  // The MLX runtime exists only on Apple silicon; nothing of it is built here.
  return false;
}

bool vulkan_gpu(const Settings& settings, const std::function<std::vector<Gpu>()>& list) {
  if (!settings.gpu) return false;
  for (const Gpu& card : list())
    if (card.vram_mb >= VULKAN_MIN_VRAM_MB) return true;
  return false;
}

std::optional<fs::path> whisper_cpp_exe(const fs::path& models_dir) {
  fs::path root = models_dir / WHISPER_CPP_DIR;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    // Hidden folders are never builds (a wildcard pattern would skip them too).
    if (entry.path().filename().string().rfind('.', 0) == 0) continue;
    if (!entry.is_directory(ec)) continue;
    fs::path program = entry.path() / WHISPER_CPP_PROGRAM;
    if (fs::exists(program, ec) && !fs::is_directory(program, ec)) found.push_back(program);
  }
  if (found.empty()) return std::nullopt;
  // The build folders' names in version order: runs of digits compare as numbers, so "b1000"
  // is newer than "b999" and "v1.10" newer than "v1.9" (plain text order would pick the older).
  return *std::max_element(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return version_less(a.parent_path().filename().string(), b.parent_path().filename().string());
  });
}

std::string auto_model(const Hardware& hw, const std::string& device) {
  // Without a graphics card the large models are marked slow on this computer: the automatic
  // choice is then the best of those that are not.
  if (hw.ram_gb >= 8) return GPU_DEVICES.count(device) ? "large-v3-turbo" : "small";
  if (hw.ram_gb >= 4 && hw.cpu_cores >= 4) return "base";
  return "tiny";
}

EnginePlan plan_engine(const Settings& settings, const std::optional<Hardware>& hw,
                       const std::optional<std::string>& model, bool fast) {
  return plan_engine(settings, hw, model, fast, PlanProbes::system());
}

EnginePlan plan_engine(const Settings& settings, const std::optional<Hardware>& given_hw,
                       const std::optional<std::string>& model, bool fast, const PlanProbes& probes) {
  const Hardware hw = given_hw ? *given_hw : detect_hardware();

  // An empty pin is no pin: it would name no model at all.
  std::string chosen = "auto";
  if (settings.whisper_model != "auto" && !settings.whisper_model.empty())
    chosen = settings.whisper_model;
  else if (model && !model->empty())
    chosen = *model;
  const bool has_file = chosen == "auto" || WHISPER_CPP_FILES.count(chosen) > 0;

  // The program is looked for at most once, and only once the cheaper tests have passed.
  std::optional<bool> program_found;
  auto program_installed = [&] {
    if (!program_found)
      program_found = (probes.find_program ? probes.find_program(settings.models_dir())
                                           : whisper_cpp_exe(settings.models_dir()))
                          .has_value();
    return *program_found;
  };

  std::string engine = settings.whisper_engine;
  const bool automatic = engine == "auto";
  if (engine == "whisper.cpp") {
    engine = has_file && program_installed() ? "whisper.cpp" : "faster-whisper";
  } else if (engine == "auto") {
    const std::string& dev = settings.whisper_device;
    if (hw.apple_silicon && probes.mlx_available && probes.mlx_available())
      engine = "mlx";
    else if (!hw.cuda && (dev == "auto" || dev == "vulkan") && has_file && program_installed() &&
             vulkan_gpu(settings, probes.list_gpus ? probes.list_gpus : std::function<std::vector<Gpu>()>(list_gpus)))
      engine = "whisper.cpp";
    else
      engine = "faster-whisper";
  }

  // Everything but whisper.cpp and MLX runs on CTranslate2; without it, an installed whisper.cpp
  // on the CPU is the only engine that can transcribe. Only an automatic choice falls back: an
  // engine the owner named is kept, and reported as not in this build when it is not.
  bool cpu_whisper_cpp = false;
  if (automatic && !probes.ctranslate2 && engine != "whisper.cpp" && engine != "mlx" && has_file &&
      program_installed()) {
    engine = "whisper.cpp";
    cpu_whisper_cpp = true;
  }

  std::string device;
  if (engine == "mlx")
    device = "metal";
  else if (cpu_whisper_cpp)
    device = "cpu";
  else if (engine == "whisper.cpp")
    device = "vulkan";
  else if (settings.whisper_device != "auto")
    device = settings.whisper_device;
  else
    device = hw.cuda ? "cuda" : "cpu";
  if (device == "vulkan" && engine != "whisper.cpp") device = "cpu";

  EnginePlan plan;
  plan.engine = engine;
  plan.device = device;
  plan.model = chosen == "auto" ? auto_model(hw, device) : chosen;
  if (settings.whisper_threads != 0)
    plan.threads = settings.whisper_threads;
  else
    plan.threads = std::max(1, fast ? hw.cpu_cores - 1 : hw.cpu_cores / 2);

  if (device == "cuda") {
    plan.compute_type = "float16";
    plan.beam_size = 5;
    plan.batch_size = 16;
  } else {
    plan.compute_type = "int8";
    plan.beam_size = 1;
    plan.batch_size = hw.ram_gb >= 8 ? 8 : 4;
  }

  if (engine == "whisper.cpp") {
    plan.compute_type = quantisation(WHISPER_CPP_FILES.at(plan.model).name);
    plan.beam_size = 1;
    // On a card whisper.cpp uses 4 CPU threads; on the CPU it is the CPU engine, with its thread
    // rule (half the cores, or the owner's setting).
    if (!cpu_whisper_cpp) plan.threads = 4;
    plan.processors = std::max(1, settings.whisper_cpp_processors);
  }
  return plan;
}

util::json model_options(const Hardware& hw, const std::string& device) {
  const std::string recommended = auto_model(hw, device);
  const bool gpu = GPU_DEVICES.count(device) > 0;
  util::json out = util::json::array();
  for (const ModelOption& o : WHISPER_MODELS) {
    util::json m = util::json::object();
    m["id"] = o.id;
    m["label"] = o.label;
    m["download_mb"] = o.download_mb;
    m["min_ram_gb"] = whole_or_real(o.min_ram_gb);
    m["accuracy"] = o.accuracy;
    m["speed_cpu"] = o.speed_cpu;
    m["multilingual"] = o.multilingual;
    m["licence"] = o.licence;
    m["notes"] = o.notes;
    m["recommended"] = o.id == recommended;
    const bool runs_here = hw.ram_gb >= o.min_ram_gb;
    m["runs_here"] = runs_here;
    if (!runs_here)
      m["warning"] = "Needs about " + general_number(o.min_ram_gb) + " GB of memory; this computer has " +
                     general_number(hw.ram_gb) + " GB.";
    else if (!gpu && o.speed_cpu <= 2)
      m["warning"] = "Will be slow on this computer (no supported GPU).";
    else
      m["warning"] = nullptr;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace reelkit::speech
