// Show casts as search reads them: a name's consonant skeleton (so the ways speech-to-text
// writes a name compare equal) and the picked shows a file may belong to.
//
// This is the part of the show casts that search needs; the cast fetching, picking and the
// content-based guess (names heard, faces' drawing style) are not here yet, so a file of a
// library with several picked shows that names none of them gets the empty set.
//
// Stateless; every call uses the caller's connection and only reads it. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/people/anilist.h"

namespace reelkit::people {

// The Japanese honorific suffixes a name word may carry after a hyphen, lower case.
extern const std::vector<std::string> HONORIFICS;

// The set of a name's or title's words: bracketed notes dropped, honorifics stripped from each
// word, case-folded, punctuation as separators, words of one character dropped, then "ou"->"o",
// "uu"->"u", "oo"->"o", "ii"->"i" (one pass each). Letters of every script stay.
std::set<std::string> name_words(const std::string& name);

// The word without its honorific ("Mirelo-kun" -> "Mirelo"), else unchanged ("-kun", "Balsan").
std::string strip_honorific(const std::string& word);

// The romanisation-tolerant form characters use: lower case, a-z and 0-9 only, then the folds.
std::string norm_word(const std::string& word);

// The consonant skeleton: norm_word, vowels and "y" dropped, repeated characters collapsed:
// "Marrow" and "Merow" -> "mrw", "Yuuna" -> "n", "R2-D2" -> "r2d2".
std::string name_skeleton(const std::string& word);

// "anilist:" and the service's number: the stored id of a show or a cast member.
std::string show_key(int64_t anilist_id);

// Stores a picked show, its cast and its tie to the library (`confirmed` only ever rises);
// members stored before keep their show and their portrait. Returns the show's id. Does not
// commit; errors of the index propagate and the caller's unit rolls back.
std::string pick_show(index::Connection& conn, const std::string& library_id, const Show& show,
                      const std::vector<int64_t>& entries, const std::vector<CastMember>& members,
                      bool confirmed = true);

// Every column of the cast members of the shows confirmed for the library (for any library
// when none), each once.
std::vector<index::Row> library_cast(index::Connection& conn, const std::optional<std::string>& library_id = std::nullopt);

// Ties characters named by the tagger or the user, without a cast entry yet, to the one cast
// member whose name words equal theirs (else the one whose name words contain theirs); ties never
// link. Returns how many were linked. Does not commit.
int link_characters(index::Connection& conn, const std::optional<std::string>& library_id = std::nullopt);

// (character id, name words) for every cast name (the entry's name and its other names) of every
// visible, unmerged character tied to a cast entry.
std::vector<std::pair<std::string, std::set<std::string>>> search_names(index::Connection& conn);

// Appended to the identity model's id in portrait_model when a portrait shows no usable face.
inline constexpr const char* NO_FACE = "|noface2";

// A face the detector found, in pixels of the picture it was given.
struct PortraitFace {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// The picture behind a portrait address (raises on failure).
using PortraitFetch = std::function<std::string(const std::string& url)>;
// The faces in encoded picture bytes, best first.
using PortraitDetector = std::function<std::vector<PortraitFace>(const std::string& picture)>;
// The identity model: its id, and one vector per JPEG picture.
struct PortraitIdentity {
  std::string model_id;
  std::function<std::vector<std::vector<float>>(const std::vector<std::string>& jpegs)> embed_images;
};

// Cast members (of every show) whose portrait is still to do for the identity model.
int missing_portraits(index::Connection& conn, const std::string& model_id);

// Downloads (once; a saved file is reused) and embeds every portrait still to do; a member whose
// portrait fails is logged and left for the next time. Commits after each member. Returns how
// many members were stored, with or without a face.
int add_portraits(index::Connection& conn, const std::filesystem::path& folder, const PortraitFetch& fetch,
                  const PortraitDetector& detect, const PortraitIdentity& identity, double face_margin);

// The unit-length identity vector of the portrait's largest face (tried again on a padded square
// when none is found), or none.
std::optional<std::vector<float>> _portrait_vector(const std::string& jpeg, const PortraitDetector& detect,
                                                   const PortraitIdentity& identity, double margin);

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
