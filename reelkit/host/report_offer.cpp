/*
 * Works on two small JSON records in the data folder, the stop and the user's choice about being
 * asked. pending combines both into an offer, while what_happened and report_log turn a stop
 * record into text. dismiss deletes the stop, after which pending has nothing to offer until
 * another is recorded.
 */
#include "reelkit/host/report_offer.h"

#include <ctime>
#include <system_error>

#include "reelkit/util/pytruth.h"

namespace reelkit::crash {

namespace {

// Makes a missing key look the same as a stored null, so callers need only a type check.
json value_or_null(const json& rec, const char* key) {
  auto it = rec.find(key);
  return it == rec.end() ? json(nullptr) : *it;
}

// Spells null and booleans as Python does, so a record without a version reads "version None".
// Integers, arrays and objects come out as JSON.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return util::py_float_repr(v.get<double>());
  return v.dump();
}

}  // namespace

bool asks(const fs::path& data_dir) {
  auto rec = read_record(data_dir / PROMPT);
  if (!rec) return true;
  return !util::py_truthy(value_or_null(*rec, "never_ask"));
}

void set_asks(const fs::path& data_dir, bool on) {
  json rec = json::object();
  // The file stores the opposite of the argument, and asks negates it again when reading.
  rec["never_ask"] = !on;
  write_record(data_dir / PROMPT, rec);
}

std::optional<json> last_stop(const fs::path& data_dir) { return read_record(data_dir / LAST_STOP); }

std::optional<json> pending(const fs::path& data_dir) {
  auto rec = last_stop(data_dir);
  // An empty record counts as no stop.
  if (!rec || rec->empty()) return std::nullopt;
  if (!asks(data_dir)) return std::nullopt;
  json offer = json::object();
  for (const char* key : {"kind", "at", "version"}) offer[key] = value_or_null(*rec, key);
  return offer;
}

void dismiss(const fs::path& data_dir, bool never) {
  std::error_code ec;
  // With ec, a file that is already gone or cannot be deleted raises nothing. Deleting first means
  // the stop is already forgotten if set_asks throws.
  fs::remove(data_dir / LAST_STOP, ec);
  if (never) set_asks(data_dir, false);
}

std::string what_happened(const json& rec) {
  json at = value_or_null(rec, "at");
  // A missing or non-numeric time falls back to 0, so the sentence shows the start of the Unix
  // epoch in local time.
  double epoch = at.is_number() ? at.get<double>() : 0.0;
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[64];
  size_t n = std::strftime(when, sizeof(when), "%d %b %Y %H:%M", &tm);
  json kind = value_or_null(rec, "kind");
  // Any kind other than exactly "froze", including none, reads as an unexpected stop.
  std::string what = kind.is_string() && kind.get<std::string>() == "froze" ? "froze and restarted itself"
                                                                          : "stopped unexpectedly";
  return "Tavelin " + what + " (" + std::string(when, n) + ", version " +
         as_text(value_or_null(rec, "version")) + ").";
}

std::vector<std::string> report_log(const json& rec, const fs::path& logs_dir) {
  std::vector<std::string> lines;
  json log = value_or_null(rec, "log");
  if (log.is_array())
    for (const auto& l : log) lines.push_back(l.is_string() ? l.get<std::string>() : as_text(l));
  json faults = value_or_null(rec, "faults");
  if (faults.is_string() && !faults.get<std::string>().empty()) {
    lines.emplace_back();
    lines.emplace_back(CRASH_TRACE_HEAD);
    for (auto& l : split_lines(faults.get<std::string>())) lines.push_back(std::move(l));
  }
  json stuck = value_or_null(rec, "stuck");
  if (stuck.is_string() && !stuck.get<std::string>().empty()) {
    // Only a bare file name in the logs folder is read; anything else names no dump.
    fs::path name = stuck.get<std::string>();
    std::string text;
    // "sub/a.txt" fails because its filename() is "a.txt"; ".." equals its own filename(), so the
    // dot names need separate tests.
    if (name.filename() == name && name != "." && name != "..")
      text = read_text_lossy(logs_dir / name, TEXT_READ_BYTES, util::FilePart::first).value_or("");
    if (!text.empty()) {
      lines.emplace_back();
      lines.emplace_back(STUCK_HEAD);
      // The cut comes before the split, so the limit covers the whole dump and the last line may
      // be partial.
      for (auto& l : split_lines(first_chars(text, STACK_CHARS))) lines.push_back(std::move(l));
    }
  }
  return lines;
}

}  // namespace reelkit::crash
