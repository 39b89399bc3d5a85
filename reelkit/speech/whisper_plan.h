// The speech engine plan and the speech model catalogue: which Whisper engine, device, model
// and tuning a transcription on this PC uses, the models users can pick, and the pinned
// download tables of the whisper.cpp and MLX engines.
//
// Ownership: the tables are constants of the build. The functions keep no state: every
// plan_engine call reads the settings and hardware it is given and repeats its probes (the
// installed whisper.cpp program, the graphics-card list, the MLX runtime); it never loads a
// model. Probes run cheapest first and only when their answer can still change the plan.
//
// This build carries no CTranslate2. The plan still names "faster-whisper" where nothing better
// is installed (its engine then refuses to load), but when the engine setting is "auto" and
// whisper.cpp's program is installed with a file for the chosen model, a plan that would need
// CTranslate2 runs whisper.cpp on the CPU instead, so that a PC without a qualifying graphics
// card can still transcribe. Explicit settings (engine, threads) are kept as given.
//
// Thread safety: all functions are reentrant and may be called from any thread at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/models/gpus.h"
#include "reelkit/settings/settings.h"
#include "reelkit/host/system.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::speech {

using models::Gpu;
using models::list_gpus;

// The resolved speech engine of one transcriber.
struct EnginePlan {
  std::string engine;        // "faster-whisper", "whisper.cpp", "mlx", or an explicit setting as given
  std::string device;        // "cuda", "cpu", "vulkan", "metal", or the whisper_device setting as given
  std::string model;         // a catalogue id, or any id pinned by the setting
  int threads = 0;           // CPU threads the engine may use
  std::string compute_type;  // "float16"/"int8", or the whisper.cpp file's quantisation
  int beam_size = 1;
  int batch_size = 8;
  int processors = 1;  // whisper.cpp's processor count

  // Engine and model joined by ":" ("whisper.cpp:large-v3"); what transcripts are stamped with.
  std::string model_id() const { return engine + ":" + model; }
  bool operator==(const EnginePlan&) const = default;
};

// A speech model users can pick.
struct ModelOption {
  std::string id;
  std::string label;
  int download_mb = 0;
  double min_ram_gb = 0;  // whole numbers, answered as integers
  int accuracy = 0;       // 1..5, 5 most accurate
  int speed_cpu = 0;      // 1..5 on a CPU, 5 fastest
  bool multilingual = true;
  std::string licence = "MIT";
  std::string notes;
};

// The catalogue, in the order the panel lists it.
extern const std::vector<ModelOption> WHISPER_MODELS;
// The ids of the catalogue; the only speech-model choices the settings accept.
extern const std::set<std::string> MODEL_IDS;
// Devices that count as a graphics card for the catalogue's speed warning.
extern const std::set<std::string> GPU_DEVICES;

// A single file fetched at a pinned revision and checked against its digest.
struct PinnedFile {
  std::string name;
  std::string sha256;  // 64 lower-case hex digits; empty: not pinned yet, so never downloaded
  int size_mb = 0;
};

// Model id (and the alias "turbo") to the MLX engine's model-hub repository.
extern const std::map<std::string, std::string> MLX_REPOS;

// The repository of whisper.cpp's converted model files and its pinned revision (40 hex
// digits; empty until pinned, and the downloader refuses an unpinned file).
extern const std::string WHISPER_CPP_REPO;
extern const std::string WHISPER_CPP_REVISION;
// Catalogue id to whisper.cpp model file; the same six ids as the catalogue, no alias.
extern const std::map<std::string, PinnedFile> WHISPER_CPP_FILES;

// The voice detector whisper.cpp runs before decoding.
extern const std::string VAD_REPO;
extern const std::string VAD_REVISION;
extern const PinnedFile VAD_FILE;
// Voice-detection arguments of whisper.cpp's program, in order: minimum silence 700 ms (the
// same as the CTranslate2 engine's), speech pad 300 ms, speech threshold 0.35.
extern const std::vector<std::string> VAD_ARGS;

// The folder under the models folder holding installed whisper.cpp builds, one sub-folder per
// build, and the program's name inside each.
inline constexpr const char* WHISPER_CPP_DIR = "whisper.cpp";
inline constexpr const char* WHISPER_CPP_PROGRAM = "whisper-cli";

// A graphics card needs this much memory of its own to be worth running whisper.cpp on.
inline constexpr int64_t VULKAN_MIN_VRAM_MB = 2048;

// Whether this build links the CTranslate2 speech engine.
inline constexpr bool CTRANSLATE2_IN_BUILD = false;

// What plan_engine asks of the machine beyond the hardware record; tests replace these.
struct PlanProbes {
  std::function<std::vector<Gpu>()> list_gpus;  // the graphics cards, afresh at each call
  std::function<bool()> mlx_available;          // the MLX speech runtime can be loaded
  bool ctranslate2 = CTRANSLATE2_IN_BUILD;      // the CTranslate2 engine can be built
  // Finds the installed whisper.cpp program; none: whisper_cpp_exe of the models folder only.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> find_program;
  static PlanProbes system();
};

// The engine, device, model and tuning for `settings` on `hw` (detected when none). `model` is
// the user's preference (none, empty or "auto": recommend from the hardware); a model pinned by
// the whisper_model setting wins over it. `fast` uses all CPU cores but one instead of half.
// Raises nothing of its own; a failing probe's error reaches the caller.
EnginePlan plan_engine(const Settings& settings, const std::optional<Hardware>& hw = std::nullopt,
                       const std::optional<std::string>& model = std::nullopt, bool fast = false);
EnginePlan plan_engine(const Settings& settings, const std::optional<Hardware>& hw,
                       const std::optional<std::string>& model, bool fast, const PlanProbes& probes);

// The model recommended for the hardware; `device` does not change the answer.
std::string auto_model(const Hardware& hw, const std::string& device);

// The catalogue annotated for this PC and the device the current plan uses: one ordered object
// per option with its nine fields, then "recommended", "runs_here" and "warning" (null or text).
util::json model_options(const Hardware& hw, const std::string& device);

// The installed whisper.cpp program: "whisper-cli" directly inside a sub-folder of
// <models_dir>/whisper.cpp, the sub-folder whose name is the highest version (version_less, not
// plain text order); none when no build is installed.
std::optional<std::filesystem::path> whisper_cpp_exe(const std::filesystem::path& models_dir);

// Folder names in version order: digit runs compare as numbers ("b999" < "b1000").
bool version_less(const std::string& a, const std::string& b);

// A graphics card worth running whisper.cpp on: the gpu setting is on and some listed card has
// at least VULKAN_MIN_VRAM_MB. Cards are not listed when the setting is off.
bool vulkan_gpu(const Settings& settings, const std::function<std::vector<Gpu>()>& list = list_gpus);

// Whether the MLX speech runtime can be loaded; asked afresh each time. This build has none.
bool mlx_available();

}  // namespace reelkit::speech
