/*
 * Turns dialogue lines into a target language by asking a chat model one question per line. The
 * translate call builds one system message for the whole batch, then pairs it with a user message
 * holding the line and its neighbours, and sends the requests through a pool of SLOTS workers.
 * Each reply is kept in two forms, a cleaned single line and the flattened whole. The server
 * options reserve as many parallel slots as the pool has workers, so both sides depend on SLOTS.
 */
#include "reelkit/models/translate.h"

#include "reelkit/models/served.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/util/text.h"

namespace reelkit::models::translate {

using json = nlohmann::json;

const GgufModel MODEL = served::TRANSLATE_MODEL();

const std::map<std::string, std::string>& NAMES() {
  static const std::map<std::string, std::string> names = {
      {"en", "English"}, {"ja", "Japanese"},   {"fr", "French"},  {"de", "German"}, {"es", "Spanish"},
      {"pt", "Portuguese"}, {"it", "Italian"}, {"ko", "Korean"}, {"zh", "Chinese"},
  };
  return names;
}

namespace {

// Takes the half-open range [from, to). An empty range, or one whose text comes out empty, gives
// "(none)", so a section of the user message is not left blank.
std::string join_lines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += "\n";
    out += lines[k];
  }
  return out.empty() ? "(none)" : out;
}


std::string strip_quotes(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string prompt(const std::string& target) {
  auto it = NAMES().find(target);
  // A code missing from the table is put into the prompt as it stands, so "sv" asks for "natural
  // spoken sv" instead of failing.
  const std::string& name = it == NAMES().end() ? target : it->second;
  return "You translate one line of dialogue into natural spoken " + name +
         ". The user message has the lines before it, THE LINE, and the line after it. Translate only THE LINE. "
         "Reply with its " +
         name + " translation only, nothing else.";
}

std::string with_context(const std::vector<std::string>& lines, size_t i) {
  std::string before = join_lines(lines, i >= BEFORE ? i - BEFORE : 0, i);
  // For the last line both ends equal lines.size(), which join_lines turns into "(none)".
  std::string after = join_lines(lines, i + 1, std::min(lines.size(), i + 1 + AFTER));
  return "Before:\n" + before + "\n\nTHE LINE:\n" + lines[i] + "\n\nAfter:\n" + after;
}

// Only the first line that is not blank counts, even if nothing is left of it after cleaning. The
// reply >>> "Hello." becomes Hello. because the marker goes first, then the space that would hide
// the quotes from strip_quotes.
std::string clean_reply(const std::string& text) {
  for (const auto& raw : util::splitlines(text)) {
    std::string line = util::strip(raw);
    if (line.empty()) continue;
    if (line.rfind(">>>", 0) == 0) line = line.substr(3);
    line = util::strip(line);
    line = strip_quotes(line);
    return util::strip(line);
  }
  return "";
}

std::string flatten(const std::string& text) {
  // Python's str.split(): runs of Unicode white space, ends dropped.
  std::string out;
  std::string word;
  std::u32string s = util::to_u32(text);
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += " ";
    out += word;
    word.clear();
  };
  for (char32_t c : s) {
    std::string one;
    util::append_utf8(one, c);
    // A character that strip removes entirely counts as white space, so this follows the same
    // definition as util::strip.
    if (util::strip(one).empty()) {
      flush();
    } else {
      word += one;
    }
  }
  flush();
  return out;
}

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  o.model = MODEL;
  // 1024 tokens of context for each of the SLOTS parallel slots.
  o.args = {"-c", std::to_string(1024 * SLOTS), "--parallel", std::to_string(SLOTS)};
  o.min_free_gb = min_free_gb;
  o.download_mb = MODEL.size_mb;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  o.name = "translation";
  return o;
}

Translator::Translator(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, double idle_sec,
                       const ServerFactory& make_server)
    : server(make_server(server_options(models_dir, min_free_gb, gpu, idle_sec))) {}

std::vector<Translation> Translator::translate(const std::vector<std::string>& lines, const std::string& target) {
  // Sized up front so that each worker writes its own element and the order of the answers does
  // not matter.
  std::vector<Translation> out(lines.size());
  if (lines.empty()) return out;
  const std::string system = prompt(target);
  served::run_in_order(lines.size(), SLOTS, "translate", [&](size_t i) {
    json body = {{"messages", json::array({json{{"role", "system"}, {"content", system}},
                                           json{{"role", "user"}, {"content", with_context(lines, i)}}})},
                 {"temperature", 0},
                 {"max_tokens", 80},
                 {"chat_template_kwargs", json{{"enable_thinking", false}}}};
    std::string reply = served::reply_content(server->request("/v1/chat/completions", body, REQUEST_TIMEOUT));
    out[i] = Translation{clean_reply(reply), flatten(reply)};
  });
  return out;
}

void Translator::stop() { server->stop(); }

}  // namespace reelkit::models::translate
