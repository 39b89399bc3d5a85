// Show casts: picked shows and their casts, name words and spellings, cast portraits, the show
// of a file or face group, and naming face groups from the portraits.
//
// Every call uses the caller's connection; nothing opens, commits or closes a unit of work
// unless it says so. The one shared state is the cache of a file's show evidence, under its own
// lock. Thread-safe.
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

// The strings of a stored JSON list (other names, other titles); none for anything else.
std::vector<std::string> json_texts(const std::optional<std::string>& stored);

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
// portrait fails is logged and left for the next time. A fetch that throws AniListStopped ends
// the call with it. Commits after each member. Returns how
// many members were stored, with or without a face.
int add_portraits(index::Connection& conn, const std::filesystem::path& folder, const PortraitFetch& fetch,
                  const PortraitDetector& detect, const PortraitIdentity& identity, double face_margin);

// The unit-length identity vector of the portrait's largest face (tried again on a padded square
// when none is found), or none.
std::optional<std::vector<float>> _portrait_vector(const std::string& jpeg, const PortraitDetector& detect,
                                                   const PortraitIdentity& identity, double margin);

// ---- the show of a file or face group ----

// A show confirmed for a library: its id, title and the word sets of its title and other titles
// (title first).
struct PickedShow {
  std::string id;
  std::string title;
  std::vector<std::set<std::string>> titles;
};
// The library's confirmed picked shows, in the order they were tied to it.
std::vector<PickedShow> _picked(index::Connection& conn, const std::string& library_id);
// The shows whose title (or another title) has a non-empty word set lying wholly in `where`.
std::set<std::string> _named_in(const std::vector<PickedShow>& shows, const std::set<std::string>& where);
// A folder named with some of a title's words (not one word of fewer than 5 characters).
std::set<std::string> _folder_is_title(const std::vector<PickedShow>& shows, const std::string& folder);

// The confirmed picked shows (cast_shows ids) of `library_id` that the file at `path` may
// belong to: the only one when the library has one; else those named in the file's show label,
// else in its folder's name and file name, else those whose title holds its folder's name;
// else the one the file's content clearly points to; else none. Errors of the index propagate.
std::set<std::string> shows_for_file(index::Connection& conn, const std::string& path, const std::string& library_id);
// The union of shows_for_file over the files holding a face of the character.
std::set<std::string> shows_for_group(index::Connection& conn, const std::string& char_id);

// Files of a library with two or more confirmed shows whose show can't be told, by folder.
struct UnknownFile {
  std::string path;
  std::optional<std::string> guess;  // the title suggested for the file
};
struct UnknownGroup {
  std::string folder;  // relative to the library's root; "" for the root itself
  std::vector<UnknownFile> files;
  std::optional<std::string> guess;  // the title most of its files got
  bool mixed = false;                // its files got two or more titles
};
struct UnknownShows {
  std::vector<std::pair<std::string, std::string>> shows;  // (id, title) of the confirmed shows
  std::vector<UnknownGroup> groups;
};
UnknownShows unknown_show_files(index::Connection& conn, const std::string& library_id);

// ---- evidence of a file's show: names heard and tagged, and its faces' drawing style ----

inline constexpr int EVIDENCE_TAG = 2;
inline constexpr int EVIDENCE_MIN = 2;
inline constexpr int STYLE_MIN_FACES = 4;
inline constexpr double STYLE_SHARE = 0.7;

// What a file holds for each asked show, maps kept in order (show order; first-vote order).
struct ShowEvidence {
  std::vector<std::pair<std::string, int>> names;
  std::vector<std::pair<std::string, int>> votes;
  int voting = 0;  // faces that voted
};

std::optional<std::string> _asset_of(index::Connection& conn, const std::string& path);
std::vector<std::pair<std::string, int>> _name_scores(index::Connection& conn, const std::string& aid,
                                                      const std::vector<std::string>& show_ids);
std::pair<std::vector<std::pair<std::string, int>>, int> _style_votes(index::Connection& conn, const std::string& aid,
                                                                        const std::vector<std::string>& show_ids);
