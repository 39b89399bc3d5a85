// Step 2 of the assignment run: a waiting face joins the character whose placed faces it
// resembles, nearest faces voting rather than group averages (the average of a slightly mixed
// group is a generic face that attracts everyone). Automatic placements count only within
// their own file; what the user confirmed counts across its show at a stricter level. A second
// test against every character's average face refuses a match when another character's average
// is clearly closer.
//
// Faces are compared in batches: all waiting faces of one scope against that scope's reference
// rows in one matrix product, so the cost grows with the faces times the references of their own
// scope, not with the square of the library.
#include <algorithm>
#include <numeric>

#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"

namespace reelkit::people {

namespace {

// Similarities are float32 dot products of float16 fingerprints; a value meant to sit exactly on
// a threshold may land a rounding step below it.
constexpr float EPS = 1e-6f;

constexpr Eigen::Index BLOCK = 1024;

}  // namespace

std::optional<std::string> _vote(const float* sims, size_t n, const std::vector<std::string>& labels,
                                 double min_sim) {
  if (n == 0) return std::nullopt;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  const size_t k = std::min<size_t>(MATCH_K, n);
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                    [&](size_t a, size_t b) { return sims[a] > sims[b]; });
  struct Tally {
    std::string id;
    int votes = 0;
    double sum = 0;
  };
  std::vector<Tally> tallies;
  int kept = 0;
  for (size_t j = 0; j < k; ++j) {
    const float s = sims[idx[j]];
    if (s < static_cast<float>(min_sim) - EPS) continue;
    ++kept;
    const std::string& id = labels[idx[j]];
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.id == id; });
    if (it == tallies.end()) it = tallies.insert(tallies.end(), Tally{id});
    ++it->votes;
    it->sum += s;
  }
  if (kept == 0) return std::nullopt;
  const Tally* best = &tallies.front();
  for (const auto& t : tallies)
    if (t.votes > best->votes || (t.votes == best->votes && t.sum > best->sum)) best = &t;
  if (2 * best->votes > kept) return best->id;
  return std::nullopt;
}

std::optional<std::string> _nearest_character(const Mat* refs, const std::vector<std::string>& labels, const Vec& v,
                                              double min_sim) {
  if (!refs || refs->rows() == 0) return std::nullopt;
  Eigen::VectorXf sims = (*refs) * v;
  return _vote(sims.data(), static_cast<size_t>(sims.size()), labels, min_sim);
}

_References::_References(index::Connection& conn, int dim) {
  for (const auto& r : conn.query(SHOW_OF_FILES)) show_of[r.text(0)] = r.text(1);
  struct Cand {
    int label;
    std::string scope;
    bool taught_face;
  };
  std::vector<float> buf;
  std::vector<Cand> cands;
  std::vector<std::string> label_names;
  std::map<std::string, int> label_of;
  std::vector<int> count;
  std::vector<char> taught;
  index::Statement st(conn,
                      "SELECT f.character_id, f.fingerprint, f.assigned_by, c.renamed, f.asset_id FROM faces f "
                      "JOIN characters c ON c.id = f.character_id WHERE c.merged_into IS NULL AND c.hidden = 0 "
                      "AND f.assigned_by IN ('tag', 'cluster', 'user')");
  while (st.step()) {
    index::Row r = st.row();
    auto v = _vec(r.opt_blob("fingerprint"), dim);
    if (!v) continue;
    const std::string cid = r.text(0);
    const std::string by = r.text("assigned_by");
    const bool renamed = r.integer("renamed") != 0;
    const bool confirmed = by == "user" || (renamed && by == "cluster");
    auto [it, fresh] = label_of.emplace(cid, static_cast<int>(label_names.size()));
    if (fresh) {
      label_names.push_back(cid);
      count.push_back(0);
      taught.push_back(0);
    }
    const int label = it->second;
    ++count[label];
    if (confirmed || renamed) taught[label] = 1;
    const std::string asset = r.text("asset_id");
    std::string scope;
    if (confirmed) {
      auto s = show_of.find(asset);
      scope = _show_key(s == show_of.end() ? std::string() : s->second);
    } else {
      scope = _scope_key(asset);
    }
    cands.push_back({label, std::move(scope), false});
    buf.insert(buf.end(), v->data(), v->data() + dim);
  }
  // Keep the reference rows only, in reading order, moving them forward in place.
  size_t kept = 0;
  std::vector<std::vector<size_t>> rows_of(label_names.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    const int label = cands[i].label;
    if (count[label] < MIN_MATCH_GROUP && !taught[label]) continue;
    if (kept != i)
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(i * dim), buf.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim),
                buf.begin() + static_cast<std::ptrdiff_t>(kept * dim));
    _by_scope[cands[i].scope].push_back(static_cast<int64_t>(kept));
    _labels.push_back(label_names[label]);
    if (rows_of[label].empty()) {
      _id_pos[label_names[label]] = static_cast<int>(_ids.size());
      _ids.push_back(label_names[label]);
    }
    rows_of[label].push_back(kept);
    ++kept;
  }
  buf.resize(kept * dim);
  buf.shrink_to_fit();
  _all = Eigen::Map<Mat>(buf.data(), static_cast<Eigen::Index>(kept), dim);
  buf.clear();
  buf.shrink_to_fit();
  _centres = Mat::Zero(static_cast<Eigen::Index>(_ids.size()), dim);
  for (size_t label = 0; label < rows_of.size(); ++label) {
    if (rows_of[label].empty()) continue;
    const int pos = _id_pos[label_names[label]];
    Vec mean = Vec::Zero(dim);
    for (size_t row : rows_of[label]) mean += _all.row(static_cast<Eigen::Index>(row)).transpose();
    mean /= static_cast<float>(rows_of[label].size());
    mean /= std::max(mean.norm(), 1e-9f);
    _centres.row(pos) = mean.transpose();
  }
}

