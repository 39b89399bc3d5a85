// Text rules the media readers share, written to behave like the Python-written data they
// meet: Python's white-space set, Unicode digits read by value, UTF-8 decoding that replaces
// bad bytes the way Python's "replace" handler does, and float()/int() text parsing.
// Pure functions; thread-safe.
#pragma once

#include "reelkit/util/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelkit::media {

// The characters Python's str.isspace() accepts, as the inside of a PCRE2 character class.
extern const char* const PY_SPACE_CLASS;
// Rewrites every \s of a pattern into Python's white-space set, inside and outside classes,
// so PCRE2 and Python agree on U+001C..U+001F and friends.
std::string py_pattern(std::string_view pattern);

// UTF-8 decoding with U+FFFD for each maximal invalid subpart (Python's errors="replace").
std::string utf8_replace(std::string_view bytes);
// Strict UTF-8 check.
bool utf8_valid(std::string_view bytes);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
using util::append_utf8;
using util::next_code_point;
size_t code_point_count(std::string_view s);
// Byte offset of the code point with index `n` (or s.size()).
size_t code_point_offset(std::string_view s, size_t n);

// Every Unicode decimal digit replaced by its ASCII digit (Python int()/float() read them).
std::string ascii_digits(std::string_view s);
// Python float(text): white space around, sign, decimal or exponent form, inf/nan; no hex.
std::optional<double> py_float(std::string_view text);
// Python int(text) for the forms we meet: white space around, optional sign, decimal digits.
std::optional<long long> py_int(std::string_view text);

// Python str.strip(): Python's white-space set at both ends.
std::string_view py_strip(std::string_view s);
inline std::string strip_text(std::string_view s) { return std::string(py_strip(s)); }

// ASCII lower-casing (extensions, codec names).
std::string ascii_lower(std::string_view s);

}  // namespace reelkit::media
