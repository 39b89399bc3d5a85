// The moment describer: Qwen3-VL-4B-Instruct (Q8_0 with its vision projector) in a llama-server
// child writes what happens in about 30 seconds of a video from six frames spread over it, what
// is said in it and who was recognised in it. Same design as the shot recorder (vlm.h): a pinned
// model, a prompt, a slot rule, a cleaning step, one request per moment and a parallel run in
// which input/output failures lose only their own moment. Its sampling limits (a repeat
// penalty, DRY sampling, 30 words a field) stop the loops models of this size fall into on busy
// scenes.
//
// Ownership and threads: as in vlm.h; the pool's threads are named "moments".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/models/llama.h"
#include "reelkit/models/llama_server.h"

namespace reelkit::models::moments {

extern const GgufModel MODEL;
inline constexpr const char* MOMENT_MODEL_ID = "qwen3-vl-4b-mom1";
inline constexpr int MAX_TOKENS = 300;
inline constexpr int CTX_PER_SLOT = 3072;
inline constexpr size_t MAX_DIALOGUE_CHARS = 2500;
inline constexpr double REQUEST_TIMEOUT = 600;
inline constexpr size_t PROGRESS_EVERY = 10;
extern const char* const PROMPT;
extern const char* const LABEL;

// 2 for a card whose memory is known (any number but 0), else 1.
int slots_for_vram(std::optional<int64_t> vram_mb);
// The answer as one paragraph: labels dropped, empty and "none" lines dropped.
std::string clean(const std::string& text);
// The prompt for one moment.
std::string moment_prompt(size_t frames, const std::vector<std::string>& dialogue, const std::vector<std::string>& names);

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, int slots,
                                  double idle_sec);

struct Moment {
  std::vector<std::string> frames;    // JPEG bytes in time order
  std::vector<std::string> dialogue;  // lines in time order
  std::vector<std::string> names;
};

class MomentDescriber {
 public:
  MomentDescriber(const std::filesystem::path& models_dir, double min_free_gb, bool gpu = true,
                  std::optional<int64_t> vram_mb = std::nullopt, double idle_sec = 300,
                  const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = MOMENT_MODEL_ID;

  bool installed() const { return server->installed(); }
  void stop() { server->stop(); }
  std::string describe(const std::vector<std::string>& frames, const std::vector<std::string>& dialogue,
                       const std::vector<std::string>& names);
  // As ShotRecorder::record_all, with progress(n) after every 10th outcome.
  std::vector<std::optional<std::string>> describe_all(const std::vector<Moment>& moments,
                                                       const std::function<void()>& checkpoint = {},
                                                       const std::function<void(size_t)>& progress = {});

  int slots() const { return slots_; }

  std::shared_ptr<ModelServer> server;

 private:
  int slots_;
};

}  // namespace reelkit::models::moments
