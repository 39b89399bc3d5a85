// Characters: the faces a scan finds grouped into the people of the footage, the user's
// corrections of them, and what search and the Characters tab ask about them.
//
// A face waits (no character, no `assigned_by`) until an assignment run places it: by a
// confident tagger name its file backs ("tag"), by resemblance to placed faces ("match"), or in
// a new unnamed group of look-alike faces of one file ("cluster"). Whatever the user places or
// names ("user", `renamed`) is never changed by a run; it serves the runs as examples.
//
// Every operation takes the caller's open connection, works inside the caller's unit of work
// and never commits, rolls back or catches a database error. Nothing here keeps state between
// calls except the franchise map (read once per process); objects (TagEvidence, References,
// NamedFaces) belong to one call on one thread.
#pragma once

#include <Eigen/Dense>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::people {

using Vec = Eigen::VectorXf;
using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// ---- tuning ----
inline constexpr double MATCH_SIMILARITY = 0.9;
inline constexpr double CLUSTER_SIMILARITY = 0.9;
inline constexpr double CLUSTER_MIN_MEMBER = 0.875;
inline constexpr double CONFIRMED_FACE = 0.92;
inline constexpr double GROUP_JOIN = 0.92;
inline constexpr int MIN_CLUSTER_FACES = 3;
inline constexpr int MIN_MATCH_GROUP = 3;
inline constexpr double CENTRE_MARGIN = 0.02;
inline constexpr int MATCH_K = 3;
inline constexpr const char* MATCH_SCOPE = "file";
inline constexpr const char* GROUP_SCOPE = "folder";
inline constexpr double ACROSS_CLIPS_CENTRE = 0.96;
inline constexpr double ACROSS_CLIPS_MEMBER = 0.88;
inline constexpr double SUGGEST_NEW = 0.35;
inline constexpr double SUGGEST_EXISTING = 0.5;
inline constexpr double FRANCHISE_SHARE = 0.6;
inline constexpr int FRANCHISE_MIN_FACES = 3;
inline constexpr double LOOKS_LIKE = 0.9;
inline constexpr double LOOKS_LIKE_MARGIN = 0.03;
inline constexpr double CLUSTER_MIN_FACE_PX = 40;
inline constexpr double CLUSTER_MIN_SCORE = 0.7;
inline constexpr double MATCH_MIN_LIKENESS = 0.93;
inline constexpr int TRUSTED_MIN = 20;
// The show of every file: its own label, its library's label, its library's name; trimmed and
// lower-cased by the database (ASCII letters only).
extern const char* const SHOW_OF_FILES;

// ---- shared helpers ----
// A stored fingerprint (little-endian float16) as a unit vector; none when absent, empty, of
// odd length, of another size than `dim`, or all zero.
std::optional<Vec> _vec(const std::optional<std::string>& blob, std::optional<int> dim = std::nullopt);
// The id the character's faces belong to now, following merges (a loop ends at the first id
// met twice; an id without a row is itself).
std::string _resolve(index::Connection& conn, const std::string& char_id);
// "Unknown character N" with the lowest N no live character uses.
std::string _unknown_name(index::Connection& conn);
std::string _scope_key(const std::string& asset_id);
// Case-folded, a-z and 0-9 only.
std::string _show_key(const std::string& label);
// Lower-cased, a-z and 0-9 only, then "ou"->"o", "uu"->"u", "oo"->"o", "ii"->"i" (one pass each).
std::string _norm(const std::string& word);
// Every given id and every live row that is the same person (name equal under ASCII
// lower-casing, or the same cast entry), each mapped to the first given id that claims it.
// Keys in claim order.
std::vector<std::pair<std::string, std::string>> person_rows(index::Connection& conn,
                                                              const std::vector<std::string>& char_ids);
// Whether a face may be named without the user: animation (or not classified yet) and not a
// live-action shot.
bool may_name_automatically(const std::optional<std::string>& footage, const std::optional<std::string>& shot_tags);
// The folder a file came from (the first folder below a real library folder, "[series]" for a
// file directly in it, else the file's own folder), and the series a file name is about.
std::string series_of(const std::string& file_name);
std::string source_folder(const std::string& path, const std::optional<std::string>& root);

