#include "reelkit/search/semantic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/index/database.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::search {
namespace {

util::Logger logger() { return util::get_logger("reelkit.search.semantic"); }

const char* kChangesSql =
    "SELECT (SELECT COUNT(*) FROM utterances WHERE vec IS NOT NULL), (SELECT MAX(rowid) FROM utterances), "
    "(SELECT COUNT(*) FROM shots WHERE caption_vec IS NOT NULL), (SELECT MAX(rowid) FROM shots), "
    "(SELECT COUNT(*) FROM dialogue_windows WHERE vec IS NOT NULL), (SELECT MAX(rowid) FROM dialogue_windows), "
    "(SELECT COUNT(*) FROM moments WHERE vec IS NOT NULL), (SELECT MAX(rowid) FROM moments)";
// With a change generation the counts add nothing (it moves on every write that could change
// them) and they cost a scan of every table per search; the largest rowids are one lookup.
const char* kRowidsSql =
    "SELECT NULL, (SELECT MAX(rowid) FROM utterances), NULL, (SELECT MAX(rowid) FROM shots), "
    "NULL, (SELECT MAX(rowid) FROM dialogue_windows), NULL, (SELECT MAX(rowid) FROM moments)";

// With `one_file`, the rows of the file bound to ?2 only (each part then starts at the file's
// row of media_assets and reads that file's rows by their asset index).
std::string rows_sql(bool one_file = false) {
  const std::string file = one_file ? "AND a.id = ?2 " : "";
  std::string sql =
      "SELECT 'utt' AS src, u.id AS id, u.asset_id AS asset_id, u.start_sec AS start_sec, "
      "u.end_sec AS end_sec, u.text AS text, u.source AS source, u.language AS language, "
      "u.vec AS vec, a.library_id AS library_id, a.path AS path, NULL AS shot_id "
      "FROM utterances u JOIN media_assets a ON a.id = u.asset_id "
      "WHERE u.vec IS NOT NULL AND u.vec_model = ?1 " +
      file +
      "UNION ALL "
      "SELECT 'shot', s.id, s.asset_id, s.start_sec, s.end_sec, s.caption, 'description', "
      "NULL, s.caption_vec, a.library_id, a.path, s.id "
      "FROM shots s JOIN media_assets a ON a.id = s.asset_id "
      "WHERE s.caption_vec IS NOT NULL AND s.vec_model = ?1 " +
      file;
  if (SEARCH_EXCHANGES)
    sql +=
        "UNION ALL "
        "SELECT 'window', w.line_ids, w.asset_id, w.start_sec, w.end_sec, w.text, "
        "'transcript', NULL, w.vec, a.library_id, a.path, NULL "
        "FROM dialogue_windows w JOIN media_assets a ON a.id = w.asset_id "
        "WHERE w.vec IS NOT NULL AND w.vec_model = ?1 " +
        file;
  sql +=
      "UNION ALL "
      "SELECT 'moment', m.id, m.asset_id, m.start_sec, m.end_sec, m.text, 'description', "
      "NULL, m.vec, a.library_id, a.path, m.shot_id "
      "FROM moments m JOIN media_assets a ON a.id = m.asset_id "
      "WHERE m.vec IS NOT NULL AND m.vec_model = ?1 " +
      file;
  return sql;
}

std::string kind_of(const std::string& source) {
  if (source == "subtitle") return KIND_SUBTITLE;
  if (source == "description") return KIND_DESCRIPTION;
  return KIND_DIALOGUE;
}

std::vector<std::string> line_ids_of(const MeaningEntry& r) {
  if (r.src != "window") return {r.id};
  const auto parsed = nlohmann::json::parse(r.id, nullptr, false);
  std::vector<std::string> ids;
  if (parsed.is_array()) {
    for (const auto& v : parsed)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  if (ids.empty()) ids.push_back(r.id);
  return ids;
}

// Rows compete for a best within their family: shot and moment descriptions together, each
// spoken source apart.
const std::string& family_of(const MeaningEntry& e) {
  static const std::string shot = "shot";
  return e.src == "shot" || e.src == "moment" ? shot : e.src;
}

// Rows of the query above as entries of a set, their vectors converted into `values`.
class RowReader {
 public:
  RowReader(std::deque<FileRef>& files, size_t width) : files_(files), width_(width) {}
  // False (the row left out) for an exchange while they are not searched, or a vector of
  // another width than the set's (the first vector's when none is known).
  bool add(const index::Row& r, std::vector<MeaningEntry>& rows, std::vector<float>& values,
           std::vector<float>& handicap) {
    std::string src = r.text(size_t(0));
    if (!SEARCH_EXCHANGES && src == "window") return false;
    const auto& vec = r.at(size_t(8));
    if (!std::holds_alternative<index::Blob>(vec)) return false;
    const std::string& bytes = std::get<index::Blob>(vec).bytes;
    if (width_ == 0 && !bytes.empty() && bytes.size() % 2 == 0) width_ = bytes.size() / 2;
    if (!add_halves(bytes, width_, values)) {
      ++refused_;
      return false;
    }
    rows.push_back(entry(r, std::move(src)));
    handicap.push_back(rows.back().source == "translation" ? TRANSLATION_HANDICAP : 0.0f);
    return true;
  }
  MeaningEntry entry(const index::Row& r, std::string src) {
    std::string asset = r.text(size_t(2));
    auto it = by_id_.find(asset);
    if (it == by_id_.end()) {
      files_.push_back(FileRef{asset, r.text(size_t(9)), r.text(size_t(10))});
      it = by_id_.emplace(std::move(asset), &files_.back()).first;
    }
    MeaningEntry e;
    e.src = std::move(src);
    e.id = r.text(size_t(1));
    e.file = it->second;
    e.start_sec = r.real(size_t(3));
    e.end_sec = r.real(size_t(4));
    e.text = r.opt_text(size_t(5));
    e.source = r.text(size_t(6));
    e.language = r.opt_text(size_t(7));
    e.shot_id = r.opt_text(size_t(11));
    return e;
  }
  // The set's copy of a file another set's row points to.
  const FileRef* file(const FileRef& f) {
    auto it = by_id_.find(f.asset_id);
    if (it == by_id_.end()) {
      files_.push_back(f);
      it = by_id_.emplace(f.asset_id, &files_.back()).first;
    }
    return it->second;
  }
  size_t width() const { return width_; }
  size_t refused() const { return refused_; }

 private:
  std::deque<FileRef>& files_;
  std::unordered_map<std::string, FileRef*> by_id_;
  size_t width_;
  size_t refused_ = 0;
};

// The families in the order their first row comes.
std::vector<std::string> families_of(const RowList<MeaningEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) {
    const std::string& family = family_of(e);
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(family);
  }
  return out;
}

}  // namespace

