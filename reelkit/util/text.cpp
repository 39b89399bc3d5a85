/*
 * Applies Python's text and number rules to UTF-8 strings and wraps PCRE2 for regular expressions.
 * Case and normal forms go through ICU's UTF-16 strings, while counting, trimming and digit
 * conversion step through the bytes with next_code_point. Regex compiles its pattern once, in the
 * constructor; its searches go through run_match, and finditer feeds both sub and split. The
 * number parsers trim, turn Unicode digits into ASCII and check the whole text before they convert
 * it.
 */
#include "reelkit/util/text.h"
#include "reelkit/util/utf8.h"

// Must come before pcre2.h: it maps the unsuffixed names to the 8-bit library, so offsets and
// lengths are in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cfenv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace reelkit::util {

namespace {
// ICU puts U+FFFD in place of malformed UTF-8, so a trip through to_icu and from_icu does not give
// bad bytes back.
icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
// `get` picks the normal form. When ICU reports an error the input comes back unchanged, so
// callers cannot tell failure from text already normal.
std::string normalize(std::string_view s, const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = n->normalize(to_icu(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(out);
}
}  // namespace

// Full folding can lengthen the text: "ß" becomes "ss".
std::string casefold(std::string_view s) { return from_icu(to_icu(s).foldCase(U_FOLD_CASE_DEFAULT)); }
// The root locale keeps the result independent of the process's locale; under Turkish rules "I"
// would not become "i".
std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }
std::string upper(std::string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }
std::string nfc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFCInstance); }
std::string nfkc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFKCInstance); }
std::string nfd(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFDInstance); }

std::u32string to_u32(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  std::u32string out;
  out.reserve(static_cast<size_t>(u.length()));
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A character above U+FFFF takes two UTF-16 units, and stepping by one would read its second
    // half as another character.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  icu::UnicodeString u;
  for (char32_t c : s) u.append(static_cast<UChar32>(c));
  return from_icu(u);
}

bool is_valid_utf8(std::string_view s) {
  for (const CodeUnit& u : CodePoints(s))
    if (!u.valid) return false;
  return true;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  const CodeUnit u = decode_utf8_at(s, i);
  // An invalid sequence moves `i` by a single byte, so loops over damaged text still advance and
  // pick up at the next byte.
  i += u.valid ? u.bytes.size() : 1;
  return u.cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3 here, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts code points, not bytes; an invalid byte that next_code_point steps over counts as one.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string strip(std::string_view s) { return std::string(strip_view(s)); }

std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> out;
  std::u32string s = util::to_u32(text);
  std::u32string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    bool brk = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1c && c <= 0x1e) || c == 0x85 ||
               c == 0x2028 || c == 0x2029;
    if (!brk) {
      cur.push_back(c);
      continue;
    }
    // "\r\n" is one break, not two with an empty line between.
    if (c == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') ++i;
    out.push_back(util::from_u32(cur));
    cur.clear();
  }
  // Text that ends in a break yields no empty last line: "a\n" gives one line, while "a\n\nb"
  // gives "a", "" and "b".
  if (!cur.empty()) out.push_back(util::from_u32(cur));
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" ends.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 300) return x;
    // glibc prints the exact binary value rounded half to even, as CPython's dtoa does.
    char buf[512];
    // Going through decimal text avoids the error of scaling by a power of ten: 0.125 to two
    // digits is a true tie and gives 0.12, while 2.675, stored slightly lower, gives 2.67.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative digits round left of the point: 250 with -2 has p = 100, 2.5 goes to the even 2, and
  // the result is 200.
  double p = std::pow(10.0, -ndigits);
  return std::nearbyint(x / p) * p;
}

// Ties go to the even neighbour (2.5 to 2, 3.5 to 4) whatever rounding mode the thread has, which
// is put back afterwards. `x` must be finite and its rounded value fit long long.
long long round_to_int(double x) {
  int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(x);
  std::fesetround(old);
  return static_cast<long long>(r);
}

