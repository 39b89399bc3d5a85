/*
 * Text helpers that follow Python's rules for white space, numbers and broken UTF-8, whatever the
 * C++ library would do by itself. utf8_step is the one judge of byte sequences behind utf8_replace
 * and utf8_valid. The number parsers share a path: py_strip trims, ascii_digits turns other
 * scripts' digits into ASCII, and a strict syntax check runs before the C conversion.
 */
#include "reelkit/media/media_text.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace reelkit::media {

// Bare class members without brackets, so the text fits inside an existing class too. It lists the
// same characters as is_py_space; change both together.
const char* const PY_SPACE_CLASS =
    "\\t\\n\\x0b\\x0c\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Rewrites each \s of a regular expression to the explicit list and copies the rest. Outside a
// class "\s+" gains brackets of its own; inside, as in "[\s,]", the members are spliced in.
std::string py_pattern(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  bool class_start = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      // Both characters of an escape are consumed at once, so an escaped bracket never opens or
      // closes a class.
      ++i;
      if (n == 's') {
        if (in_class) {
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
      class_start = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += '^';
        ++i;
      }
      continue;
    }
    // A "]" directly after "[" or "[^" is a literal member, so it does not end the class.
    if (in_class && c == ']' && !class_start) in_class = false;
    class_start = false;
    out += c;
  }
  return out;
}


namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1), as the Unicode recommendation Python follows describes.
size_t utf8_step(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrower range after some lead bytes: E0 and F0 would otherwise
  // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // The k bytes before the offending one form the invalid part, and that byte is read afresh:
      // E2 82 41 gives bad = 2, so utf8_replace writes one U+FFFD and then "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = utf8_step(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = utf8_step(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // CR LF counts as one line end, a lone CR as another: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}


// Counts the bytes that are not continuation bytes, which equals the number of characters in valid
// UTF-8.
size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte position after the first n characters; the end of the text when it has fewer.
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
      // Only decimal digits are converted, for example U+0663 to "3"; other characters are copied
      // unchanged.
      if (v >= 0 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
        out += static_cast<char>('0' + v);
        continue;
      }
    }
    out.append(s.substr(start, pos - start));
  }
  return out;
}

namespace {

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

// The result is a view into the argument, so the caller's text must outlive it.
std::string_view py_strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t p = b;
    if (!is_py_space(next_code_point(s, p))) break;
    b = p;
  }
  size_t e = s.size();
  while (e > b) {
    // Walks back over continuation bytes to the start of the last character, since a space such as
    // U+3000 takes three bytes.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_py_space(next_code_point(s, p))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::optional<double> py_float(std::string_view text) {
  std::string t = ascii_digits(py_strip(text));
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
  // "5." and ".5" pass, while "." alone has no digit on either side and is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exp_digits;
    if (!exp_digits) return std::nullopt;
  }
  // strtod would accept more than this syntax, such as hexadecimal, and would ignore trailing
  // text. "0x10" stops at the "x" and is refused here.
  if (i != v.size()) return std::nullopt;
  std::string num(v);
  errno = 0;
  double d = std::strtod(num.c_str(), nullptr);
  return neg ? -d : d;
}

std::optional<long long> py_int(std::string_view text) {
  std::string t = ascii_digits(py_strip(text));
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Eighteen digits always fit a long long, so strtoll cannot overflow. Leading zeros count
  // towards the limit, and a sign alone fails because all_digits refuses empty text.
  if (!all_digits(v) || v.size() > 18) return std::nullopt;
  long long n = std::strtoll(std::string(v).c_str(), nullptr, 10);
  return neg ? -n : n;
}

// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace reelkit::media
