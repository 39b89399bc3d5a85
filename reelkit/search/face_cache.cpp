// The face cache holds every fingerprint of the index as one normalised float32 matrix, read
// once per change of the faces. Invariants: `shots`, `assets` and `mat` of one reading always
// describe the same faces in the same order; a stored array, matrix or space is never modified
// (a new reading stores new objects), so a caller keeps a consistent snapshot for as long as it
// holds the pointers it got.
#include <algorithm>
#include <unordered_map>

#include "reelkit/search/changes.h"
#include "reelkit/search/characters.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

FaceCache _FACES;
std::mutex _FACES_LOCK;

namespace {
util::Logger log() { return util::get_logger("reelkit.search.characters"); }

// The current reading; call with _FACES_LOCK held.
AllFaces snapshot() {
  return {_FACES.shots,   _FACES.assets, _FACES.mat,       _FACES.shot_ids, _FACES.column,
          _FACES.files,   _FACES.row_file, _FACES.shot_file, _FACES.protos};
}
}  // namespace

FaceSignature face_signature(index::Connection& conn) {
  FaceSignature sig;
  if (auto r = conn.query_one("PRAGMA database_list")) sig.file = r->text(2);
  sig.generation = generation(conn, GENERATION_FACES);
  // The counter sees every added, removed or rewritten face, so counting 200,000 rows at every
  // search (tens of milliseconds) is only needed for an index without counters.
  if (sig.generation) return sig;
  const auto r = conn.query_one("SELECT COUNT(*), MAX(rowid) FROM faces");
  sig.count = r->integer(0);
  if (!r->is_null(1)) sig.max_rowid = r->integer(1);
  return sig;
}