std::string format_fixed(double x, int decimals) {
  // Handled apart because printf may write a NaN with a sign.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3, and the floor is -4. `b` must not be zero.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

long long py_mod(long long a, long long b) {
  long long r = a % b;
  // The result takes the sign of `b`, to go with floor_div: -7 mod 3 has r = -1 and becomes 2, and
  // 7 mod -3 becomes -2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double py_fmod(double a, double b) {
  double r = std::fmod(a, b);
  // Same sign rule as py_mod: -7.5 by 2 leaves -1.5, which becomes 0.5.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// ---- Regex -------------------------------------------------------------------------------

struct Regex::Impl {
  pcre2_code* code = nullptr;
  bool jit = false;
  // impl_ exists before the pattern is compiled, so this also runs when the constructor throws,
  // with `code` still null.
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(const std::string& pattern) : Regex(pattern, Options{}) {}

Regex::Regex(const std::string& pattern, Options options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  // UCP gives \w, \d and \b their Unicode meaning, as in Python's str patterns. MATCH_INVALID_UTF
  // lets a subject with broken UTF-8 be searched instead of refused; the bad bytes themselves
  // match nothing.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.verbose) flags |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                              nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw RegexError("bad regular expression at offset " + std::to_string(offset) + ": " +
                     reinterpret_cast<char*>(msg));
  }
  // A failure here is no error: pcre2_match then interprets the pattern.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

std::optional<Regex::Match> run_match(const pcre2_code* code, std::string_view subject, size_t start,
                                      uint32_t opts) {
  MatchData data(code);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, opts, data.md,
                       nullptr);
  // The JIT's stack is small and fixed; the interpreter, slower but working on the heap, gets a
  // second try at the same search.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                     opts | PCRE2_NO_JIT, data.md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Other errors, such as an exceeded match limit, throw, so they are not mistaken for "no match".
  if (rc < 0) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    throw RegexError(std::string("regular expression match failed: ") + reinterpret_cast<char*>(msg));
  }
  uint32_t count = pcre2_get_ovector_count(data.md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  Regex::Match m;
  m.start = ov[0];
  m.end = ov[1];
  for (uint32_t i = 0; i < count; ++i) {
    // rc is one more than the highest group that was set. For (a)|(b)|(c) on "b", count is 4 and
    // rc is 3: group 1 is PCRE2_UNSET and group 3 lies beyond rc. Both get empty entries, so
    // groups and spans keep one place for each group of the pattern.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
      m.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
      m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    } else {
      m.groups.emplace_back(std::nullopt);
      m.spans.emplace_back(std::string::npos, std::string::npos);
    }
  }
  return m;
}

}  // namespace

