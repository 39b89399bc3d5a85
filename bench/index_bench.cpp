// Index store speed:
//  - one session (open, pragmas, one indexed read, commit, close), 10,000 times over 8 threads;
//  - a backup of a large index, beside the sqlite3 shell's ".backup" followed by "gzip -1";
//    BM_BackupBesideShell runs the two in paired rounds (order alternating, RK_BENCH_ROUNDS,
//    default 3) and reports their mean times, the ratio and the load average.
// The large index is built once into the build folder and reused; RK_BENCH_INDEX_MB sets its
// size (default 1024).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

// Measures the index store in two ways: many short sessions that each read one row, and backups of
// one large file timed against the sqlite3 and gzip programs. Both databases are built on first
// use, before the timed loops, and live in the folder made here. The session database is made
// afresh in each process, while the large one stays on disk for later runs. The backup benchmarks
// share the backups folder and the shell copy's path, and clear them before each round.
fs::path bench_dir() {
  fs::path d = fs::path(RK_BINARY_DIR) / "bench-data" / "index";
  fs::create_directories(d);
  return d;
}

constexpr int ASSETS = 10000;

const index::Database& session_db() {
  // All 8 benchmark threads may arrive here together; the static's initialiser runs once while the
  // others wait. The Database is held by a plain pointer and never deleted, so no destructor runs
  // at exit.
  static index::Database* db = [] {
    fs::path path = bench_dir() / "sessions.db";
    fs::remove(path);
    auto* d = new index::Database(path);
    d->session([](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
      for (int i = 0; i < ASSETS; ++i) {
        std::string id = std::to_string(i);
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, 'L', ?, ?, ?)",
                  {id, "/media/" + id + ".mkv", "fp" + id, int64_t{i}});
      }
    });
    return d;
  }();
  return *db;
}

void BM_SessionIndexedRead(benchmark::State& state) {
  const index::Database& db = session_db();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  for (auto _ : state) {
    // The remainder lies in 0 to 9999, and each of those fingerprints was inserted, so the query
    // finds a row and its result can be dereferenced.
    std::string fp = "fp" + std::to_string(rng() % ASSETS);
    auto size = db.session([&](index::Connection& c) {
      return c.query_one("SELECT size_bytes FROM media_assets WHERE fingerprint = ?", {fp})->integer(0);
    });
    benchmark::DoNotOptimize(size);
  }
  // Counters are summed over threads, so the 8-thread run is rated on all 8 x 1,250 = 10,000
  // sessions.
  state.counters["sessions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
// 8 threads x 1,250 = 10,000 sessions; the time per iteration is wall time per session per thread.
BENCHMARK(BM_SessionIndexedRead)->Threads(8)->Iterations(1250)->UseRealTime();
BENCHMARK(BM_SessionIndexedRead)->Threads(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

int64_t index_mb() {
  const char* v = std::getenv("RK_BENCH_INDEX_MB");
  return v && *v ? std::atoll(v) : 1024;
}

// Lines with text and a 768-value float16 vector each: the bulk of a real index.
fs::path large_index() {
  const int64_t mb = index_mb();
  fs::path path = bench_dir() / ("large-" + std::to_string(mb) + "mb.db");
  if (fs::exists(path)) return path;
  // Built under another name and renamed at the end, so a file at the final path is a finished
  // one. An interrupted build leaves only the .building file, which the next run removes.
  fs::path building = path;
  building += ".building";
  fs::remove(building);
  {
    index::Database db(building);
    db.session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES "
                "('A', 'L', '/media/a.mkv', 'fp', 1)");
      std::mt19937 rng(7);
      std::normal_distribution<float> normal(0.0f, 0.05f);
      std::vector<float> vec(768);
      index::Statement st(c, "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec, vec_model) "
                             "VALUES (?, 'A', ?, ?, ?, ?, 'bench-model')");
      // One row for every 1,750 bytes asked for, of which the vector takes 768 x 2 = 1,536. The
      // default 1024 MB gives 613,566 rows.
      const int64_t rows = mb * 1048576 / 1750;
      for (int64_t i = 0; i < rows; ++i) {
        for (auto& x : vec) x = normal(rng);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the bind.
        st.reset();
        st.bind_all({"u" + std::to_string(i), double(i), double(i) + 2.5,
                     "line number " + std::to_string(i) + " of the benchmark, spoken by someone",
                     index::Blob{util::to_float16_bytes(vec)}});
        st.step();
      }
    });
  }
  fs::rename(building, path);
  return path;
}

