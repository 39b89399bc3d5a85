#include "reelkit/util/utf8.h"

namespace reelkit::util {

CodeUnit decode_utf8_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {i, s.substr(i, 1), lead, true};
  const CodeUnit bad{i, s.substr(i, 1), 0xFFFD, false};
  // How many continuation bytes the lead byte asks for, and the range the first of them must
  // fall in: narrower after E0 and F0 (overlong forms), ED (surrogates) and F4 (past U+10FFFF).
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return bad;  // a stray continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k <= need; ++k) {
    // Cut short (by the end or by a byte out of range): the bytes read so far are one stretch.
    if (i + k >= s.size()) return {i, s.substr(i, k), 0xFFFD, false};
    const unsigned char next = byte(i + k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return {i, s.substr(i, k), 0xFFFD, false};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {i, s.substr(i, need + 1), cp, true};
}

}  // namespace reelkit::util