// `re` must be the expression that made this match, since a match holds only numbers. An unknown
// name and a group that took no part both give nullopt.
std::optional<std::string> Regex::Match::named(const Regex& re, const std::string& name) const {
  int idx = re.group_index(name);
  if (idx < 0 || static_cast<size_t>(idx) >= groups.size()) return std::nullopt;
  return groups[static_cast<size_t>(idx)];
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  // The whole subject is passed with an offset, not a substring, so lookbehind and \b see the text
  // before `start`, and ^ does not match there merely because the search begins there.
  return run_match(impl_->code, subject, start, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  return run_match(impl_->code, subject, start, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  // Anchoring the end inside the matcher makes it try other ways to match: a|ab fits all of "ab",
  // although a plain match would stop after "a".
  return run_match(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
  // Python's rule: after an empty match the next match may not be empty at the same place.
  std::vector<Match> out;
  size_t pos = 0;
  bool must_advance = false;
  // `<=` allows an empty match at the very end. For a* on "baa" the matches are 0-0, 1-3 and 3-3:
  // after the empty one at 0, the retry from 0 must find something non-empty there or move on.
  while (pos <= subject.size()) {
    auto m = run_match(impl_->code, subject, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    must_advance = m->start == m->end;
    pos = m->end;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::sub(std::string_view subject, std::string_view repl, size_t count) const {
  std::string out;
  size_t last = 0, n = 0;
  for (const auto& m : finditer(subject)) {
    // A count of 0 replaces every match.
    if (count && n >= count) break;
    ++n;
    out.append(subject.substr(last, m.start - last));
    for (size_t i = 0; i < repl.size(); ++i) {
      char c = repl[i];
      // A backslash at the very end of `repl` has nothing to escape and is copied.
      if (c != '\\' || i + 1 >= repl.size()) {
        out += c;
        continue;
      }
      char d = repl[++i];
      if (std::isdigit(static_cast<unsigned char>(d))) {
        size_t g = static_cast<size_t>(d - '0');
        // A second digit is taken only if the group it names exists: with three groups, \12 means
        // group 1 followed by "2".
        if (i + 1 < repl.size() && std::isdigit(static_cast<unsigned char>(repl[i + 1])) && g * 10 + (repl[i + 1] - '0') < m.groups.size())
          g = g * 10 + static_cast<size_t>(repl[++i] - '0');
        // A group that took no part in the match adds nothing.
        if (g < m.groups.size() && m.groups[g]) out += *m.groups[g];
      } else if (d == 'g' && i + 1 < repl.size() && repl[i + 1] == '<') {
        size_t close = repl.find('>', i + 2);
        std::string name(repl.substr(i + 2, close - i - 2));
        i = close;
        // \g<...> takes a number or a name; an unknown name gives -1 and adds nothing.
        int g = !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) ? std::atoi(name.c_str())
                                                                                     : group_index(name);
        if (g >= 0 && static_cast<size_t>(g) < m.groups.size() && m.groups[static_cast<size_t>(g)])
          out += *m.groups[static_cast<size_t>(g)];
      } else if (d == 'n') {
        out += '\n';
      } else if (d == 't') {
        out += '\t';
      } else if (d == 'r') {
        out += '\r';
      } else if (d == '\\') {
        out += '\\';
      } else {
        // Unknown escapes keep their backslash.
        out += '\\';
        out += d;
      }
    }
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

// Gives one piece more than there are matches, empty ones included: "a,b," split at "," is "a",
// "b" and "". Text caught by groups is not added to the result, unlike in Python's re.split.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : finditer(subject)) {
    out.emplace_back(subject.substr(last, m.start - last));
    last = m.end;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

int Regex::group_index(const std::string& name) const {
  int n = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
  // PCRE2 reports an unknown name as a negative error code; callers only test for below zero.
  return n < 0 ? -1 : n;
}

// ---- Python text rules the media readers and the rest share ----------------------------------
const char* const PY_SPACE_CLASS =
    "\\t\\n\\x0b\\x0c\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Spells out \s as Python's set of blanks, because PCRE2's own \s leaves out U+001C to U+001F,
// which Python counts as space.
std::string py_pattern(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  bool class_start = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      // Both characters are consumed together, so in an escaped backslash followed by "s" the "s"
      // is not taken for \s, and an escaped "[" opens no class.
      ++i;
      if (n == 's') {
        if (in_class) {
          // Already inside brackets, so only the members go in: a second "[" would be a literal
          // member and the added "]" would close the class early.
          out += PY_SPACE_CLASS;
        } else {
          out += '[';
          out += PY_SPACE_CLASS;
          out += ']';
        }
      } else {
        out += '\\';
        out += n;
      }
      class_start = false;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      // A "]" first in a class, or first after "^", is a literal member, as in []a]; the flag
      // stays set past the "^" for that reason.
      class_start = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += '^';
        ++i;
      }
      continue;
    }
    if (in_class && c == ']' && !class_start) in_class = false;
    class_start = false;
    out += c;
  }
  return out;
}


std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const CodeUnit& u : CodePoints(bytes)) {
    if (u.valid)
      out.append(u.bytes);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}


// "\r\n" and a lone "\r" both become one "\n", so "\r\r\n" gives two.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}



// Turns a count of code points into a byte offset: for "é1" and n = 1 it is 2. A count past the
// end gives the size.
size_t code_point_offset(std::string_view s, size_t n) {
  size_t pos = 0;
  while (n > 0 && pos < s.size()) {
    next_code_point(s, pos);
    --n;
  }
  return std::min(pos, s.size());
}

std::string ascii_digits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(s, pos);
    if (cp >= 0x80) {
      int32_t v = u_charDigitValue(static_cast<UChar32>(cp));
      // Only decimal digits are converted: U+0663 becomes "3", while a superscript two, of another
      // category, stays as it is.
      if (v >= 0 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
        out += static_cast<char>('0' + v);
        continue;
      }
    }
    // Copied from the source bytes, not encoded again from `cp`, so invalid bytes survive
    // unchanged.
    out.append(s.substr(start, pos - start));
  }
  return out;
}

namespace {

// The same set as PY_SPACE_CLASS; the two must change together, or strip and \s would disagree.
bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The result points into `s`, so it is valid only as long as the caller's text.
std::string_view strip_view(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t p = b;
    if (!is_py_space(next_code_point(s, p))) break;
    b = p;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the lead byte, never before `b`: for U+3000 (E3 80 80)
    // it moves from the last byte to E3, and the whole character is tested and dropped.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_py_space(next_code_point(s, p))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The grammar is checked by hand because strtod alone would accept a number at the front of
// "1.5kg" and hexadecimal such as "0x10"; both give nullopt here.
std::optional<double> py_float(std::string_view text) {
  std::string t = ascii_digits(strip_view(text));
  if (t.empty()) return std::nullopt;
  std::string_view v = t;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  std::string low = ascii_lower(v);
  if (low == "inf" || low == "infinity") return neg ? -INFINITY : INFINITY;
  if (low == "nan") return NAN;
  // mantissa: digits [. digits] | . digits ; optional exponent
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++frac_digits;
  }
  // "5." and ".5" pass, but ".", "e5" and a lone sign have no digit and fail.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exp_digits;
    if (!exp_digits) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;
  std::string num(v);
  errno = 0;
  // Too large an exponent is no failure: "1e999" gives infinity, as Python's float does.
  double d = std::strtod(num.c_str(), nullptr);
  return neg ? -d : d;
}

std::optional<long long> py_int(std::string_view text) {
  std::string t = ascii_digits(strip_view(text));
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Eighteen digits always fit long long, so neither strtoll nor the negation can overflow.
  // Leading zeros count toward the limit, and an empty text or a bare sign fails in all_digits.
  if (!all_digits(v) || v.size() > 18) return std::nullopt;
  long long n = std::strtoll(std::string(v).c_str(), nullptr, 10);
  return neg ? -n : n;
}

// Changes only A to Z, so the length stays the same and multi-byte characters are untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace reelkit::util
