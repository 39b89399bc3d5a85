// The picture vector index and picture retrieval.
//
// `VisualIndex` holds the keyframe vector of every shot and the vectors of the shots' extra
// frames of one picture model, each as one float32 matrix, plus every picture's similarity to
// a text baseline (the mean of generic picture descriptions), which picture retrieval subtracts.
// It rebuilds lazily inside the searches that call `refresh`, when the index's shots changed
// (counts, largest rowids and the change generation of changes.h) or the model changed; with a
// store folder, changes alone rebuild at most once per `REBUILD_EVERY_SEC`. A rebuild for
// changes reads again only the shots and frames of the files changed since the last set (the
// file changes of changes.h) and keeps the other rows of the last whole build, shared, until the
// updates pass COMPACT_SHARE of it; a model switch, an index without file changes, or one that
// cannot vouch for them builds whole.
//
// Concurrency: `refresh` may be called from many threads; one rebuilds under the index's lock
// while the others wait and then find it current. With a store, once a set of the model is
// published, a rebuild for changes runs beside the searches (`BackgroundBuild`): they keep
// answering from the published set until the new one replaces it. A build is published as one immutable
// `VisualSet`; readers take it with `snapshot()` and keep using it (matrices, mapped files and
// rows stay valid) for as long as they hold it, whatever later builds do.
//
// Also here: the per-model picture thresholds, a search text as a cached unit query vector,
// and `visual_search`, the retriever that ranks shots by a text.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/vectors.h"

namespace reelkit::search {

inline constexpr double REBUILD_EVERY_SEC = 60.0;
// An index set is updated from the files a scan changed (their rows read again, the rest kept
// from the last whole build) until the rows it read itself plus the rows of that build it left
// out pass this share of the build (and COMPACT_MIN_ROWS); the next change builds it whole. The
// rows it adds are kept in memory and the rows it leaves out are still scored, so the share
// bounds both.
inline constexpr double COMPACT_SHARE = 0.125;
inline constexpr size_t COMPACT_MIN_ROWS = 4096;
inline constexpr float FRAME_SHARE = 0.5f;
extern const std::vector<std::string> GENERIC_PROMPTS;

// A search asked an index whose first build is still running beside the searches (see
// `answer_while_loading`): the part it serves is left out of the answer, said to be loading.
class IndexLoading : public models::ModelUnavailable {
 public:
  explicit IndexLoading(const std::string& what) : models::ModelUnavailable(what + " is still loading") {}
};

// Monotonic seconds; tests pass their own clock.
using Clock = std::function<double()>;
double monotonic_seconds();

// What rows share per file: one copy per load, pointed to by every shot row of the file.
struct FileFacts {
  std::string asset_id;
  std::string library_id;
  std::string path;
  std::optional<std::string> show;  // the file's show label, else its show
  std::optional<double> episode;
};

// One shot with a keyframe vector of the index's model.
struct ShotEntry {
  std::string id;
  const FileFacts* file = nullptr;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<double> motion;

  const std::string& asset_id() const { return file->asset_id; }
  const std::string& library_id() const { return file->library_id; }
  const std::string& path() const { return file->path; }
  const std::optional<std::string>& show() const { return file->show; }
  const std::optional<double>& episode() const { return file->episode; }
};

struct ShotScores {
  std::vector<float> adjusted;
  std::vector<float> raw;
  std::vector<int64_t> frame;  // -1 the keyframe, else an index into frame_thumbs
};

// One published build. Row i of `matrix` belongs to rows[i]; frame j to rows[frame_shot[j]].
struct VisualSet {
  std::optional<std::string> model_id;
  RowList<ShotEntry> rows;
  MatrixPtr matrix = std::make_shared<const VectorMatrix>();
  std::vector<float> baseline;
  MatrixPtr frame_matrix = std::make_shared<const VectorMatrix>();
  std::vector<float> frame_baseline;
  std::vector<int64_t> frame_shot;
  RowList<std::string> frame_thumbs;
  std::deque<FileFacts> files;  // of the rows the set holds itself (`rows.own()`)

