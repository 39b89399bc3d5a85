// Show casts as search reads them: a name's consonant skeleton (so the ways speech-to-text
// writes a name compare equal) and the picked shows a file may belong to.
//
// This is the part of the show casts that search needs; the cast fetching, picking and the
// content-based guess (names heard, faces' drawing style) are not here yet, so a file of a
// library with several picked shows that names none of them gets the empty set.
//
// Stateless; every call uses the caller's connection and only reads it. Thread-safe.
#pragma once

#include <set>
#include <string>

#include "reelkit/index/sqlite.h"

namespace reelkit::people {

// Lower-cased, a-z and 0-9 only, "ou"->"o", "uu"->"u", "oo"->"o", "ii"->"i", vowels and "y"
// dropped, repeated characters collapsed: "Yuuna" -> "n", "R2-D2" -> "r2d2".
std::string name_skeleton(const std::string& word);

// The confirmed picked shows (cast_shows ids) of `library_id` that the file at `path` may
// belong to: the only one when the library has one; else those named (title or another title)
// in the file's show label, else in its folder's name and file name, else those whose title
// holds its folder's name; else none. Errors of the index propagate.
std::set<std::string> shows_for_file(index::Connection& conn, const std::string& path, const std::string& library_id);

}  // namespace reelkit::people
