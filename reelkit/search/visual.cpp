#include "reelkit/search/visual.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::search {
namespace {

util::Logger logger() { return util::get_logger("reelkit.search.visual"); }

std::vector<float> mean_unit(const models::Matrix& m) {
  std::vector<float> out(m.cols, 0.0f);
  if (m.rows == 0) return out;
  for (size_t i = 0; i < m.rows; ++i)
    for (size_t j = 0; j < m.cols; ++j) out[j] += m.row(i)[j];
  double norm = 0.0;
  for (float& v : out) {
    v /= float(m.rows);
    norm += double(v) * v;
  }
  const float div = float(std::max(std::sqrt(norm), 1e-8));
  for (float& v : out) v /= div;
  return out;
}

std::vector<float> times(const VectorMatrix& m, const std::vector<float>& v) {
  if (m.empty()) return {};
  if (v.size() != m.cols())
    throw std::runtime_error("the picture model's text vectors (" + std::to_string(v.size()) +
                             " values) do not match the stored picture vectors (" + std::to_string(m.cols()) + ")");
  return score_rows(m, v);
}

// One copy of each file's facts per set, pointed to by its rows.
class FileTable {
 public:
  explicit FileTable(std::deque<FileFacts>& files) : files_(files) {}
  const FileFacts* get(const index::Row& r) {
    std::string asset = r.text(size_t(1));
    auto it = by_id_.find(asset);
    if (it == by_id_.end()) {
      files_.push_back(FileFacts{asset, r.text(size_t(5)), r.text(size_t(6)), r.opt_text(size_t(8)),
                                 r.is_null(9) ? std::nullopt : std::optional<double>(r.real(size_t(9)))});
      it = by_id_.emplace(std::move(asset), &files_.back()).first;
    }
    return it->second;
  }
  const FileFacts* copy(const FileFacts& f) {
    auto it = by_id_.find(f.asset_id);
    if (it == by_id_.end()) {
      files_.push_back(f);
      it = by_id_.emplace(f.asset_id, &files_.back()).first;
    }
    return it->second;
  }

 private:
  std::deque<FileFacts>& files_;
  std::unordered_map<std::string, const FileFacts*> by_id_;
};

// A row of the shots query (id, asset, start, end, embedding, library, path, motion, show,
// episode) as an entry.
ShotEntry shot_entry(const index::Row& r, FileTable& files) {
  return ShotEntry{r.text(size_t(0)), files.get(r), r.real(size_t(2)), r.real(size_t(3)),
                   r.is_null(7) ? std::nullopt : std::optional<double>(r.real(size_t(7)))};
}

// The query-vector cache: first in, first out.
struct QueryCache {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::shared_ptr<const std::vector<float>>>> entries;
};
QueryCache& query_cache() {
  static QueryCache cache;
  return cache;
}

}  // namespace

const std::vector<std::string> GENERIC_PROMPTS = {"a photo", "an image", "a video frame", "a picture of something",
                                                  "a screenshot"};
const std::vector<std::string> TEMPLATES = {"{}", "a photo of {}", "a film still of {}"};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<size_t> VisualSet::row_of(std::string_view shot_id) const {
  std::call_once(by_id_made_, [this] {
    by_id_.resize(rows.size());
    for (size_t i = 0; i < by_id_.size(); ++i) by_id_[i] = i;
    std::stable_sort(by_id_.begin(), by_id_.end(), [this](size_t a, size_t b) { return rows[a].id < rows[b].id; });
  });
  auto past = std::upper_bound(by_id_.begin(), by_id_.end(), shot_id,
                               [this](std::string_view id, size_t row) { return id < rows[row].id; });
  if (past == by_id_.begin() || rows[*std::prev(past)].id != shot_id) return std::nullopt;
  return *std::prev(past);
}

