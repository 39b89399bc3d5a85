// The meaning retriever's best-first walk over an index where most lines sit just above the
// line floor, as unrelated lines do with real sentence vectors (cosines of 0.75 to 0.85 are
// common): a few lines near the query, the rest between 0.70 and 0.90. The walk may stop once
// no family can take another row; before that it visited every row above the floor. Prints
// p50 of `semantic_search` for the two margins the searches use and a checksum of the hits,
// which must not change between builds.
// Usage: bench_meaning_walk [--dir D] [--lines N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "reelkit/index/database.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/semantic.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;
constexpr size_t kDims = bench::kTextDims;
const std::string& kModel = bench::kTextModel;
using bench::Rng;

// A unit vector whose cosine with the first axis is `c`.
std::vector<float> at_cos(Rng& rng, double c) {
  std::vector<double> u(kDims, 0.0);
  double n = 0;
  for (size_t i = 1; i < kDims; ++i) {
    u[i] = rng.uniform();
    n += u[i] * u[i];
  }
  const double s = std::sqrt(1 - c * c) / std::sqrt(n);
  std::vector<float> v(kDims);
  v[0] = float(c);
  for (size_t i = 1; i < kDims; ++i) v[i] = float(u[i] * s);
  return v;
}

class AxisModel : public search::QueryEmbedder {
 public:
  std::string model_id() const override { return kModel; }
  std::vector<float> embed_query(const std::string&) override {
    std::vector<float> v(kDims, 0.0f);
    v[0] = 1.0f;
    return v;
  }
};

void make_index(const std::filesystem::path& db_path, size_t lines) {
  index::Database db(db_path);
  auto conn = index::connect(db_path);
  conn.execute_script("PRAGMA synchronous = OFF");
  search::install_change_counters(conn);
  const std::string lib = util::uuid4();
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'walk', '/media/walk')", {lib});
  std::vector<std::string> assets;
  for (int i = 0; i < 100; ++i) {
    assets.push_back(util::uuid4());
    conn.execute(
        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) VALUES (?, ?, ?, ?, 1, "
        "'video')",
        {assets.back(), lib, "/media/walk/episode " + std::to_string(i) + ".mkv", "fp" + std::to_string(i)});
  }
  Rng rng{0x2545f4914f6cdd1dull};
  index::Statement st(conn,
                      "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec, vec_model) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < lines; ++i) {
    // One line in 10,000 is close to the query; the rest are near the floor.
    const double c = i % 10000 == 7 ? 0.95 + 0.04 * rng.uniform() : 0.70 + 0.20 * rng.uniform();
    const double t = double(i / 100) * 3.0;
    st.bind_all({util::uuid4(), assets[i % 100], t, t + 2.5, "a line of the walk number " + std::to_string(i),
                 index::Blob{util::to_float16_bytes(at_cos(rng, c))}, kModel});
    st.step();
    st.reset();
  }
  conn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "/tmp/rk-bench";
  size_t lines = 300000;
  int runs = 30;
  bench::Args("The meaning search's walk, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--runs", runs, "runs of each search")
      .read(argc, argv);
  const auto db_path = dir / ("meaning-walk-" + std::to_string(lines)) / "index.db";
  if (!std::filesystem::exists(db_path)) {
    std::filesystem::create_directories(db_path.parent_path());
    std::fprintf(stderr, "making the index (%zu lines) in %s\n", lines, db_path.parent_path().c_str());
    make_index(db_path, lines);
  }
  auto conn = index::connect(db_path);
  search::SemanticIndex index;
  AxisModel model;
  search::semantic_search(conn, index, model, "warm", std::nullopt, 40, 0.04);  // builds the index
  for (double margin : {0.04, 0.1}) {
    std::vector<double> ms;
    size_t hits = 0, ids = 0;
    double checksum = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      const auto found = search::semantic_search(conn, index, model, "query", std::nullopt, 40, margin);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      hits = found.speech.size();
      checksum = 0;
      ids = 0;
      for (size_t k = 0; k < found.speech.size(); ++k) {
        const auto& h = found.speech[k];
        checksum += double(k + 1) * h.score;
        ids = ids * 31 + std::hash<std::string>{}(h.asset_id + "@" + std::to_string(h.start_sec));
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("margin %.2f: p50 %6.1f ms  (%zu rows, %d runs)  hits %zu, checksum %.6f / %zx\n", margin,
                ms[ms.size() / 2], index.size(), runs, hits, checksum, ids);
  }
  return 0;
}
