// What a name or a folder that a person gives may hold: one rule for library names, show
// labels, character names, show titles, export names and the folders the agent makes.
// Characters that show nothing yet change what is shown, stored or opened are refused. Which
// characters show nothing is Unicode's own answer, read from ICU: controls (C0, DEL, C1; line
// breaks among them), the line and paragraph separators, every Default_Ignorable_Code_Point
// (direction marks and overrides, zero-width characters, the soft hyphen, the invisible
// operators, the tag characters, the Hangul fillers, the combining grapheme joiner, ...) and
// every format character (Cf, such as the interlinear annotation marks), except the prepended
// concatenation marks, which are drawn. Three kinds are part of writing and stay allowed where
// they do something: the zero-width non-joiner and joiner (U+200C, U+200D: Persian, the Indic
// scripts, emoji sequences) between two visible characters (a variation selector may sit between
// the left one and the joiner), a variation selector right after a visible character (text or
// emoji presentation), and the tag characters of an emoji flag sequence that Unicode recommends
// (the flags of England, Scotland and Wales). A joiner may also end a word right after a virama
// that follows a letter: the older way of writing Malayalam's chillu letters. Two symbols that
// are drawn as an empty cell (the braille pattern blank, the musical null notehead) count as
// white space, and a combining mark alone draws nothing.
//
// A folder follows the rule part by part: its separators are no visible neighbours, and no part
// may show nothing.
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
// their own (the invisible characters above, whether allowed where they stand or not).
bool shows_nothing(std::string_view text);
// True when a part of the folder `path` (between "/" or "\") holds a character unfit_in_name
// refuses, or is not empty and shows nothing.
bool unfit_folder(std::string_view path);
// `text` without the characters unfit_in_name refuses, for texts that are notes rather than
// names (a clip's label): what is left reads the same on every screen.
std::string without_unfit(std::string_view text);

}  // namespace reelkit::util
