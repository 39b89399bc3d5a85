// How much each shot looks like the people asked for. A person is compared only with faces of
// the folders where that person is known: over the whole index, look-alikes from other series
// came first. A shot's value for a person is its best face's; for several people the weakest
// person's, so that every person must be on screen. -1 is "no value", never a likeness.
//
// The references of a person are cached in the face cache's `protos` (one map per reading of
// the faces and of the identity space), keyed by the person, the fingerprint width, the
// character's own face count and largest face rowid, and whether the identity space is off.
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "reelkit/search/characters.h"

namespace reelkit::search {

namespace {

bool identity_space_on() {
  const char* v = std::getenv("RK_IDENTITY_SPACE");
  return std::string(v ? v : "1") == "1";
}

// The cache key as one text; ids are uuids or cast keys, "|" never occurs in a number.
std::string proto_key(const std::optional<std::string>& cid, const CastMember* member, int dim,
                      const std::optional<std::pair<int64_t, std::optional<int64_t>>>& named, bool no_space) {
  std::string k = cid ? "c" + *cid : "-";
  k += "|";
  k += member ? "m" + member->text("id") : "-";
  k += "|" + std::to_string(dim) + "|";
  if (named)
    k += std::to_string(named->first) + "," + (named->second ? std::to_string(*named->second) : "null");
  k += no_space ? "|1" : "|0";
  return k;
}

}  // namespace

std::vector<double> _pct(const std::vector<double>& values) {
  const size_t n = values.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
  std::vector<double> out(n);
  for (size_t r = 0; r < n; ++r) out[order[r]] = static_cast<double>(r + 1) / static_cast<double>(n);
  return out;
}

std::optional<Likeness> person_likeness(index::Connection& conn, const std::vector<std::string>& ids,
                                        const std::vector<CastMember>& cast_only) {
  AllFaces faces = _all_faces(conn);
  if (faces.mat->rows() == 0) return std::nullopt;
  std::shared_ptr<const people::identity::Space> space;
  std::shared_ptr<const FaceMat> mat_id;
  if (identity_space_on()) {
    // The space, its rows and the plain rows all come from one reading of the faces.
    IdentityFaces id = _identity_faces(conn);
    faces = id.faces;
    if (faces.mat->rows() == 0) return std::nullopt;
    space = id.space;
    mat_id = id.mat_id;
  }
  const FaceMat& F = *faces.mat;
  const int dim = static_cast<int>(F.cols());
  const Eigen::Index n = F.rows();

  struct Person {
    std::optional<std::string> cid;
    const CastMember* member = nullptr;
  };
  std::vector<Person> people;
  {
    std::set<std::string> seen;
    for (const auto& id : ids)
      if (seen.insert(id).second) people.push_back({id, nullptr});
    for (const auto& m : cast_only) people.push_back({std::nullopt, &m});
  }

  std::vector<std::string> names;
  std::vector<Eigen::VectorXf> per_person;
  for (const auto& p : people) {
    std::optional<std::pair<int64_t, std::optional<int64_t>>> named;
    const bool has_cid = p.cid && !p.cid->empty();
    if (has_cid) {
      const auto r = conn.query_one("SELECT COUNT(*), MAX(rowid) FROM faces WHERE character_id = ?", {*p.cid});
      named.emplace(r->integer(0), r->is_null(1) ? std::nullopt : std::optional<int64_t>(r->integer(1)));
    }
    const std::string key = proto_key(has_cid ? p.cid : std::nullopt, p.member, dim, named, !space);
    const std::set<std::string> folders =
        _person_folders(conn, has_cid ? p.cid : std::nullopt,
                        p.member ? p.member->opt_text("show_id") : std::optional<std::string>());
    std::optional<std::vector<bool>> known;
    if (!folders.empty()) known = _faces_in_folders(conn, faces, folders);

    std::shared_ptr<const References> refs;
    if (auto hit = faces.protos->get(key)) {
      refs = *hit;
    } else {
      std::optional<FaceMat> pool;
      if (known) {
        const Eigen::Index kept = std::count(known->begin(), known->end(), true);
        pool.emplace(kept, F.cols());
        Eigen::Index at = 0;
        for (Eigen::Index i = 0; i < n; ++i)
          if ((*known)[static_cast<size_t>(i)]) pool->row(at++) = F.row(i);
      }
      refs = std::make_shared<const References>(
          _prototypes(conn, has_cid ? p.cid : std::nullopt, p.member, dim, space.get(), pool ? &*pool : &F));
      faces.protos->put(key, refs);
    }
    if (refs->refs.rows() == 0) continue;
    if (refs->learned && !mat_id) continue;  // cannot happen: learned entries are keyed by a space in use

    std::string name;
    if (has_cid) {
      if (auto r = conn.query_one("SELECT name FROM characters WHERE id = ?", {*p.cid})) name = r->text(0);
    } else {
      name = p.member->text("name");
    }
    names.push_back(name);

    const FaceMat& against = refs->learned ? *mat_id : F;
    Eigen::VectorXf sims = (against * refs->refs.transpose()).rowwise().maxCoeff();
    if (known)
      for (Eigen::Index i = 0; i < n; ++i)
        if (!(*known)[static_cast<size_t>(i)]) sims(i) = -1.0f;
    per_person.push_back(std::move(sims));
  }
  if (per_person.empty()) return std::nullopt;

  const auto& shot_ids = *faces.shot_ids;
  const auto& column = *faces.column;
  const size_t cols = shot_ids.size();
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> like =
      Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Constant(
          static_cast<Eigen::Index>(per_person.size()), static_cast<Eigen::Index>(cols), -1.0f);
  for (size_t j = 0; j < per_person.size(); ++j) {
    const auto& sims = per_person[j];
    for (Eigen::Index i = 0; i < n; ++i) {
      float& cell = like(static_cast<Eigen::Index>(j), column[static_cast<size_t>(i)]);
      cell = std::max(cell, sims(i));
    }
  }
  // Raw similarities of different people are not comparable in the identity space; their ranks are.
  if (like.rows() > 1 && space) {
    for (Eigen::Index j = 0; j < like.rows(); ++j) {
      std::vector<Eigen::Index> valued;
      std::vector<double> values;
      for (Eigen::Index c = 0; c < like.cols(); ++c)
        if (like(j, c) > -1.0f) {
          valued.push_back(c);
          values.push_back(like(j, c));
        }
      if (values.empty()) continue;
      const auto ranks = _pct(values);
      for (size_t t = 0; t < valued.size(); ++t) like(j, valued[t]) = static_cast<float>(ranks[t]);
    }
  }
  Likeness out;
  out.shot_ids = shot_ids;
  out.likeness.resize(cols);
  for (size_t c = 0; c < cols; ++c) out.likeness[c] = like.col(static_cast<Eigen::Index>(c)).minCoeff();
  out.names = std::move(names);
  out.faces = faces;
  return out;
}

}  // namespace reelkit::search
