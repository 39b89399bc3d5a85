// Step 3 of the assignment run: faces no character took, but big and sure enough, are grouped
// with look-alikes of their own file. A face joins the first group whose average face and every
// member it resembles (so a group cannot drift away from its first faces); groups of at least
// three faces become "Unknown character N". One pool per file keeps the work linear in files.
#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/crypto.h"

namespace reelkit::people {

namespace {
constexpr float EPS = 1e-6f;
}

void _Pool::place(const std::string& fid, Vec v) {
  const Eigen::Index n = static_cast<Eigen::Index>(members.size());
  if (n > 0) {
    Eigen::VectorXf dots = totals.topRows(n) * v;
    for (Eigen::Index g = 0; g < n; ++g) {
      const float centre = dots[g] / std::max(totals.row(g).norm(), 1e-9f);
      if (centre < static_cast<float>(CLUSTER_SIMILARITY) - EPS) continue;
      auto& group = members[static_cast<size_t>(g)];
      float least = 2.0f;
      for (const auto& [id, m] : group) least = std::min(least, m.dot(v));
      if (least >= static_cast<float>(CLUSTER_MIN_MEMBER) - EPS) {
        totals.row(g) += v.transpose();
        group.emplace_back(fid, std::move(v));
        return;
      }
    }
  }
  if (n == totals.rows()) totals.conservativeResizeLike(Mat::Zero(2 * totals.rows(), totals.cols()));
  totals.row(n) = v.transpose();
  members.push_back({{fid, std::move(v)}});
}

void _group_unmatched(index::Connection& conn, std::vector<UnmatchedFace> unmatched, RunCounts& stats) {
  if (unmatched.empty()) return;
  std::vector<std::pair<std::string, _Pool>> pools;
  std::map<std::string, size_t> pool_of;
  for (auto& face : unmatched) {
    const std::string key = _scope_key(face.asset_id);
    auto it = pool_of.find(key);
    if (it == pool_of.end()) {
      it = pool_of.emplace(key, pools.size()).first;
      pools.emplace_back(key, _Pool(static_cast<int>(face.v.size())));
    }
    pools[it->second].second.place(face.id, std::move(face.v));
  }
  for (auto& [key, pool] : pools) {
    for (const auto& group : pool.members) {
      if (static_cast<int>(group.size()) < MIN_CLUSTER_FACES) {
        stats.waiting += static_cast<int>(group.size());
        continue;
      }
      const std::string id = util::uuid4();
      conn.execute("INSERT INTO characters (id, name, source) VALUES (?, ?, 'cluster')", {id, _unknown_name(conn)});
      index::Statement st(conn, "UPDATE faces SET character_id = ?, assigned_by = 'cluster' WHERE id = ?");
      for (const auto& [fid, v] : group) {
        st.bind(1, id).bind(2, fid);
        st.step();
        st.reset();
      }
      stats.grouped += static_cast<int>(group.size());
    }
  }
}

std::map<std::string, std::string> _source_folders(index::Connection& conn, const std::vector<std::string>& asset_ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : asset_ids) {
    auto row = conn.query_one(
        "SELECT a.path, l.root_path FROM media_assets a LEFT JOIN libraries l ON l.id = a.library_id WHERE a.id = ?",
        {id});
    out[id] = row ? source_folder(row->text(0), row->opt_text(1)) : id;
  }
  return out;
}

}  // namespace reelkit::people