// ---- tagger-name evidence ----
// The franchise map shipped beside this module ("franchises.json"); read once per process.
// A missing or malformed file throws (and is read again at the next call).
const std::map<std::string, std::string>& _franchises();
std::optional<std::string> franchise_of(const std::optional<std::string>& tag);
// The title the map gives franchise `slug` ("maria_sama" -> "Maria-sama ga Miteru"); none when
// it gives none.
std::optional<std::string> franchise_title(const std::string& slug);
std::optional<std::string> _main_franchise(index::Connection& conn, const std::string& asset_id);
// Letters and digits: a slug (or label) this short matches only whole words of the other side,
// since short ones sit inside unrelated titles ("kon" in "Attack on Titan").
// scripts/make_franchises.py checks the shipped slugs against each other with the same number.
inline constexpr size_t SHORT_SLUG = 4;
// The label and the slug, lower-cased and reduced to a-z and 0-9, hold one another: a short
// side only as a run of the other's whole words, a longer one anywhere.
bool _show_matches(const std::string& label, const std::string& franchise);

struct BackingCounts {
  std::map<std::string, std::set<std::string>> tags;  // "" is the no-franchise key
  std::map<std::string, int> faces;
};
struct DialogueEvidence {
  std::set<std::string> spoken;
  std::set<std::string> skeletons;
  std::optional<std::string> show_label;
};
using MainCache = std::map<std::string, std::optional<std::string>>;
using BackingCache = std::map<std::string, BackingCounts>;
using EvidenceCache = std::map<std::string, DialogueEvidence>;

bool fits_file(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
               MainCache* cache = nullptr);
bool franchise_backed(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
                      BackingCache* cache = nullptr);
bool has_evidence(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
                  EvidenceCache* cache = nullptr);

// Whether confident tagger names may name faces; caches per file and per tag for one run.
class _TagEvidence {
 public:
  explicit _TagEvidence(index::Connection& conn) : conn(conn) {}
  bool names(const std::optional<std::string>& tag, std::optional<double> score, const std::string& asset_id);
  bool heard_somewhere(const std::string& tag);

  index::Connection& conn;

 private:
  MainCache _main;
  EvidenceCache _evidence;
  BackingCache _backing;
  std::map<std::string, bool> _heard;
  std::optional<std::map<std::string, std::vector<std::string>>> _files_by_tag;
};

// ---- the assignment run ----
struct RunCounts {
  int named = 0, matched = 0, grouped = 0, waiting = 0, offered = 0;
};

struct PendingFace {
  std::string id;
  std::optional<std::string> tag;
  std::optional<double> tag_score;
  std::optional<std::string> fingerprint;
  double score = 0;
  std::string asset_id;
  double size = 0;
  std::optional<std::string> footage;
  std::optional<std::string> shot_tags;
};

struct UnmatchedFace {
  std::string id;
  Vec v;
  std::string asset_id;
};

RunCounts assign_characters(index::Connection& conn, const std::string& library_id, bool tidy = true,
                            bool rematch = false, bool group = true);
void _tidy_groups(index::Connection& conn);
void _forget_automatic_placements(index::Connection& conn, const std::string& library_id);
std::vector<PendingFace> _name_from_tags(index::Connection& conn, const std::vector<PendingFace>& pending,
                                         RunCounts& stats);
bool _named_automatically(index::Connection& conn, const std::string& cid, std::map<std::string, bool>& cache);

// Step 2. `people_only`: ids of the leftovers that are faces of real people.
// Takes the leftovers by value: each fingerprint is released once decoded, so a library's faces
// are held once, as vectors, not twice.
std::vector<UnmatchedFace> _match_by_resemblance(index::Connection& conn, std::vector<PendingFace> leftovers,
                                                 RunCounts& stats, const std::set<std::string>& people_only = {});
// The voting of the `MATCH_K` most similar reference rows; none without a strict majority.
std::optional<std::string> _nearest_character(const Mat* refs, const std::vector<std::string>& labels, const Vec& v,
                                              double min_sim = MATCH_SIMILARITY);
// The same vote over one row of precomputed similarities.
std::optional<std::string> _vote(const float* sims, size_t n, const std::vector<std::string>& labels, double min_sim);