MeaningRule meaning_rule(const std::string& model_id, double margin) {
  if (model_id == "qwen3-emb-0.6b-q8") return {-1.0, -1.0, 2.0, 40, 30};
  return {MIN_SIMILARITY, MIN_DESCRIPTION_SIMILARITY, margin, 1000000, 1000000};
}

bool has_words(const std::optional<std::string>& text) {
  static const util::Regex word("[^\\W\\d_]+");
  if (!text) return false;
  size_t words = 0;
  for (const auto& m : word.finditer(*text)) {
    if (util::char_count(m.str()) >= 3) return true;
    if (++words >= 2) return true;
  }
  return false;
}

SemanticIndex::SemanticIndex(std::optional<std::filesystem::path> store, Clock clock, double reserve_gb)
    : store_(std::move(store)),
      leftovers_(store_, {"lines"}),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      reserve_gb_(reserve_gb),
      current_(std::make_shared<const SemanticSet>()),
      store_check_(clock_) {}

std::shared_ptr<const SemanticSet> SemanticIndex::snapshot() const {
  std::lock_guard<std::mutex> g(publish_);
  return current_;
}

int SemanticIndex::builds() const {
  std::lock_guard<std::mutex> g(publish_);
  return builds_;
}

SemanticIndex::Signature SemanticIndex::read_signature(index::Connection& conn, const std::string& model) {
  Signature sig;
  sig.model = model;
  sig.generation = generation(conn, GENERATION_MEANING);
  auto row = conn.query_one(sig.generation ? kRowidsSql : kChangesSql);
  for (size_t i = 0; i < 8; ++i)
    if (!row->is_null(i)) sig.values[i] = row->integer(i);
  return sig;
}

