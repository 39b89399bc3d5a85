// The meaning index and meaning retrieval: what is said or described in other words than the
// search's (another spelling, another language, a paraphrase).
//
// `SemanticIndex` holds the vector of every dialogue, subtitle and translated line, shot
// description and moment description of one text model as one float32 matrix, converted once
// per build. It rebuilds lazily inside the searches that call `refresh`, when the indexed texts
// changed (counts, largest rowids and the change generation of changes.h) or the model did;
// with a store folder, changes alone rebuild at most once per REBUILD_EVERY_SEC. A rebuild for
// changes reads again only the files changed since the last set (the file changes of
// changes.h) and keeps the other rows of the last whole build, shared, until the updates pass
// COMPACT_SHARE of it; a model switch, an index without file changes, or one that cannot vouch
// for them builds whole.
//
// Concurrency: as the picture index. `refresh` may run on many threads (one rebuilds under the
// lock, the others wait; with a store and a set of the model published, the rebuild runs
// beside the searches, which keep that set meanwhile); a build is published as one immutable `SemanticSet` that readers
// take with `snapshot()` and keep for the whole search, so rows, matrix and handicap always
// come from one build.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/vectors.h"
#include "reelkit/search/visual.h"

namespace reelkit::search {

inline constexpr double MIN_SIMILARITY = 0.8;
inline constexpr double MIN_DESCRIPTION_SIMILARITY = 0.84;
inline constexpr float TRANSLATION_HANDICAP = 0.08f;
inline constexpr double BEST_MARGIN = 0.04;
// Dialogue windows are indexed and searched only when true; the scan leaves the "exchanges"
// stage out while it is false.
inline constexpr bool SEARCH_EXCHANGES = false;

// Per-model cuts: floors, margin below a family's best, and caps of the two lists.
struct MeaningRule {
  double line_floor;
  double desc_floor;
  double margin;
  int64_t max_lines;
  int64_t max_desc;
};
// "qwen3-emb-0.6b-q8" lets the caps do the cutting; every other model gets the two floors,
// the caller's margin and caps that never bind.
MeaningRule meaning_rule(const std::string& model_id, double margin);

// Whether a spoken row says enough to be a hit: two letter runs, or one of three or more.
bool has_words(const std::optional<std::string>& text);

struct FileRef {
  std::string asset_id;
  std::string library_id;
  std::string path;
};

// One searchable text with a vector of the index's model.
struct MeaningEntry {
  std::string src;  // "utt", "shot", "window" or "moment"
  std::string id;   // for a window, the JSON array of its line ids
  const FileRef* file = nullptr;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> text;
  std::string source;  // "transcript", "subtitle", "translation" or "description"
  std::optional<std::string> language;
  std::optional<std::string> shot_id;

  const std::string& asset_id() const { return file->asset_id; }
  const std::string& library_id() const { return file->library_id; }
  const std::string& path() const { return file->path; }
};

struct SemanticSet {
  std::optional<std::string> model_id;
  RowList<MeaningEntry> rows;
  MatrixPtr matrix = std::make_shared<const VectorMatrix>();
  std::vector<float> handicap;        // TRANSLATION_HANDICAP for translated lines, else 0
  std::deque<FileRef> files;          // of the rows the set holds itself (`rows.own()`)
  std::vector<std::string> families;  // the families the rows fall in ("shot" or a spoken src)
  size_t size() const { return rows.size(); }
};

class SemanticIndex {
 public:
  // With an existing store folder, names the "lines" matrix files of earlier processes; they
  // are removed by `remove_leftovers`, which the agent runs after start-up.
  explicit SemanticIndex(std::optional<std::filesystem::path> store = std::nullopt, Clock clock = {},
                         double reserve_gb = MATRIX_RESERVE_GB);

  // Brings the index up to date for the text model `model`. Errors propagate; the published
  // set stays as it was. A rebuild beside the searches (see above) returns at once; its errors
  // leave the set as it was and come from `settle`.
  // Answers false only while the first build of the model runs beside the searches (with
  // `answer_while_loading`): the published set is then not of this model. So also while its store
  // can't be written (`store_problem` says why), until a search finds it put right.
  bool refresh(index::Connection& conn, const std::string& model);
  // Waits for a rebuild running beside the searches; rethrows the error of one that failed.
  void settle() { beside_.settle(); }
  // With a store, a search that finds no set of its model published starts the build beside
  // the searches and goes on without the meaning part (a million lines took ten seconds of the
  // first search after a start).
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

  std::shared_ptr<const SemanticSet> snapshot() const;
  size_t size() const { return snapshot()->size(); }
  int builds() const;
  // How many of the builds were updates of the last whole build (for tests and the benchmark).
  int updates() const { return updates_.load(); }
  // Updates build whole past `share` of the last whole build and `min_rows` (COMPACT_SHARE and
  // COMPACT_MIN_ROWS unless told); a share of 0 builds every set whole.
  void compact_past(double share, size_t min_rows) {
    compact_share_ = share;
    compact_min_ = min_rows;
  }
  // Removes the matrix files earlier processes left (see the constructor); the number removed.
  size_t remove_leftovers() { return leftovers_.remove(); }
  // How many of those files are still waiting for it.
  size_t leftovers() const { return leftovers_.waiting(); }

 private:
  struct Signature {
    std::string model;
    std::array<std::optional<int64_t>, 8> values;
    std::optional<int64_t> generation;
    bool operator==(const Signature&) const = default;
  };
  static Signature read_signature(index::Connection& conn, const std::string& model);
  std::shared_ptr<const SemanticSet> build(index::Connection& conn, const std::string& model);
  // The next set: an update of the last whole build when the file changes vouch for it, else a
  // whole build. Under `writing_`.
  std::shared_ptr<const SemanticSet> next_set(index::Connection& conn, const std::string& model);
  std::shared_ptr<const SemanticSet> update(index::Connection& conn, const std::string& model,
                                            const FileChanges& changes);
  void rebuild_beside(const std::filesystem::path& db_path, const Signature& sig, bool first,
                      std::optional<std::string> was);
  void publish(std::shared_ptr<const SemanticSet> fresh);

  std::optional<std::filesystem::path> store_;
  Leftovers leftovers_;
  Clock clock_;
  double reserve_gb_;
  double built_at_ = 0.0;
  std::atomic<bool> while_loading_{false};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::optional<Signature> sig_;
  int builds_ = 0;
  mutable std::mutex publish_;
  std::shared_ptr<const SemanticSet> current_;
  // What the next update starts from (under `writing_`).
  using Kept = KeptForUpdates<SemanticSet>;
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

struct MeaningHits {
  std::vector<SearchHit> speech;        // lines (and windows), best first
  std::vector<SearchHit> descriptions;  // shot and moment descriptions, best first
};

// Scores every row against `q` and walks them best first: floors, a margin below the best row
// of each family that passes the library and scope filters, caps, the words rule for speech,
// and no line twice. Errors of the index or the embedder propagate.
MeaningHits semantic_search(index::Connection& conn, SemanticIndex& index, QueryEmbedder& embedder,
                            const std::string& q, const std::optional<std::string>& library_id = std::nullopt,
                            int limit = 40, double margin = BEST_MARGIN);

}  // namespace reelkit::search