// Reference faces of one step 2: automatic placements per file, what the user confirmed per show.
class _References {
 public:
  _References(index::Connection& conn, int dim);
  std::optional<std::string> nearest(const Vec& v, const std::string& key, const std::string& asset_id);
  bool fits(const std::string& cid, const Vec& v) const;
  // The scope's reference rows (none when it has none) and their characters.
  std::pair<const Mat*, const std::vector<std::string>*> _for(const std::string& key);
  std::string show_scope(const std::string& asset_id) const;
  // Centre similarities of a batch of rows (one column per character of `ids()`).
  const std::vector<std::string>& ids() const { return _ids; }
  const Mat& centres() const { return _centres; }
  // Every reference row in reading order, its character, the rows of one scope, and a
  // character's row in `centres()` (-1 when it has none).
  const Mat& reference_rows() const { return _all; }
  const std::vector<std::string>& reference_labels() const { return _labels; }
  const std::vector<int64_t>& scope_rows(const std::string& key) const {
    static const std::vector<int64_t> none;
    auto it = _by_scope.find(key);
    return it == _by_scope.end() ? none : it->second;
  }
  int position(const std::string& cid) const {
    auto it = _id_pos.find(cid);
    return it == _id_pos.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, std::string> show_of;
  std::map<std::string, std::vector<int64_t>> _by_scope;
  std::vector<std::string> _ids;
  std::map<std::string, int> _id_pos;
  Mat _centres;
  Mat _all;  // every reference row, in reading order
  std::vector<std::string> _labels;
  std::map<std::string, std::pair<Mat, std::vector<std::string>>> _stacked;
};

// Step 3.
class _Pool {
 public:
  explicit _Pool(int dim) : totals(Mat::Zero(16, dim)) {}
  void place(const std::string& fid, Vec v);
  std::vector<std::vector<std::pair<std::string, Vec>>> members;
  Mat totals;
};
// Takes the faces by value and moves their vectors into the groups.
void _group_unmatched(index::Connection& conn, std::vector<UnmatchedFace> unmatched, RunCounts& stats);
std::map<std::string, std::string> _source_folders(index::Connection& conn, const std::vector<std::string>& asset_ids);

// ---- look-alike join offers ----
inline const std::vector<std::string> DEFAULT_KINDS = {"user", "tag", "cluster"};
// Per-file average faces, files in the order of their first counted face.
std::vector<std::pair<std::string, Vec>> _file_centres(index::Connection& conn, const std::string& char_id,
                                                       std::optional<int> dim = std::nullopt,
                                                       const std::vector<std::string>& kinds = DEFAULT_KINDS);
std::vector<Vec> _centres(index::Connection& conn, const std::string& char_id, std::optional<int> dim = std::nullopt,
                          const std::vector<std::string>& kinds = DEFAULT_KINDS);
std::vector<std::pair<std::string, Vec>> _confirmed_centres(index::Connection& conn, std::optional<int> dim);
std::map<std::string, std::set<std::string>> _shows_by_character(index::Connection& conn);
// The fingerprint size most common among up to 2000 stored fingerprints.
std::optional<int> _sampled_dim(index::Connection& conn);
int offer_lookalike_groups(index::Connection& conn);

struct OfferRecord {
  std::string group_id, character_id, name;
  double likeness = 0;
};
struct OfferAnswer {
  std::string group_id;
  std::string answer;  // "yes", "no", "name"
  std::optional<std::string> name;
};
struct AnswerCounts {
  int joined = 0, declined = 0, named = 0;
};
std::pair<int64_t, std::vector<OfferRecord>> offer_queue(index::Connection& conn,
                                                         const std::optional<std::string>& library_id = std::nullopt,
                                                         const std::optional<std::string>& char_id = std::nullopt,
                                                         int64_t offset = 0, int64_t limit = 20);
AnswerCounts answer_offers(index::Connection& conn, const std::vector<OfferAnswer>& answers);
bool _real_people(index::Connection& conn, const std::string& char_id);

// ---- user corrections ----
std::string rename(index::Connection& conn, const std::string& char_id, const std::string& name,
                   const std::optional<std::string>& tag = std::nullopt);
void set_hidden(index::Connection& conn, const std::string& char_id, bool hidden);
void merge(index::Connection& conn, const std::string& source_id, const std::string& target_id);
void move_face(index::Connection& conn, const std::string& face_id, const std::optional<std::string>& char_id);
void move_faces(index::Connection& conn, const std::vector<std::string>& face_ids,
                const std::optional<std::string>& char_id);
std::string new_character(index::Connection& conn, const std::optional<std::string>& name = std::nullopt);

// ---- queries and listings ----
struct CharacterRef {
  std::string id, name;
};
struct NameSplit {
  std::vector<CharacterRef> found;
  std::string remaining;
};
// Mid-sentence uses of a word in the dialogue: (capitalised, not).
std::pair<int, int> capitalised_uses(index::Connection& conn, const std::string& word);
// The same counts for each of `words`, in their order, from one statement and, for the words
// that are runs of letters, one pattern: a query's candidate names cost one look-up in all.
std::vector<std::pair<int, int>> capitalised_uses(index::Connection& conn, const std::vector<std::string>& words);
bool ordinary_word(index::Connection& conn, const std::string& word);
std::string _name_form(const std::string& word);
bool _paired_with_name(const std::vector<std::string>& words, size_t i, const std::set<size_t>& names);
NameSplit find_characters_in_query(index::Connection& conn, const std::string& q,
                                   const std::optional<std::string>& library_id = std::nullopt);
// Every character a cast entry names it by: (character id, set of name words), live, visible
// rows tied to a cast member only.
std::vector<std::pair<std::string, std::set<std::string>>> cast_search_names(index::Connection& conn);

// shot id -> the best prominence of the wanted people's counted faces, for shots where all of
// them appear; in the order shots first appear.
std::vector<std::pair<std::string, double>> shots_with_characters(index::Connection& conn,
                                                                  const std::vector<std::string>& char_ids,
                                                                  bool confident = false);
std::set<std::string> unsure_faces(index::Connection& conn, const std::vector<std::string>& char_ids);

// What one Characters listing compares unnamed groups against; read once per size.
class NamedFaces {
 public:
  struct Named {
    std::string id, name;
    std::vector<Vec> centres;
  };
  struct Unnamed {
    Mat matrix;
    std::vector<std::string> owners, files;
  };
  struct Groups {
    std::vector<std::string> ids, names;
    Mat centres;
    std::vector<Mat> mats;
    std::vector<std::set<std::string>> folders, files;
    std::map<std::string, size_t> where;
    std::vector<std::pair<std::vector<size_t>, std::vector<float>>> near;
  };
  NamedFaces(index::Connection& conn, std::optional<std::string> library_id = std::nullopt)
      : conn(conn), library_id(std::move(library_id)) {}
  std::optional<int> dim();
  const std::vector<Named>& centres(int dim);
  const Unnamed& unnamed(int dim);
  const Groups& groups(int dim);