bool SemanticIndex::refresh(index::Connection& conn, const std::string& model) {
  const Signature sig = read_signature(conn, model);
  std::lock_guard<std::mutex> g(lock_);
  if (sig_ && *sig_ == sig) return true;
  if (store_ && sig_ && sig_->model == model && clock_() - built_at_ < REBUILD_EVERY_SEC) return true;
  // As the picture index: a set of this model stands, so the searches keep it while the new
  // one is built beside them (a million lines took fourteen seconds of the search that asked).
  if (store_ && sig_ && sig_->model == model && !conn.path().empty()) {
    try {
      if (beside_.start([this, path = conn.path(), sig] { rebuild_beside(path, sig, false, std::nullopt); }))
        built_at_ = clock_();
    } catch (const util::ThreadUnavailable&) {
      // No thread for it now: the searches keep the set, and a later one starts the build.
    }
    return true;
  }
  if (while_loading_ && store_ && !conn.path().empty()) {
    if (stopping_) return false;  // the agent is stopping: no build starts, the search goes on
    // The first build under way: the search goes on without it, and the store is not looked at
    // again (a probe written on every search while it runs).
    if (beside_.running()) return false;
    // As the picture index: a store it can't write is said, and looked at again later.
    if (!store_check_.passes(*store_)) return false;
    std::optional<std::string> was;
    if (sig_) was = sig_->model;
    try {
      beside_.start([this, path = conn.path(), sig, was] { rebuild_beside(path, sig, true, was); });
      return false;
    } catch (const util::ThreadUnavailable&) {
      // No thread to build it beside the searches: this search builds it, as without a store.
    }
  }
  if (stopping_) throw BuildStopped();
  built_at_ = clock_();
  std::lock_guard<std::mutex> w(writing_);
  publish(next_set(conn, model));
  sig_ = sig;
  return true;
}

void SemanticIndex::publish(std::shared_ptr<const SemanticSet> fresh) {
  std::lock_guard<std::mutex> p(publish_);
  current_ = freed_later(std::move(fresh));
  ++builds_;
}

void SemanticIndex::rebuild_beside(const std::filesystem::path& db_path, const Signature& sig, bool first,
                                   std::optional<std::string> was) {
  std::shared_ptr<const SemanticSet> fresh;
  try {
    std::lock_guard<std::mutex> w(writing_);
    auto conn = index::connect(db_path);
    fresh = next_set(conn, sig.model);
    // The first searches on the new set would take its page faults; an update's large part is
    // the matrix the searches read already.
    const VectorMatrix& m = *fresh->matrix;
    fault_in(m.base() ? *m.tail() : m);
  } catch (const BuildStopped&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("meaning index: rebuild failed, searches keep the earlier one ({})", e.what());
    throw;
  }
  std::lock_guard<std::mutex> g(lock_);
  // A switch of model, built meanwhile, stands.
  const std::optional<std::string> now = sig_ ? std::optional<std::string>(sig_->model) : std::nullopt;
  if (first ? now != was : now != sig.model) return;
  publish(std::move(fresh));
  sig_ = sig;
  if (first) {
    built_at_ = clock_();
    logger()->info("meaning index: {} rows of {} loaded", snapshot()->size(), sig.model);
  }
}

std::shared_ptr<const SemanticSet> SemanticIndex::build(index::Connection& conn, const std::string& model) {
  auto set = std::make_shared<SemanticSet>();
  set->model_id = model;
  MatrixWriter writer(store_, "lines", 0, reserve_gb_);
  RowReader reader(set->files, 0);
  std::vector<MeaningEntry> rows;
  // Streamed a row at a time: converted vectors go out a chunk at a time, never held twice.
  index::Statement st(conn, rows_sql());
  st.bind(1, model);
  size_t seen = 0;
  while (st.step()) {
    if (++seen % VECTOR_CHUNK == 0 && stopping_.load()) throw BuildStopped();
    const index::Row r = st.row();
    std::string src = r.text(size_t(0));
    if (!SEARCH_EXCHANGES && src == "window") continue;
    const auto& vec = r.at(size_t(8));
    if (!std::holds_alternative<index::Blob>(vec) || !writer.add(std::get<index::Blob>(vec).bytes)) continue;
    rows.push_back(reader.entry(r, std::move(src)));
    set->handicap.push_back(rows.back().source == "translation" ? TRANSLATION_HANDICAP : 0.0f);
  }
  if (stopping_.load()) throw BuildStopped();  // before the last chunk and the file's sync
  if (writer.refused())
    logger()->warn("meaning index: {} vectors of {} have the wrong length and were left out", writer.refused(), model);
  set->rows = RowList<MeaningEntry>(nullptr, nullptr, std::move(rows));
  set->families = families_of(set->rows);
  set->matrix = writer.finish();
  return set;
}

