#include "reelkit/util/names.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <vector>

#include "reelkit/util/text.h"

namespace reelkit::util {

namespace {

constexpr char32_t WAVING_BLACK_FLAG = 0x1f3f4;
constexpr char32_t CANCEL_TAG = 0xe007f;

bool has(char32_t c, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(c), p) != 0; }

// White space, and the two characters that are drawn as an empty cell although Unicode calls
// them symbols: the braille pattern blank (U+2800) and the musical null notehead (U+1D159).
// Alone they make a name that looks empty on every screen.
bool blank(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0 || c == 0x2800 || c == 0x1d159; }

bool is_joiner(char32_t c) { return c == 0x200c || c == 0x200d; }

bool control_or_break(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// No glyph of its own.
bool invisible(char32_t c) {
  if (has(c, UCHAR_PREPENDED_CONCATENATION_MARK)) return false;
  return has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Something a joiner may join and a variation selector may follow: a character that is drawn.
bool visible(char32_t c) { return !blank(c) && !control_or_break(c) && !invisible(c); }

// Something drawn on its own: a combining mark (nonspacing or enclosing) only changes the
// character before it, so a name of marks alone shows nothing.
bool draws(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return visible(c) && type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK;
}

bool is_virama(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)) == 9; }

bool is_tag(char32_t c) { return c >= 0xe0020 && c <= 0xe007e; }

// The end (one past the cancel tag) of an emoji tag sequence Unicode recommends that starts at
// `at`; `at` itself when there is none.
size_t tag_sequence_end(const std::u32string& u, size_t at, size_t end) {
  if (u[at] != WAVING_BLACK_FLAG) return at;
  size_t j = at + 1;
  while (j < end && is_tag(u[j])) ++j;
  if (j == at + 1 || j >= end || u[j] != CANCEL_TAG) return at;
  std::vector<UChar> utf16;
  for (size_t k = at; k <= j; ++k) {
    const UChar32 c = static_cast<UChar32>(u[k]);
    if (U_IS_BMP(c)) {
      utf16.push_back(static_cast<UChar>(c));
    } else {
      utf16.push_back(U16_LEAD(c));
      utf16.push_back(U16_TRAIL(c));
    }
  }
  if (!u_stringHasBinaryProperty(utf16.data(), static_cast<int32_t>(utf16.size()), UCHAR_RGI_EMOJI_TAG_SEQUENCE))
    return at;
  return j + 1;
}

// Index of the first unfit character of u[from, end), or `end`.
size_t first_unfit(const std::u32string& u, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i) {
    const char32_t c = u[i];
    if (size_t past = tag_sequence_end(u, i, end); past != i) {
      i = past - 1;
      continue;
    }
    if (control_or_break(c)) return i;
    if (!invisible(c)) continue;
    if (is_joiner(c)) {
      // The left neighbour may carry a variation selector ("❤️‍🔥").
      size_t left = i;
      if (left > from && has(u[left - 1], UCHAR_VARIATION_SELECTOR)) --left;
      if (left == from || !visible(u[left - 1])) return i;
      // A joiner after a virama that ends a letter is how Malayalam's older texts write a chillu
      // ("അവന്‍"), and it may end the word.
      const bool after_virama = is_virama(u[left - 1]) && left - 1 > from && visible(u[left - 2]);
      if (!after_virama && (i + 1 >= end || !visible(u[i + 1]))) return i;
      continue;
    }
    if (has(c, UCHAR_VARIATION_SELECTOR)) {
      if (i == from || !visible(u[i - 1])) return i;
      continue;
    }
    return i;
  }
  return end;
}

bool separator(char32_t c) { return c == U'/' || c == U'\\'; }

}  // namespace

std::optional<char32_t> unfit_in_name(std::string_view text) {
  const std::u32string u = to_u32(text);
  const size_t at = first_unfit(u, 0, u.size());
  if (at == u.size()) return std::nullopt;
  return u[at];
}

bool shows_nothing(std::string_view text) {
  for (char32_t c : to_u32(text))
    if (draws(c)) return false;
  return true;
}

bool unfit_folder(std::string_view path) {
  const std::u32string u = to_u32(path);
  for (size_t start = 0; start <= u.size();) {
    size_t end = start;
    while (end < u.size() && !separator(u[end])) ++end;
    if (end > start) {
      if (first_unfit(u, start, end) != end) return true;
      bool drawn = false;
      for (size_t k = start; k < end && !drawn; ++k) drawn = draws(u[k]);
      if (!drawn) return true;
    }
    start = end + 1;
  }
  return false;
}

std::string without_unfit(std::string_view text) {
  std::u32string u = to_u32(text);
  // Dropping a character can strand a joiner beside it, so the text is checked again until
  // nothing is left to drop.
  for (size_t at = first_unfit(u, 0, u.size()); at < u.size(); at = first_unfit(u, 0, u.size())) u.erase(at, 1);
  return from_u32(u);
}

}  // namespace reelkit::util
