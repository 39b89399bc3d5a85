// Character and tag search: the search for the shots of named characters (by prominence, or
// ranked by the other words of the query through their pictures, tags and dialogue), the tag
// retriever and the word helpers other rankings share, the face fingerprint cache, and what
// search reads of characters and file names (characters seen in shots, series, source folders).
//
// Everything but the face cache is stateless: each call uses its caller's connection and the
// caller's thread-local search scope (scope.h), and only reads. The face cache is one
// process-wide snapshot behind one lock (see `_all_faces`); snapshots it hands out are never
// modified afterwards, so callers may keep using them after the cache moves on.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"
#include "reelkit/people/identity.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/visual.h"

namespace reelkit::search {

// shot id -> names of the characters seen in it (neither hidden nor merged), in name order,
// each once; shots without one are absent. An empty list runs no query.
std::map<std::string, std::vector<std::string>> characters_in_shots(index::Connection& conn,
                                                                    const std::vector<std::string>& shot_ids);

// The series a file name is about, case-folded: brackets blanked, dots and underscores made
// blanks, cut before the first episode, season, year or resolution mark; the whole name
// without extension when nothing is left.
std::string series_of(const std::string& file_name);

// The folder a file came from: under a real library folder `root`, the first folder below it,
// or "<root>/[<series>]" for a file lying directly in it; otherwise the file's own folder.
std::filesystem::path source_folder(const std::string& path, const std::optional<std::string>& root);

// ---- tag search and shared word helpers ----

// The words that never make a tag query.
extern const std::set<std::string> _STOP;

// The meaningful words of q: "\w+" runs of the lower-cased text, not stop words, longer than
// one character; in order, repeats kept.
std::vector<std::string> _query_words(const std::string& q);
// The full-text query: every meaningful word quoted, joined by " OR "; none without one.
std::optional<std::string> _tag_query(const std::string& q);
// How many of `words` some tag word starts with (the word's first five characters).
int _coverage(const std::optional<std::string>& tags, const std::vector<std::string>& words);
// The snippet of a tag result: tags sharing a word with q first, filled up to six with others.
std::string _matched_tags(const std::optional<std::string>& tags, const std::string& q);
// Per word, the shots of the whole index whose tags hold a form of the word (its stem, as the
// full-text index stems tags) or a tag word starting with its five-letter prefix.
std::vector<std::unordered_set<std::string>> _tagged_shots(index::Connection& conn,
                                                           const std::vector<std::string>& words);

// Shots whose tags match at least half the meaningful words of q, by full-text relevance, as
// kind "visual" results (score: negated bm25, above 0); best first, at most `limit`. `within`
// limits the shots that may be returned. An empty `library_id` matches no file; none: every one.
std::vector<SearchHit> tag_search(index::Connection& conn, const std::string& q,
                                  const std::optional<std::string>& library_id = std::nullopt, int limit = 50,
                                  const std::optional<std::unordered_set<std::string>>& within = std::nullopt);

// ---- the characters' shots ----

struct ShotRow {
  std::string id;
  std::string asset_id;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> tags;
  std::string path;
  std::string library_id;
};

// Shot rows keyed by shot id, in the order the index returned them.
struct CharacterShots {
  std::vector<ShotRow> rows;
  std::unordered_map<std::string, size_t> position;