ShotScores VisualSet::shot_scores(std::span<const float> qvec) const {
  if (matrix->empty()) throw std::logic_error("the picture index holds no shots to score");
  ShotScores s;
  s.raw = score_rows(*matrix, qvec);
  const size_t n = s.raw.size();
  s.adjusted.resize(n);
  for (size_t i = 0; i < n; ++i) s.adjusted[i] = s.raw[i] - baseline[i];
  s.frame.assign(n, -1);
  if (frame_matrix->empty()) return s;
  const std::vector<float> f_raw = score_rows(*frame_matrix, qvec);
  const size_t m = f_raw.size();
  std::vector<float> f_adj(m);
  std::vector<float> best(n, -std::numeric_limits<float>::infinity());
  for (size_t j = 0; j < m; ++j) {
    f_adj[j] = f_raw[j] - frame_baseline[j];
    float& b = best[size_t(frame_shot[j])];
    if (f_adj[j] > b) b = f_adj[j];
  }
  const std::vector<float> key_adj = s.adjusted;
  for (size_t j = 0; j < m; ++j) {
    const size_t shot = size_t(frame_shot[j]);
    if (f_adj[j] >= best[shot] && f_adj[j] > key_adj[shot]) {
      s.adjusted[shot] = key_adj[shot] + FRAME_SHARE * (f_adj[j] - key_adj[shot]);
      s.raw[shot] = f_raw[j];
      s.frame[shot] = int64_t(j);
    }
  }
  return s;
}

VisualIndex::VisualIndex(std::optional<std::filesystem::path> store, Clock clock, double reserve_gb)
    : store_(std::move(store)),
      leftovers_(store_, {"shots", "frames"}),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      reserve_gb_(reserve_gb),
      current_(std::make_shared<const VisualSet>()),
      store_check_(clock_) {}

std::shared_ptr<const VisualSet> VisualIndex::snapshot() const {
  std::lock_guard<std::mutex> g(publish_);
  return current_;
}

int VisualIndex::builds() const {
  std::lock_guard<std::mutex> g(publish_);
  return builds_;
}

VisualIndex::Signature VisualIndex::read_signature(index::Connection& conn) {
  Signature sig;
  sig.generation = generation(conn, GENERATION_PICTURES);
  // The generation moves on every insert, delete and relevant update, so with it the counts
  // add nothing; they cost a scan of the tables on every search, the largest rowids do not.
  auto row = conn.query_one(sig.generation
                                ? "SELECT 0, (SELECT MAX(rowid) FROM shots), 0, (SELECT MAX(rowid) FROM shot_frames)"
                                : "SELECT (SELECT COUNT(*) FROM shots), (SELECT MAX(rowid) FROM shots), "
                                  "(SELECT COUNT(*) FROM shot_frames), (SELECT MAX(rowid) FROM shot_frames)");
  sig.shots = row->integer(size_t(0));
  if (!row->is_null(1)) sig.shots_max = row->integer(size_t(1));
  sig.frames = row->integer(size_t(2));
  if (!row->is_null(3)) sig.frames_max = row->integer(size_t(3));
  return sig;
}

models::Matrix text_rows(models::ImageEmbedder& embedder, const std::vector<std::string>& texts) {
  try {
    return embedder.embed_text(texts);
  } catch (const models::ModelUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever the provider throws (a download refused, the runtime missing, a failed run), it
    // is the model's failure, and callers tell it from their own by this type.
    throw models::ModelUnavailable(e.what());
  }
}

const std::vector<float>& VisualIndex::generic(models::ImageEmbedder& embedder, const std::string& model) {
  auto it = generic_.find(model);
  if (it != generic_.end()) return it->second;
  const std::vector<float> v = mean_unit(text_rows(embedder, GENERIC_PROMPTS));
  return generic_.emplace(model, v).first->second;
}

