#include "reelkit/account/scrub.h"

#include <algorithm>
#include <functional>

#include "reelkit/account/platform_info.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/regex_literal.h"

namespace reelkit::account {

namespace {

using util::Regex;

// The user's text is cut to REPORT_TEXT_MAX after scrubbing, so a path or name running across
// the cut is still found; what lies far beyond it is dropped first so that a huge text cannot
// hold a worker thread in the patterns.
constexpr size_t SCRUB_INPUT_MAX = 50000;

Regex::Options caseless() {
  Regex::Options o;
  o.ignore_case = true;
  return o;
}

// A home folder: "C:\Users\<name>", "/home/<name>", "/Users/<name>", any letter case; the name
// runs to the next separator or quote and may hold spaces.
const Regex& home_re() {
  static const Regex re(R"((?:[a-z]:[\\/]+users[\\/]+|/home/|/users/)([^\\/"'\n]+))", caseless());
  return re;
}
const Regex& email_re() {
  static const Regex re(R"([\w.+-]+@[\w-]+\.[\w.-]+)");
  return re;
}
// A footage path: an optional drive or share start, steps of separators and names (short as
// possible, spaces allowed), then a media extension ending at a word boundary.
const Regex& media_path_re() {
  static const Regex re(
      R"((?:[a-z]:|\\\\[^\\/\s]+)?(?:[\\/]+[^\\/"'\n<>|:;]+?)+\.)"
      R"((mkv|mp4|m4v|mov|avi|webm|wmv|flv|mts|m2ts|mxf|wav|mp3|m4a|aac|flac|ogg|opus)\b)",
      caseless());
  return re;
}
// A bare file name with a media extension (the log names files without their folders): the
// word it ends, so that the report's promise to take file names out holds for them too.
const Regex& media_name_re() {
  static const Regex re(
      R"([^\s\\/"'<>|:;,=([{]+\.(mkv|mp4|m4v|mov|avi|webm|wmv|flv|mts|m2ts|mxf|wav|mp3|m4a|aac|flac|ogg|opus)\b)",
      caseless());
  return re;
}
const Regex& token_re() {
  static const Regex re(R"(\b[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{24,}\b)");
  return re;
}

std::string replace_all(const std::string& text, const Regex& re,
                        const std::function<std::string(const Regex::Match&)>& with) {
  std::string out;
  size_t at = 0;
  for (const auto& m : re.finditer(text)) {
    out.append(text, at, m.start - at);
    out += with(m);
    at = m.end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string first_chars(const std::string& s, size_t n) { return s.substr(0, util::code_point_offset(s, n)); }

std::string last_chars(const std::string& s, size_t n) {
  size_t total = util::char_count(s);
  if (total <= n) return s;
  size_t skip = total - n, i = 0;
  for (size_t k = 0; k < skip; ++k) util::next_code_point(s, i);
  return s.substr(i);
}

// UTF-8 with every ill-formed part replaced by one U+FFFD (the longest prefix of a valid
// sequence counts as one part, as Python's decoder counts it).
std::string decode_replacing(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      unsigned char c = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == need + 1) {
      out.append(bytes, i, need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : util::py_dumps(v); }

}  // namespace

std::vector<std::string> user_names(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& m : home_re().finditer(text)) {
    std::string name = util::strip(m.str(1));
    if (util::char_count(name) >= 3 && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

std::string scrub(const std::string& text, const std::vector<std::string>& known_names) {
  if (text.empty()) return text;
  // 1. User names, from the text as it came in.
  std::vector<std::string> names = user_names(text);
  for (const auto& name : known_names)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // 2. E-mail addresses.
  std::string out = replace_all(text, email_re(), [](const Regex::Match&) { return std::string(EMAIL_MARK); });
  // 3. Footage paths.
  auto placeholder = [](const Regex::Match& m) { return "<video file ." + util::lower(m.str(1)) + ">"; };
  out = replace_all(out, media_path_re(), placeholder);
  out = replace_all(out, media_name_re(), placeholder);
  // 4. The name inside each home-folder path left.
  out = replace_all(out, home_re(), [&out](const Regex::Match& m) {
    return out.substr(m.start, m.spans[1].first - m.start) + USER_MARK;
  });
  // 5. The names wherever else they stand; longer names first, so a name holding another is
  // taken out whole.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& name : names) {
    Regex re(util::regex_literal(name), caseless());
    out = replace_all(out, re, [](const Regex::Match&) { return std::string(USER_MARK); });
  }
  // 6. Two-part tokens.
  return replace_all(out, token_re(), [](const Regex::Match&) { return std::string(TOKEN_MARK); });
}

std::vector<std::string> split_log_lines(const std::string& bytes) {
  std::string text = decode_replacing(bytes);
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  bool open = false;  // a line has started since the last break
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = util::next_code_point(text, i);
    bool brk = cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
               cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) {
      current.append(text, at, i - at);
      open = true;
      continue;
    }
    if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
    lines.push_back(std::move(current));
    current.clear();
    open = false;
  }
  if (open) lines.push_back(std::move(current));
  return lines;
}

json report(const std::string& what, const std::string& version, const json& hardware,
            const std::filesystem::path& log_file, bool include_log, const std::string& area,
            const std::optional<std::vector<std::string>>& lines) {
  std::vector<std::string> chosen;
  if (include_log) {
    if (lines) {
      chosen = *lines;
    } else if (auto bytes = util::read_own_file_part(log_file, util::LOG_MAX_BYTES, util::FilePart::last)) {
      auto all = split_log_lines(*bytes);
      size_t from = all.size() > REPORT_LOG_LINES ? all.size() - REPORT_LOG_LINES : 0;
      chosen.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(all.end()));
    }
  }
  const json hw = hardware.is_object() ? hardware : json::object();
  std::vector<std::string> gpus;
  if (auto it = hw.find("gpus"); it != hw.end() && it->is_array())
    for (const auto& g : *it) gpus.push_back(text_of(g));

  std::string cpu_name = cpu_description();
  if (cpu_name.empty()) cpu_name = "CPU";
  auto cores = hw.find("cpu_cores");
  std::string cpu = cpu_name + ", " + (cores != hw.end() && !cores->is_null() ? text_of(*cores) : "?") + " threads";

  for (auto& line : chosen)
    if (!util::is_valid_utf8(line)) line = decode_replacing(line);
  std::string text = first_chars(util::strip(what), SCRUB_INPUT_MAX);

  // A name seen in one part (a home folder in one log line, say) is taken out of all of them:
  // a log line naming the user without a path is no less private.
  std::vector<std::string> names = user_names(text);
  auto collect = [&names](const std::string& part) {
    for (auto& name : user_names(part))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const auto& line : chosen) collect(line);
  for (const auto& g : gpus) collect(g);

  json gpu = nullptr;
  if (!gpus.empty()) {
    std::string joined;
    for (size_t k = 0; k < gpus.size(); ++k) joined += (k ? ", " : "") + gpus[k];
    gpu = scrub(joined, names);
  }

  std::string tail;
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (k) tail += '\n';
    tail += scrub(chosen[k], names);
  }
  auto ram = hw.find("ram_gb");
  bool known_area = std::find(REPORT_AREAS.begin(), REPORT_AREAS.end(), area) != REPORT_AREAS.end();
  return json{{"text", first_chars(scrub(text, names), REPORT_TEXT_MAX)},
              {"app_version", version},
              {"agent_version", version},
              {"os", os_description()},
              {"cpu", scrub(cpu, names)},
              {"ram_gb", ram != hw.end() ? *ram : json(nullptr)},
              {"gpu", gpu},
              {"log_tail", last_chars(tail, REPORT_LOG_MAX)},
              {"area", known_area ? area : "other"}};
}

}  // namespace reelkit::account
