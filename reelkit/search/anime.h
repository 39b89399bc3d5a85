// The search filters and what they need, for editors who cut footage of shows:
//  - `Filters`, the panel's choices for one search, and `KIND_GROUPS`, its result groups;
//  - `annotate` (show, episode, shot, motion and characters of each result) and
//    `apply_filters` (file, show, result types, high action, in that order);
//  - the show of every file (`FileShows`, a process-wide cache rebuilt when its inputs change,
//    in the agent beside the searches) and the show filter's test `may_be_show`;
//  - browsing by filters alone and shots that look like a given shot.
//
// Concurrency: everything runs on the calling search's thread and connection. The shows cache
// is published as one immutable snapshot; a rebuild happens without a lock (two searches may
// both rebuild; the later swap wins) and only the pointer swap is guarded. With
// `answer_while_loading`, the first build and rebuilds for added files run on a thread of
// their own with a connection of their own. The picture index
// is read through one snapshot per call.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/image.h"
#include "reelkit/search/vectors.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/errors.h"
#include "reelkit/util/threads.h"

namespace reelkit::search {

inline constexpr double ACTION_TOP_SHARE = 0.3;
inline constexpr double MIN_ACTION_MOTION = 0.025;
inline constexpr double SIMILAR_SKIP_SEC = 12.0;
// While a scan adds files, the shows cache is rebuilt at most this often; labels and picked
// shows changed by the user are seen by the next search.
inline constexpr double SHOWS_FILES_SETTLE_SEC = 2.0;

// Panel group -> SearchHit kinds, in this order: "dialogue", "visual", "file".
extern const std::vector<std::pair<std::string, std::vector<std::string>>> KIND_GROUPS;

struct Filters {
  std::optional<std::string> show;
  std::set<std::string> kinds;  // panel groups; empty: all
  bool action = false;
  std::optional<std::string> character;  // searched by the orchestrator, not filtered here
  std::optional<std::string> file;       // one asset id

  // Some field set (an empty text counts as unset).
  bool active() const;
  // "said" for exactly {"dialogue"}, "seen" for exactly {"visual"}, else none.
  std::optional<std::string> side() const;
  // The SearchHit kinds of the groups in `kinds` (KIND_GROUPS); none when `kinds` is empty and
  // every kind passes.
  std::optional<std::set<std::string>> hit_kinds() const;
};

// asset id -> the file's show, or none.
using ShowMap = std::unordered_map<std::string, std::optional<std::string>>;

class FileShows {
 public:
  explicit FileShows(Clock clock = {});
  // The show of every file; rebuilt when labels, picked shows or the database changed, and
  // at most every SHOWS_FILES_SETTLE_SEC when only files were added, removed or renamed.
  // Errors of the index propagate and keep the previous cache.
  std::shared_ptr<const ShowMap> get(index::Connection& conn);
  // As `get`, but never waits for the first build: with `answer_while_loading` and none
  // published yet, starts it beside the searches and answers none. Only added, removed or
  // renamed files then rebuild beside the searches too, which keep the last map meanwhile.
  std::shared_ptr<const ShowMap> ready(index::Connection& conn);
  // The shows of just these files, read now, for a search that cannot wait for the map.
  ShowMap of(index::Connection& conn, const std::vector<std::string>& asset_ids) const;
  // A hundred thousand files took two seconds to read: the agent has that done beside the
  // searches (see `ready`). Called at an agent's start, so the stop of an earlier agent in the
  // same process no longer holds.
  void answer_while_loading(bool on) {
    while_loading_ = on;
    stopping_ = false;
    closing_.clear();
    beside_.reopen();
  }
  // The agent is stopping: a build beside the searches ends at its next chunk of files.
  void stop() { stopping_ = true; }
  // The agent's end: stops as `stop` and joins a build beside the searches, so that none
  // outlives the agent (this cache outlives it, and the build uses what goes with the process's
  // end), and forgets the map. No build starts beside the searches until `answer_while_loading`
  // again.
  void close();
  // A build beside the searches is running.
  bool building() { return beside_.running(); }
  // Set once `close` began (tests wait on it).
  const util::Event& closing() const { return closing_; }
  // Called by a build beside the searches at each chunk of files it reads, before it looks
  // whether to stop (tests hold a build there). Set before any build starts.
  void watch_builds(std::function<void()> at_chunk) { at_chunk_ = std::move(at_chunk); }
  // The shows of files are being read again from their names (at a start): the map answers
  // none until `end_filling`, and then none until it is read again once the filling is done, so
  // that a search says the shows are still loading instead of answering from a map that the
  // filling changes. A map read meanwhile is not kept.
  void begin_filling();
  void end_filling();
  // Waits for a build beside the searches; rethrows the error of one that failed.
  void settle() { beside_.settle(); }
  // True when `label` is `wanted` (exactly), or the file's show is undecided among several
  // picked shows of its library and `wanted` is a picked show's title.
  bool may_be_show(const std::string& asset_id, const std::optional<std::string>& label,
                   const std::string& wanted) const;
  int builds() const;