  bool contains(const std::string& sid) const { return position.count(sid) > 0; }
  const ShotRow& at(const std::string& sid) const { return rows.at(position.at(sid)); }
  std::unordered_set<std::string> ids() const;
  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};

// Makes the character result of one of the characters' shots: (shot id, score, snippet).
using HitMaker = std::function<SearchHit(const std::string&, double, const std::optional<std::string>&)>;

// The rows of the shots of `prominence`, limited to the library (none or empty: any) and to
// the current search scope.
CharacterShots _their_shots(index::Connection& conn, const std::vector<std::pair<std::string, double>>& prominence,
                            const std::optional<std::string>& library_id);
// Told the name of a part of the search that a failing model left out ("pictures").
using LeaveOut = std::function<void(const std::string& part)>;

// The characters' shots the picture index holds, by how well their picture matches `rest`.
// A text the picture model cannot embed, or an index it cannot bring up to date, gives an
// empty list (logged, and told to `leave_out`).
std::vector<SearchHit> _looking_like(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                     VisualIndex& index, models::ImageEmbedder& embedder, const HitMaker& hit,
                                     const LeaveOut& leave_out = {});
// The characters' shots whose tags match `rest`: at most 2 x limit.
std::vector<SearchHit> _tagged_with(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                    const std::optional<std::string>& library_id, int limit, const HitMaker& hit,
                                    const std::string& label);
// The characters' shots during which `rest` is said: one result per matching line.
std::vector<SearchHit> _said_in(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                const std::optional<std::string>& library_id, int limit, const HitMaker& hit,
                                const std::string& label);
// The shot of a file starting last at or before t; none before the first shot.
std::optional<std::string> _shot_covering(index::Connection& conn, const std::string& asset_id, double t);

// ---- character search ----

// A character with at least this many confident shots is well named.
inline constexpr int WELL_NAMED = 200;

// Whether the likeness route may be taken: false only when RK_SEARCH_V2 is exactly "0".
// Read at every call.
bool search_v2();

// The shots of the characters the text names and of `character_ids` (the panel's filter),
// all of them in each shot: by prominence when no other word is left, else ranked by the
// other words through dialogue, tags and pictures and fused. None when no known character
// is asked for, so the caller runs its general search; a list (possibly empty) otherwise.
// Kind "character" results, snippet headed by the characters' names joined by " + ".
// With `likeness` (and RK_SEARCH_V2 not "0"), people not yet well named (fewer than WELL_NAMED
// confident shots) and cast members no character covers are found by face likeness instead
// (`_likeness_search`), unless the name words are a picked show's title. A picture model that
// fails only leaves the picture ranking out: `leave_out` is told "pictures".
std::optional<std::vector<SearchHit>> character_search(
    index::Connection& conn, const std::string& q, VisualIndex& index, models::ImageEmbedder& embedder,
    const std::optional<std::string>& library_id, int limit,
    const std::optional<std::vector<std::string>>& character_ids = std::nullopt, bool likeness = false,
    const LeaveOut& leave_out = {});

// ---- face fingerprint cache ----

using FaceMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using FaceVec = Eigen::VectorXf;

// The database file and the index's faces change generation, which a rescan reusing freed
// rowids still changes; for an index without counters (generation none), the number of faces
// and the largest face rowid instead.
struct FaceSignature {
  std::string file;
  int64_t count = 0;
  std::optional<int64_t> max_rowid;
  std::optional<int64_t> generation;
  bool operator==(const FaceSignature&) const = default;
};

// A map shared by the searches of one snapshot; each single read or write is indivisible.
template <typename V>
class SharedMap {
 public:
  std::optional<V> get(const std::string& key) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, V value) {
    std::lock_guard<std::mutex> g(lock_);
    map_.insert_or_assign(key, std::move(value));
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(lock_);
    return map_.size();
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, V> map_;
};

// The reference looks of one person: unit rows, in the identity space when `learned`, else of
// the fingerprints' width; no row when there is nothing to compare with.
struct References {
  FaceMat refs;
  bool learned = false;
};

struct FaceCache {
  std::optional<FaceSignature> sig;
  std::shared_ptr<const std::vector<std::string>> shots;
  std::shared_ptr<const std::vector<std::string>> assets;
  std::shared_ptr<const FaceMat> mat;  // rows L2-normalised (an all-zero row stays zero)
  std::shared_ptr<SharedMap<std::string>> folders;
  std::shared_ptr<const std::vector<std::string>> shot_ids;
  std::shared_ptr<const std::vector<int32_t>> column;
  std::shared_ptr<const std::vector<std::string>> files;
  std::shared_ptr<const std::vector<int32_t>> row_file;
  std::shared_ptr<const std::vector<int32_t>> shot_file;
  std::shared_ptr<SharedMap<std::shared_ptr<const References>>> protos;
  std::optional<std::pair<std::pair<int64_t, int64_t>, FaceSignature>> space_sig;
  std::optional<int64_t> names_generation;  // the "names" counter space_sig's first half was read at
  std::shared_ptr<const people::identity::Space> space;  // null while too few people are named
  std::shared_ptr<const FaceMat> mat_id;                     // null when space is
  std::shared_ptr<SharedMap<std::set<std::string>>> shows_of;
};

// The process-wide record; read its fields only under _FACES_LOCK or after one of the two
// operations below returned, and only the snapshot pointers (never the record itself) later.
extern FaceCache _FACES;
extern std::mutex _FACES_LOCK;

FaceSignature face_signature(index::Connection& conn);

struct AllFaces {
  std::shared_ptr<const std::vector<std::string>> shots;
  std::shared_ptr<const std::vector<std::string>> assets;
  std::shared_ptr<const FaceMat> mat;
  // The distinct shot ids of the rows, ascending, and each row's position among them.
  std::shared_ptr<const std::vector<std::string>> shot_ids;
  std::shared_ptr<const std::vector<int32_t>> column;
  // The distinct files of the rows (first seen first), each row's position among them, and
  // each distinct shot's: per-search work over 200,000 rows then hashes no text.
  std::shared_ptr<const std::vector<std::string>> files;
  std::shared_ptr<const std::vector<int32_t>> row_file;
  std::shared_ptr<const std::vector<int32_t>> shot_file;
  // The reference cache of this reading (see `person_likeness`).
  std::shared_ptr<SharedMap<std::shared_ptr<const References>>> protos;
};
// Every face fingerprint of the longest length, normalised, with its shot and file; read
// again only when the face signature changes.
AllFaces _all_faces(index::Connection& conn);

struct IdentityFaces {
  std::shared_ptr<const people::identity::Space> space;
  std::shared_ptr<const FaceMat> mat_id;
  AllFaces faces;  // the reading the space's rows were projected from
};
// The faces in the identity space learned from the named faces; both null while too few
// people are named or no face is cached. Learned again when either signature changes.
IdentityFaces _identity_faces(index::Connection& conn);

// ---- source folders ----

// The source folder of every id of `aids` (empty text for a file that has no row), added to
// the cache's `folders` map, which is returned; it lives until the faces are read again.
std::shared_ptr<SharedMap<std::string>> _folder_of_asset(index::Connection& conn, const std::vector<std::string>& aids);
// Where a person is known: the source folders of the files holding faces of the character
// `cid` (any row of the same person) and of the files of its picked shows and of
// `member_show_id` (the show of a cast entry). Never holds the empty text.
std::set<std::string> _person_folders(index::Connection& conn, const std::optional<std::string>& cid,
                                      const std::optional<std::string>& member_show_id);
// One flag per row of the face cache (the snapshot `faces`), in row order: whether the row's
// file lies in one of `folders`.
std::vector<bool> _faces_in_folders(index::Connection& conn, const AllFaces& faces,
                                    const std::set<std::string>& folders);

// Forgets everything cached (tests and the benchmark).
void _reset_faces();

// ---- person references ----

// A cast member as search reads it: a copy of its whole `cast_members` row.
using CastMember = index::Row;

// Named faces needed before a person is described in the identity space.
inline constexpr int IDENTITY_MIN_FACES = 10;
// The median rank among the pool, by likeness to the portrait, below which the faces named
// after a person are taken not to be the portrait's person.
inline constexpr double NAMES_AGREE = 0.7;

// The reference looks of a character (`char_id`, with every row of the same person) or of a
// cast member without a character row (`member`): up to three centres of the named faces,
// then the cast portrait; the centres alone in the identity space when `space` is given and
// enough faces are named; the portrait alone when the named faces do not look like it among
// `pool` (the faces among which the person is known).
References _prototypes(index::Connection& conn, const std::optional<std::string>& char_id,
                       const CastMember* member, int dim, const people::identity::Space* space = nullptr,
                       const FaceMat* pool = nullptr);
// The cast portrait's fingerprint as a unit vector: the member record's, else the one of the
// cast entry `cast_id`; none when absent, empty or of another length than `dim`.
std::optional<FaceVec> _portrait(index::Connection& conn, const std::optional<std::string>& cast_id,
                                 const CastMember* member, int dim);
// Up to k unit centres of the rows of x (at least one row): one below 12 rows, at least six
// rows per centre; farthest-point start, then five k-means passes on dot products.
std::vector<FaceVec> _centres(const FaceMat& x, int k);
// Whether the median rank of the named faces among the pool, by likeness to the portrait, is
// below NAMES_AGREE; false without a pool or faces.
bool _names_disagree(const std::vector<FaceVec>& faces, const FaceVec& portrait, const FaceMat* pool);

// ---- person likeness ----

struct Likeness {
  std::vector<std::string> shot_ids;  // every shot with a cached face, ascending
  std::vector<float> likeness;        // per shot the weakest person's value; -1 where one has none
  std::vector<std::string> names;     // one per person compared
  AllFaces faces;                     // the reading it was computed on
};

// How much the best face of every shot looks like each of the people (the characters `ids`,
// then the cast members `cast_only`), compared only with faces of the folders where each is
// known; with several people and the identity space in use, each person's values become
// percentile ranks first. None when the index holds no face or nobody has references.
// RK_IDENTITY_SPACE (read at every call): "1" or unset uses the identity space.
std::optional<Likeness> person_likeness(index::Connection& conn, const std::vector<std::string>& ids,
                                        const std::vector<CastMember>& cast_only);
// The percentile rank of each value, (rank + 1) / n with distinct ranks, in (0, 1].
std::vector<double> _pct(const std::vector<double>& values);

// ---- cast members named in a query ----

// The cast members of the library's picked shows (with a portrait fingerprint, not in `known`)
// that `rest` names, whole names before single words that look like a name; and the words no
// name took, joined by single blanks. Words of a picked show's title are never a name.
std::pair<std::vector<CastMember>, std::string> _cast_in_query(index::Connection& conn, const std::string& rest,
                                                               const std::optional<std::string>& library_id,
                                                               const std::set<std::string>& known);
// Whether the case-folded words occur, consecutive, in a picked show's title or other title.
bool _is_title(index::Connection& conn, const std::vector<std::string>& words);
// Whether a one-word match is a name rather than an everyday word: typed with a capital, used
// capitalised mid-sentence in the dialogue, or never used in lower case and no shot tag.
bool _looks_like_a_name(index::Connection& conn, const std::string& word, const std::string& typed);
// The texts of a JSON list column; empty for absent, empty, malformed or non-list text.
std::vector<std::string> json_list(const std::optional<std::string>& text);

// ---- likeness search ----

// The shots in which every person has a face to compare, ranked by their likeness and, when
// other words remain, by picture and tags too (sum of the log percentile ranks: a soft AND).
// `extra` shots (found by other means) join with the median likeness. Kind "character"
// results; never none. A picture model that fails ranks the other words by tags alone and
// tells `leave_out` "pictures".
std::vector<SearchHit> _likeness_search(index::Connection& conn, const std::vector<std::string>& ids,
                                        const std::vector<CastMember>& cast_only, const std::string& rest,
                                        VisualIndex& index, models::ImageEmbedder& embedder,
                                        const std::optional<std::string>& library_id, int limit,
                                        const std::optional<std::vector<std::string>>& extra = std::nullopt,
                                        const LeaveOut& leave_out = {});

}  // namespace reelkit::search