std::shared_ptr<const SemanticSet> SemanticIndex::next_set(index::Connection& conn, const std::string& model) {
  // Read before the rows: a change made while they are read is then seen by the next update.
  const auto mark = change_mark(conn, GENERATION_MEANING);
  if (kept_ && mark && kept_->model == model && compact_share_ > 0) {
    if (const auto changes = files_changed_since(conn, GENERATION_MEANING, kept_->mark, *mark)) {
      if (auto set = update(conn, model, *changes)) {
        kept_->mark = *mark;
        ++updates_;
        return set;
      }
    }
  }
  kept_.reset();  // the whole build below replaces what it kept
  auto set = build(conn, model);
  if (mark) {
    kept_.emplace();
    kept_->base = set;
    kept_->set = set;
    kept_->mark = *mark;
    kept_->model = model;
  }
  return set;
}

std::shared_ptr<const SemanticSet> SemanticIndex::update(index::Connection& conn, const std::string& model,
                                                         const FileChanges& changes) {
  Kept& k = *kept_;
  const SemanticSet& base = *k.base;
  const SemanticSet& last = *k.set;
  const std::unordered_set<std::string> changed = files_to_update(conn, changes, base, last);
  if (changed.empty()) return k.set;
  const size_t limit = std::max(compact_min_, size_t(double(base.size()) * compact_share_));
  std::vector<uint8_t> dropped;
  size_t dropped_count = 0;
  if (!drop_rows_of(k, changed, limit, dropped, dropped_count)) return nullptr;

  auto fresh = std::make_shared<SemanticSet>();
  fresh->model_id = model;
  const size_t width = base.matrix->cols() ? base.matrix->cols() : last.matrix->cols();
  RowReader reader(fresh->files, width);
  std::vector<MeaningEntry> tail;
  std::vector<float> values, handicap;
  // The rows the last update read itself and that are still current.
  if (k.set != k.base) {
    const auto& own = last.rows.own();
    const VectorMatrix& m = *last.matrix->tail();
    const size_t from = last.rows.shared();
    for (size_t i = 0; i < own.size(); ++i) {
      if (changed.count(own[i].asset_id())) continue;
      MeaningEntry e = own[i];
      e.file = reader.file(*own[i].file);
      tail.push_back(std::move(e));
      values.insert(values.end(), m.row(i), m.row(i) + m.cols());
      handicap.push_back(last.handicap[from + i]);
    }
  }
  // The changed files, each read by its asset lookup, in a stable order.
  std::vector<std::string> order(changed.begin(), changed.end());
  std::sort(order.begin(), order.end());
  index::Statement st(conn, rows_sql(true));
  for (const auto& f : order) {
    if (stopping_.load()) throw BuildStopped();
    st.reset();
    st.bind(1, model).bind(2, f);
    while (st.step()) reader.add(st.row(), tail, values, handicap);
  }
  if (dropped_count + tail.size() > limit) return nullptr;
  if (reader.refused())
    logger()->warn("meaning index: {} vectors of {} have the wrong length and were left out", reader.refused(), model);

  auto live = std::make_shared<std::vector<uint32_t>>();
  live->reserve(base.size() - dropped_count);
  for (size_t i = 0; i < base.size(); ++i)
    if (!dropped[i]) live->push_back(uint32_t(i));
  fresh->handicap.reserve(live->size() + handicap.size());
  for (uint32_t i : *live) fresh->handicap.push_back(base.handicap[i]);
  fresh->handicap.insert(fresh->handicap.end(), handicap.begin(), handicap.end());
  const size_t tail_rows = tail.size();
  auto tail_matrix = std::make_shared<const VectorMatrix>(tail_rows, tail_rows ? reader.width() : 0, std::move(values));
  const std::shared_ptr<const std::vector<MeaningEntry>> shared(k.base, &base.rows.own());
  fresh->rows = RowList<MeaningEntry>(shared, live, std::move(tail));
  fresh->matrix = VectorMatrix::joined(base.matrix, live, std::move(tail_matrix));
  fresh->families = families_of(fresh->rows);

  k.set = fresh;
  k.dropped = std::move(dropped);
  k.dropped_count = dropped_count;
  return fresh;
}

