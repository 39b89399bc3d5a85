// Quotes, repeats and finishing: whether a line says the search word for word, quotes said
// over two lines, one result per moment of speech and per picture, picture results described,
// thumbnails, and the similar-shots search.
#include <immintrin.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "reelkit/models/tagger.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/thumbnails.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

namespace {

const util::Regex& word_re() {
  static const util::Regex re("\\w+");
  return re;
}

bool spoken(const SearchHit& h) { return h.kind == KIND_DIALOGUE || h.kind == KIND_SUBTITLE; }

std::string without_brackets(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '[' && c != ']') out += c;
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : word_re().finditer(util::casefold(text))) out.push_back(m.str());
  return out;
}

bool says_verbatim(const std::string& line, const std::string& q) {
  const auto want = words_of(q);
  if (want.size() < VERBATIM_MIN_WORDS) return false;
  const auto have = words_of(without_brackets(line));
  return std::search(have.begin(), have.end(), want.begin(), want.end()) != have.end();
}

void join_split_quotes(index::Connection& conn, std::vector<SearchHit>& hits, const std::string& q) {
  if (words_of(q).size() < VERBATIM_MIN_WORDS) return;
  // Prepared once for all the hits. The range around the start lets the (file, start) index
  // find the line instead of every line of the file; the distance test still decides.
  std::optional<index::Statement> at, before_st, after_st;
  for (auto& h : hits) {
    if (!spoken(h) || says_verbatim(h.snippet, q)) continue;
    if (!at) {
      at.emplace(conn,
                 "SELECT source, start_sec, end_sec, text FROM utterances WHERE asset_id = ? "
                 "AND start_sec > ? AND start_sec < ? AND ABS(start_sec - ?) < 0.05 "
                 "ORDER BY ABS(start_sec - ?) LIMIT 1");
      before_st.emplace(conn,
                        "SELECT start_sec, text FROM utterances WHERE asset_id = ? AND source = ? AND start_sec < ? "
                        "ORDER BY start_sec DESC LIMIT 1");
      after_st.emplace(conn,
                       "SELECT end_sec, text FROM utterances WHERE asset_id = ? AND source = ? AND start_sec > ? "
                       "ORDER BY start_sec ASC LIMIT 1");
    }
    at->reset();
    at->bind_all({h.asset_id, h.start_sec - 0.1, h.start_sec + 0.1, h.start_sec, h.start_sec});
    if (!at->step()) continue;
    const auto line = at->row();
    const std::string source = line.text("source");
    const double start = line.real("start_sec");
    const double end = line.real("end_sec");
    const std::string text = line.text("text");
    before_st->reset();
    before_st->bind_all({h.asset_id, source, start});
    if (before_st->step()) {
      const auto before = before_st->row();
      std::string joined = before.text("text") + " " + text;
      if (says_verbatim(joined, q)) {
        h.snippet = joined;
        h.start_sec = before.real("start_sec");
        continue;
      }
    }
    after_st->reset();
    after_st->bind_all({h.asset_id, source, start});
    if (after_st->step()) {
      const auto after = after_st->row();
      std::string joined = text + " " + after.text("text");
      if (says_verbatim(joined, q)) {
        h.snippet = joined;
        h.end_sec = std::max(end, after.real("end_sec"));
      }
    }
  }
}

namespace {

// The pictures kept so far, as doubles, four to a block and column by column: block b holds
// kept pictures 4b..4b+3 as `cols` rows of four, so that one column's four products sit side by
// side in the vector unit. Each dot product is still summed one column after another, exactly
// as when done alone: a float times a float is exact in double, so a fused multiply-add rounds
// as the multiplication and the addition do.
class KeptLooks {
 public:
  explicit KeptLooks(size_t cols) : cols_(cols) {}

  void add(const float* v) {
    if (n_ % 4 == 0) blocks_.resize(blocks_.size() + cols_ * 4, 0.0);
    double* b = blocks_.data() + (n_ / 4) * cols_ * 4 + n_ % 4;
    for (size_t j = 0; j < cols_; ++j) b[j * 4] = v[j];
    ++n_;
  }

  // Whether the dot product of `v` with a kept picture reaches `same`.
  bool any_reaches(const float* v, double same) const {
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const size_t blocks = (n_ + 3) / 4;
    std::vector<double> sums(blocks * 4);
    if (wide)
      sums_avx2(v, blocks, sums.data());
    else
      sums_plain(v, blocks, sums.data());
    for (size_t k = 0; k < n_; ++k)
      if (sums[k] >= same) return true;
    return false;
  }

