/*
 * Works out which show each media file belongs to, keeps that map in memory, and uses it to fill
 * in and filter search hits. FileShows holds the map as a snapshot swapped under a mutex, and
 * compares a small signature of the database on each request to decide between the cached map and
 * a new build, which may run on a thread beside the searches. annotate must run before
 * apply_filters, because the filters read the show and motion it writes on the hits. Browsing and
 * similar-shot search work on a snapshot of the picture index instead and return hits that are not
 * annotated.
 */
#include "reelkit/search/anime.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "reelkit/index/database.h"
#include "reelkit/people/casts.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/characters.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::search {

// Filters::kinds holds the group names on the left, while a hit carries one of the kinds on the
// right.
const std::vector<std::pair<std::string, std::vector<std::string>>> KIND_GROUPS = {
    {"dialogue", {KIND_DIALOGUE, KIND_SUBTITLE}},
    {"visual", {KIND_VISUAL, KIND_DESCRIPTION, KIND_CHARACTER}},
    {"file", {KIND_FILENAME}},
};

namespace {

// An empty string counts as unset, the same as no value.
bool set_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// Looked up after generic_folder has folded case and turned separators into single spaces, so
// entries must be lower case with one space between words.
const std::set<std::string>& generic_names() {
  static const std::set<std::string> names = {
      "anime",      "clip",  "clips",    "desktop", "documents", "download", "downloads",   "edits",      "episodes",
      "exports",    "film",  "films",    "footage", "home",      "media",    "misc",        "movie",      "movies",
      "new folder", "other", "projects", "raw",     "raws",      "renders",  "scene packs", "scenepacks", "scenes",
      "series",     "shows", "temp",     "tv",      "video",     "videos"};
  return names;
}

// Ids bound per IN list; SQLite limits the parameters of one statement, so longer lists are read
// in several queries.
constexpr size_t CHUNK = 500;

std::optional<double> opt_real(const index::Row& r, size_t i) {
  return r.is_null(i) ? std::nullopt : std::optional<double>(r.real(i));
}

}  // namespace

bool Filters::active() const {
  return set_text(show) || !kinds.empty() || action || set_text(character) || set_text(file);
}

// Only a single chosen group has a side; several groups, or "file" alone, give none.
std::optional<std::string> Filters::side() const {
  if (kinds.size() != 1) return std::nullopt;
  if (*kinds.begin() == "dialogue") return "said";
  if (*kinds.begin() == "visual") return "seen";
  return std::nullopt;
}

// No value means no restriction, whereas an empty set lets nothing through, which is what kinds
// holding only unknown group names give.
std::optional<std::set<std::string>> Filters::hit_kinds() const {
  if (kinds.empty()) return std::nullopt;
  std::set<std::string> wanted;
  for (const auto& [group, of_group] : KIND_GROUPS)
    if (kinds.count(group)) wanted.insert(of_group.begin(), of_group.end());
  return wanted;
}

namespace detail {
// Whether a folder name says nothing about the show. "Scene_Packs" becomes "scene packs" and is in
// the list, "Season 02" and "1080" match the patterns in full, and a name of only punctuation
// becomes empty. The full match keeps a title such as "Part 2 Heroes" usable.
bool generic_folder(const std::string& name) {
  static const util::Regex non_alnum("[\\W_]+");
  static const util::Regex numbered("(season|s|part|vol|disc)\\s*\\d+");
  static const util::Regex digits("\\d+");
  const std::string n = util::casefold(util::strip(non_alnum.sub(name, " ")));
  return n.empty() || generic_names().count(n) || numbered.fullmatch(n) || digits.fullmatch(n);
}
}  // namespace detail

// ---- shows of files -------------------------------------------------------------------------