std::string _References::show_scope(const std::string& asset_id) const {
  auto s = show_of.find(asset_id);
  return _show_key(s == show_of.end() ? std::string() : s->second);
}

std::pair<const Mat*, const std::vector<std::string>*> _References::_for(const std::string& key) {
  auto it = _stacked.find(key);
  if (it == _stacked.end()) {
    Mat m;
    std::vector<std::string> labels;
    if (auto s = _by_scope.find(key); s != _by_scope.end()) {
      m.resize(static_cast<Eigen::Index>(s->second.size()), _all.cols());
      for (size_t i = 0; i < s->second.size(); ++i) {
        m.row(static_cast<Eigen::Index>(i)) = _all.row(s->second[i]);
        labels.push_back(_labels[static_cast<size_t>(s->second[i])]);
      }
    }
    it = _stacked.emplace(key, std::make_pair(std::move(m), std::move(labels))).first;
  }
  const Mat* m = it->second.first.rows() ? &it->second.first : nullptr;
  return {m, &it->second.second};
}

std::optional<std::string> _References::nearest(const Vec& v, const std::string& key, const std::string& asset_id) {
  auto [own, own_labels] = _for(key);
  if (auto c = _nearest_character(own, *own_labels, v, MATCH_SIMILARITY)) return c;
  auto [show, show_labels] = _for(show_scope(asset_id));
  return _nearest_character(show, *show_labels, v, CONFIRMED_FACE);
}

bool _References::fits(const std::string& cid, const Vec& v) const {
  auto it = _id_pos.find(cid);
  if (_centres.rows() == 0 || it == _id_pos.end()) return true;
  Eigen::VectorXf sims = _centres * v;
  const float own = sims[it->second];
  sims[it->second] = -1.0f;
  const float other = sims.maxCoeff();
  return own + static_cast<float>(CENTRE_MARGIN) >= other - EPS;
}

namespace {

// One batch of waiting faces (rows of `q`) against one scope's reference rows; each face
// without a character yet gets the vote's answer.
void vote_batch(const Mat& all, const std::vector<int64_t>& refs, const std::vector<std::string>& ref_labels_all,
                const std::vector<Vec>& q, const std::vector<size_t>& faces, double min_sim,
                std::vector<std::optional<std::string>>& out) {
  if (refs.empty() || faces.empty()) return;
  Mat r(static_cast<Eigen::Index>(refs.size()), all.cols());
  std::vector<std::string> labels(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    r.row(static_cast<Eigen::Index>(i)) = all.row(refs[i]);
    labels[i] = ref_labels_all[static_cast<size_t>(refs[i])];
  }
  for (size_t start = 0; start < faces.size(); start += BLOCK) {
    const size_t n = std::min<size_t>(BLOCK, faces.size() - start);
    Mat qb(static_cast<Eigen::Index>(n), all.cols());
    for (size_t i = 0; i < n; ++i) qb.row(static_cast<Eigen::Index>(i)) = q[faces[start + i]].transpose();
    Mat sims = qb * r.transpose();
    for (size_t i = 0; i < n; ++i)
      out[faces[start + i]] = _vote(sims.row(static_cast<Eigen::Index>(i)).data(), refs.size(), labels, min_sim);
  }
}

}  // namespace