 private:
  void sums_plain(const float* v, size_t blocks, double* out) const {
    for (size_t b = 0; b < blocks; ++b) {
      const double* p = blocks_.data() + b * cols_ * 4;
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (size_t j = 0; j < cols_; ++j) {
        const double x = v[j];
        s0 += p[j * 4] * x;
        s1 += p[j * 4 + 1] * x;
        s2 += p[j * 4 + 2] * x;
        s3 += p[j * 4 + 3] * x;
      }
      out[b * 4] = s0, out[b * 4 + 1] = s1, out[b * 4 + 2] = s2, out[b * 4 + 3] = s3;
    }
  }

  // Four blocks at a time, so that four independent sums fill the multiply-add pipeline.
  __attribute__((target("avx2,fma"))) void sums_avx2(const float* v, size_t blocks, double* out) const {
    const size_t stride = cols_ * 4;
    size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
      const double* p = blocks_.data() + b * stride;
      __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
      for (size_t j = 0; j < cols_; ++j) {
        const __m256d x = _mm256_set1_pd(double(v[j]));
        a0 = _mm256_fmadd_pd(_mm256_loadu_pd(p + j * 4), x, a0);
        a1 = _mm256_fmadd_pd(_mm256_loadu_pd(p + stride + j * 4), x, a1);
        a2 = _mm256_fmadd_pd(_mm256_loadu_pd(p + 2 * stride + j * 4), x, a2);
        a3 = _mm256_fmadd_pd(_mm256_loadu_pd(p + 3 * stride + j * 4), x, a3);
      }
      _mm256_storeu_pd(out + b * 4, a0);
      _mm256_storeu_pd(out + b * 4 + 4, a1);
      _mm256_storeu_pd(out + b * 4 + 8, a2);
      _mm256_storeu_pd(out + b * 4 + 12, a3);
    }
    for (; b < blocks; ++b) {
      const double* p = blocks_.data() + b * stride;
      __m256d a = _mm256_setzero_pd();
      for (size_t j = 0; j < cols_; ++j) a = _mm256_fmadd_pd(_mm256_loadu_pd(p + j * 4), _mm256_set1_pd(double(v[j])), a);
      _mm256_storeu_pd(out + b * 4, a);
    }
  }

  size_t cols_;
  size_t n_ = 0;
  std::vector<double> blocks_;
};

}  // namespace

std::vector<SearchHit> drop_repeats(index::Connection& conn, std::vector<SearchHit> hits, const SearchModels& m,
                                    size_t keep, bool annotated) {
  std::map<std::string, std::vector<std::pair<double, double>>> spans;
  std::vector<SearchHit> first;
  first.reserve(hits.size());
  for (auto& h : hits) {
    if (spoken(h)) {
      const double s = h.start_sec, e = h.end_sec.value_or(h.start_sec);
      auto& kept = spans[h.asset_id];
      bool overlaps = std::any_of(kept.begin(), kept.end(), [&](auto& k) { return s < k.second && k.first < e; });
      if (overlaps) continue;
      kept.emplace_back(s, e);
    }
    first.push_back(std::move(h));
  }
  // The line pass runs over every hit: a line it keeps that the picture pass then drops still
  // hides the lines overlapping it. The picture pass needs the shot of each hit it reaches;
  // the answer's worth are annotated first, and more as it drops some.
  size_t ready = annotated ? first.size() : 0;
  auto annotate_to = [&](size_t upto) {
    upto = std::min(upto, first.size());
    if (upto <= ready) return;
    std::vector<SearchHit> part(std::make_move_iterator(first.begin() + std::ptrdiff_t(ready)),
                                std::make_move_iterator(first.begin() + std::ptrdiff_t(upto)));
    annotate(conn, part);
    std::move(part.begin(), part.end(), first.begin() + std::ptrdiff_t(ready));
    ready = upto;
  };
  auto capped = [&](std::vector<SearchHit> v) {
    if (v.size() > keep) v.erase(v.begin() + std::ptrdiff_t(keep), v.end());
    annotate_to(v.size());
    return v;
  };
  if (!m.embedder || !m.index) return capped(std::move(first));
  annotate_to(keep);
  if (ready == first.size() &&
      std::none_of(first.begin(), first.end(), [](const SearchHit& h) { return h.shot_id.has_value(); }))
    return capped(std::move(first));
  std::shared_ptr<const VisualSet> set;
  try {
    set = m.index->set_for(conn, *m.embedder);
  } catch (const IndexLoading&) {
    // Repeats are judged on the published set whichever model it is of: it compares its own
    // vectors with each other, and no query is scored.
    m.leave_out(loading_part(PART_PICTURES));
    set = m.index->snapshot();
  } catch (const std::exception&) {
    return capped(std::move(first));
  }
  if (set->rows.empty()) return capped(std::move(first));
  const double same = thresholds(set->model_id).same_picture;
  const VectorMatrix& mat = *set->matrix;
  KeptLooks kept(mat.cols());
  std::vector<SearchHit> out;
  for (size_t i = 0; i < first.size() && out.size() < keep; ++i) {
    if (i >= ready) annotate_to(i + std::max<size_t>(8, keep - out.size()));
    auto& h = first[i];
    const auto row = h.shot_id ? set->row_of(*h.shot_id) : std::nullopt;
    if (!row) {
      out.push_back(std::move(h));
      continue;
    }
    const float* v = mat.row(*row);
    if (kept.any_reaches(v, same)) continue;
    kept.add(v);
    out.push_back(std::move(h));
  }
  return out;
}

