/*
 * Runs whisper.cpp's program as a child process and turns its JSON file into a Transcript. The
 * constructor settles the program, the speech model and the voice detector; run then makes a
 * temporary folder beside the audio, starts the child, follows its standard error for progress and
 * passes the JSON to parse_whisper_cpp. Meanwhile a StallWatch thread kills a child that has gone
 * silent. The two threads share the watch's mutex and the exited flag, so that no signal is sent
 * once the child has been reaped. Failures of the program come out as WhisperCppFailed, which
 * callers can tell from other errors.
 */
#include "reelkit/speech/whisper_cpp.h"

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include "reelkit/host/children.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/hashes.h"
#include "reelkit/settings/storage.h"
#include "reelkit/speech/segments.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "reelkit/util/utf8_ends.h"

namespace reelkit::speech {

namespace fs = std::filesystem;
using util::json;

namespace {

util::Logger logger() { return util::get_logger("reelkit.providers.whisper"); }

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const util::Regex& progress_pattern() {
  // Matches a line such as "progress =  42%" and captures "42".
  static const util::Regex re("progress\\s*=\\s*(\\d+)%");
  return re;
}

// One character of hiragana/katakana, CJK ideographs or Hangul syllables.
const util::Regex& cjk_pattern() {
  static const util::Regex re("[\\x{3040}-\\x{30FF}\\x{3400}-\\x{9FFF}\\x{AC00}-\\x{D7AF}]");
  return re;
}

// Decodes bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_replace(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    unsigned char c = s[i];
    // The lead byte's high bits give the length: 110xxxxx means 2, 1110xxxx 3, 11110xxx 4. A stray
    // continuation byte gives 0, which counts as invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    // C0 and C1 could only encode values below 0x80, which must take one byte.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // Refuses values that fit in two bytes, and the surrogates U+D800 to U+DFFF, which UTF-8
      // doesn't allow.
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so good text after a bad byte survives: 41 FF 42 becomes "A",
      // U+FFFD, "B".
      ++i;
    }
  }
  return out;
}

// Offsets are in milliseconds: 1500 becomes 1.5 s. A missing key throws.
double ms(const json& offsets, const char* key) { return offsets.at(key).get<double>() / 1000.0; }

// Follows Linux's link to the running program. An unreadable link gives an empty path, which
// shipped_program_roots takes as no place to look.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