std::vector<UnmatchedFace> _match_by_resemblance(index::Connection& conn, std::vector<PendingFace> leftovers,
                                                 RunCounts& stats, const std::set<std::string>& people_only) {
  // The fingerprint size: the most common among the leftovers, the first met on a tie.
  std::map<size_t, size_t> sizes;
  std::vector<size_t> size_order;
  for (const auto& f : leftovers)
    if (f.fingerprint && !f.fingerprint->empty()) {
      const size_t n = f.fingerprint->size() / 2;
      if (!sizes[n]++) size_order.push_back(n);
    }
  if (size_order.empty()) return {};
  size_t dim = size_order.front();
  for (size_t n : size_order)
    if (sizes[n] > sizes[dim]) dim = n;
  const int d = static_cast<int>(dim);

  _References refs(conn, d);
  // The usable leftovers as matrix rows.
  std::vector<size_t> row_of(leftovers.size(), SIZE_MAX);
  std::vector<size_t> face_of;
  std::vector<Vec> q;
  for (size_t i = 0; i < leftovers.size(); ++i) {
    auto v = _vec(leftovers[i].fingerprint, d);
    // Each stored fingerprint goes once decoded: the faces are held once, as vectors.
    if (leftovers[i].fingerprint) std::string().swap(*leftovers[i].fingerprint);
    if (!v) continue;
    row_of[i] = face_of.size();
    face_of.push_back(i);
    q.push_back(std::move(*v));
  }
  const size_t n = face_of.size();
  std::vector<std::optional<std::string>> found(n);

  // Own scope first, at MATCH_SIMILARITY.
  std::map<std::string, std::vector<size_t>> by_scope;
  for (size_t r = 0; r < n; ++r) by_scope[_scope_key(leftovers[face_of[r]].asset_id)].push_back(r);
  const Mat& all = refs.reference_rows();
  for (const auto& [key, rows] : by_scope)
    vote_batch(all, refs.scope_rows(key), refs.reference_labels(), q, rows, MATCH_SIMILARITY, found);
  // Then what the user confirmed in the file's show, at CONFIRMED_FACE.
  std::map<std::string, std::vector<size_t>> by_show;
  for (size_t r = 0; r < n; ++r)
    if (!found[r]) by_show[refs.show_scope(leftovers[face_of[r]].asset_id)].push_back(r);
  for (const auto& [key, rows] : by_show)
    vote_batch(all, refs.scope_rows(key), refs.reference_labels(), q, rows, CONFIRMED_FACE, found);

  // The centre test, a batch product against every character's average face.
  const Mat& centres = refs.centres();
  if (centres.rows() > 0) {
    std::vector<size_t> asked;
    for (size_t r = 0; r < n; ++r)
      if (found[r]) asked.push_back(r);
    for (size_t start = 0; start < asked.size(); start += BLOCK) {
      const size_t m = std::min<size_t>(BLOCK, asked.size() - start);
      Mat qb(static_cast<Eigen::Index>(m), d);
      for (size_t i = 0; i < m; ++i) qb.row(static_cast<Eigen::Index>(i)) = q[asked[start + i]].transpose();
      Mat sims = qb * centres.transpose();
      for (size_t i = 0; i < m; ++i) {
        auto& cid = found[asked[start + i]];
        const int pos = refs.position(*cid);
        if (pos < 0) continue;
        auto row = sims.row(static_cast<Eigen::Index>(i));
        const float own = row[pos];
        float other = -1.0f;
        for (Eigen::Index c = 0; c < row.size(); ++c)
          if (c != pos) other = std::max(other, row[c]);
        if (!(own + static_cast<float>(CENTRE_MARGIN) >= other - EPS)) cid.reset();
      }
    }
  }

  std::map<std::string, bool> named_cache;
  std::vector<UnmatchedFace> out;
  for (size_t i = 0; i < leftovers.size(); ++i) {
    if (row_of[i] == SIZE_MAX) continue;
    const auto& face = leftovers[i];
    auto& cid = found[row_of[i]];
    if (cid && people_only.count(face.id) && _named_automatically(conn, *cid, named_cache)) cid.reset();
    if (cid) {
      conn.execute("UPDATE faces SET character_id = ?, assigned_by = 'match' WHERE id = ?", {*cid, face.id});
      ++stats.matched;
    } else if (face.size >= CLUSTER_MIN_FACE_PX && face.score >= CLUSTER_MIN_SCORE) {
      out.push_back({face.id, std::move(q[row_of[i]]), face.asset_id});
    } else {
      ++stats.waiting;
    }
  }
  return out;
}

}  // namespace reelkit::people
