#include "reelkit/util/names.h"

#include <unicode/uchar.h>

#include <vector>

#include "reelkit/util/text.h"

namespace reelkit::util {

namespace {

bool always_unfit(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;  // C0, DEL, C1
  if (c == 0x2028 || c == 0x2029) return true;              // line and paragraph separators
  if (c == 0x200e || c == 0x200f || c == 0x061c) return true;  // direction marks
  if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) return true;  // embeddings, overrides, isolates
  return c == 0xfeff || c == 0x200b || c == 0x2060;          // byte-order mark, zero-width space, word joiner
}

bool is_joiner(char32_t c) { return c == 0x200c || c == 0x200d; }

bool blank(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Something a joiner may join: a character that is drawn.
bool visible(char32_t c) { return !blank(c) && !always_unfit(c) && !is_joiner(c); }

// Index of the first unfit character of `u`, or u.size().
size_t first_unfit(const std::u32string& u) {
  for (size_t i = 0; i < u.size(); ++i) {
    if (always_unfit(u[i])) return i;
    if (is_joiner(u[i]) && (i == 0 || i + 1 == u.size() || !visible(u[i - 1]) || !visible(u[i + 1]))) return i;
  }
  return u.size();
}

}  // namespace

std::optional<char32_t> unfit_in_name(std::string_view text) {
  const std::u32string u = to_u32(text);
  const size_t at = first_unfit(u);
  if (at == u.size()) return std::nullopt;
  return u[at];
}

bool shows_nothing(std::string_view text) {
  for (char32_t c : to_u32(text))
    if (!blank(c) && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  return true;
}

std::string without_unfit(std::string_view text) {
  std::u32string u = to_u32(text);
  // Dropping a character can strand a joiner beside it, so the text is checked again until
  // nothing is left to drop.
  for (size_t at = first_unfit(u); at < u.size(); at = first_unfit(u)) u.erase(at, 1);
  return from_u32(u);
}

}  // namespace reelkit::util