bool VisualIndex::refresh(index::Connection& conn, models::ImageEmbedder& embedder) {
  const std::string model = embedder.model_id();
  const Signature sig = read_signature(conn);
  std::lock_guard<std::mutex> g(lock_);
  if (signature_ && *signature_ == sig && model_ == model) return true;
  if (store_ && model_ == model && clock_() - built_at_ < REBUILD_EVERY_SEC) return true;
  // The published set is of this model: the searches keep it while the new one is built on a
  // connection of the build's own. Built here, a rebuild of 100,000 shots held a search two
  // seconds, and of a million lines' meanings (the same for the meaning index) fourteen.
  const auto base = generic_.find(model);
  if (store_ && model_ == model && signature_ && base != generic_.end() && !conn.path().empty()) {
    try {
      if (beside_.start([this, path = conn.path(), model, sig, text_base = base->second] {
            rebuild_beside(path, model, sig, text_base, false, std::nullopt);
          }))
        built_at_ = clock_();
    } catch (const util::ThreadUnavailable&) {
      // No thread for it now: the searches keep the set, and a later one starts the build.
    }
    return true;
  }
  if (while_loading_ && store_ && model_ != model && !conn.path().empty()) {
    if (stopping_) return false;  // the agent is stopping: no build starts, the search goes on
    // The first build under way: the search goes on without it, and the store is not looked at
    // again (a probe written on every search while it runs).
    if (beside_.running()) return false;
    // The baseline first, here: a model that cannot load fails this search, not a build, and
    // the store is not looked at for a build that cannot start.
    std::optional<std::vector<float>> text_base;
    try {
      text_base = generic(embedder, model);
    } catch (const std::exception&) {
      if (index::any_shot_embedding(conn, model)) throw;
    }
    // A store it can't write: the search goes on without pictures and says why (see
    // store_problem); a later search looks again (see StoreCheck), so a store put right heals.
    if (text_base && !store_check_.passes(*store_)) return false;
    if (text_base) {
      try {
        beside_.start([this, path = conn.path(), model, sig, text_base = *text_base, was = model_] {
          rebuild_beside(path, model, sig, text_base, true, was);
        });
        return false;
      } catch (const util::ThreadUnavailable&) {
        // No thread to build it beside the searches: this search builds it, as without a store.
      }
    }
  }
  if (stopping_) throw BuildStopped();
  built_at_ = clock_();
  std::lock_guard<std::mutex> w(writing_);
  publish(build(conn, embedder, model));
  signature_ = sig;
  model_ = model;
  return true;
}

std::shared_ptr<const VisualSet> VisualIndex::set_for(index::Connection& conn, models::ImageEmbedder& embedder) {
  if (!refresh(conn, embedder)) throw IndexLoading("the picture index");
  auto set = snapshot();
  // A switch to another model on another thread may have published meanwhile.
  if (set->model_id != embedder.model_id()) throw IndexLoading("the picture index");
  return set;
}

void VisualIndex::publish(std::shared_ptr<const VisualSet> fresh) {
  std::lock_guard<std::mutex> p(publish_);
  current_ = freed_later(std::move(fresh));
  ++builds_;
}

void VisualIndex::rebuild_beside(const std::filesystem::path& db_path, const std::string& model, const Signature& sig,
                                 const std::vector<float>& text_base, bool first, std::optional<std::string> was) {
  std::shared_ptr<const VisualSet> fresh;
  try {
    std::lock_guard<std::mutex> w(writing_);
    auto conn = index::connect(db_path);
    fresh = next_set(conn, text_base, model);
    // What the first searches on the new set would otherwise do themselves; an update's large
    // parts are the matrices the searches read already.
    for (const VectorMatrix* m : {fresh->matrix.get(), fresh->frame_matrix.get()})
      fault_in(m->base() ? *m->tail() : *m);
    (void)fresh->row_of("");
  } catch (const BuildStopped&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("picture index: rebuild failed, searches keep the earlier one ({})", e.what());
    throw;
  }
  std::lock_guard<std::mutex> g(lock_);
  // A switch of model, built meanwhile, stands.
  if (first ? model_ != was : model_ != model) return;
  publish(std::move(fresh));
  signature_ = sig;
  if (first) {
    model_ = model;
    built_at_ = clock_();
    logger()->info("picture index: {} shots of {} loaded", snapshot()->size(), model);
  }
}

