/*
 * Asks a vision model to describe shots and reduces its labelled answer to a plain paragraph. A
 * single record goes from names and frames to a prompt, a chat request and then the cleaning step.
 * The batch form runs that same path on a pool of workers through run_all, which decides which
 * failures leave a gap and which end the batch. The slot count chosen at construction sets both
 * the server's parallel slots and the number of workers.
 */
#include "reelkit/models/vlm.h"

#include <exception>

#include "reelkit/models/served.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::models::vlm {

using json = nlohmann::json;

const GgufModel MODEL = served::RECORDS_MODEL();

const char* const PROMPT =
    "These images are frames from one shot of a video, in time order.\n"
    "{who}\n"
    "Write a search record for this shot. One short sentence per field, at most 12 words each:\n"
    "Who: the characters and what they look like\n"
    "Action: what happens\n"
    "Setting: place, time of day, weather\n"
    "Mood:\n"
    "Camera: shot size and angle\n"
    "Colours:\n"
    "Text: on-screen text, or none\n"
    "Use the given names; describe anyone else by appearance, never guess names.";

// Allows a leading dash or star and both spellings of colours, so "- Colors: red" matches as well.
// Group 1 is the bare field name that clean_record compares.
const char* const LABEL = "^\\s*[-*]?\\s*(who|action|setting|mood|camera|colou?rs|text)\\s*:\\s*";

namespace {
constexpr const char* LOGGER = "reelkit.providers.vlm";

}  // namespace

// An amount of 0 is treated like an unknown one and gives 4. Otherwise the highest limit reached
// decides: 8000 gives 6, 7000 gives 4, 5999 gives 3.
int slots_for_vram(std::optional<int64_t> vram_mb) {
  if (!vram_mb || *vram_mb == 0) return 4;
  if (*vram_mb >= 8000) return 6;
  if (*vram_mb >= 6000) return 4;
  return 3;
}


// "Who: a girl in red." then "Text: none" then "Mood: calm" becomes "a girl in red. calm." Lines
// without a known label are kept whole.
std::string clean_record(const std::string& text) {
  static const util::Regex label(LABEL, util::Regex::Options{.ignore_case = true});
  static const util::Regex none_text("^(none|no text)", util::Regex::Options{.ignore_case = true});
  std::string out;
  for (const auto& line : util::splitlines(text)) {
    std::string field;
    std::string rest = line;
    if (auto m = label.match(line)) {
      field = util::lower(m->str(1));
      rest = line.substr(m->end);
    }
    rest = util::strip(rest);
    // A label with nothing after it adds nothing to the record.
    if (rest.empty()) continue;
    // Tests only the start of the value, and only under the text label: "Text: none visible" is
    // dropped, while "Mood: none" stays.
    if (field == "text" && none_text.match(rest)) continue;
    while (!rest.empty() && rest.back() == '.') rest.pop_back();
    if (!out.empty()) out += " ";
    out += rest + ".";
  }
  return out;
}

json content_parts(const std::vector<std::string>& jpegs, const std::string& text) {
  json parts = json::array();
  for (const auto& j : jpegs)
    parts.push_back(
        json{{"type", "image_url"}, {"image_url", json{{"url", "data:image/jpeg;base64," + util::base64_encode(j)}}}});
  parts.push_back(json{{"type", "text"}, {"text", text}});
  return parts;
}

std::string who_line(const std::vector<std::string>& names, const std::string& lead, const std::string& nobody) {
  if (names.empty()) return nobody;
  std::string out = lead;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + ".";
}

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, int slots,
                                  double idle_sec) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  o.model = MODEL;
  // The context is shared out among the slots, so it grows with them: 4 slots ask for 10240
  // tokens.
  o.args = {"-c", std::to_string(slots * CTX_PER_SLOT), "--parallel", std::to_string(slots), "-fa", "on"};
  o.min_free_gb = min_free_gb;
  o.download_mb = DOWNLOAD_MB;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  o.name = "shot records";
  return o;
}

ShotRecorder::ShotRecorder(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                           std::optional<int64_t> vram_mb, double idle_sec, const ServerFactory& make_server)
    : slots_(gpu ? slots_for_vram(vram_mb) : 2) {
  // Made in the body because server is declared before slots_. In the initialiser list it would be
  // built first, from a slots_ not yet set.
  server = make_server(server_options(models_dir, min_free_gb, gpu, slots_, idle_sec));
}

std::string ShotRecorder::record(const std::vector<std::string>& frames, const std::vector<std::string>& names) {
  std::string who = who_line(names, "Characters recognised in it: ", "No characters were recognised by name.");
  std::string text = util::replace_all(PROMPT, "{who}", who);
  json body = {{"messages", json::array({json{{"role", "user"}, {"content", content_parts(frames, text)}}})},
               {"max_tokens", MAX_TOKENS},
               {"temperature", 0},
               {"frequency_penalty", 0.3}};
  return clean_record(served::reply_content(server->request("/v1/chat/completions", body, REQUEST_TIMEOUT)));
}

std::vector<std::optional<std::string>> run_all(size_t n, int slots, const std::string& name,
                                                const std::function<std::string(size_t)>& one,
                                                const std::function<void()>& checkpoint,
                                                const std::function<void(size_t)>& progress, size_t every,
                                                const std::string& logger, const std::string& warning) {
  // Every entry starts as none, so a skipped failure needs no further marking. Workers write to
  // different elements and need no lock between them.
  std::vector<std::optional<std::string>> out(n);
  if (n == 0) return out;
  served::run_in_order(
      n, static_cast<size_t>(std::max(1, slots)), name,
      [&](size_t i) {
        // Outside the try block, so an exception thrown by checkpoint is never taken for a failed
        // item and logged away.
        if (checkpoint) checkpoint();
        try {
          out[i] = one(i);
        } catch (...) {
          auto error = std::current_exception();
          // Errors outside the input/output family leave the worker unchanged, for run_in_order to
          // deal with.
          if (!served::is_io_failure(error)) throw;
          // Thrown again only to reach the error's text, as an exception_ptr gives no direct
          // access to it.
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            util::get_logger(logger)->warn("{}{}", warning, e.what());
          }
        }
      },
      [&](size_t done) {
        // Counts between multiples are not reported: 60 items with every = 25 give calls at 25 and
        // 50. The value of every must not be 0.
        if (progress && done % every == 0) progress(done);
      });
  return out;
}

std::vector<std::optional<std::string>> ShotRecorder::record_all(const std::vector<Shot>& shots,
                                                                 const std::function<void()>& checkpoint,
                                                                 const std::function<void(size_t)>& progress) {
  return run_all(
      shots.size(), slots_, "records", [&](size_t i) { return record(shots[i].frames, shots[i].names); }, checkpoint,
      progress, PROGRESS_EVERY, LOGGER, "shot record failed: ");
}

}  // namespace reelkit::models::vlm