  index::Connection& conn;
  std::optional<std::string> library_id;

 private:
  bool dim_read_ = false;
  std::optional<int> dim_;
  std::map<int, std::vector<Named>> _by_dim;
  std::map<int, Unnamed> _unnamed;
  std::map<int, Groups> _groups;
};

struct Suggestion {
  std::string name;
  std::optional<std::string> tag;
  double confidence = 0;
  std::optional<std::string> existing_id;
};
std::vector<Suggestion> lookalikes(index::Connection& conn, const std::string& char_id, NamedFaces* named = nullptr);
std::vector<Suggestion> same_person(index::Connection& conn, const std::string& char_id, NamedFaces* named = nullptr);
std::vector<Suggestion> suggestions(index::Connection& conn, const std::string& char_id, int limit = 3,
                                    NamedFaces* named = nullptr);

// character id -> its show labels, distinct, sorted by code point.
std::map<std::string, std::vector<std::string>> character_shows(index::Connection& conn,
                                                                 const std::vector<std::string>& char_ids);
// How a franchise is shown: its title in the map, else the slug's words, each begun in upper case.
std::string _franchise_label(const std::string& slug);

struct SampleFace {
  std::string id, crop_path, shot_id;
};
struct CharacterCard {
  std::string id, name;
  std::optional<std::string> auto_tag;
  std::string source;
  int64_t hidden = 0;
  std::optional<std::string> merged_into;
  int64_t renamed = 0;
  std::string created_at;
  std::optional<std::string> cast_id;
  int64_t faces = 0, episodes = 0;
  bool needs_name = false;
  std::vector<std::string> members;
  std::vector<Suggestion> suggestions;
  std::vector<SampleFace> samples;
  std::vector<std::string> shows;
  int64_t offers = 0;
};
std::vector<CharacterCard> list_characters(index::Connection& conn,
                                           const std::optional<std::string>& library_id = std::nullopt,
                                           bool include_hidden = false, int sample = 6,
                                           std::optional<int> detail_for = std::nullopt);

}  // namespace reelkit::people
