// Speed of the index's heaviest data-access calls on temporary indexes with the real schema:
// replacing a 10,000-line transcript, reading a million meaning rows, and the scan queue of a
// 10,000-file library.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit::index;

constexpr int kDims = 384;  // the standard text embedder's width

// A database in a folder of its own, with a random name so that repeated calls of a benchmark
// never share data. It lives as long as the benchmark function that declares it.
struct TempIndex {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;
  TempIndex() {
    dir = std::filesystem::temp_directory_path() / ("rk-repo-bench-" + reelkit::util::uuid4());
    std::filesystem::create_directories(dir);
    db = std::make_unique<Database>(dir / "index.db");
  }
  ~TempIndex() {
    // Closed by hand because members are destroyed only after the destructor's body, which would
    // be after the folder's removal.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Makes a repeatable vector with values from 0 to 96/97. For seed 1 and i = 70 the value is (31 +
// 70) % 97 = 4, over 97. Seeds that are 97 apart give the same vector, so a large fixture holds
// many duplicates.
Bytes vector_bytes(int seed) {
  std::vector<float> v(kDims);
  for (int i = 0; i < kDims; ++i) v[i] = static_cast<float>((seed * 31 + i) % 97) / 97.0f;
  return reelkit::util::to_float16_bytes(v);
}

std::string new_library(Connection& conn, const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  return create_library(conn, root).id;
}

void BM_ReplaceUtterances10k(benchmark::State& state) {
  TempIndex idx;
  std::string asset;
  std::vector<LineRow> rows;
  for (int i = 0; i < 10000; ++i) {
    rows.push_back({i * 2.5, i * 2.5 + 2.0, "line number " + std::to_string(i) + " of the episode",
                    std::string("en"), std::string("0"), std::nullopt});
  }
  idx.db->session([&](Connection& conn) {
    auto lib = new_library(conn, idx.dir / "lib");
    asset = upsert_asset(conn, lib, {"/media/ep01.mkv", 1, "fp"}).first;
    replace_utterances(conn, asset, "transcript", rows);
    std::vector<VectorRow> vecs;
    // The lines are read back because their ids are needed to attach vectors. Binding the result
    // in the loop's own initializer keeps it alive for the whole loop; ranging over a member of
    // the temporary directly would not.
    for (const auto& [lines, shots] = texts_missing_vectors(conn, asset, "e5"); const auto& l : lines) {
      vecs.push_back({vector_bytes(static_cast<int>(vecs.size())), l.id});
    }
    save_vectors(conn, "utterances", vecs, "e5");
  });
  // Every other line changes its text: half the vectors carry over, half are dropped.
  std::vector<LineRow> edited = rows;
  for (size_t i = 0; i < edited.size(); i += 2) edited[i].text += ".";
  // The index starts with the original rows, so the first pass writes the edited ones and later
  // passes alternate. Writing one version again and again would leave no changed text to measure
  // after the first pass.
  bool flip = false;
  for (auto _ : state) {
    idx.db->session([&](Connection& conn) {
      replace_utterances(conn, asset, "transcript", flip ? rows : edited);
    });
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReplaceUtterances10k)->Unit(benchmark::kMillisecond);

void BM_SemanticRows1M(benchmark::State& state) {
  TempIndex idx;
  idx.db->session([&](Connection& conn) {
    auto lib = new_library(conn, idx.dir / "lib");
    constexpr int kAssets = 1000;
    // The four statements are prepared once and reused for a million inserts, which keeps the
    // setup short.
    Statement utt(conn,
                  "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec, vec_model) "
                  "VALUES (?, ?, ?, ?, ?, ?, 'e5')");
    Statement shot(conn,
                   "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, "
                   "thumb_path, caption, caption_vec, vec_model) VALUES (?, ?, ?, ?, ?, ?, 't.jpg', "
                   "?, ?, 'e5')");
    Statement win(conn,
                  "INSERT INTO dialogue_windows (id, asset_id, start_sec, end_sec, text, line_ids, "
                  "vec, vec_model) VALUES (?, ?, ?, ?, ?, '[]', ?, 'e5')");
    Statement mom(conn,
                  "INSERT INTO moments (id, asset_id, start_sec, end_sec, text, model, vec, "
                  "vec_model) VALUES (?, ?, ?, ?, ?, 'vlm', ?, 'e5')");
    // Resets before binding, because SQLite refuses new values on a statement that is still in the
    // middle of a run, then steps until it is done.
    auto run = [](Statement& st, const std::vector<Value>& params) {
      st.reset();
      st.bind_all(params);
      while (st.step()) {
      }
    };
    // Seeds the vectors and runs on across all the tables and assets, so that neighbouring rows
    // differ.
    int n = 0;
    for (int a = 0; a < kAssets; ++a) {
      auto asset = upsert_asset(conn, lib, {"/media/" + std::to_string(a) + ".mkv", 1,
                                            "fp" + std::to_string(a)})
                       .first;
      for (int i = 0; i < 600; ++i, ++n) {
        run(utt, {new_id(), asset, i * 2.0, i * 2.0 + 1, "said " + std::to_string(i),
                  Blob{vector_bytes(n)}});
      }
      for (int i = 0; i < 200; ++i, ++n) {
        run(shot, {new_id(), asset, int64_t{i}, i * 5.0, i * 5.0 + 5, i * 5.0,
                   "seen " + std::to_string(i), Blob{vector_bytes(n)}});
      }
      // Each pass adds a window and a moment, so an asset gets 600 + 200 + 100 + 100 = 1,000 rows,
      // and 1,000 assets make the million.
      for (int i = 0; i < 100; ++i, ++n) {
        run(win, {new_id(), asset, i * 10.0, i * 10.0 + 10, "window", Blob{vector_bytes(n)}});
        run(mom, {new_id(), asset, i * 30.0, i * 30.0 + 30, "moment", Blob{vector_bytes(n)}});
        // The second step of n in this pass accounts for its second row. Both rows use the same
        // vector, and n still grows by 1,000 for each asset.
        ++n;
      }
    }
  });
  // Taken from what the read returns and not from what was inserted, so the counter shows how many
  // rows were really read.
  size_t rows = 0;
  for (auto _ : state) {
    idx.db->session([&](Connection& conn) {
      auto got = semantic_rows(conn, "e5");
      rows = got.size();
      benchmark::DoNotOptimize(got.data());
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
}
// With a fixed count the library does not call the function again to find one, which would build
// the million rows anew each time.
BENCHMARK(BM_SemanticRows1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Queue10k(benchmark::State& state) {
  TempIndex idx;
  std::string lib;
  idx.db->session([&](Connection& conn) {
    lib = new_library(conn, idx.dir / "lib");
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
      ids.push_back(upsert_asset(conn, lib, {"/media/show/" + std::to_string(i) + ".mkv", 1,
                                             "fp" + std::to_string(i)})
                        .first);
    }
    // The user ordered a tenth of the library; the rest waits by path.
    std::vector<std::string> front(ids.rbegin(), ids.rbegin() + 1000);
    // The ordered tenth is the last 1,000 files added, newest first, so it runs against the order
    // of insertion.
    set_queue_order(conn, lib, front);
    // Clears every position from 1000 on, so those files have no place of their own in the queue.
    conn.execute("UPDATE media_assets SET queue_pos = NULL WHERE queue_pos >= 1000");
  });
  for (auto _ : state) {
    idx.db->session([&](Connection& conn) {
      // The result is made and freed within each pass, so both are part of the measured time.
      auto q = queue(conn, lib);
      benchmark::DoNotOptimize(q.data());
    });
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Queue10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
