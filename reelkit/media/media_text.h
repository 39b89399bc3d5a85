// The Python text rules the media readers use, under the names they were written with. The
// rules themselves live once, in reelkit/util/text.h.
#pragma once

#include <string>
#include <string_view>

#include "reelkit/util/text.h"

namespace reelkit::media {

using util::append_utf8;
using util::ascii_digits;
using util::ascii_lower;
using util::code_point_offset;
using util::next_code_point;
using util::normalize_newlines;
using util::PY_SPACE_CLASS;
using util::py_float;
using util::py_int;
using util::py_pattern;
using util::utf8_replace;
inline bool utf8_valid(std::string_view bytes) { return util::is_valid_utf8(bytes); }
inline size_t code_point_count(std::string_view s) { return util::char_count(s); }
inline std::string_view py_strip(std::string_view s) { return util::strip_view(s); }
inline std::string strip_text(std::string_view s) { return util::strip(s); }

}  // namespace reelkit::media