std::shared_ptr<const VisualSet> VisualIndex::build(index::Connection& conn, models::ImageEmbedder& embedder,
                                                    const std::string& model) {
  // The text baseline comes first: a model that cannot load (offline, its files missing) then
  // fails the build before every row has been streamed, which on a large index took a second
  // per search. An index without a vector of the model needs no baseline and stays empty.
  const std::vector<float>* text_base = nullptr;
  try {
    text_base = &generic(embedder, model);
  } catch (const std::exception&) {
    if (index::any_shot_embedding(conn, model)) throw;
    auto set = std::make_shared<VisualSet>();
    set->model_id = model;
    return set;
  }
  return next_set(conn, *text_base, model);
}

std::shared_ptr<const VisualSet> VisualIndex::build_rows(index::Connection& conn, const std::vector<float>& text_base,
                                                         const std::string& model) {
  auto set = std::make_shared<VisualSet>();
  set->model_id = model;
  std::vector<ShotEntry> rows;
  // Rows are streamed, not fetched as one list: with a store the converted vectors go to the
  // matrix file a chunk at a time, and no second copy of every vector is ever held.
  {
    MatrixWriter writer(store_, "shots", 0, reserve_gb_);
    FileTable files(set->files);
    size_t seen = 0;
    index::each_shot_embedding_row(conn, model, [&](const index::Row& r) {
      check_stop(++seen);
      if (!writer.add(std::get<index::Blob>(r.at(size_t(4))).bytes)) return;
      rows.push_back(shot_entry(r, files));
    });
    check_stop(0);  // before the last chunk and the file's sync
    if (writer.refused())
      logger()->warn("picture index: {} shot vectors of {} have the wrong length and were left out", writer.refused(),
                     model);
    set->matrix = writer.finish();
  }
  if (rows.empty()) return set;
  set->baseline = times(*set->matrix, text_base);

  std::unordered_map<std::string_view, int64_t> position;
  position.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) position.emplace(rows[i].id, int64_t(i));
  std::vector<std::string> thumbs;
  MatrixWriter frames(store_, "frames", set->matrix->cols(), reserve_gb_);
  index::Statement st(conn,
                      "SELECT shot_id, t, thumb_path, embedding FROM shot_frames "
                      "WHERE embedding IS NOT NULL AND model = ?");
  st.bind(1, model);
  size_t seen = 0;
  while (st.step()) {
    check_stop(++seen);
    const index::Row r = st.row();
    auto it = position.find(r.text(size_t(0)));
    if (it == position.end()) continue;
    if (!frames.add(std::get<index::Blob>(r.at(size_t(3))).bytes)) continue;
    set->frame_shot.push_back(it->second);
    thumbs.push_back(r.text(size_t(2)));
  }
  check_stop(0);
  if (frames.refused())
    logger()->warn("picture index: {} extra-frame vectors of {} have the wrong length and were left out",
                   frames.refused(), model);
  set->rows = RowList<ShotEntry>(nullptr, nullptr, std::move(rows));
  set->frame_thumbs = RowList<std::string>(nullptr, nullptr, std::move(thumbs));
  set->frame_matrix = frames.finish();
  set->frame_baseline = times(*set->frame_matrix, text_base);
  return set;
}

