// Speed of the retrievers on a large index, each against its anchor in the same run:
//   - picture search over 1,000,000 x 768 shot vectors: the index's threaded scan against a
//     plain one-thread float32 loop over the same matrix and numpy's matrix-vector product
//     (python3-numpy), with the memory bandwidth of a threaded read of that matrix, and the
//     resident memory against the matrix size;
//   - the meaning index over 1,000,000 x 384 line vectors: build time, search time, memory;
//   - keyword search over the same 1,000,000 lines: a prefix query and a two-word query with
//     snippets, against the same full-text statement run directly;
//   - rebuilding the picture index after 10,000 new shots.
// The index file is made once (in a child process, so its memory does not count) and kept in
// the data folder for later runs. Usage: bench_search [--dir D] [--shots N] [--lines N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "reelkit/index/database.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/process.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;

using bench::FixturePictureModel;
using bench::FixtureTextModel;
using bench::kPictureDims;
using bench::kPictureModel;
using bench::kTextModel;
using bench::random_unit;
using bench::Rng;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Figures are in the kernel's kB of 1024 bytes, so the prints below multiply by 1.024 / 1e6 to get
// decimal GB: 3,000,000 kB comes out as 3.07 GB.
struct Rss {
  long total_kb = 0, anon_kb = 0, file_kb = 0;
};
// Reads the status text word by word: a word that is no wanted key, numbers and units included, is
// simply passed over. A key that is not found leaves its field at 0.
Rss rss() {
  Rss r;
  std::ifstream in("/proc/self/status");
  std::string key;
  long v;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:" && in >> v >> unit)
      r.total_kb = v;
    else if (key == "RssAnon:" && in >> v >> unit)
      r.anon_kb = v;
    else if (key == "RssFile:" && in >> v >> unit)
      r.file_kb = v;
  }
  return r;
}

struct Stats {
  double p50_ms, mean_ms, min_ms;
};
// Calls f with the run's number, so that a caller can take another query for each run. n must be
// at least 1, since the median and the minimum are read from the sorted times unchecked.
template <class F>
Stats time_runs(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f(i);
    ms.push_back(since(t0) * 1000.0);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double x : ms) sum += x;
  // The median is the upper of the middle two for an even count: of 20 runs it is the 11th fastest
  // (index 10), of 3 the 2nd.
  return {sorted[sorted.size() / 2], sum / double(ms.size()), sorted.front()};
}