  size_t size() const { return rows.size(); }
  // The row of a shot id (the last when the rows hold it twice), or none. The lookup is made on
  // the set's first call, once, and then answers in log(rows) instead of a pass over them.
  std::optional<size_t> row_of(std::string_view shot_id) const;
  // Adjusted, raw and winning frame per shot for a unit query of the matrix's width. An extra
  // frame that beats the keyframe (after both baselines) moves the shot's adjusted score
  // FRAME_SHARE of the way to it and gives the shot its raw score. Throws on an empty set.
  ShotScores shot_scores(std::span<const float> qvec) const;

 private:
  mutable std::once_flag by_id_made_;
  mutable std::vector<size_t> by_id_;  // row numbers ordered by id, then row
};

class VisualIndex {
 public:
  // With an existing store folder, names the matrix files earlier processes left; they are
  // removed by `remove_leftovers`, which the agent runs after start-up.
  explicit VisualIndex(std::optional<std::filesystem::path> store = std::nullopt, Clock clock = {},
                       double reserve_gb = MATRIX_RESERVE_GB);

  // Brings the index up to date for `embedder`'s model. Errors (index store, embedder, matrix
  // files) propagate and leave the published set as it was. A rebuild beside the searches
  // (see above) returns at once; its errors leave the set as it was and come from `settle`.
  // The embedder's errors come as models::ModelUnavailable.
  // Answers false only while the first build of the model runs beside the searches (with
  // `answer_while_loading`): the published set is then not of this model. So also while its store
  // can't be written (`store_problem` says why), until a search finds it put right.
  bool refresh(index::Connection& conn, models::ImageEmbedder& embedder);
  // The published set of `embedder`'s model, brought up to date as `refresh` does: what a query
  // of that model is scored against. Throws IndexLoading while the model's first build runs
  // beside the searches, when the published set is still another model's (the model was just
  // switched): a query of one model is never scored against the vectors of another.
  std::shared_ptr<const VisualSet> set_for(index::Connection& conn, models::ImageEmbedder& embedder);
  // Waits for a rebuild running beside the searches; rethrows the error of one that failed.
  void settle() { beside_.settle(); }
  // With a store, a search that finds no set of its model published starts the build beside
  // the searches and goes on without pictures instead of building on its own thread (seconds
  // on a large index, which the first search after a start paid).
  void answer_while_loading(bool on) { while_loading_ = on; }
  // The agent is stopping: a build under way ends at its next chunk of rows (BuildStopped),
  // and no build starts again.
  void stop() { stopping_ = true; }
  // Why this index can't be built beside the searches, as a search last found it (the store
  // can't be written: see store_problem); none while nothing stands in its way.
  std::optional<std::string> store_problem() const { return store_check_.problem(); }
  // After `stop`, at the agent's shutdown: waits for the rebuild a search started beside the
  // searches (which ends at its next chunk) and refuses any other.
  void close_builds() { beside_.close(); }

  std::shared_ptr<const VisualSet> snapshot() const;
  std::optional<std::string> model_id() const { return snapshot()->model_id; }
  size_t size() const { return snapshot()->size(); }
  const std::optional<std::filesystem::path>& store() const { return store_; }
  // Removes the matrix files earlier processes left (see the constructor); the number removed.
  size_t remove_leftovers() { return leftovers_.remove(); }
  // How many of those files are still waiting for it.
  size_t leftovers() const { return leftovers_.waiting(); }
  // How many builds have been published (for tests and the benchmark).
  int builds() const;
  // How many of them were updates of the last whole build.
  int updates() const { return updates_.load(); }
  // Updates build whole past `share` of the last whole build and `min_rows` (COMPACT_SHARE and
  // COMPACT_MIN_ROWS unless told); a share of 0 builds every set whole.
  void compact_past(double share, size_t min_rows) {
    compact_share_ = share;
    compact_min_ = min_rows;
  }

