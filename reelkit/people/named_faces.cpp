// What one Characters listing compares unnamed groups against, read once per listing and per
// fingerprint size instead of once per group.
#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"

namespace reelkit::people {

// The separate flag also remembers an empty answer; testing dim_ alone would sample the table
// again on each call while no fingerprints exist.
std::optional<int> NamedFaces::dim() {
  if (!dim_read_) {
    dim_ = _sampled_dim(conn);
    dim_read_ = true;
  }
  return dim_;
}

// Holds the per-file centres of visible characters that the user named or made; names that came
// only from a tag or a portrait do not count. A character without a usable face stays in the list
// with no centres.
const std::vector<NamedFaces::Named>& NamedFaces::centres(int d) {
  if (auto it = _by_dim.find(d); it != _by_dim.end()) return it->second;
  std::vector<Named> out;
  for (const auto& r : conn.query("SELECT id, name FROM characters WHERE merged_into IS NULL AND hidden = 0 "
                                  "AND (renamed = 1 OR source = 'user')"))
    out.push_back({r.text(0), r.text(1), _centres(conn, r.text(0), d)});
  return _by_dim.emplace(d, std::move(out)).first->second;
}

// Gives one matrix row per group and file, so a group seen in three files has three rows.
// owners[i] and files[i] describe row i, and the three must be filled in step.
const NamedFaces::Unnamed& NamedFaces::unnamed(int d) {
  if (auto it = _unnamed.find(d); it != _unnamed.end()) return it->second;
  Unnamed u;
  std::vector<Vec> rows;
  for (const auto& r : conn.query("SELECT id FROM characters WHERE merged_into IS NULL AND hidden = 0 "
                                  "AND source = 'cluster' AND renamed = 0"))
    for (auto& [asset, v] : _file_centres(conn, r.text(0), d)) {
      rows.push_back(std::move(v));
      u.owners.push_back(r.text(0));
      u.files.push_back(asset);
    }
  // Sized only now, because the number of rows is not known until every group has been read.
  u.matrix.resize(static_cast<Eigen::Index>(rows.size()), d);
  for (size_t i = 0; i < rows.size(); ++i) u.matrix.row(static_cast<Eigen::Index>(i)) = rows[i].transpose();
  return _unnamed.emplace(d, std::move(u)).first->second;
}

// Everything in Groups except the lookup `where` shares one index per group: ids, names, files,
// mats, folders, the rows of centres, and near. `where` leads from a character id to that index.
const NamedFaces::Groups& NamedFaces::groups(int d) {
  if (auto it = _groups.find(d); it != _groups.end()) return it->second;
  Groups g;
  std::vector<std::vector<Vec>> vecs;
  for (const auto& r : conn.query(
           "SELECT c.id, c.name, f.fingerprint, f.asset_id FROM characters c JOIN faces f ON f.character_id = c.id "
           "JOIN media_assets a ON a.id = f.asset_id WHERE c.merged_into IS NULL AND c.hidden = 0 "
           "AND c.source = 'cluster' AND c.renamed = 0 AND (? IS NULL OR a.library_id = ?)",
           {opt_value(library_id), opt_value(library_id)})) {
    auto v = _vec(r.opt_blob("fingerprint"), d);
    // Skipped before the group gets an index, so a group with no usable fingerprint of this size
    // is absent instead of standing there with an empty matrix.
    if (!v) continue;
    const std::string id = r.text(0);
    // A new id gets the next free index. The four lists below must grow together here, or later
    // indexes would point at another group's data.
    auto [it, fresh] = g.where.emplace(id, g.ids.size());
    if (fresh) {
      g.ids.push_back(id);
      g.names.push_back(r.text(1));
      vecs.emplace_back();
      g.files.emplace_back();
    }
    vecs[it->second].push_back(std::move(*v));
    g.files[it->second].insert(r.text(3));
  }
  std::vector<std::string> all_files;
  // Lists a file shared by several groups once, so its folder is looked up once. The folders.at
  // call below needs an entry for each of these files.
  std::set<std::string> seen;
  for (const auto& fs : g.files)
    for (const auto& f : fs)
      if (seen.insert(f).second) all_files.push_back(f);
  const auto folders = _source_folders(conn, all_files);
  const Eigen::Index n = static_cast<Eigen::Index>(g.ids.size());
  g.centres = Mat::Zero(n, d);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto& list = vecs[static_cast<size_t>(i)];
    Mat m(static_cast<Eigen::Index>(list.size()), d);
    for (size_t j = 0; j < list.size(); ++j) m.row(static_cast<Eigen::Index>(j)) = list[j].transpose();
    // Scaling the sum to unit length gives the same direction as scaling the mean, so no count is
    // needed. The floor avoids dividing by zero when vectors cancel out.
    Vec sum = m.colwise().sum().transpose();
    g.centres.row(i) = (sum / std::max(sum.norm(), 1e-9f)).transpose();
    g.mats.push_back(std::move(m));
    std::set<std::string> fo;
    for (const auto& f : g.files[static_cast<size_t>(i)]) fo.insert(folders.at(f));
    g.folders.push_back(std::move(fo));
  }
  // Works in strips of 512 rows so that the full n x n likeness table is never held at once: 1300
  // groups take strips of 512, 512 and 276.
  for (Eigen::Index start = 0; start < n; start += 512) {
    const Eigen::Index rows = std::min<Eigen::Index>(512, n - start);
    Mat block = g.centres.middleRows(start, rows) * g.centres.transpose();
    for (Eigen::Index i = 0; i < rows; ++i) {
      std::pair<std::vector<size_t>, std::vector<float>> near;
      // Row i of the strip is group start + i. The group itself is kept whatever its likeness, so
      // its list is never empty, even when its centre is zero. The small slack lets a value equal
      // to the threshold pass despite rounding.
      for (Eigen::Index j = 0; j < n; ++j)
        if (block(i, j) >= static_cast<float>(ACROSS_CLIPS_CENTRE) - 1e-6f || j == start + i) {
          near.first.push_back(static_cast<size_t>(j));
          near.second.push_back(block(i, j));
        }
      g.near.push_back(std::move(near));
    }
  }
  return _groups.emplace(d, std::move(g)).first->second;
}

}  // namespace reelkit::people