// The best a scan of the matrix can do here: every thread only streams its rows.
double read_bandwidth_gbs(const search::VectorMatrix& m) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread,
  // which also keeps the divisions by threads below valid.
  const size_t threads = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  const size_t n = m.rows() * m.cols();
  std::vector<double> sums(threads);
  double best = 1e9;
  // The quickest of three passes counts, so a pass slowed by other load, or by pages of the matrix
  // being brought in for the first time, does not lower the figure.
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // The last thread also takes the remainder: 1003 floats over 8 threads give parts of 125,
        // and thread 7 reads 875 to 1003, 128 floats.
        const size_t from = n / threads * t, to = t + 1 == threads ? n : n / threads * (t + 1);
        const float* p = m.data();
        // Eight independent sums let the additions overlap or be vectorised. With one sum each
        // addition would wait for the one before it, and the loop would measure arithmetic rather
        // than memory. Up to seven floats at the end of a part stay unread, which is nothing
        // beside the size of the matrix.
        float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
        size_t i = from;
        for (; i + 8 <= to; i += 8) {
          a0 += p[i];
          a1 += p[i + 1];
          a2 += p[i + 2];
          a3 += p[i + 3];
          a4 += p[i + 4];
          a5 += p[i + 5];
          a6 += p[i + 6];
          a7 += p[i + 7];
        }
        // Storing the total gives the reads a result, so that the loop is not dropped as dead
        // code. Each thread writes only its own element, so no lock is needed.
        sums[t] = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7;
      });
    for (auto& t : pool) t.join();
    best = std::min(best, since(t0));
  }
  return double(m.bytes()) / best / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::path(RK_BINARY_DIR) / "bench-data" / "search";
  size_t shots = 1000000, lines = 1000000;
  bench::Args("Searches of each kind, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .read(argc, argv);
  // The sizes are part of the folder's name, so runs with other --shots or --lines keep an index
  // of their own.
  const auto data = dir / ("index-" + std::to_string(shots) + "-" + std::to_string(lines));
  const auto db_path = data / "index.db";
  // The marker is written only after the whole index is made. A folder without it is left from an
  // interrupted run and is made again from nothing.
  if (!std::filesystem::exists(data / "ready")) {
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::fprintf(stderr, "making the index (%zu shots, %zu lines) in %s\n", shots, lines, data.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      bench::IndexShape shape;
      shape.shots = shots;
      shape.lines = lines;
      shape.words = bench::triple_words();
      bench::make_index(db_path, shape);
      std::ofstream(data / "ready") << "ok";
      // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
      // which would otherwise run or print twice. The marker's stream is a temporary, already
      // closed by now.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, as after an uncaught exception, fails the first test. If fork
    // itself fails, waitpid finds no child and status stays 0, so only the missing marker shows
    // it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(data / "ready")) {
      std::fprintf(stderr, "making the index failed\n");
      return 1;
    }
  }
  // Vector files of an earlier run would let the builds timed below start from them instead of
  // from the database.
  std::filesystem::remove_all(data / "vectors");
  // Opened only after the child has ended: an SQLite connection must not be carried across a fork.
  auto conn = index::connect(db_path);

  // ---- picture index ----
  double now = 1000.0;
  // The index takes its time from the variable now, so the rebuild further down can be made due by
  // moving it on, without waiting.
  search::VisualIndex visual(data / "vectors", [&] { return now; });
  FixturePictureModel picture;
  const Rss before = rss();
  auto t0 = Clock::now();
  visual.refresh(conn, picture);
  const double build_s = since(t0);
  const auto set = visual.snapshot();
  // m refers into what set holds, so set has to stay in scope for as long as m is used.
  const auto& m = *set->matrix;
  // Decimal gigabytes: 1,000,000 rows of 768 floats of 4 bytes are 3.07 GB, and a scan of them in
  // 100 ms is 30.7 GB/s.
  const double gb = double(m.bytes()) / 1e9;
  std::printf("picture index: %zu x %zu float32 (%.2f GB), built in %.2f s\n", m.rows(), m.cols(), gb, build_s);

  // The fixed seed gives the same query vectors on every run, and the plain scan's three runs use
  // the first three of those the threaded scan gets.
  Rng qr{12345};
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 20; ++i) queries.push_back(random_unit(qr, kPictureDims));
  std::vector<float> out(m.rows());
  const Stats kernel = time_runs(20, [&](int i) { search::score_rows(m, queries[size_t(i)], out); });
  const Stats plain = time_runs(3, [&](int i) { search::score_rows_plain(m, queries[size_t(i)], out); });
  const Stats full = time_runs(
      20, [&](int i) { search::visual_search(conn, visual, picture, "query " + std::to_string(i), std::nullopt, 30); });
  const double bandwidth = read_bandwidth_gbs(m);
  // Taken after the scans and the bandwidth read, when the matrix's pages have been touched: pages
  // of a mapped file count as resident only once they are in memory.
  const Rss after = rss();
  std::printf("  scan (threaded):         p50 %7.1f ms  min %7.1f ms  %6.1f GB/s\n", kernel.p50_ms, kernel.min_ms,
              gb / (kernel.p50_ms / 1000));
  std::printf("  plain one-thread scan:   p50 %7.1f ms  min %7.1f ms  %6.1f GB/s   -> %.1fx faster\n", plain.p50_ms,
              plain.min_ms, gb / (plain.p50_ms / 1000), plain.p50_ms / kernel.p50_ms);
  std::printf("  threaded read of matrix: %6.1f GB/s (memory bandwidth here)   -> scan at %.2fx of it\n", bandwidth,
              (gb / (kernel.p50_ms / 1000)) / bandwidth);
  std::printf("  visual_search end to end (score, baseline, frames, best-first walk): p50 %.1f ms, mean %.1f ms\n",
              full.p50_ms, full.mean_ms);
  std::printf("  resident memory: %.2f GB (anon %.2f GB, mapped file %.2f GB) = %.1f%% of the matrix; before %.2f GB\n",
              after.total_kb / 1e6 * 1.024, after.anon_kb / 1e6 * 1.024, after.file_kb / 1e6 * 1.024,
              100.0 * (after.total_kb * 1024.0) / double(m.bytes()), before.total_kb / 1e6 * 1.024);
  // numpy maps the index's own matrix file, so without such a file there is nothing for it to
  // read.
  if (m.file()) {
    // The file is read as bare float32 rows from its first byte, so a header in it or another
    // element type would break this comparison. One product runs untimed to bring the pages in,
    // then seven are timed, and the median (the 4th) and the fastest are printed in milliseconds.
    const std::string script =
        "import numpy as np, sys, time\n"
        "m = np.memmap(sys.argv[1], dtype=np.float32, mode='r', shape=(int(sys.argv[2]), int(sys.argv[3])))\n"
        "q = np.random.default_rng(1).standard_normal(int(sys.argv[3])).astype(np.float32)\n"
        "m @ q\n"
        "ts = []\n"
        "for _ in range(7):\n"
        "    t = time.perf_counter(); m @ q; ts.append(time.perf_counter() - t)\n"
        "ts.sort(); print('%.3f %.3f' % (ts[len(ts) // 2] * 1000, ts[0] * 1000))\n";
    // numpy is optional here: a failure to run Python, a non-zero exit or output that is not two
    // numbers prints a line, and the benchmark goes on.
    try {
      auto r = util::run_process(
          {"/usr/bin/python3", "-c", script, m.file()->string(), std::to_string(m.rows()), std::to_string(m.cols())},
          {.timeout_s = 600.0});
      double np50 = 0, nmin = 0;
      if (r.exit_code == 0 && std::sscanf(r.out.c_str(), "%lf %lf", &np50, &nmin) == 2)
        std::printf(
            "  numpy matrix @ vector:   p50 %7.1f ms  min %7.1f ms  %6.1f GB/s   -> index scan %.2fx of numpy's time\n",
            np50, nmin, gb / (np50 / 1000), kernel.p50_ms / np50);
      else
        std::printf("  numpy: not measured (%s)\n", r.err.c_str());
    } catch (const std::exception& e) {
      std::printf("  numpy: not measured (%s)\n", e.what());
    }
  }

  // ---- rebuild after 10,000 new shots ----
  {
    Rng rng{777};
    // The new shots hang on an asset that already exists, so only the shots have to be removed
    // afterwards.
    const auto asset = conn.query_one("SELECT id FROM media_assets LIMIT 1")->text(size_t(0));
    index::Statement st(conn,
                        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, "
                        "embedding, model) VALUES (?, ?, 0, 0, 1, 0, 'x.jpg', ?, ?)");
    for (int i = 0; i < 10000; ++i) {
      st.bind_all(
          {util::uuid4(), asset, index::Blob{util::to_float16_bytes(random_unit(rng, kPictureDims))}, kPictureModel});
      st.step();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next insert depends on this.
      st.reset();
    }
    conn.commit();
    // Moves the index's clock past the least time between rebuilds; otherwise the refresh could go
    // on with the set it has.
    now += search::REBUILD_EVERY_SEC + 1;
    t0 = Clock::now();
    visual.refresh(conn, picture);
    std::printf("picture index rebuild after 10,000 new shots: %.2f s (%zu rows)\n", since(t0), visual.size());
    // Puts the database back for later runs, which reuse it. This relies on the generated shots
    // having the rowids 1 to shots, so that the rows just inserted lie above them.
    conn.execute("DELETE FROM shots WHERE rowid > ?", {int64_t(shots)});
    conn.commit();
  }

  // ---- meaning index ----
  {
    search::SemanticIndex meaning(data / "vectors");
    FixtureTextModel text;
    // The picture index is still in memory here, so only the growth from this point is reported
    // for the meaning index.
    const Rss r0 = rss();
    t0 = Clock::now();
    meaning.refresh(conn, kTextModel);
    const double b = since(t0);
    const auto ms = meaning.snapshot();
    std::printf("meaning index: %zu x %zu float32 (%.2f GB), built in %.2f s\n", ms->matrix->rows(), ms->matrix->cols(),
                double(ms->matrix->bytes()) / 1e9, b);
    const Stats s = time_runs(20, [&](int i) {
      search::semantic_search(conn, meaning, text, "what they said " + std::to_string(i), std::nullopt, 40, 0.04);
    });
    const Rss r1 = rss();
    std::printf("  semantic_search end to end: p50 %.1f ms, mean %.1f ms; resident memory grew %.2f GB\n", s.p50_ms,
                s.mean_ms, (r1.total_kb - r0.total_kb) / 1e6 * 1.024);
  }

  // ---- keyword search ----
  {
    const auto words = bench::triple_words();
    const std::string prefix_q = "kato";  // a word's beginning: the last token is a prefix
    // Two words said together in a stored line, so the query has matches.
    const std::string said = conn.query_one("SELECT text FROM utterances WHERE rowid = 1000")->text(size_t(0));
    // Cuts before the second space: in "the old man ran" the spaces are at 3 and 7, and the query
    // is "the old". A line of one or two words is taken whole, as the outer find then returns
    // npos.
    const std::string two_q = said.substr(0, said.find(' ', said.find(' ') + 1));
    for (const auto& q : {prefix_q, two_q, words[77]}) {
      // The result is dereferenced unchecked, so a query added to this list must be one that
      // to_fts_query can turn into a full-text query.
      const auto fts = *search::to_fts_query(q);
      const std::string raw_sql = bench::kJoinedKeywordSql;
      size_t matches = 0, got = 0;
      const Stats raw = time_runs(15, [&](int) {
        index::Statement st(conn, raw_sql);
        st.bind(1, fts).bind(2, int64_t(100));
        size_t n = 0;
        // SQLite produces rows only as they are asked for, so the statement is stepped to its end
        // to time all of its work.
        while (st.step()) {
          (void)st.row();
          ++n;
        }
        matches = n;
      });
      const Stats ours = time_runs(15, [&](int) { got = search::keyword_search(conn, q, std::nullopt, 50).size(); });
      // Counted outside both timings: the number of lines that match in the whole index, against
      // which the hits and rows fetched can be read.
      const auto count = conn.query_one("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH ?", {fts});
      std::printf(
          "keyword \"%s\" (%lld matching lines): keyword_search p50 %.1f ms (%zu hits) vs raw FTS5 p50 %.1f ms "
          "(%zu rows) -> %.2fx\n",
          q.c_str(), static_cast<long long>(count->integer(size_t(0))), ours.p50_ms, got, raw.p50_ms, matches,
          ours.p50_ms / raw.p50_ms);
    }
  }
  // Only the vector files go; the database and its marker stay for the next run. On Linux a file
  // that is still mapped can be removed, and its mapping stays valid.
  std::filesystem::remove_all(data / "vectors");
  return 0;
}