void BM_Backup(benchmark::State& state) {
  const fs::path src = large_index();
  const fs::path dest = bench_dir() / "backups";
  for (auto _ : state) {
    // Clearing old backups first means that the one listed after the loop is the one just made.
    fs::remove_all(dest);
    auto made = index::backup(src, dest, "bench");
    if (!made) state.SkipWithError("no room for the backup");
  }
  state.counters["index_MB"] = static_cast<double>(fs::file_size(src)) / 1048576.0;
  auto listed = index::list_backups(dest);
  if (!listed.empty()) state.counters["gz_MB"] = static_cast<double>(fs::file_size(listed[0])) / 1048576.0;
  fs::remove_all(dest);
}
BENCHMARK(BM_Backup)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ShellBackupThenGzip(benchmark::State& state) {
  const fs::path src = large_index();
  const fs::path copy = bench_dir() / "shell-copy.db";
  for (auto _ : state) {
    fs::remove(copy);
    fs::path gz = copy;
    gz += ".gz";
    // gzip does not overwrite an existing .gz unasked, so a leftover would stop the run. It also
    // replaces its input, which leaves only the .gz to remove afterwards.
    fs::remove(gz);
    auto a = util::run_process({"sqlite3", src.string(), ".backup " + copy.string()});
    auto b = util::run_process({"gzip", "-1", copy.string()});
    if (a.exit_code != 0 || b.exit_code != 0) state.SkipWithError("sqlite3 or gzip failed");
    state.counters["gz_MB"] = static_cast<double>(fs::file_size(gz)) / 1048576.0;
    fs::remove(gz);
  }
}
BENCHMARK(BM_ShellBackupThenGzip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int64_t rounds() {
  const char* v = std::getenv("RK_BENCH_ROUNDS");
  // At least one round, since the means divide by the number of rounds: 0 or text that is not a
  // number gives 1, while unset or empty gives 3.
  return v && *v ? std::max<int64_t>(1, std::atoll(v)) : 3;
}

// Adds up the wall time of each side itself, because the benchmark's own time covers both sides
// and the clean-up between them. The counters are therefore the figures to compare.
void BM_BackupBesideShell(benchmark::State& state) {
  const fs::path src = large_index();
  const fs::path dest = bench_dir() / "backups";
  const fs::path copy = bench_dir() / "shell-copy.db";
  fs::path shell_gz = copy;
  shell_gz += ".gz";
  auto seconds_of = [](auto&& run) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double ours = 0, shell = 0, load = 0;
  int64_t n = 0;
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::remove(copy);
    fs::remove(shell_gz);
    double l[1] = {0};
    // Sampled before either side starts, so this round's own work is not yet in it.
    if (getloadavg(l, 1) == 1) load += l[0];
    auto run_ours = [&] {
      ours += seconds_of([&] {
        if (!index::backup(src, dest, "bench")) state.SkipWithError("no room for the backup");
      });
    };
    auto run_shell = [&] {
      shell += seconds_of([&] {
        auto a = util::run_process({"sqlite3", src.string(), ".backup " + copy.string()});
        auto b = util::run_process({"gzip", "-1", copy.string()});
        if (a.exit_code != 0 || b.exit_code != 0) state.SkipWithError("sqlite3 or gzip failed");
      });
    };
    // Even rounds run ours first and odd rounds the shell, so neither side always gains from files
    // the other has just read into the cache. After the loop n is the number of rounds.
    if (n++ % 2 == 0) {
      run_ours();
      run_shell();
    } else {
      run_shell();
      run_ours();
    }
  }
  state.counters["ours_s"] = ours / static_cast<double>(n);
  state.counters["shell_s"] = shell / static_cast<double>(n);
  // A ratio of the sums, so slower rounds weigh more; below 1 means that index::backup took less
  // time than the shell pair.
  state.counters["ratio"] = ours / shell;
  state.counters["load1"] = load / static_cast<double>(n);
  state.counters["index_MB"] = static_cast<double>(fs::file_size(src)) / 1048576.0;
  fs::remove_all(dest);
  fs::remove(shell_gz);
}
// rounds() runs while the benchmark is being registered, before main, so the variable must be set
// when the process starts.
BENCHMARK(BM_BackupBesideShell)->Iterations(rounds())->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
