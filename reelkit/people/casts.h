// Show casts as search reads them: a name's consonant skeleton (so the ways speech-to-text
// writes a name compare equal) and the picked shows a file may belong to.
//
// This is the part of the show casts that search needs; the cast fetching, picking and the
// content-based guess (names heard, faces' drawing style) are not here yet, so a file of a
// library with several picked shows that names none of them gets the empty set.
//
// Stateless; every call uses the caller's connection and only reads it. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The same for many files in a row (a rebuild of the shows of all files): each library's picked
// shows are read once. `label` is the file's show label as stored (none when it has none).
// Belongs to one thread and one unit of work.
class ShowsForFiles {
 public:
  explicit ShowsForFiles(index::Connection& conn) : conn_(conn) {}
  std::set<std::string> operator()(const std::string& path, const std::string& library_id,
                                   const std::optional<std::string>& label);

 private:
  struct Picked {
    std::string id;
    std::vector<std::vector<std::string>> titles;  // case-folded words: the title, then other titles
  };
  index::Connection& conn_;
  std::map<std::string, std::vector<Picked>> picked_;
};

}  // namespace reelkit::people
