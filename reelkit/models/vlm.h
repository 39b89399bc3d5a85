// The shot recorder: Qwen3-VL-2B-Instruct (Q8_0 with its vision projector) in a llama-server
// child writes a shot record, one short sentence per field (who, action, setting, mood, camera,
// colours, on-screen text), from up to three frames of a shot and the names of the characters
// recognised in it. Field labels are dropped from the answer, so records do not all look alike
// to the text embedder.
//
// Ownership: the recorder owns its server (started by the first request, stopped when idle; the
// registry stops it before another vision server runs). record and record_all keep no state;
// record_all owns a pool of `slots` "records" threads for the length of one call.
// Thread safety: every call may come from any thread. record_all calls checkpoint on its worker
// threads (so it must be thread-safe) and progress on the calling thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/llama.h"
#include "reelkit/models/llama_server.h"

namespace reelkit::models::vlm {

extern const GgufModel MODEL;
inline constexpr int64_t DOWNLOAD_MB = 2700;
inline constexpr const char* RECORD_MODEL_ID = "qwen3-vl-2b-rec1";
inline constexpr int MAX_TOKENS = 140;
inline constexpr int CTX_PER_SLOT = 2560;
inline constexpr double REQUEST_TIMEOUT = 300;
inline constexpr size_t PROGRESS_EVERY = 25;
extern const char* const PROMPT;
// A field label at the start of an answer line (case ignored).
extern const char* const LABEL;

// Records written at once for a graphics card with this much memory (none: unknown).
int slots_for_vram(std::optional<int64_t> vram_mb);
// The answer as one paragraph of sentences without field labels.
std::string clean_record(const std::string& text);

// The message content: one image part per JPEG (a base64 data address), then the text part.
nlohmann::json content_parts(const std::vector<std::string>& jpegs, const std::string& text);
// "<lead>" + the names joined with ", " + ".", or `nobody` without names.
std::string who_line(const std::vector<std::string>& names, const std::string& lead, const std::string& nobody);

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, int slots,
                                  double idle_sec);

struct Shot {
  std::vector<std::string> frames;  // JPEG bytes in time order
  std::vector<std::string> names;
};

class ShotRecorder {
 public:
  ShotRecorder(const std::filesystem::path& models_dir, double min_free_gb, bool gpu = true,
               std::optional<int64_t> vram_mb = std::nullopt, double idle_sec = 300,
               const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = RECORD_MODEL_ID;

  bool installed() const { return server->installed(); }
  // The cleaned record of one shot (empty text when nothing survives cleaning).
  std::string record(const std::vector<std::string>& frames, const std::vector<std::string>& names);
  // One entry per shot, in order: its record, or none where the request failed with an
  // input/output error (logged as a warning). Any other error ends the call once the outcomes
  // before that shot are in; queued shots then never start. progress(n) after every 25th.
  std::vector<std::optional<std::string>> record_all(const std::vector<Shot>& shots,
                                                     const std::function<void()>& checkpoint = {},
                                                     const std::function<void(size_t)>& progress = {});

  int slots() const { return slots_; }

  std::shared_ptr<ModelServer> server;

 private:
  int slots_;
};

// The run that record_all and the moment describer share: `one(i)` on `slots` workers named
// `name`, a failure of the input/output family logged as `warning` followed by the error's text,
// leaving none, progress(n) after every `every`-th outcome.
std::vector<std::optional<std::string>> run_all(size_t n, int slots, const std::string& name,
                                                const std::function<std::string(size_t)>& one,
                                                const std::function<void()>& checkpoint,
                                                const std::function<void(size_t)>& progress, size_t every,
                                                const std::string& logger, const std::string& warning);

}  // namespace reelkit::models::vlm