std::shared_ptr<const VisualSet> VisualIndex::next_set(index::Connection& conn, const std::vector<float>& text_base,
                                                       const std::string& model) {
  // Read before the rows: a change made while they are read is then seen by the next update.
  const auto mark = change_mark(conn, GENERATION_PICTURES);
  if (kept_ && mark && kept_->model == model && compact_share_ > 0) {
    if (const auto changes = files_changed_since(conn, GENERATION_PICTURES, kept_->mark, *mark)) {
      if (auto set = update(conn, text_base, model, *changes)) {
        kept_->mark = *mark;
        ++updates_;
        return set;
      }
    }
  }
  kept_.reset();  // the whole build below replaces what it kept
  auto set = build_rows(conn, text_base, model);
  if (mark) {
    kept_.emplace();
    kept_->base = set;
    kept_->set = set;
    kept_->mark = *mark;
    kept_->model = model;
  }
  return set;
}

std::shared_ptr<const VisualSet> VisualIndex::update(index::Connection& conn, const std::vector<float>& text_base,
                                                     const std::string& model, const FileChanges& changes) {
  Kept& k = *kept_;
  const VisualSet& base = *k.base;
  const VisualSet& last = *k.set;
  const std::unordered_set<std::string> changed = files_to_update(conn, changes, base, last);
  if (changed.empty()) return k.set;
  const size_t limit = std::max(compact_min_, size_t(double(base.size()) * compact_share_));
  std::vector<uint8_t> dropped;
  size_t dropped_count = 0;
  if (!drop_rows_of(k, changed, limit, dropped, dropped_count)) return nullptr;

  auto fresh = std::make_shared<VisualSet>();
  fresh->model_id = model;
  size_t width = base.matrix->cols() ? base.matrix->cols() : last.matrix->cols();
  FileTable files(fresh->files);
  std::vector<ShotEntry> tail;
  std::vector<float> values, frame_values;
  std::vector<int64_t> frame_shot;  // into `tail`
  std::vector<std::string> thumbs;
  // The shots and frames the last update read itself and that are still current.
  if (k.set != k.base) {
    const auto& own = last.rows.own();
    const VectorMatrix& m = *last.matrix->tail();
    std::vector<int64_t> now_at(own.size(), -1);
    for (size_t i = 0; i < own.size(); ++i) {
      if (changed.count(own[i].asset_id())) continue;
      ShotEntry e = own[i];
      e.file = files.copy(*own[i].file);
      now_at[i] = int64_t(tail.size());
      tail.push_back(std::move(e));
      values.insert(values.end(), m.row(i), m.row(i) + m.cols());
    }
    const size_t shots_from = last.rows.shared(), frames_from = last.frame_thumbs.shared();
    const auto& own_thumbs = last.frame_thumbs.own();
    const VectorMatrix* fm = last.frame_matrix->base() ? last.frame_matrix->tail().get() : nullptr;
    for (size_t j = 0; fm && j < own_thumbs.size(); ++j) {
      const int64_t at = now_at[size_t(last.frame_shot[frames_from + j]) - shots_from];
      if (at < 0) continue;
      frame_values.insert(frame_values.end(), fm->row(j), fm->row(j) + fm->cols());
      frame_shot.push_back(at);
      thumbs.push_back(own_thumbs[j]);
    }
  }
  // The changed files, each read by its asset lookup, in a stable order.
  std::vector<std::string> order(changed.begin(), changed.end());
  std::sort(order.begin(), order.end());
  index::Statement shots(conn,
                         "SELECT s.id, s.asset_id, s.start_sec, s.end_sec, s.embedding, a.library_id, a.path, "
                         "s.motion, COALESCE(a.show_label, a.show) AS show, a.episode "
                         "FROM media_assets a JOIN shots s ON s.asset_id = a.id "
                         "WHERE a.id = ?1 AND s.embedding IS NOT NULL AND s.model = ?2");
  index::Statement frames(conn,
                          "SELECT f.shot_id, f.t, f.thumb_path, f.embedding FROM shots s "
                          "JOIN shot_frames f ON f.shot_id = s.id "
                          "WHERE s.asset_id = ?1 AND f.embedding IS NOT NULL AND f.model = ?2");
  size_t refused = 0, frames_refused = 0;
  std::unordered_map<std::string, int64_t> position;  // the file's shots in `tail`
  for (const auto& f : order) {
    if (stopping_.load()) throw BuildStopped();
    position.clear();
    shots.reset();
    shots.bind(1, f).bind(2, model);
    while (shots.step()) {
      const index::Row r = shots.row();
      const std::string& bytes = std::get<index::Blob>(r.at(size_t(4))).bytes;
      if (width == 0 && !bytes.empty() && bytes.size() % 2 == 0) width = bytes.size() / 2;
      if (!add_halves(bytes, width, values)) {
        ++refused;
        continue;
      }
      tail.push_back(shot_entry(r, files));
      position.emplace(tail.back().id, int64_t(tail.size() - 1));
    }
    if (position.empty()) continue;
    frames.reset();
    frames.bind(1, f).bind(2, model);
    while (frames.step()) {
      const index::Row r = frames.row();
      auto it = position.find(r.text(size_t(0)));
      if (it == position.end()) continue;
      if (!add_halves(std::get<index::Blob>(r.at(size_t(3))).bytes, width, frame_values)) {
        ++frames_refused;
        continue;
      }
      frame_shot.push_back(it->second);
      thumbs.push_back(r.text(size_t(2)));
    }
  }
  if (dropped_count + tail.size() > limit) return nullptr;
  if (refused + frames_refused)
    logger()->warn("picture index: {} shot and {} extra-frame vectors of {} have the wrong length and were left out",
                   refused, frames_refused, model);

  auto live = std::make_shared<std::vector<uint32_t>>();
  live->reserve(base.size() - dropped_count);
  std::vector<int64_t> now_at(base.size(), -1);
  for (size_t i = 0; i < base.size(); ++i)
    if (!dropped[i]) {
      now_at[i] = int64_t(live->size());
      live->push_back(uint32_t(i));
    }
  const size_t tail_rows = tail.size(), tail_frames = thumbs.size();
  auto tail_matrix = std::make_shared<const VectorMatrix>(tail_rows, tail_rows ? width : 0, std::move(values));
  auto tail_frame_matrix =
      std::make_shared<const VectorMatrix>(tail_frames, tail_frames ? width : 0, std::move(frame_values));
  fresh->baseline.reserve(live->size() + tail_rows);
  for (uint32_t i : *live) fresh->baseline.push_back(base.baseline[i]);
  const std::vector<float> tail_base = times(*tail_matrix, text_base);
  fresh->baseline.insert(fresh->baseline.end(), tail_base.begin(), tail_base.end());

  auto live_frames = std::make_shared<std::vector<uint32_t>>();
  for (size_t j = 0; j < base.frame_shot.size(); ++j) {
    const int64_t at = now_at[size_t(base.frame_shot[j])];
    if (at < 0) continue;
    live_frames->push_back(uint32_t(j));
    fresh->frame_shot.push_back(at);
    fresh->frame_baseline.push_back(base.frame_baseline[j]);
  }
  for (int64_t at : frame_shot) fresh->frame_shot.push_back(int64_t(live->size()) + at);
  const std::vector<float> tail_frame_base = times(*tail_frame_matrix, text_base);
  fresh->frame_baseline.insert(fresh->frame_baseline.end(), tail_frame_base.begin(), tail_frame_base.end());

  const std::shared_ptr<const std::vector<ShotEntry>> shared_rows(k.base, &base.rows.own());
  const std::shared_ptr<const std::vector<std::string>> shared_thumbs(k.base, &base.frame_thumbs.own());
  fresh->rows = RowList<ShotEntry>(shared_rows, live, std::move(tail));
  fresh->matrix = VectorMatrix::joined(base.matrix, live, std::move(tail_matrix));
  fresh->frame_thumbs = RowList<std::string>(shared_thumbs, live_frames, std::move(thumbs));
  fresh->frame_matrix = VectorMatrix::joined(base.frame_matrix, live_frames, std::move(tail_frame_matrix));

  k.set = fresh;
  k.dropped = std::move(dropped);
  k.dropped_count = dropped_count;
  return fresh;
}