AllFaces _all_faces(index::Connection& conn) {
  const FaceSignature sig = face_signature(conn);
  std::lock_guard<std::mutex> guard(_FACES_LOCK);
  if (!_FACES.sig || !(*_FACES.sig == sig)) {
    // Rows are stepped one by one and decoded into one flat buffer, so a large index never
    // holds all its blobs and all its vectors at once.
    std::vector<std::string> shots, assets;
    std::vector<float> flat;
    std::vector<size_t> offset, length;
    index::Statement st(conn, "SELECT id, shot_id, asset_id, fingerprint FROM faces WHERE fingerprint IS NOT NULL");
    // A damaged row is left out of this reading (and told once per reading): one bad face must
    // not stop every likeness search until the faces change.
    size_t damaged = 0;
    while (st.step()) {
      const index::Row r = st.row();
      const std::string blob = r.blob("fingerprint");
      if (blob.size() % 2 != 0 || blob.empty()) {
        if (damaged++ == 0)
          log()->warn("face {} has a damaged fingerprint ({} bytes); left out of likeness search", r.text(0),
                      blob.size());
        continue;
      }
      shots.push_back(r.text(1));
      assets.push_back(r.text(2));
      const auto v = util::from_float16_bytes(blob);
      offset.push_back(flat.size());
      length.push_back(v.size());
      flat.insert(flat.end(), v.begin(), v.end());
    }
    if (damaged > 1) log()->warn("{} faces with a damaged fingerprint left out of likeness search", damaged);
    size_t d = 0;
    for (size_t len : length) d = std::max(d, len);
    auto kept_shots = std::make_shared<std::vector<std::string>>();
    auto kept_assets = std::make_shared<std::vector<std::string>>();
    size_t n = 0;
    for (size_t len : length) n += len == d ? 1 : 0;
    auto mat = std::make_shared<FaceMat>(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    Eigen::Index row = 0;
    for (size_t i = 0; i < length.size(); ++i) {
      if (length[i] != d) continue;  // an older face model's fingerprints
      kept_shots->push_back(std::move(shots[i]));
      kept_assets->push_back(std::move(assets[i]));
      auto out = mat->row(row++);
      out = Eigen::Map<const Eigen::RowVectorXf>(flat.data() + offset[i], static_cast<Eigen::Index>(d));
      out /= std::max(out.norm(), 1e-9f);
    }
    // Likeness is kept per shot: the distinct shots are sorted once per reading, not per search.
    auto shot_ids = std::make_shared<std::vector<std::string>>(*kept_shots);
    std::sort(shot_ids->begin(), shot_ids->end());
    shot_ids->erase(std::unique(shot_ids->begin(), shot_ids->end()), shot_ids->end());
    auto column = std::make_shared<std::vector<int32_t>>();
    column->reserve(kept_shots->size());
    for (const auto& s : *kept_shots)
      column->push_back(
          static_cast<int32_t>(std::lower_bound(shot_ids->begin(), shot_ids->end(), s) - shot_ids->begin()));
    auto files = std::make_shared<std::vector<std::string>>();
    auto row_file = std::make_shared<std::vector<int32_t>>();
    auto shot_file = std::make_shared<std::vector<int32_t>>(shot_ids->size(), -1);
    {
      std::unordered_map<std::string, int32_t> at;
      row_file->reserve(kept_assets->size());
      for (size_t i = 0; i < kept_assets->size(); ++i) {
        const auto [it, added] = at.emplace((*kept_assets)[i], static_cast<int32_t>(files->size()));
        if (added) files->push_back((*kept_assets)[i]);
        row_file->push_back(it->second);
        (*shot_file)[static_cast<size_t>((*column)[i])] = it->second;
      }
    }
    _FACES.sig = sig;
    _FACES.shot_ids = std::move(shot_ids);
    _FACES.column = std::move(column);
    _FACES.files = std::move(files);
    _FACES.row_file = std::move(row_file);
    _FACES.shot_file = std::move(shot_file);
    _FACES.shots = std::move(kept_shots);
    _FACES.assets = std::move(kept_assets);
    _FACES.mat = std::move(mat);
    _FACES.folders = std::make_shared<SharedMap<std::string>>();
    _FACES.protos = std::make_shared<SharedMap<std::shared_ptr<const References>>>();
    if (!_FACES.shows_of) _FACES.shows_of = std::make_shared<SharedMap<std::set<std::string>>>();
  }
  return snapshot();
}

IdentityFaces _identity_faces(index::Connection& conn) {
  _all_faces(conn);
  // Counting the trusted named faces walks every face (about 100 ms at 200,000 faces), so the
  // count is kept while neither the faces nor their names changed. The counter is read before
  // the count: a change in between only makes the next search count again.
  const auto names = generation(conn, GENERATION_NAMES);
  std::optional<std::pair<int64_t, int64_t>> s;
  if (names) {
    std::lock_guard<std::mutex> guard(_FACES_LOCK);
    if (_FACES.space_sig && _FACES.names_generation == names && _FACES.space_sig->second == *_FACES.sig)
      s = _FACES.space_sig->first;
  }
  if (!s) s = people::identity::signature(conn);
  std::lock_guard<std::mutex> guard(_FACES_LOCK);
  const auto key = std::make_pair(*s, *_FACES.sig);
  if (!_FACES.space_sig || !(*_FACES.space_sig == key)) {
    std::shared_ptr<const people::identity::Space> space;
    std::shared_ptr<const FaceMat> mat_id;
    const auto& mat = *_FACES.mat;
    if (mat.rows() > 0) {
      // A fit that fails is remembered for these faces and names like one that found too few
      // people: likeness goes on without the identity space instead of failing every search.
      try {
        if (auto fitted = people::identity::fit(conn, static_cast<int>(mat.cols()), &mat)) {
          space = std::make_shared<const people::identity::Space>(std::move(*fitted));
          mat_id = std::make_shared<const FaceMat>(people::identity::project(mat, *space));
        }
      } catch (const index::SqliteError&) {
        throw;
      } catch (const std::exception& e) {
        log()->warn("the identity space could not be fitted ({}); likeness uses plain similarity", e.what());
        space.reset();
        mat_id.reset();
      }
    }
    _FACES.space_sig = key;
    _FACES.space = std::move(space);
    _FACES.mat_id = std::move(mat_id);
    _FACES.protos = std::make_shared<SharedMap<std::shared_ptr<const References>>>();
  }
  _FACES.names_generation = names;
  return {_FACES.space, _FACES.mat_id, snapshot()};
}

void _reset_faces() {
  std::lock_guard<std::mutex> guard(_FACES_LOCK);
  _FACES = FaceCache{};
}

}  // namespace reelkit::search
