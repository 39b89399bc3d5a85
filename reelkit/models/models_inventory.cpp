// The inventory half of reelkit/models/models_cleanup.h: what this version can load, and the
// providers' own folders with what each keeps.
#include "reelkit/models/models_cleanup.h"
#include "reelkit/models/ort_copies.h"
#include "reelkit/models/vocals.h"

namespace reelkit::models {

namespace fs = std::filesystem;

// faster-whisper's table of CTranslate2 Whisper repositories, in its order.
const std::vector<std::pair<std::string, std::string>> SPEECH_LIBRARY_REPOS = {
    {"tiny.en", "Systran/faster-whisper-tiny.en"},
    {"tiny", "Systran/faster-whisper-tiny"},
    {"base.en", "Systran/faster-whisper-base.en"},
    {"base", "Systran/faster-whisper-base"},
    {"small.en", "Systran/faster-whisper-small.en"},
    {"small", "Systran/faster-whisper-small"},
    {"medium.en", "Systran/faster-whisper-medium.en"},
    {"medium", "Systran/faster-whisper-medium"},
    {"large-v1", "Systran/faster-whisper-large-v1"},
    {"large-v2", "Systran/faster-whisper-large-v2"},
    {"large-v3", "Systran/faster-whisper-large-v3"},
    {"large", "Systran/faster-whisper-large-v3"},
    {"distil-large-v2", "Systran/faster-distil-whisper-large-v2"},
    {"distil-medium.en", "Systran/faster-distil-whisper-medium.en"},
    {"distil-small.en", "Systran/faster-distil-whisper-small.en"},
    {"distil-large-v3", "Systran/faster-distil-whisper-large-v3"},
    {"distil-large-v3.5", "distil-whisper/distil-large-v3.5-ct2"},
    {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
    {"turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
};

namespace {

// Takes repo and revision straight from the pin, while the caller chooses the files, so a caller
// can pass more names than the pin lists, as needed() does for PE-Core.
Need pinned(const PinnedRepo& p, std::set<std::string> files, bool in_use, const std::string& label) {
  return Need{p.repo, p.revision, std::move(files), in_use, label};
}

// Going through a set drops the pin's file order and any repeated name.
std::set<std::string> all_files(const PinnedRepo& p) { return {p.files.begin(), p.files.end()}; }

}  // namespace

// The projector file is optional: m.mmproj is read only after has_mmproj() has said it is there,
// so a text-only model yields a set of one file.
Need gguf_need(const GgufModel& m, bool in_use, const std::string& label) {
  std::set<std::string> files = {m.file};
  if (m.has_mmproj()) files.insert(*m.mmproj);
  return Need{m.repo, m.revision, std::move(files), in_use, label};
}

// Builds the list in a fixed order. A feature that is switched off still gets its entry, with
// in_use false, so a caller can tell a known but idle model from a repository that is not in the
// list at all.
std::vector<Need> needed(const ModelCatalogue& c, ModelUse& use) {
  bool enhanced = use.enhanced_search_active();
  bool looks = use.looks_enabled();
  bool records = use.records_enabled();
  auto [engine, speech] = use.speech_plan();
  bool cpp = engine == "whisper.cpp";

  std::vector<Need> out;
  out.push_back(pinned(c.siglip, all_files(c.siglip), true, "Picture search (SigLIP 2)"));
  out.push_back(pinned(c.tagger, all_files(c.tagger), true, "Anime tags"));
  // Standard and enhanced text search exclude each other: with enhanced on, this entry is idle and
  // the enhanced model and reranker below are in use; with it off, the reverse holds.
  out.push_back(pinned(c.text_embed, all_files(c.text_embed), !enhanced, "Standard text search model"));
  bool captions = use.captions_enabled();
  // Used only when captions are on and shot records are off; turning records on makes this model
  // idle and the shot record model below active.
  out.push_back(pinned(c.florence, all_files(c.florence), captions && !records, "Shot descriptions without a GPU"));

  // The set starts with the pinned files and grows by the names that float16_files and int8_files
  // return for the vision and text graphs. Without them those copies would count as files nobody
  // needs.
  std::set<std::string> pe = all_files(c.pe_core);
  for (const auto& n : float16_files(c.pe_core_vision_graph, true)) pe.insert(n);
  for (const auto& n : int8_files(c.pe_core_text_graph)) pe.insert(n);
  out.push_back(pinned(c.pe_core, std::move(pe), looks, "Picture re-rank (PE-Core)"));

  out.push_back(gguf_need(c.video_embed, looks, "Video re-rank (Qwen3-VL-Embedding)"));
  out.push_back(gguf_need(c.vlm, records, "Shot records (Qwen3-VL-2B)"));
  out.push_back(gguf_need(c.moments, use.moments_enabled(), "Moment descriptions (Qwen3-VL-4B)"));
  out.push_back(gguf_need(c.enhanced_text, enhanced, "Enhanced text search model"));
  out.push_back(gguf_need(c.reranker, enhanced, "Reranker"));

  // Stays empty when the engine is another one or when the map has no file for this speech name.
  // The entry is pushed either way, so the repository is listed even with no file to keep.
  std::set<std::string> whisper_files;
  if (cpp) {
    auto it = c.whisper_cpp_files.find(speech);
    if (it != c.whisper_cpp_files.end()) whisper_files.insert(it->second);
  }
  out.push_back(Need{c.whisper_cpp_repo, c.whisper_cpp_revision, std::move(whisper_files), cpp,
                     "Speech to text on the graphics card (" + speech + ")"});
  out.push_back(pinned(c.vad, all_files(c.vad), cpp, "Voice detection for speech to text"));
  out.push_back(pinned(c.voices, all_files(c.voices), true, "Telling voices apart"));
  // The vocals route loads it on demand; listed here so a clean-up never offers it as unused.
  out.push_back(Need{vocals::REPO, vocals::REVISION, std::set<std::string>{vocals::FILE}, true, "Vocals isolation"});

  for (const auto& [size, repo] : c.speech_repos) {
    bool listed = false;
    for (const auto& n : out) listed = listed || n.repo == repo;
    if (listed) continue;
    // The catalogue gives only a size and a repository here, so revision and file set are left as
    // nullopt instead of an empty set.
    out.push_back(Need{repo, std::nullopt, std::nullopt, !cpp && (size == speech || repo == speech),
                       "Speech to text (" + size + ")"});
  }
  return out;
}

// Each entry gives a folder, whether it is in use, a label and the names to keep inside it. The
// whisper.cpp entry depends on the program actually found, the others on the catalogue and the
// settings.
std::vector<ProviderDir> local_dirs(const ModelCatalogue& c, ModelUse& use) {
  std::vector<ProviderDir> out;
  auto exe = use.whisper_cpp_exe();
  // The name carries the first 8 characters of the pinned revision: a revision "0123456789ab"
  // gives "model-embedding-01234567.onnx", so another pin means another file.
  std::string tagged = "model-embedding-" + c.tagger.revision.substr(0, 8) + ".onnx";

  // Remains nullopt when no program was found, which is distinct from a set that keeps nothing.
  std::optional<std::set<std::string>> whisper_keep;
  if (exe) {
    // The build folder: the first part of the program's path below the whisper.cpp folder.
    fs::path rel = exe->lexically_relative(use.models_dir() / c.whisper_cpp_dir);
    // With the folder /m/w, a program at /m/w/b1/bin/x has the relative path b1/bin/x and gives
    // "b1". One at /opt/y/x lies outside, its relative path starts with "..", and its parent's
    // name "y" is taken. The empty test comes first because an empty path has no first part to
    // read.
    std::string build = rel.empty() || *rel.begin() == ".." ? exe->parent_path().filename().string()
                                                            : rel.begin()->string();
    whisper_keep = std::set<std::string>{build};
  }
  out.push_back({c.whisper_cpp_dir, exe.has_value(), "whisper.cpp", whisper_keep});
  out.push_back({c.faces_model_id, use.characters_enabled(), "Face finder", std::set<std::string>{c.faces_model_file}});
  std::set<std::string> tagger_keep = {tagged};
  for (const auto& n : float16_files(tagged)) tagger_keep.insert(n);
  out.push_back({c.tagger_model_id, true, "Anime tags (with embeddings)", tagger_keep});
  out.push_back({c.llama_dir, use.llama_enabled(), "llama.cpp", std::set<std::string>{c.llama_tag}});
  return out;
}

}  // namespace reelkit::models
