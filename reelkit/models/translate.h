// The dialogue translator: Qwen3-4B-Instruct (Q4_K_M) in its own llama-server child turns lines
// of dialogue into the search language, one line per request with two lines before and one
// after as context, four lines at a time. Each result keeps the translated line alone (shown
// and stored) and the whole reply flattened (embedded for meaning search).
//
// Ownership: the translator owns its server (made in the constructor, started by the first
// request, stopped when idle or by stop()). No lock and no state between calls: calls from
// several threads share the server and its slots.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reelkit/models/llama.h"
#include "reelkit/models/llama_server.h"

namespace reelkit::models::translate {

extern const GgufModel MODEL;
inline constexpr size_t SLOTS = 4;
inline constexpr size_t BEFORE = 2;
inline constexpr size_t AFTER = 1;
inline constexpr int PROMPT_VERSION = 2;
inline constexpr double REQUEST_TIMEOUT = 120;
inline constexpr const char* MODEL_ID = "qwen3-4b-instruct-2507-q4km";
// Target language code -> the language's name in the prompt.
const std::map<std::string, std::string>& NAMES();

struct Translation {
  std::string line;      // the translated line alone
  std::string searched;  // the whole reply with white space runs made one space
  bool operator==(const Translation&) const = default;
};

// The system message for a target language code.
std::string prompt(const std::string& target);
// The user message for line i of `lines`.
std::string with_context(const std::vector<std::string>& lines, size_t i);
// The translated line alone, taken from a reply.
std::string clean_reply(const std::string& text);
// The whole reply split at white space and joined with single spaces.
std::string flatten(const std::string& text);

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec);

class Translator {
 public:
  Translator(const std::filesystem::path& models_dir, double min_free_gb, bool gpu = true, double idle_sec = 300,
             const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = MODEL_ID;

  // One Translation per line, in order. No lines: no request. The first failure in line order
  // ends the call once the requests under way have finished; later lines are not sent.
  std::vector<Translation> translate(const std::vector<std::string>& lines, const std::string& target);
  void stop();

  std::shared_ptr<ModelServer> server;
};

}  // namespace reelkit::models::translate