void describe_visual_hits(index::Connection& conn, std::vector<SearchHit>& hits) {
  std::vector<SearchHit*> chosen;
  for (auto& h : hits)
    if (h.kind == KIND_VISUAL && h.shot_id && !h.shot_id->empty() && (h.snippet.empty() || h.snippet == "Visual match"))
      chosen.push_back(&h);
  if (chosen.empty()) return;
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> shots;
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < chosen.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, chosen.size() - at);
    std::string marks;
    std::vector<index::Value> ids;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
      ids.emplace_back(*chosen[at + i]->shot_id);
    }
    for (const auto& r : conn.query("SELECT id, caption, tags FROM shots WHERE id IN (" + marks + ")", ids))
      shots[r.text("id")] = {r.opt_text("caption"), r.opt_text("tags")};
  }
  for (SearchHit* h : chosen) {
    auto it = shots.find(*h->shot_id);
    std::optional<std::string> caption, tags;
    if (it != shots.end()) std::tie(caption, tags) = it->second;
    const auto shown = models::tagger::clean_tags(tags);
    if (!shown.empty()) {
      std::vector<std::string> parts;
      std::string who, what;
      for (size_t i = 0; i < h->characters.size(); ++i) who += (i ? ", " : "") + h->characters[i];
      for (size_t i = 0; i < shown.size(); ++i) what += (i ? ", " : "") + shown[i];
      if (!who.empty()) parts.push_back(who);
      if (!what.empty()) parts.push_back(what);
      std::string text;
      for (size_t i = 0; i < parts.size(); ++i) text += (i ? " \xC2\xB7 " : "") + parts[i];
      h->snippet = text;
    } else if (caption && !caption->empty()) {
      h->snippet = *caption;
    }
  }
}

void finish(index::Connection& conn, std::vector<SearchHit>& hits, const std::optional<std::filesystem::path>& thumbs) {
  describe_visual_hits(conn, hits);
  if (thumbs) attach_thumbnails(conn, hits, *thumbs);
}

}  // namespace detail

std::vector<SearchHit> similar(index::Connection& conn, const std::string& shot_id, const SearchModels& m,
                               const std::optional<std::string>& library_id, int limit,
                               const std::optional<std::filesystem::path>& thumbs_dir) {
  if (!any_shot(conn)) return {};
  // The stored vectors answer this search; without a picture model the index stays as last built.
  if (m.embedder) {
    try {
      if (!m.index->refresh(conn, *m.embedder)) m.leave_out(loading_part(PART_PICTURES));
    } catch (const models::ModelUnavailable& e) {
      log_unavailable("reelkit.search.hybrid", "visual search", e);
      m.leave_out(PART_PICTURES);
    }
  } else {
    m.leave_out(PART_PICTURES);
  }
  auto hits = similar_shots(conn, *m.index, shot_id, library_id, limit);
  annotate(conn, hits);
  detail::finish(conn, hits, thumbs_dir);
  return hits;
}

}  // namespace reelkit::search