 private:
  struct Snapshot;
  struct Signature {
    std::vector<index::Value> values;
    bool by_generation = false;
  };
  std::shared_ptr<const Snapshot> current() const;
  Signature signature(index::Connection& conn) const;
  std::shared_ptr<const Snapshot> build(index::Connection& conn, std::vector<index::Value> sig,
                                        const std::vector<std::string>* only = nullptr, bool beside = false) const;
  std::shared_ptr<const ShowMap> publish(std::shared_ptr<const Snapshot> next, bool by_generation);
  bool start_beside(index::Connection& conn, Signature sig);
  Clock clock_;
  std::atomic<bool> while_loading_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> filling_{false};
  std::atomic<unsigned> epoch_{0};  // moves on when a filling ends: maps read before are stale
  util::Event closing_;
  std::function<void()> at_chunk_;
  mutable std::mutex swap_;
  std::shared_ptr<const Snapshot> current_;
  int builds_ = 0;
  BackgroundBuild beside_;  // last: its thread ends before the members it uses go
};

// The agent's one cache, shared by all searches.
FileShows& shared_file_shows();
std::shared_ptr<const ShowMap> file_shows(index::Connection& conn);
// The cache's map when one is published (see FileShows::ready), else none.
std::shared_ptr<const ShowMap> file_shows_ready(index::Connection& conn);
bool may_be_show(const std::string& asset_id, const std::optional<std::string>& label, const std::string& wanted);

// The motion above which the top ACTION_TOP_SHARE of the index's shots lie (of `show` only
// when given), never below MIN_ACTION_MOTION.
double action_threshold(const VisualSet& set, const std::optional<std::string>& show = std::nullopt);
double action_threshold(const VisualIndex& index, const std::optional<std::string>& show = std::nullopt);

// Fills show, episode, shot id, motion and characters on every hit. Errors propagate.
void annotate(index::Connection& conn, std::vector<SearchHit>& hits, FileShows& shows = shared_file_shows());

// The hits that pass the filters, in order; the list itself when no filter applies.
std::vector<SearchHit> apply_filters(std::vector<SearchHit> hits, const Filters& f, const VisualIndex& index,
                                     const FileShows& shows = shared_file_shows());

// Annotation and the high-action filter for search by picture.
ImageSearchSteps image_search_steps(const ImageFilters& filters);

// Shots passing the library, show and file filters: most motion first with `action`, else in
// episode order (show, episode, path, start). Kind "visual", score the motion.
std::vector<SearchHit> browse(const VisualIndex& index, const Filters& f, const std::optional<std::string>& library_id,
                              int limit);

// A shot id the index store does not hold. The HTTP layer answers 404.
class ShotNotFound : public Error {
 public:
  ShotNotFound() : Error(ErrorKind::not_found, "shot not found") {}
};

// Shots whose keyframe looks like `shot_id`'s, most similar first, at or above the model's
// "similar" threshold, never the shot itself nor its file's shots within SIMILAR_SKIP_SEC.
// Throws ShotNotFound when the index store has no such shot (the picture index may still hold
// a deleted one); shots deleted since the index's last build are left out of the answer. A
// stored shot the picture index does not hold gives an empty list.
std::vector<SearchHit> similar_shots(index::Connection& conn, const VisualIndex& index, const std::string& shot_id,
                                     const std::optional<std::string>& library_id = std::nullopt, int limit = 30);

namespace detail {
// Whether a folder name says nothing about a show ("Season 2", "Downloads", "2019").
bool generic_folder(const std::string& name);
}  // namespace detail

}  // namespace reelkit::search
