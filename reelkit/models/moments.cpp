/*
 * Turns the frames, dialogue and names of a moment into one chat request to a llama-server child
 * and the reply into a single paragraph. The constructor fixes the slot count and starts from it
 * when it builds the server options; describe() then builds the prompt, sends the request and
 * cleans the answer, and describe_all() runs describe() over many moments with that same slot
 * count. The prompt's field names and the label pattern used for cleaning must stay in step.
 */
#include "reelkit/models/moments.h"

#include "reelkit/models/served.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/models/vlm.h"
#include "reelkit/util/text.h"

namespace reelkit::models::moments {

using json = nlohmann::json;

// Filled by a call during static initialisation, so initialisers of statics in other source files
// cannot count on it being ready.
const GgufModel MODEL = served::MOMENTS_MODEL();

// moment_prompt fills in {n}, {who} and {dialogue}. The six field names have to match LABEL, or
// clean() would leave a renamed label in the text.
const char* const PROMPT =
    "These are {n} frames, in order, from a moment of an anime video, followed by what is said in it.\n"
    "{who}\n"
    "Dialogue:\n"
    "{dialogue}\n"
    "\n"
    "Describe the moment for a video editor's search index. One line per field, at most 30 words each, never "
    "repeat yourself:\n"
    "People: up to 4 main people on screen, each once, by appearance (hair, clothes, build); use a name only if it "
    "is given above or spoken in the dialogue for that person.\n"
    "Action: what happens, who does what to whom.\n"
    "Setting: where it takes place.\n"
    "Mood: the emotional tone.\n"
    "Dialogue themes: what the talk is about and its meaning (e.g. friendship, a threat, an apology), or \"none\".\n"
    "Look: notable colours, lighting and framing.";

// Matches an optional bullet, the label, the colon and the blanks around them, so for "- Mood:
// tense" the match ends just before "tense".
const char* const LABEL = "^\\s*[-*]?\\s*(people|action|setting|mood|dialogue themes|look)\\s*:\\s*";

namespace {
constexpr const char* LOGGER = "reelkit.providers.moments";

}  // namespace

int slots_for_vram(std::optional<int64_t> vram_mb) { return vram_mb && *vram_mb != 0 ? 2 : 1; }

// Works line by line: "People: a girl in red.." and "Mood: None." become "a girl in red.", since
// the first loses its label and spare full stops and the second is dropped.
std::string clean(const std::string& text) {
  static const util::Regex label(LABEL, util::Regex::Options{.ignore_case = true});
  static const util::Regex none("\"?none\\.?\"?", util::Regex::Options{.ignore_case = true});
  std::string out;
  for (const auto& line : util::splitlines(text)) {
    std::string rest = line;
    if (auto m = label.match(line)) rest = line.substr(m->end);
    rest = util::strip(rest);
    // A full match is required, so a line that merely begins with the word, such as "none of them
    // speaks", is kept.
    if (rest.empty() || none.fullmatch(rest)) continue;
    while (!rest.empty() && rest.back() == '.') rest.pop_back();
    if (!out.empty()) out += " ";
    out += rest + ".";
  }
  return out;
}

std::string moment_prompt(size_t frames, const std::vector<std::string>& dialogue,
                          const std::vector<std::string>& names) {
  std::string who = vlm::who_line(names, "Recognised on screen: ", "Nobody was recognised by name.");
  std::string said;
  // The joined text is cut from its end, so a long dialogue keeps its opening lines.
  for (size_t i = 0; i < dialogue.size(); ++i) said += (i ? "\n" : "") + dialogue[i];
  said = served::first_chars(said, MAX_DIALOGUE_CHARS);
  if (said.empty()) said = "(no dialogue)";
  // Substituted one at a time in this order, so a name or a line that happens to contain
  // "{dialogue}" is not filled in again.
  std::string p = util::replace_all(PROMPT, "{n}", std::to_string(frames));
  // The numbers 5 and 10 are the lengths of "{who}" and "{dialogue}". The second search starts
  // behind the inserted names, which is what keeps a name from being taken for the placeholder.
  size_t at = p.find("{who}");
  p.replace(at, 5, who);
  at = p.find("{dialogue}", at + who.size());
  p.replace(at, 10, said);
  return p;
}

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, int slots,
                                  double idle_sec) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  o.model = MODEL;
  // llama-server divides the -c context among its parallel slots, so it grows with them: 2 slots
  // need 6144 for 3072 each.
  o.args = {"-c", std::to_string(slots * CTX_PER_SLOT), "--parallel", std::to_string(slots), "-fa", "on"};
  o.min_free_gb = min_free_gb;
  o.download_mb = MODEL.size_mb + MODEL.mmproj_mb;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  o.name = "moment descriptions";
  return o;
}

// Without a GPU the card's memory is ignored and one slot is used. slots_ is set before the body
// runs, so the server options can rely on it.
MomentDescriber::MomentDescriber(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                 std::optional<int64_t> vram_mb, double idle_sec, const ServerFactory& make_server)
    : slots_(gpu ? slots_for_vram(vram_mb) : 1) {
  server = make_server(server_options(models_dir, min_free_gb, gpu, slots_, idle_sec));
}

// Temperature 0 makes the model take its likeliest token. Errors from the request or from reading
// the reply are not caught here and reach the caller.
std::string MomentDescriber::describe(const std::vector<std::string>& frames, const std::vector<std::string>& dialogue,
                                      const std::vector<std::string>& names) {
  std::string text = moment_prompt(frames.size(), dialogue, names);
  json body = {{"messages", json::array({json{{"role", "user"}, {"content", vlm::content_parts(frames, text)}}})},
               {"max_tokens", MAX_TOKENS},
               {"temperature", 0},
               {"repeat_penalty", 1.1},
               {"dry_multiplier", 0.8},
               {"dry_base", 1.75},
               {"dry_allowed_length", 3}};
  return clean(served::reply_content(server->request("/v1/chat/completions", body, REQUEST_TIMEOUT)));
}

// Work is spread over slots_ requests, the number the server was set up to handle at once.
std::vector<std::optional<std::string>> MomentDescriber::describe_all(const std::vector<Moment>& moments,
                                                                      const std::function<void()>& checkpoint,
                                                                      const std::function<void(size_t)>& progress) {
  return vlm::run_all(
      moments.size(), slots_, "moments",
      [&](size_t i) { return describe(moments[i].frames, moments[i].dialogue, moments[i].names); }, checkpoint,
      progress, PROGRESS_EVERY, LOGGER, "moment description failed: ");
}

}  // namespace reelkit::models::moments
