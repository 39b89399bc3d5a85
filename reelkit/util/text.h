// Text rules the agent shares with Python-written data and clients: full case folding,
// lower-casing, normalisation, Unicode-aware regular expressions, rounding and number texts.
// All functions are thread-safe. Strings are UTF-8; invalid sequences become U+FFFD.
#pragma once

#include "reelkit/util/errors.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkit::util {

std::string casefold(std::string_view s);   // Python str.casefold (full folding)
std::string lower(std::string_view s);      // Python str.lower (full lower-casing)
std::string upper(std::string_view s);      // Python str.upper
std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfd(std::string_view s);
std::string strip(std::string_view s);      // Python str.strip(): Python's white-space set
std::string_view strip_view(std::string_view s);  // the same, without a copy
// Python str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028 and U+2029 end a line.
std::vector<std::string> splitlines(const std::string& text);
// Every `from` replaced by `to`, left to right, never inside a replacement.
std::string replace_all(std::string s, const std::string& from, const std::string& to);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
bool is_valid_utf8(std::string_view s);
// The code point at byte `i`, advancing `i`; an invalid byte reads as U+FFFD and advances one.
char32_t next_code_point(std::string_view s, size_t& i);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Number of code points (Python len()).
size_t char_count(std::string_view s);

// The characters Python's str.isspace() accepts, as the inside of a PCRE2 character class.
extern const char* const PY_SPACE_CLASS;
// Rewrites every \s of a pattern into Python's white-space set, inside and outside classes,
// so PCRE2 and Python agree on U+001C..U+001F and friends.
std::string py_pattern(std::string_view pattern);
// UTF-8 decoding with U+FFFD for each maximal invalid subpart (Python's errors="replace").
std::string utf8_replace(std::string_view bytes);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
// Byte offset of the code point with index `n` (or s.size()).
size_t code_point_offset(std::string_view s, size_t n);
// Every Unicode decimal digit replaced by its ASCII digit (Python int()/float() read them).
std::string ascii_digits(std::string_view s);
// Python float(text): white space around, sign, decimal or exponent form, inf/nan; no hex.
std::optional<double> py_float(std::string_view text);
// Python int(text) for the forms we meet: white space around, optional sign, decimal digits.
std::optional<long long> py_int(std::string_view text);
// ASCII lower-casing (extensions, codec names).
std::string ascii_lower(std::string_view s);

// Python round(x, ndigits): half to even on the exact binary value.
double round_half_even(double x, int ndigits = 0);
// Python round(x) to an integer.
long long round_to_int(double x);
// Python "%.Nf" % x and "{:.Nf}".format(x).
std::string format_fixed(double x, int decimals);
// Python // and % on integers (floor division; result of % has the divisor's sign).
long long floor_div(long long a, long long b);
long long py_mod(long long a, long long b);
double py_fmod(double a, double b);

// A compiled PCRE2 pattern with UTF and UCP, so \w, \b, \d and case-insensitivity have their
// Unicode meaning as in Python's re. Compiled once; matching is thread-safe.
class Regex {
 public:
  struct Options {
    bool ignore_case = false;
    bool multiline = false;
    bool dotall = false;
    bool verbose = false;  // PCRE2_EXTENDED
  };
  struct Match {
    size_t start = 0;  // byte offsets into the subject
    size_t end = 0;
    std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
    std::vector<std::pair<size_t, size_t>> spans;    // byte spans; npos for unset groups
    std::string str(size_t i = 0) const { return groups.at(i).value_or(""); }
    std::optional<std::string> named(const Regex& re, const std::string& name) const;
  };

  explicit Regex(const std::string& pattern);
  Regex(const std::string& pattern, Options options);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search from byte offset `start`.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  // re.match (anchored at `start`).
  std::optional<Match> match(std::string_view subject, size_t start = 0) const;
  // re.fullmatch.
  std::optional<Match> fullmatch(std::string_view subject) const;
  std::vector<Match> finditer(std::string_view subject) const;
  // re.sub with a replacement text using \1 / \g<name> references.
  std::string sub(std::string_view subject, std::string_view replacement, size_t count = 0) const;
  // re.split without captured separators.
  std::vector<std::string> split(std::string_view subject) const;
  int group_index(const std::string& name) const;  // -1 when absent
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// Raised for a pattern PCRE2 refuses; the message names the offset.
struct RegexError : public Error {
 public:
  explicit RegexError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

}  // namespace reelkit::util