 private:
  struct Signature {
    int64_t shots = 0;
    std::optional<int64_t> shots_max;
    int64_t frames = 0;
    std::optional<int64_t> frames_max;
    std::optional<int64_t> generation;
    bool operator==(const Signature&) const = default;
  };
  static Signature read_signature(index::Connection& conn);
  std::shared_ptr<const VisualSet> build(index::Connection& conn, models::ImageEmbedder& embedder,
                                         const std::string& model);
  std::shared_ptr<const VisualSet> build_rows(index::Connection& conn, const std::vector<float>& text_base,
                                              const std::string& model);
  // The next set: an update of the last whole build when the file changes vouch for it, else a
  // whole build. Under `writing_`.
  std::shared_ptr<const VisualSet> next_set(index::Connection& conn, const std::vector<float>& text_base,
                                            const std::string& model);
  std::shared_ptr<const VisualSet> update(index::Connection& conn, const std::vector<float>& text_base,
                                          const std::string& model, const FileChanges& changes);
  void rebuild_beside(const std::filesystem::path& db_path, const std::string& model, const Signature& sig,
                      const std::vector<float>& text_base, bool first, std::optional<std::string> was);
  void publish(std::shared_ptr<const VisualSet> fresh);
  const std::vector<float>& generic(models::ImageEmbedder& embedder, const std::string& model);

  void check_stop(size_t rows) const {
    if (rows % VECTOR_CHUNK == 0 && stopping_.load()) throw BuildStopped();
  }

  std::optional<std::filesystem::path> store_;
  Leftovers leftovers_;
  Clock clock_;
  double reserve_gb_;
  double built_at_ = 0.0;
  std::atomic<bool> while_loading_{false};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // guards the check-and-rebuild
  std::optional<Signature> signature_;
  std::optional<std::string> model_;
  std::map<std::string, std::vector<float>> generic_;
  int builds_ = 0;

  mutable std::mutex publish_;  // guards only the pointer swap and copy
  std::shared_ptr<const VisualSet> current_;
  // What the next update starts from (under `writing_`).
  using Kept = KeptForUpdates<VisualSet>;
  std::optional<Kept> kept_;
  std::atomic<int> updates_{0};
  double compact_share_ = COMPACT_SHARE;
  size_t compact_min_ = COMPACT_MIN_ROWS;
  // Held by the build writing matrix files (taken after `lock_`, never the other way): a
  // finished build removes the files of every other, so two must not write at once.
  std::mutex writing_;
  StoreCheck store_check_;
  BackgroundBuild beside_;  // last: its thread ends before the members it uses go
};

// Per-model similarity thresholds.
struct Thresholds {
  double min_adjusted;
  double min_raw;
  double best_margin;
  double similar;
  double same_picture;
  double caption_reuse;
};
// The row of `model_id`; "clip-vit-b32-q8"'s row for none, "" or a model without a row.
const Thresholds& thresholds(const std::optional<std::string>& model_id);

extern const std::vector<std::string> TEMPLATES;
inline constexpr size_t QUERY_CACHE_SIZE = 64;

// `q` as one unit picture-model vector: the mean of its three template embeddings, normalised.
// Cached per (embedder object, model id, text), the last 64 texts first in, first out. A
// failing embedder that can unload is freed and asked once more. Any failure of the embedder
// comes out as models::ModelUnavailable.
std::shared_ptr<const std::vector<float>> query_vector(models::ImageEmbedder& embedder, const std::string& q);

// Shots whose picture matches `q`, best first: kind "visual", snippet "Visual match", score the
// adjusted score. Stops at the first shot under the model's floor or more than its margin below
// the best shot that passes the library and scope filters, or at `limit` hits.
std::vector<SearchHit> visual_search(index::Connection& conn, VisualIndex& index, models::ImageEmbedder& embedder,
                                     const std::string& q, const std::optional<std::string>& library_id = std::nullopt,
                                     int limit = 30);

// Whether any shot exists at all ("SELECT 1 FROM shots LIMIT 1").
bool any_shot(index::Connection& conn);

}  // namespace reelkit::search