struct FileShows::Snapshot {
  std::vector<index::Value> sig;
  unsigned epoch = 0;
  // Tells which layout sig has; positions 1 and 2 are the label and file generations only when
  // this is true.
  bool by_generation = false;
  // Clock time at which reading began, not ended, so the map's age counts from its oldest data.
  double built_at = 0;
  std::shared_ptr<const ShowMap> shows;
  // Titles from cast_shows, and files of libraries with several confirmed shows that could not be
  // tied to exactly one; may_be_show needs both sets.
  std::unordered_set<std::string> picked;
  std::unordered_set<std::string> undecided;
};

FileShows::FileShows(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

// Copies the pointer under the lock, so the caller's snapshot stays alive when another thread
// swaps in a new one.
std::shared_ptr<const FileShows::Snapshot> FileShows::current() const {
  std::lock_guard<std::mutex> g(swap_);
  return current_;
}

// Counts published builds only; a build dropped for its epoch or made by `of` is not included.
int FileShows::builds() const {
  std::lock_guard<std::mutex> g(swap_);
  return builds_;
}

FileShows::Signature FileShows::signature(index::Connection& conn) const {
  // The signature: the database file, then the two change generations; an index without
  // them falls back to counts, largest rowid and label totals.
  Signature sig;
  // Order matters: get and ready compare position 0 (database file) and position 1 (label
  // generation) by index to tell a change of files from a change of labels.
  auto& values = sig.values;
  const auto dbs = conn.query("PRAGMA database_list");
  values.push_back(dbs.empty() ? index::Value{} : dbs[0].at(2));
  const auto labels_gen = generation(conn, GENERATION_SHOWS);
  const auto files_gen = generation(conn, GENERATION_SHOW_FILES);
  sig.by_generation = labels_gen && files_gen;
  if (sig.by_generation) {
    values.emplace_back(*labels_gen);
    values.emplace_back(*files_gen);
  } else {
    const auto a =
        conn.query_one("SELECT COUNT(*), MAX(rowid), COUNT(show_label), TOTAL(length(show_label)) FROM media_assets");
    const auto l = conn.query_one("SELECT COUNT(*), SUM(confirmed) FROM library_shows");
    // Aggregates without GROUP BY return one row even for an empty table, so both results can be
    // dereferenced.
    for (size_t i = 0; i < 4; ++i) values.push_back(a->at(i));
    for (size_t i = 0; i < 2; ++i) values.push_back(l->at(i));
  }
  return sig;
}

void FileShows::close() {
  // Set before the helper is closed: a build running beside tests this flag every VECTOR_CHUNK
  // files and gives up, and start_beside refuses new work.
  stopping_ = true;
  closing_.set();
  beside_.close();
  // The map was the ending agent's index: an agent started later in this process reads its own.
  std::lock_guard<std::mutex> g(swap_);
  current_ = nullptr;
}

// Until end_filling, ready returns null and annotate reads the shows of its own hits alone; get
// still builds when asked.
void FileShows::begin_filling() {
  std::lock_guard<std::mutex> g(swap_);
  filling_ = true;
  current_ = nullptr;
}

void FileShows::end_filling() {
  std::lock_guard<std::mutex> g(swap_);
  filling_ = false;
  // Builds that began before this point carry the old epoch, so publish will not cache them. The
  // map is cleared again because get may have published one during the filling.
  ++epoch_;
  current_ = nullptr;
}

std::shared_ptr<const ShowMap> FileShows::publish(std::shared_ptr<const Snapshot> next, bool by_generation) {
  // Writing through the cast is allowed because build created the object non-const, and it must
  // happen before the snapshot is shared through current_.
  std::const_pointer_cast<Snapshot>(next)->by_generation = by_generation;
  std::lock_guard<std::mutex> g(swap_);
  // Read before a filling ended: the caller may use it, the cache keeps none of it.
  if (next->epoch != epoch_) return next->shows;
  current_ = next;
  ++builds_;
  return next->shows;
}

std::shared_ptr<const ShowMap> FileShows::get(index::Connection& conn) {
  // Taken before any row is read: a change that lands during the build leaves the older signature
  // on the map, so a later call sees the difference.
  Signature sig = signature(conn);
  auto cur = current();
  if (!cur && beside_.running()) {
    // The first build runs beside the searches: this search needs the whole map, and that
    // build is the quickest way to it.
    try {
      beside_.settle();
    } catch (const std::exception&) {
    }
    // If the build beside failed or was dropped, this is still null and the search builds the map
    // itself.
    cur = current();
  }
  if (cur && cur->sig == sig.values) return cur->shows;
  // Only files moved on (a scan adding them): keep answering from the last build for a moment.
  if (cur && sig.by_generation && cur->by_generation && cur->sig[0] == sig.values[0] &&
      cur->sig[1] == sig.values[1] && clock_() - cur->built_at < SHOWS_FILES_SETTLE_SEC)
    return cur->shows;
  // With a cached signature of {file, 7, 40}, a current {file, 7, 43} is answered from the old map
  // until it reaches SHOWS_FILES_SETTLE_SEC, while {file, 8, 40} comes here at once.
  auto next = build(conn, sig.values);
  return publish(std::move(next), sig.by_generation);
}

// Avoids making a search wait for a full read where it can; a null result means no map is ready
// yet, and the caller must find the shows of its files through `of`.
std::shared_ptr<const ShowMap> FileShows::ready(index::Connection& conn) {
  if (filling_) return nullptr;
  // A build beside opens its own connection by path, which an index without a path cannot offer.
  if (!while_loading_ || conn.path().empty()) return get(conn);
  Signature sig = signature(conn);
  const auto cur = current();
  if (cur && cur->sig == sig.values) return cur->shows;
  // Both ways out of this block return, so cur is set from here on.
  if (!cur) {
    try {
      start_beside(conn, sig);
      return nullptr;
    } catch (const util::ThreadUnavailable&) {
      // No thread to read it beside the searches: this search reads it, as without one.
      return get(conn);
    }
  }
  // Files added, removed or renamed: the searches keep the last map while the new one is read.
  if (sig.by_generation && cur->by_generation && cur->sig[0] == sig.values[0] && cur->sig[1] == sig.values[1]) {
    try {
      if (clock_() - cur->built_at >= SHOWS_FILES_SETTLE_SEC) start_beside(conn, std::move(sig));
    } catch (const util::ThreadUnavailable&) {
      // A later search starts it.
    }
    return cur->shows;
  }
  // Labels and picked shows the user changed are seen by the next search.
  auto next = build(conn, sig.values);
  // Built on the search's own thread, so a changed label shows in this very answer.
  return publish(std::move(next), sig.by_generation);
}

bool FileShows::start_beside(index::Connection& conn, Signature sig) {
  if (stopping_) return false;
  // The path and signature are copied into the job and a separate connection is opened, because
  // the caller's connection may be in use or gone while this runs.
  return beside_.start([this, path = conn.path(), sig = std::move(sig)] {
    auto own = index::connect(path);
    auto next = build(own, sig.values, nullptr, true);
    {
      // A build published meanwhile (a label changed) was read after this one started.
      std::lock_guard<std::mutex> g(swap_);
      if (current_ && current_->built_at > next->built_at) return;
    }
    // Called after the guard above is released; publish locks the same non-recursive mutex and
    // would deadlock inside it.
    publish(std::move(next), sig.by_generation);
  });
}

// The empty signature is never compared, since this snapshot is neither published nor cached.
ShowMap FileShows::of(index::Connection& conn, const std::vector<std::string>& asset_ids) const {
  return *build(conn, {}, &asset_ids)->shows;
}

// Each file takes its show from the first source that answers: the label on the file, the one show
// that ShowsForFiles finds for it, the stored `show` column, then its source folder's name unless
// that is generic. A file with no answer keeps an entry without a value. With `only`, just those
// files are read, and an empty list reads none.
std::shared_ptr<const FileShows::Snapshot> FileShows::build(index::Connection& conn, std::vector<index::Value> sig,
                                                            const std::vector<std::string>* only,
                                                            bool beside) const {
  auto snap = std::make_shared<Snapshot>();
  snap->sig = std::move(sig);
  // Read before the first query, so that a filling that ends during the reading makes publish
  // reject this map.
  snap->epoch = epoch_;
  snap->built_at = clock_();
  std::map<std::string, std::optional<std::string>> titles;
  for (const auto& r : conn.query("SELECT id, title FROM cast_shows")) {
    titles[r.text(0)] = r.opt_text(1);
    if (const auto t = r.opt_text(1)) snap->picked.insert(*t);
  }
  std::unordered_set<std::string> several;
  for (const auto& r :
       conn.query("SELECT library_id FROM library_shows WHERE confirmed = 1 GROUP BY library_id HAVING COUNT(*) > 1"))
    several.insert(r.text(0));

  auto shows = std::make_shared<ShowMap>();
  people::ShowsForFiles shows_for_file(conn);
  size_t seen = 0;
  auto take = [&](const index::Row& r) {
    // Only a build beside can be stopped; the exception leaves before publish, so a half-read map
    // is never shared.
    if (beside && ++seen % VECTOR_CHUNK == 0) {
      if (at_chunk_) at_chunk_();
      if (stopping_.load()) throw BuildStopped();
    }
    const std::string id = r.text(0);
    const std::string path = r.text(1);
    const auto library = r.opt_text(2);
    const auto label = r.opt_text(3);
    const auto parsed = r.opt_text(4);
    if (set_text(label)) {
      (*shows)[id] = label;
      return;
    }
    // An unlabelled file without a library skips this lookup and falls through to the stored name
    // or the folder.
    const auto ids = set_text(library) ? shows_for_file(path, *library, label) : std::set<std::string>{};
    if (ids.size() == 1) {
      // A show with no title, or one absent from cast_shows, leaves the file without a show rather
      // than falling back to weaker sources.
      const auto t = titles.find(*ids.begin());
      (*shows)[id] = t != titles.end() ? t->second : std::nullopt;
      return;
    }
    // Reached with no show or several. The file still gets a label below, but in a library with
    // several confirmed shows that label is only a guess, so the file is noted as undecided.
    if (library && several.count(*library)) snap->undecided.insert(id);
    if (set_text(parsed)) {
      (*shows)[id] = parsed;
      return;
    }
    std::string folder = source_folder(path, r.opt_text(5)).filename().string();
    // Strips square brackets at the ends only: "[Raws]" becomes "Raws", which is generic and gives
    // no show, and "[]" becomes empty with the same result.
    const size_t a = folder.find_first_not_of("[]");
    const size_t b = folder.find_last_not_of("[]");
    folder = a == std::string::npos ? "" : folder.substr(a, b - a + 1);
    (*shows)[id] = detail::generic_folder(folder) ? std::nullopt : std::optional<std::string>(folder);
  };
  const std::string sql =
      "SELECT a.id, a.path, a.library_id, a.show_label, a.show, l.root_path "
      "FROM media_assets a LEFT JOIN libraries l ON l.id = a.library_id";
  if (!only) {
    // Steps through the table row by row instead of loading every file first.
    index::Statement st(conn, sql);
    while (st.step()) take(st.row());
  } else {
    for (size_t at = 0; at < only->size(); at += CHUNK) {
      const auto [m, v] = index::id_list(*only, at, std::min(CHUNK, only->size() - at));
      for (const auto& r : conn.query(sql + " WHERE a.id IN (" + m + ")", v)) take(r);
    }
  }
  snap->shows = std::move(shows);
  return snap;
}

bool FileShows::may_be_show(const std::string& asset_id, const std::optional<std::string>& label,
                            const std::string& wanted) const {
  if (label && *label == wanted) return true;
  // An undecided file may belong to any picked show, so a filter on one keeps it whatever its own
  // label says. Before a map is cached, only an exact label match counts.
  const auto cur = current();
  return cur && cur->undecided.count(asset_id) && cur->picked.count(wanted);
}

FileShows& shared_file_shows() {
  static FileShows instance;
  return instance;
}

std::shared_ptr<const ShowMap> file_shows(index::Connection& conn) { return shared_file_shows().get(conn); }

// May return null while the map is being read, unlike file_shows.
std::shared_ptr<const ShowMap> file_shows_ready(index::Connection& conn) { return shared_file_shows().ready(conn); }

bool may_be_show(const std::string& asset_id, const std::optional<std::string>& label, const std::string& wanted) {
  return shared_file_shows().may_be_show(asset_id, label, wanted);
}

// ---- filters and annotation ------------------------------------------------------------------

double action_threshold(const VisualSet& set, const std::optional<std::string>& show) {
  std::vector<double> values;
  for (const auto& row : set.rows)
    if (row.motion && (!show || row.show() == *show)) values.push_back(*row.motion);
  // Too few values to speak of a top share, so the fixed minimum decides.
  if (values.size() < 3) return MIN_ACTION_MOTION;
  std::sort(values.begin(), values.end());
  // Position of the quantile among the sorted values, interpolated between neighbours. With a
  // share of 0.3 and six values p is 3.5, so q lies halfway between values[3] and values[4]. The
  // minimum below keeps a calm show's shots from passing as action.
  const double p = (1.0 - ACTION_TOP_SHARE) * double(values.size() - 1);
  const size_t lo = size_t(std::floor(p));
  const size_t hi = size_t(std::ceil(p));
  const double q = values[lo] + (values[hi] - values[lo]) * (p - double(lo));
  return std::max(MIN_ACTION_MOTION, q);
}

double action_threshold(const VisualIndex& index, const std::optional<std::string>& show) {
  return action_threshold(*index.snapshot(), show);
}

void annotate(index::Connection& conn, std::vector<SearchHit>& hits, FileShows& file_shows_cache) {
  if (hits.empty()) return;
  std::set<std::string> unique;
  for (const auto& h : hits) unique.insert(h.asset_id);
  const std::vector<std::string> ids(unique.begin(), unique.end());
  // Before the map of every file is read (the first searches after a start), the shows of
  // these files alone: the same shows, read for a few hundred files instead of all.
  auto shows = file_shows_cache.ready(conn);
  if (!shows) shows = std::make_shared<const ShowMap>(file_shows_cache.of(conn, ids));
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<double>>> facts;
  for (size_t at = 0; at < ids.size(); at += CHUNK) {
    const auto [m, v] = index::id_list(ids, at, std::min(CHUNK, ids.size() - at));
    for (const auto& r : conn.query("SELECT id, episode FROM media_assets WHERE id IN (" + m + ")", v)) {
      const auto s = shows->find(r.text(0));
      facts[r.text(0)] = {s != shows->end() ? s->second : std::nullopt, opt_real(r, 1)};
    }
  }
  // Prepared once for the whole list: a search annotates up to a few hundred results. A hit's
  // shot is first looked for by its file and start, which the read index of shots answers
  // alone; by its id (the shot's own row, with its picture vector) only when its start is not
  // the shot's.
  index::Statement by_id(conn, "SELECT id, motion FROM shots WHERE id = ?");
  // The unary plus keeps SQLite from using an index on id, so the row is found by file and start.
  index::Statement by_start(conn, "SELECT id, motion FROM shots WHERE asset_id = ? AND start_sec = ? AND +id = ?");
  index::Statement covering(
      conn, "SELECT id, motion FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1");
  auto first_row = [](index::Statement& st, const std::vector<index::Value>& values) -> std::optional<index::Row> {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind_all(values);
    if (st.step()) return st.row();
    return std::nullopt;
  };
  for (auto& h : hits) {
    const auto f = facts.find(h.asset_id);
    h.show = f != facts.end() ? f->second.first : std::nullopt;
    h.episode = f != facts.end() ? f->second.second : std::nullopt;
    std::optional<index::Row> row;
    if (set_text(h.shot_id)) {
      row = first_row(by_start, {h.asset_id, h.start_sec, *h.shot_id});
      if (!row) row = first_row(by_id, {*h.shot_id});
    } else {
      // Takes the last shot starting at or before the hit: with shots at 0, 4 and 9, a hit at 6.5
      // gets the one at 4. A hit before the first shot gets none.
      row = first_row(covering, {h.asset_id, h.start_sec});
    }
    if (row) {
      if (!set_text(h.shot_id)) h.shot_id = row->text(0);
      h.motion = opt_real(*row, 1);
    }
  }
  // Collected after the loop above because it fills in missing shot ids; one lookup then serves
  // every hit.
  std::set<std::string> shot_set;
  for (const auto& h : hits)
    if (set_text(h.shot_id)) shot_set.insert(*h.shot_id);
  const auto names = characters_in_shots(conn, std::vector<std::string>(shot_set.begin(), shot_set.end()));
  for (auto& h : hits) {
    const auto it = set_text(h.shot_id) ? names.find(*h.shot_id) : names.end();
    h.characters = it != names.end() ? it->second : std::vector<std::string>{};
  }
}

// Expects annotated hits and keeps their order. The character filter is not applied here.
std::vector<SearchHit> apply_filters(std::vector<SearchHit> hits, const Filters& f, const VisualIndex& index,
                                     const FileShows& shows) {
  const auto keep = [&](auto pred) {
    std::vector<SearchHit> out;
    for (auto& h : hits)
      if (pred(h)) out.push_back(std::move(h));
    hits = std::move(out);
  };
  if (set_text(f.file)) keep([&](const SearchHit& h) { return h.asset_id == *f.file; });
  // Looser than comparing labels, so files whose show is undecided are not lost.
  if (set_text(f.show)) keep([&](const SearchHit& h) { return shows.may_be_show(h.asset_id, h.show, *f.show); });
  if (const auto wanted = f.hit_kinds()) keep([&](const SearchHit& h) { return wanted->count(h.kind) > 0; });
  if (f.action) {
    const double t = action_threshold(index, f.show);
    // A hit without a known motion cannot pass the action filter.
    keep([&](const SearchHit& h) { return h.motion && *h.motion >= t; });
  }
  return hits;
}

ImageSearchSteps image_search_steps(const ImageFilters& filters) {
  ImageSearchSteps steps;
  steps.annotate = [](index::Connection& conn, std::vector<SearchHit>& hits) { annotate(conn, hits); };
  // Copied so that the step below does not refer to `filters` after this function returns.
  const std::optional<std::string> show = filters.show;
  steps.keep_high_action = [show](index::Connection&, std::vector<SearchHit> hits, const VisualIndex& index) {
    // The show only picks the shots the threshold is taken over; search by picture has
    // already kept that show's shots.
    const double t = action_threshold(index, show);
    std::vector<SearchHit> out;
    for (auto& h : hits)
      if (h.motion && *h.motion >= t) out.push_back(std::move(h));
    return out;
  };
  return steps;
}

// ---- browsing and similar shots --------------------------------------------------------------

std::vector<SearchHit> browse(const VisualIndex& index, const Filters& f, const std::optional<std::string>& library_id,
                              int limit) {
  const auto set = index.snapshot();
  // Pointers into the snapshot, valid because `set` holds it until the hits are built.
  std::vector<const ShotEntry*> rows;
  for (const auto& row : set->rows) {
    if (set_text(library_id) && row.library_id() != *library_id) continue;
    if (set_text(f.show) && row.show() != *f.show) continue;
    if (set_text(f.file) && row.asset_id() != *f.file) continue;
    rows.push_back(&row);
  }
  if (f.action) {
    // Taken over all the show's shots in the snapshot, not just those left by the library and file
    // filters. Dropping shots without motion here is what lets the sort below dereference it.
    const double t = action_threshold(*set, f.show);
    std::erase_if(rows, [&](const ShotEntry* r) { return !r->motion || *r->motion < t; });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ShotEntry* a, const ShotEntry* b) { return *a->motion > *b->motion; });
  } else {
    const auto key = [](const ShotEntry* r) {
      // Code-point order of UTF-8 texts is their byte order.
      return std::make_tuple(r->show().value_or(""), r->episode().value_or(0.0), std::cref(r->path()), r->start_sec);
    };
    // Orders by show, episode, path and start; a missing show sorts as empty text and a missing
    // episode as 0, so both come first.
    std::stable_sort(rows.begin(), rows.end(), [&](const ShotEntry* a, const ShotEntry* b) { return key(a) < key(b); });
  }
  std::vector<SearchHit> hits;
  for (const ShotEntry* r : rows) {
    if (int(hits.size()) >= limit) break;
    SearchHit h(r->asset_id(), r->path(), r->start_sec, r->end_sec, KIND_VISUAL, "", r->motion.value_or(0.0));
    h.shot_id = r->id;
    hits.push_back(std::move(h));
  }
  return hits;
}

