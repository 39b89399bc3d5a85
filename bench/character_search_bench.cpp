// Speed of character search over a large index: 200,000 faces (512 values each) in 20,000
// shots of 400 files, 400 named characters. Measures, over 200 searches each:
//   - a character's name alone (its shots by prominence, answered by the index);
//   - a name with a tag word (the characters' shots ranked by tags, dialogue and look);
//   - the likeness route for the same two queries (every face of the person's folders compared
//     with the person's reference looks, then ranked with the tag word as a soft AND), after a
//     first call that learns the identity space and the person's references;
//   - the anchor: a plain scan of the same cached fingerprints against the character's mean
//     face, collecting the shots of faces that look like it;
// and the first reading of the face fingerprint cache against a second, unchanged call.
// Usage: bench_character_search [faces] [dims]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/support/args.h"
#include "reelkit/index/database.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/characters.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct NoPictures : models::ImageEmbedder {
  std::string model_id() const override { return "siglip2-b16-256"; }
  models::Matrix embed_images(const std::vector<std::string>& j) override { return {j.size(), 8, std::vector<float>(j.size() * 8, 0.1f)}; }
  models::Matrix embed_text(const std::vector<std::string>& t) override { return {t.size(), 8, std::vector<float>(t.size() * 8, 0.1f)}; }
};

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("%-34s p50 %8.2f ms   p99 %8.2f ms   (n=%zu)\n", what, at(0.50), at(0.99), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t faces = 200000, dims = 512;
  bench::Args("Character search by name and by likeness, on a generated index.")
      .positional("faces", faces, "faces in the index")
      .positional("dims", dims, "values of a face's fingerprint")
      .read(argc, argv);
  constexpr size_t kFiles = 400, kPeople = 400, kFacesPerShot = 10;
  const size_t shots = faces / kFacesPerShot;
  const auto dir = std::filesystem::temp_directory_path() / ("rk-bench-charsearch-" + util::uuid4());
  std::filesystem::create_directories(dir);
  const auto db_path = dir / "index.db";
  { index::Database db(db_path); }
  auto conn = index::connect(db_path);
  search::install_change_counters(conn);

  const char* syl[] = {"ka", "ri", "mo", "sa", "te", "nu", "ha", "yo", "mi", "ro",
                       "ta", "ke", "shi", "na", "fu", "ze", "ga", "bo", "ji", "wa"};
  std::vector<std::string> names, ids;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<std::vector<float>> centre(kPeople, std::vector<float>(dims));
  const char* words[] = {"rain", "sword", "night", "crying", "street", "beach", "school", "forest"};
  auto t0 = Clock::now();
  conn.execute("BEGIN");
  const std::string lib = util::uuid4();
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'bench', '/m')", {lib});
  for (size_t p = 0; p < kPeople; ++p) {
    std::string n = std::string(syl[p % 20]) + syl[(p / 20) % 20] + syl[(p * 7) % 20];
    n[0] = static_cast<char>(std::toupper(n[0]));
    names.push_back(n);
    ids.push_back(util::uuid4());
    conn.execute("INSERT INTO characters (id, name, source) VALUES (?, ?, 'tag')", {ids.back(), n});
    for (auto& x : centre[p]) x = noise(rng) / 0.15f;
  }
  std::vector<std::string> assets;
  for (size_t f = 0; f < kFiles; ++f) {
    assets.push_back(util::uuid4());
    conn.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) VALUES (?, ?, ?, ?, 1, 'video')",
                 {assets.back(), lib, "/m/file" + std::to_string(f) + ".mkv", "fp" + std::to_string(f)});
  }
  size_t made = 0;
  for (size_t s = 0; s < shots; ++s) {
    const std::string sid = util::uuid4();
    const std::string& a = assets[s % kFiles];
    const double start = static_cast<double>(s / kFiles) * 5.0;
    conn.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, tags) VALUES (?, ?, 0, ?, ?, ?, 't.jpg', ?)",
                 {sid, a, start, start + 5, start, std::string(words[s % 8]) + ", " + words[(s / 8) % 8]});
    // The ten people of a file, with each shot showing all of them.
    for (size_t k = 0; k < kFacesPerShot && made < faces; ++k, ++made) {
      const size_t p = ((s % kFiles) * kFacesPerShot + k) % kPeople;
      std::vector<float> v(centre[p]);
      for (auto& x : v) x += noise(rng);
      conn.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id, assigned_by) "
                   "VALUES (?, ?, ?, 0, 0, ?, ?, 0.9, 'c.jpg', ?, ?, 'tag')",
                   {util::uuid4(), sid, a, 0.1 + 0.01 * double(k), 0.2, index::Blob{util::to_float16_bytes(v)}, ids[p]});
    }
  }
  conn.execute("COMMIT");
  std::printf("index: %zu faces x %zu in %zu shots, %zu characters; made in %.1f s\n", made, dims, shots, kPeople,
              ms_since(t0) / 1000.0);

  t0 = Clock::now();
  const auto all = search::_all_faces(conn);
  std::printf("face cache: first reading %.0f ms", ms_since(t0));
  t0 = Clock::now();
  search::_all_faces(conn);
  std::printf(", unchanged call %.3f ms\n", ms_since(t0));

  search::VisualIndex vindex;
  NoPictures model;
  std::vector<double> alone, worded, plain;
  std::uniform_int_distribution<size_t> pick(0, kPeople - 1);
  size_t found = 0;
  for (int i = 0; i < 200; ++i) {
    const size_t p = pick(rng);
    t0 = Clock::now();
    auto hits = search::character_search(conn, names[p], vindex, model, std::nullopt, 50);
    alone.push_back(ms_since(t0));
    found += hits ? hits->size() : 0;
    t0 = Clock::now();
    hits = search::character_search(conn, names[p] + " " + words[i % 8], vindex, model, std::nullopt, 50);
    worded.push_back(ms_since(t0));

    // The anchor: every cached fingerprint against the person's mean face.
    t0 = Clock::now();
    search::FaceVec mean = search::FaceVec::Zero(static_cast<Eigen::Index>(dims));
    for (size_t j = 0; j < dims; ++j) mean[static_cast<Eigen::Index>(j)] = centre[p][j];
    mean.normalize();
    std::unordered_set<std::string> like;
    const auto& m = *all.mat;
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      float dot = 0;
      for (Eigen::Index c = 0; c < m.cols(); ++c) dot += m(r, c) * mean[c];
      if (dot >= 0.93f) like.insert((*all.shots)[static_cast<size_t>(r)]);
    }
    plain.push_back(ms_since(t0));
  }
  // The likeness route: the first call pays for the identity space; each person's first call
  // for its references.
  std::vector<double> like_alone, like_worded;
  t0 = Clock::now();
  search::_likeness_search(conn, {ids[0]}, {}, "", vindex, model, std::nullopt, 50);
  std::printf("likeness route: first call (identity space and references) %.0f ms\n", ms_since(t0));
  size_t like_found = 0;
  for (int i = 0; i < 200; ++i) {
    const size_t p = pick(rng);
    search::_likeness_search(conn, {ids[p]}, {}, "", vindex, model, std::nullopt, 50);  // its references
    t0 = Clock::now();
    like_found += search::_likeness_search(conn, {ids[p]}, {}, "", vindex, model, std::nullopt, 50).size();
    like_alone.push_back(ms_since(t0));
    t0 = Clock::now();
    search::_likeness_search(conn, {ids[p]}, {}, words[i % 8], vindex, model, std::nullopt, 50);
    like_worded.push_back(ms_since(t0));
  }
  std::printf("likeness route found %zu hits over 200 searches\n", like_found);
  std::printf("name alone found %zu hits over 200 searches\n", found);
  report("character search, name alone", alone);
  report("character search, name + tag word", worded);
  report("likeness route, name alone", like_alone);
  report("likeness route, name + tag word", like_worded);
  report("plain scan of the fingerprints", plain);
  std::filesystem::remove_all(dir);
  return 0;
}
