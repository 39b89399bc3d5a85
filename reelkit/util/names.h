// What a name or a folder that a person gives may hold: one rule for library names, show
// labels, character names, export names and the folders the agent makes. Characters that show
// nothing yet change what is shown, stored or opened are refused: controls (C0, DEL, C1; line
// breaks among them), the line and paragraph separators, the direction marks, embeddings,
// overrides and isolates (U+200E, U+200F, U+061C, U+202A..U+202E, U+2066..U+2069), the
// byte-order mark and the zero-width space and word joiner (U+FEFF, U+200B, U+2060). The
// zero-width non-joiner and joiner (U+200C, U+200D) are part of writing (Persian, the Indic
// scripts, emoji sequences), so they are allowed between two visible characters and refused
// anywhere else.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reelkit::util {

// The first character of `text` that a name may not hold; none when every one is allowed.
std::optional<char32_t> unfit_in_name(std::string_view text);
// True when `text` shows nothing: empty, or only white space and characters without a glyph of
// their own (Unicode's default-ignorable characters, the fillers among them).
bool shows_nothing(std::string_view text);
// `text` without the characters unfit_in_name refuses, for texts that are notes rather than
// names (a clip's label): what is left reads the same on every screen.
std::string without_unfit(std::string_view text);

}  // namespace reelkit::util