const Thresholds& thresholds(const std::optional<std::string>& model_id) {
  static const Thresholds clip{0.004, 0.22, 0.05, 0.8, 0.97, 0.95};
  static const Thresholds siglip{0.0, -1.0, 0.05, 0.85, 0.95, 0.94};
  if (model_id && *model_id == "siglip2-b16-256") return siglip;
  return clip;
}

std::shared_ptr<const std::vector<float>> query_vector(models::ImageEmbedder& embedder, const std::string& q) {
  const std::string model = embedder.model_id();
  // Identity of the embedder object, its model id and the exact text.
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(&embedder));
  key += '\x1f';
  key += model;
  key += '\x1f';
  key += q;
  auto& cache = query_cache();
  {
    std::lock_guard<std::mutex> g(cache.mutex);
    for (const auto& [k, v] : cache.entries)
      if (k == key) return v;
  }
  std::vector<std::string> texts;
  for (const auto& t : TEMPLATES) {
    std::string s = t;
    s.replace(s.find("{}"), 2, q);
    texts.push_back(std::move(s));
  }
  models::Matrix m;
  try {
    m = text_rows(embedder, texts);
  } catch (const models::ModelUnavailable& e) {
    auto* unloadable = dynamic_cast<models::Unloadable*>(&embedder);
    if (!unloadable) throw;
    logger()->warn("picture model failed ({}); freeing its memory and trying again", e.what());
    unloadable->unload();
    m = text_rows(embedder, texts);
  }
  auto vec = std::make_shared<const std::vector<float>>(mean_unit(m));
  std::lock_guard<std::mutex> g(cache.mutex);
  // Two searches of one text may both have missed: the later vector replaces the earlier one,
  // so the text holds one place in the cache.
  std::erase_if(cache.entries, [&](const auto& e) { return e.first == key; });
  if (cache.entries.size() >= QUERY_CACHE_SIZE) cache.entries.pop_front();
  cache.entries.emplace_back(std::move(key), vec);
  return vec;
}