// An id that is not in the database throws, while a shot that exists but is not in this picture
// snapshot gives an empty list.
std::vector<SearchHit> similar_shots(index::Connection& conn, const VisualIndex& index, const std::string& shot_id,
                                     const std::optional<std::string>& library_id, int limit) {
  if (!conn.query_one("SELECT 1 FROM shots WHERE id = ?", {shot_id})) throw ShotNotFound();
  const auto set = index.snapshot();
  size_t i = set->rows.size();
  for (size_t j = 0; j < set->rows.size(); ++j)
    if (set->rows[j].id == shot_id) {
      i = j;
      break;
    }
  std::vector<SearchHit> hits;
  if (i == set->rows.size()) return hits;
  const ShotEntry& me = set->rows[i];
  // The lowest score that counts as similar depends on the model that made the vectors.
  const double floor = thresholds(set->model_id).similar;
  const VectorMatrix& m = *set->matrix;
  const size_t d = m.cols();
  std::vector<float> scores(m.rows());
  const float* mine = m.row(i);
  for (size_t j = 0; j < m.rows(); ++j) {
    const float* r = m.row(j);
    double s = 0;
    for (size_t k = 0; k < d; ++k) s += double(r[k]) * double(mine[k]);
    scores[j] = float(s);
  }
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  for (size_t j : order) {
    // Scores only fall from here, so the first one under the floor ends the walk.
    if (scores[j] < floor || int(hits.size()) >= limit) break;
    if (j == i) continue;
    const ShotEntry& r = set->rows[j];
    if (set_text(library_id) && r.library_id() != *library_id) continue;
    // Shots close by in the same file tend to look alike, so they are passed over in favour of
    // other scenes and files.
    if (r.asset_id() == me.asset_id() && std::abs(r.start_sec - me.start_sec) < SIMILAR_SKIP_SEC) continue;
    SearchHit h(r.asset_id(), r.path(), r.start_sec, r.end_sec, KIND_VISUAL, "", double(scores[j]));
    h.shot_id = r.id;
    hits.push_back(std::move(h));
  }
  // The picture index is rebuilt at most once a minute; shots deleted since are not offered.
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(*h.shot_id);
  std::unordered_set<std::string> alive;
  for (size_t at = 0; at < ids.size(); at += CHUNK) {
    const auto [mk, v] = index::id_list(ids, at, std::min(CHUNK, ids.size() - at));
    for (const auto& r : conn.query("SELECT id FROM shots WHERE id IN (" + mk + ")", v)) alive.insert(r.text(0));
  }
  // Runs after the limit was applied, so deleted shots can leave fewer than `limit` hits.
  std::erase_if(hits, [&](const SearchHit& h) { return !alive.count(*h.shot_id); });
  return hits;
}

}  // namespace reelkit::search