// Text length divided by its zlib size, so repetition scores high: 300 bytes packed into 100 give
// 3.0. Very short text can fall below 1, because zlib adds bytes of its own.
std::optional<double> compression_ratio(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The largest size the result can have, so compress2 has enough room; it then overwrites size
  // with the real length.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string buf(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(buf.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::nullopt;
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

// Tokens are pieces of words. For each segment they are filtered, moved to the segment's start,
// joined into words and held within its times, before split_sentences cuts the line. Data without
// "transcription" gives a transcript with no lines.
Transcript parse_whisper_cpp(const json& data) {
  std::vector<TranscriptSegment> lines;
  if (data.contains("transcription")) {
    for (const json& seg : data.at("transcription")) {
      const double start = ms(seg.at("offsets"), "from");
      const double end = ms(seg.at("offsets"), "to");
      const std::string text = util::strip(seg.value("text", std::string()));
      std::vector<const json*> tokens;
      if (seg.contains("tokens") && seg.at("tokens").is_array()) {
        for (const json& t : seg.at("tokens")) {
          const std::string piece = t.value("text", std::string());
          // Markers such as "[_BEG_]" or "<|endoftext|>" aren't speech; kept, they would become
          // words and distort the mean score.
          if (piece.empty() || piece.rfind("[_", 0) == 0 || piece.rfind("<|", 0) == 0) continue;
          tokens.push_back(&t);
        }
      }
      // Moves all tokens by one amount so that the first starts with the segment: for a segment at
      // 12.0 s and a first token at 10.5 s the shift is 1.5, and a token at 11.0 s lands at 12.5
      // s.
      const double shift = tokens.empty() ? 0.0 : start - ms(tokens.front()->at("offsets"), "from");

      struct Raw {
        std::string text;
        double a, b;
      };
      std::vector<Raw> raw;
      for (const json* t : tokens) {
        const std::string piece = t->at("text").get<std::string>();
        const double a = ms(t->at("offsets"), "from") + shift;
        const double b = ms(t->at("offsets"), "to") + shift;
        // A leading blank starts a word, so " Hel" and "lo" join, with the start of the first and
        // the end of the second. Text in these scripts has no such blanks, so a token holding one
        // of their characters starts its own entry. The first token must always start one, as
        // there is no raw.back() yet.
        if (raw.empty() || piece[0] == ' ' || cjk_pattern().search(piece))
          raw.push_back({piece, a, b});
        else {
          raw.back().text += piece;
          raw.back().b = b;
        }
      }
      TranscriptSegment line;
      line.start_sec = start;
      line.end_sec = end;
      line.text = text;
      std::vector<std::string> raw_words;
      for (const Raw& r : raw) {
        // Keeps the word inside the segment: in 10.0 to 12.0 s, a word from 11.8 to 12.3 s ends at
        // 12.0 s. The max in the next step stops an end from coming before its start.
        const double a = std::min(end, std::max(r.a, start));
        const double b = std::min(end, std::max(r.b, start));
        line.words.push_back({util::strip(r.text), a, std::max(a, b)});
        // Keeps the blanks that strip removes from line.words. One entry is added per word, since
        // split_sentences throws when there are fewer.
        raw_words.push_back(r.text);
      }
      double sum = 0.0;
      int count = 0;
      for (const json* t : tokens) {
        if (!t->contains("p") || t->at("p").is_null()) continue;
        const double p = t->at("p").get<double>();
        // A probability of exactly 0 is left out of the mean, like a missing one.
        if (p == 0.0) continue;
        // The floor limits one token to about -13.8. Probabilities 0.5 and 0.25 give -0.69 and
        // -1.39, a mean of about -1.04.
        sum += std::log(std::max(p, 1e-6));
        ++count;
      }
      if (count > 0) line.avg_logprob = sum / count;
      // Taken over the whole segment before the split, because repetition from sentence to
      // sentence wouldn't show in the single pieces.
      line.compression_ratio = compression_ratio(text);
      for (TranscriptSegment& piece : split_sentences(line, raw_words)) lines.push_back(std::move(piece));
    }
  }
  std::optional<std::string> language;
  if (data.contains("result") && data.at("result").is_object() && data.at("result").contains("language") &&
      data.at("result").at("language").is_string())
    language = data.at("result").at("language").get<std::string>();
  return Transcript(language, std::move(lines));
}

std::vector<std::string> whisper_cpp_args(const fs::path& exe, const fs::path& model, const fs::path& audio,
                                          const std::optional<std::string>& language, const fs::path& out,
                                          const EnginePlan& plan, const fs::path& vad, bool context) {
  // The path after -of has no ending: the program adds ".json" itself, which is why run looks for
  // "out.json".
  std::vector<std::string> args = {exe.string(), "-m", model.string(), "-f", audio.string(), "-l",
                                   language && !language->empty() ? *language : "auto",
                                   "-oj", "-ojf", "-of", out.string(),
                                   "-t", std::to_string(plan.threads), "-p", std::to_string(plan.processors),
                                   "-bs", std::to_string(plan.beam_size), "-bo", "1",
                                   "--vad", "-vm", vad.string()};
  args.insert(args.end(), VAD_ARGS.begin(), VAD_ARGS.end());
  // -pp prints the progress lines that run reads, while -np silences the program's other messages.
  args.push_back("-pp");
  args.push_back("-np");
  if (!context) {
    // Allows no tokens of earlier text as context, so a phrase that looped can't prompt its own
    // repetition.
    args.push_back("-mc");
    args.push_back("0");
  }
  return args;
}

std::vector<fs::path> shipped_program_roots() {
  std::vector<fs::path> out;
  fs::path dir = program_dir();
  if (!dir.empty()) {
    // For a program in /opt/app/bin this gives /opt/app/deps, followed by /opt/app/bin/deps.
    out.push_back(dir.parent_path() / "deps");
    out.push_back(dir / "deps");
  }
  return out;
}

std::optional<fs::path> find_whisper_cpp(const fs::path& models_dir) {
  // A copy in the models folder wins over a shipped one.
  if (auto found = whisper_cpp_exe(models_dir)) return found;
  for (const fs::path& root : shipped_program_roots())
    if (auto found = whisper_cpp_exe(root)) return found;
  return std::nullopt;
}

std::string whisper_cpp_version(const fs::path& exe) {
  util::ProcessResult r;
  try {
    r = util::run_process({exe.string(), "--version"}, {.timeout_s = 30});
  } catch (const util::ProgramNotFound&) {
    throw std::runtime_error("whisper.cpp (" + exe.string() + ") didn't start");
  }
  if (r.timed_out) throw std::runtime_error("whisper.cpp --version ran past 30 s");
  std::string text = util::strip(r.out);
  std::string first = text.substr(0, text.find('\n'));
  // A clean exit isn't enough: the first line must also name whisper.cpp, so another program at
  // this path is refused.
  if (r.signal != 0 || r.exit_code != 0 || first.find("whisper.cpp version") == std::string::npos)
    throw std::runtime_error("whisper.cpp (" + exe.string() + ") gave no version: " +
                             util::last_chars(util::strip(r.err + r.out), 300));
  return first;
}

fs::path pinned_file(const fs::path& models_dir, const std::string& repo, const std::string& revision,
                     const PinnedFile& pinned, const std::string& label, double min_free_gb) {
  const models::HubClient& hub = models::default_hub();
  // A cached file is returned before the checks below, so a full disk doesn't stop a model that is
  // already there.
  if (!revision.empty())
    if (auto hit = hub.cached(repo, pinned.name, revision, models_dir)) return *hit;
  // Both the checksum and the revision must be known before anything is fetched, as the download
  // is compared with them.
  if (pinned.sha256.empty())
    throw std::runtime_error("no checksum known for " + repo + "/" + pinned.name + ": add it to the speech tables");
  if (revision.empty()) throw std::runtime_error("no revision pinned for " + repo + ": add it to the speech tables");
  ensure_free(models_dir, static_cast<int64_t>(pinned.size_mb) << 20, min_free_gb, "downloading " + label);
  logger()->info("downloading {} ({})", pinned.name, repo);
  // The check gets the download's temporary path and reports a mismatch by throwing.
  auto fetched = hub.fetch(repo, pinned.name, revision, models_dir, [&](const fs::path& tmp) {
    if (models::sha256(tmp) != pinned.sha256)
      throw std::runtime_error(pinned.name + " failed its checksum; download it again");
  });
  return fetched.path;
}

// ---- stall watch ---------------------------------------------------------------------------

StallWatch::StallWatch(double limit, std::function<void()> kill, std::function<bool()> exited)
    : limit_(limit), kill_(std::move(kill)), exited_(std::move(exited)), last_(monotonic()) {
  // Started in the body, after the initializer list, because loop uses those members at once.
  thread_ = util::start_thread("whisper-watch", [this] { loop(); });
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::alive() { last_ = monotonic(); }

// May be called again: after the first join the thread is no longer joinable. run depends on this,
// as the destructor stops the watch once more.
void StallWatch::stop() {
  done_.set();
  if (thread_.joinable()) thread_.join();
}

void StallWatch::loop() {
  // Looks at least four times per limit and at least every 5 s: a limit of 10 s gives steps of 2.5
  // s, one of 120 s gives 5 s.
  const double step = std::min(5.0, limit_ / 4);
  while (!done_.wait_for(step)) {
    // Held from the exited_ test through the kill. run sets its flag under the same mutex, so the
    // child can't be reaped in between and its pid passed to another process.
    std::lock_guard guard(mutex_);
    if (exited_()) return;
    if (monotonic() - last_ > limit_) {
      // Tells run that the death was a stall; otherwise it would be reported as an ordinary failed
      // exit.
      fired_ = true;
      logger()->warn("whisper.cpp printed nothing for {:.0f} s: stopping it", limit_);
      kill_();
      return;
    }
  }
}

// ---- engine --------------------------------------------------------------------------------

WhisperCppEngine::WhisperCppEngine(const EnginePlan& plan, const fs::path& models_dir, double min_free_gb,
                                   WhisperCppOptions options)
    : plan_(plan), stall_sec_(options.stall_sec) {
  // A given program wins over the caller's search, and that over the usual one.
  std::optional<fs::path> exe = options.program ? options.program
                                : options.find ? options.find(models_dir)
                                               : find_whisper_cpp(models_dir);
  if (!exe) throw std::runtime_error("whisper.cpp isn't installed");
  exe_ = *exe;
  // The default below refers to the constructor's parameters, so it must not outlive this call; as
  // a local it doesn't.
  auto fetch = options.fetch;
  if (!fetch)
    fetch = [&](const PinnedFile& pinned, const std::string& repo, const std::string& revision,
                const std::string& label) { return pinned_file(models_dir, repo, revision, pinned, label, min_free_gb); };
  // Looked up before any fetch, so an unknown model fails without a download.
  auto row = WHISPER_CPP_FILES.find(plan.model);
  if (row == WHISPER_CPP_FILES.end())
    throw std::out_of_range("whisper.cpp has no model file for \"" + plan.model + "\"");
  model_ = fetch(row->second, WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "the " + plan.model + " speech model");
  vad_ = fetch(VAD_FILE, VAD_REPO, VAD_REVISION, "the voice detector");
}

Transcript WhisperCppEngine::run(const fs::path& audio, const std::optional<std::string>& language,
                                 const ProgressFn& progress, bool context) {
  fs::path folder = audio.parent_path().empty() ? fs::path(".") : audio.parent_path();
  fs::path tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = folder / ("whisper-" + util::token_urlsafe(6));
    std::error_code ec;
    // False without an error means the name is taken, so another is drawn; a real error ends the
    // loop at once.
    if (fs::create_directory(tmp, ec)) break;
    if (ec || attempt > 20) throw std::runtime_error("cannot make a temporary folder in " + folder.string());
  }
  // Cleans up on every way out. Declared before child and watch, it is destroyed after them.
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_folder{tmp};
  const fs::path out = tmp / "out";
  const std::vector<std::string> args = whisper_cpp_args(exe_, model_, audio, language, out, plan_, vad_, context);

  std::unique_ptr<util::ChildProcess> child;
  try {
    util::ChildProcess::Options o;
    o.pipe_stderr = true;
    // whisper.cpp's OpenMP builds spin-wait between steps; beside a busy scan or an editing
    // program that turned a 0.5 s run into 18 s (measured with the 1.9.1 build, load 30 on 8
    // cores). Passive waiting costs nothing on an idle machine.
    o.env_set["OMP_WAIT_POLICY"] = "passive";
    child = children::start_tied(args, o);
  } catch (const util::ProgramNotFound& e) {
    // Reported as WhisperCppFailed, so that the transcriber's CPU fall-back also covers a program
    // that can't start.
    throw WhisperCppFailed(std::string("whisper.cpp didn't start: ") + e.what());
  } catch (const std::system_error& e) {
    throw WhisperCppFailed(std::string("whisper.cpp didn't start: ") + e.what());
  }

  bool exited = false;
  // The negative pid signals the child's process group, the second call the child itself. exited
  // is declared earlier because the watch's thread reads it by reference.
  StallWatch watch(
      stall_sec_, [&] { ::kill(-child->pid(), SIGKILL); ::kill(child->pid(), SIGKILL); }, [&] { return exited; });
  std::deque<std::string> tail;
  try {
    std::string pending;
    char buf[4096];
    auto line_done = [&](const std::string& line) {
      watch.alive();
      tail.push_back(line);
      // Only the last 20 lines are kept, for the message of a failed run.
      if (tail.size() > 20) tail.pop_front();
      if (progress) {
        if (auto m = progress_pattern().search(line)) {
          const std::string digits = m->str(1);
          // A number of more than six digits isn't parsed, so std::stod can't throw on it; it ends
          // up as 1.0. "42" becomes 0.42.
          double pct = digits.size() > 6 ? 1e6 : std::stod(digits);
          progress(std::min(1.0, pct / 100.0));
        }
      }
    };
    for (;;) {
      ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or part of one: from "a\nb" the first line is handled and
      // "b" waits for more.
      while ((nl = pending.find('\n')) != std::string::npos) {
        line_done(pending.substr(0, nl + 1));
        pending.erase(0, nl + 1);
      }
    }
    // The last line may come without a newline.
    if (!pending.empty()) line_done(pending);
    // The program closed its standard error; wait for it to end, the watch still on guard.
    for (;;) {
      {
        // Polling and setting the flag are one step under the mutex, so the watch can't signal
        // between the child's end and the flag.
        std::lock_guard guard(watch.lock());
        if (child->poll()) {
          exited = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    {
      std::lock_guard guard(watch.lock());
      exited = true;  // the watch must not signal a process we are about to reap
    }
    // Also reached when the progress callback throws. The watch is joined before the child is
    // stopped, and the exception then goes on to the caller.
    watch.stop();
    child->stop(0.0);
    throw;
  }
  // Joined before fired is read, so the answer is final.
  watch.stop();
  if (watch.fired()) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", stall_sec_);
    throw WhisperCppFailed(std::string("whisper.cpp stopped responding for ") + limit + " s");
  }
  // A child without an exit code counts as failed through the -1.
  const int code = child->exit_code().value_or(-1);
  const fs::path json_path = tmp / "out.json";
  std::error_code ec;
  if (code != 0 || !fs::is_regular_file(json_path, ec)) {
    std::string joined;
    for (const std::string& l : tail) joined += l;
    const std::string err = util::last_chars(util::strip(utf8_replace(joined)), 1500);
    throw WhisperCppFailed("whisper.cpp failed (" + std::to_string(code) + "): " + err);
  }
  std::ifstream in(json_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A token may hold only part of a multi-byte character. The parser rejects invalid UTF-8, so
  // such bytes are replaced first.
  const json data = json::parse(utf8_replace(ss.str()));
  return parse_whisper_cpp(data);
}

}  // namespace reelkit::speech