bool any_shot(index::Connection& conn) { return conn.query_one("SELECT 1 FROM shots LIMIT 1").has_value(); }

std::vector<SearchHit> visual_search(index::Connection& conn, VisualIndex& index, models::ImageEmbedder& embedder,
                                     const std::string& q, const std::optional<std::string>& library_id, int limit) {
  std::vector<SearchHit> hits;
  if (util::strip(q).empty() || !any_shot(conn)) return hits;
  const auto set = index.set_for(conn, embedder);
  if (set->size() == 0) return hits;
  const Thresholds& t = thresholds(set->model_id);
  const auto qvec = query_vector(embedder, q);
  const ShotScores s = set->shot_scores(*qvec);
  const bool by_library = library_id && !library_id->empty();
  std::optional<double> best;  // of the shots that pass the library and scope filters
  DescendingOrder order(s.adjusted, size_t(std::max(limit, 1)) * 4);
  while (auto i = order.next()) {
    const double a = s.adjusted[*i];
    if (a < t.min_adjusted || (best && a < *best - t.best_margin) || hits.size() >= size_t(std::max(limit, 0))) break;
    const ShotEntry& row = set->rows[*i];
    if (by_library && row.library_id() != *library_id) continue;
    if (!in_scope(row.asset_id())) continue;
    if (!best) best = a;
    if (s.raw[*i] < t.min_raw) continue;
    SearchHit h(row.asset_id(), row.path(), row.start_sec, row.end_sec, KIND_VISUAL, "Visual match", a);
    h.shot_id = row.id;
    if (s.frame[*i] >= 0) h.frame_thumb = set->frame_thumbs[size_t(s.frame[*i])];
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace reelkit::search
