// Model inventory and the removal of unused model files (module "reelkit.models_cleanup").
//
// The inventory says what this version can load and whether the feature that loads it is on
// now: one `Need` per model, built from the providers' own download constants (repository,
// pinned revision, file names) gathered in a `ModelCatalogue`, and the providers' own folders
// beside the hub cache with what each keeps. The clean-up lists as removable whatever the
// inventory does not keep ("old": replaced models, other revisions, files or builds this
// version doesn't load; "off": models of features switched off) and removes the items a user
// picks, acting only on a listing made at the moment of removal.
//
// This layer cannot see the scan runner or the speech planner, which live above it, so the
// caller hands their answers in through `ModelUse` (the runner's settings, feature switches
// and speech plan, asked afresh at every call) and the constants through `ModelCatalogue`.
// Nothing persists between calls. `remove` must only run while no scan runs and no model is
// loaded from the models folder (the settings route makes sure of that).
// Thread-safe as far as `ModelUse` is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/llama.h"

namespace reelkit::models {

// One model this version can load.
struct Need {
  std::string repo;
  std::optional<std::string> revision;          // none: any cached revision will do
  std::optional<std::set<std::string>> files;   // none: the whole revision
  bool in_use = false;
  std::string label;
  bool operator==(const Need&) const = default;
};

// One provider folder beside the cache (name relative to the models folder).
struct ProviderDir {
  std::string name;
  bool in_use = false;
  std::string label;
  std::optional<std::set<std::string>> keep;  // none: keep everything
  bool operator==(const ProviderDir&) const = default;
};

// One removable item.
struct Unused {
  std::string id;
  std::string label;
  std::string reason;
  std::string kind;  // "old" or "off"
  std::uintmax_t bytes = 0;
  bool operator==(const Unused&) const = default;
};

inline constexpr const char* OFF_REASON = "Its feature is off; downloads again if you turn it on";

// A provider's pinned files on the hub.
struct PinnedRepo {
  std::string repo;
  std::string revision;
  std::vector<std::string> files;
};

// The speech library's table of model repositories (size name -> repository), in its order.
// Several names may share one repository ("large" and "large-v3").
extern const std::vector<std::pair<std::string, std::string>> SPEECH_LIBRARY_REPOS;

// The providers' download constants, filled by the layer that can see every provider.
struct ModelCatalogue {
  PinnedRepo siglip;      // picture search: every value of its file map
  PinnedRepo tagger;      // anime tags: every value of its file map
  PinnedRepo text_embed;  // standard text search model
  PinnedRepo florence;    // shot descriptions on the processor
  PinnedRepo pe_core;     // every file of every part list
  std::string pe_core_vision_graph;  // the first file of its "vision" list
  std::string pe_core_text_graph;    // the first file of its "text" list
  GgufModel video_embed;
  GgufModel vlm;
  GgufModel moments;
  GgufModel enhanced_text;
  GgufModel reranker;
  std::string whisper_cpp_repo;
  std::string whisper_cpp_revision;
  std::map<std::string, std::string> whisper_cpp_files;  // speech model id -> file name
  PinnedRepo vad;     // one file
  PinnedRepo voices;  // one file
  std::vector<std::pair<std::string, std::string>> speech_repos = SPEECH_LIBRARY_REPOS;
  std::string whisper_cpp_dir = "whisper.cpp";
  std::string faces_model_id = "anime-face-yolov3";
  std::string faces_model_file = "anime-face-yolov3.onnx";
  std::string tagger_model_id = "wd-vit-tagger-v3";
  std::string llama_dir = "llama.cpp";
  std::string llama_tag = llama::TAG;
};

// What the scan runner says now. Every switch is asked when the entry that needs it is built;
// switches may probe the hardware.
class ModelUse {
 public:
  virtual ~ModelUse() = default;
  virtual std::filesystem::path models_dir() = 0;
  virtual bool llama_enabled() = 0;  // the `llama` setting
  virtual bool enhanced_search_active() = 0;
  virtual bool looks_enabled() = 0;
  virtual bool records_enabled() = 0;
  virtual bool moments_enabled() = 0;
  virtual bool captions_enabled() = 0;
  virtual bool characters_enabled() = 0;
  // The speech plan for the runner's settings and speech-model choice: (engine, model id).
  virtual std::pair<std::string, std::string> speech_plan() = 0;
  // The newest installed whisper.cpp program under the models folder, if any.
  virtual std::optional<std::filesystem::path> whisper_cpp_exe() = 0;
};

// The GGUF rule: the record's repository and revision, its file and projector.
Need gguf_need(const GgufModel& m, bool in_use, const std::string& label);
// Every model this version can use, in inventory order.
std::vector<Need> needed(const ModelCatalogue& catalogue, ModelUse& use);
// The provider folders, in order: whisper.cpp, the face finder, the tagger, llama.cpp.
std::vector<ProviderDir> local_dirs(const ModelCatalogue& catalogue, ModelUse& use);

// The removable items: cache items, then provider-folder items.
std::vector<Unused> find_unused(const ModelCatalogue& catalogue, ModelUse& use);
// Removes the listed items among `ids` (others are skipped) and answers the bytes freed.
std::uintmax_t remove(const ModelCatalogue& catalogue, ModelUse& use, const std::vector<std::string>& ids);
// [{"id", "label", "reason", "kind", "bytes"}, ...]
nlohmann::ordered_json as_dicts(const std::vector<Unused>& items);

// Bytes of a file, or of everything below a folder; 0 when missing or unreadable.
std::uintmax_t path_bytes(const std::filesystem::path& path);

}  // namespace reelkit::models