// From a process-wide cache keyed by the index file, the asset, the shows asked (in order), the
// asset's face count and greatest face rowid, and its line count. Thread-safe.
ShowEvidence _evidence(index::Connection& conn, const std::string& aid, const std::vector<std::string>& show_ids);
// The shows names clearly place in each folder of a library, read once for a run over many
// files (a rebuild of every file's shows) instead of once per file that needs them: by library
// and shows asked, then by folder. Belongs to one unit of work.
struct FolderShows {
  std::map<std::string, std::map<std::string, std::set<std::string>>> by_library;
};
// The one show the file's content clearly points to (names, else a strong vote that a clearly
// named file of the same folder backs), or none. `folders`: kept across calls when given.
std::set<std::string> _shows_by_evidence(index::Connection& conn, const std::string& path,
                                         const std::vector<std::string>& show_ids, FolderShows* folders = nullptr);
std::set<std::string> _named_in_folder(index::Connection& conn, const std::string& path,
                                       const std::vector<std::string>& show_ids, FolderShows* folders = nullptr);
// The most likely show to suggest (names of any strength first, then votes), or none.
std::optional<std::string> guess_show(index::Connection& conn, const std::string& path,
                                      const std::vector<std::string>& show_ids);

// ---- naming face groups from portraits ----

inline constexpr double PORTRAIT_MARGIN = 0.04;
inline constexpr double HEARD_BONUS = 0.04;
inline constexpr double MAIN_BONUS = 0.04;
inline constexpr int SUGGEST_PORTRAITS = 5;

// A cast member a group looks like: its portrait file name (in the cast folder), the cosine of
// portrait and group centre rounded to 3 places, and whether another live character holds it.
struct PortraitSuggestion {
  std::string cast_id;
  std::string name;
  std::optional<std::string> portrait;
  double similarity = 0;
  bool taken = false;
};

// No cast member has this id.
struct CastMemberNotFound : Error {
  explicit CastMemberNotFound(const std::string& cast_id_)
      : Error(ErrorKind::not_found, "cast member not found"), cast_id(cast_id_) {}
  std::string cast_id;
};

// The cast members of the group's shows whose portraits the group looks most like, best first.
// Reads only.
std::vector<PortraitSuggestion> portrait_suggestions(index::Connection& conn, const std::string& char_id,
                                                     const std::optional<std::string>& library_id = std::nullopt,
                                                     int limit = SUGGEST_PORTRAITS);
// Names the library's unnamed groups (animation only) whose best character beats every other
// by PORTRAIT_MARGIN; first unnames groups named from a show their files left. The count named.
int name_from_portraits(index::Connection& conn, const std::string& library_id);
// The user's pick: the group merged into the member's holder, else renamed to the member's
// name (merged into a character bearing it) and tied to it. The id its faces belong to now.
std::string name_as(index::Connection& conn, const std::string& char_id, const std::string& cast_id);

// One cast row as naming reads it.
struct CastRow {
  std::string id, show_id, name, role;
  std::optional<std::string> portrait, portrait_vec;
};
// (show id, first-name word) per row: the versions of one character share it.
std::vector<std::pair<std::string, std::string>> _families(const std::vector<CastRow>& rows);
// The version to name a group after: the best role, the first on equal roles.
const CastRow& _main_member(const std::vector<CastRow>& rows, const std::vector<std::pair<std::string, std::string>>& fam,
                            const std::pair<std::string, std::string>& key);
// (words, skeletons) said in the files of a group.
struct Heard {
  std::set<std::string> words, skeletons;
};
bool _was_heard(const std::string& key, const Heard& heard);
Heard _heard_in(const std::vector<std::string>& lines);
int _unname_outside_their_show(index::Connection& conn, const std::string& library_id);

// The same as shows_for_file for many files in a row (a rebuild of the shows of all files):
// each library's picked shows are read once. `label` is the file's show label as stored (none
// when it has none). Belongs to one thread and one unit of work.
class ShowsForFiles {
 public:
  explicit ShowsForFiles(index::Connection& conn) : conn_(conn) {}
  std::set<std::string> operator()(const std::string& path, const std::string& library_id,
                                   const std::optional<std::string>& label);

 private:
  index::Connection& conn_;
  std::map<std::string, std::vector<PickedShow>> picked_;
  FolderShows folders_;
};

}  // namespace reelkit::people