MeaningHits semantic_search(index::Connection& conn, SemanticIndex& index, QueryEmbedder& embedder,
                            const std::string& q, const std::optional<std::string>& library_id, int limit,
                            double margin_arg) {
  MeaningHits out;
  const bool has_vectors = conn.query_one(
                                   "SELECT 1 FROM utterances WHERE vec IS NOT NULL UNION ALL SELECT 1 FROM shots "
                                   "WHERE caption_vec IS NOT NULL UNION ALL SELECT 1 FROM moments WHERE vec IS "
                                   "NOT NULL LIMIT 1")
                               .has_value();
  if (util::strip(q).empty() || !has_vectors) return out;
  const std::string model = embedder.model_id();
  // The query first: a model whose files are missing fails here, before the index of its
  // vectors is built for nothing.
  const std::vector<float> qvec = embedder.embed_query(q);
  if (!index.refresh(conn, model)) throw IndexLoading("the meaning index");
  const auto set = index.snapshot();
  if (set->size() == 0) return out;

  std::vector<float> sims = score_rows(*set->matrix, qvec);
  for (size_t i = 0; i < sims.size(); ++i) sims[i] -= set->handicap[i];

  const MeaningRule rule = meaning_rule(model, margin_arg);
  const size_t limit_lines = size_t(std::max<int64_t>(0, std::min<int64_t>(limit, rule.max_lines)));
  const size_t limit_desc = size_t(std::max<int64_t>(0, std::min<int64_t>(limit, rule.max_desc)));
  const double lowest_floor = std::min(rule.line_floor, rule.desc_floor);
  const bool by_library = library_id && !library_id->empty();
  std::map<std::string, double> best;
  std::unordered_set<std::string> shown;

  // Rows come best first, so a row that no family can take means no later row can be taken
  // either: every family is full, or the row is under the family's floor, or under its best
  // minus the margin (a family without a best yet can still take a row above its floor). The
  // walk then ends instead of visiting every row above the floors.
  auto nothing_more = [&](double score) {
    for (const auto& family : set->families) {
      const bool is_shot = family == "shot";
      if ((is_shot ? out.descriptions : out.speech).size() >= (is_shot ? limit_desc : limit_lines)) continue;
      if (score < (is_shot ? rule.desc_floor : rule.line_floor)) continue;
      auto it = best.find(family);
      if (it != best.end() && score < it->second - rule.margin) continue;
      return false;
    }
    return true;
  };

  DescendingOrder order(sims, std::max<size_t>(limit_lines + limit_desc, 1) * 2);
  while (auto i = order.next()) {
    const double score = double(sims[*i]);
    // A NaN score comes from a damaged stored vector, which matches nothing; NaNs sort last,
    // so every row from here on is one.
    if (std::isnan(score)) break;
    if (score < lowest_floor) break;
    if (out.speech.size() >= limit_lines && out.descriptions.size() >= limit_desc) break;
    if (nothing_more(score)) break;
    const MeaningEntry& r = set->rows[*i];
    const bool is_shot = r.src == "shot" || r.src == "moment";
    auto& target = is_shot ? out.descriptions : out.speech;
    const size_t cap = is_shot ? limit_desc : limit_lines;
    const double floor = is_shot ? rule.desc_floor : rule.line_floor;
    // The family's best is taken over the rows the search may return, so a library or file
    // filter never empties the answer only because another file scored higher.
    if (by_library && r.library_id() != *library_id) continue;
    if (!in_scope(r.asset_id())) continue;
    const std::string& family = family_of(r);
    const double top = best.emplace(family, score).first->second;
    if (score < floor || score < top - rule.margin) continue;
    if (target.size() >= cap) continue;
    if (!is_shot) {
      if (!has_words(r.text)) continue;
      const auto lines = line_ids_of(r);
      bool seen = false;
      for (const auto& id : lines) seen = seen || shown.count(id) > 0;
      if (seen) continue;
      shown.insert(lines.begin(), lines.end());
    }
    SearchHit h(r.asset_id(), r.path(), r.start_sec, r.end_sec, kind_of(r.source), r.text.value_or(""), score);
    h.language = r.language;
    h.shot_id = r.shot_id;
    target.push_back(std::move(h));
  }
  return out;
}

}  // namespace reelkit::search
