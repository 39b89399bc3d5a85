// The first or last n characters (code points) of UTF-8 text, for cutting error output and
// crash text to a size. Characters are counted by their lead bytes: a continuation byte never
// starts one, so a cut never splits a well-formed character; ill-formed bytes are kept as they
// are, not replaced. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace reelkit::util {

// The last `n` code points (all of the text when shorter).
std::string last_chars(const std::string& text, size_t n);
// The first `n` code points (all of the text when shorter).
std::string first_chars(const std::string& text, size_t n);

}  // namespace reelkit::util
