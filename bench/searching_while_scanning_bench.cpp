// Searches while a scan writes: p50, p99 and p99.9 of each kind of search through GET
// /api/search (said, seen, said and seen, said over shots; quick answers, no re-ranker) over a
// large index, in rounds that alternate between a scan writing beside the searches and no scan,
// so both sets of figures share the machine's load of the moment. The ratio of the two is what
// a writing scan costs a search. The searches ask for the first library only; the stand-in scan
// writes files of shots and lines (with picture and meaning vectors, as a scan does) into a
// second library, so the answers must not change: each search's results are compared with the
// same search's in the quiet rounds (the ranked result keys), and the count of differing
// answers printed. Keyword scores are bm25's over the whole index, whose line and token totals
// the scan's lines move (until its season is full): a differing answer is counted apart when
// those totals differed between the two searches (and then whether only the order changed),
// and one at the same totals is a fault.
// The picture and meaning indexes keep their matrices in files, as in the agent, so they
// rebuild after changes at most once a minute: the rare slow search this measures. A rebuild
// for changes is an update from the files the scan changed; at the end, one update after a
// season's file is timed against a whole build at the same state (time, bytes written, and
// whether the two answer alike), the ratio the update's cost to its anchor.
// Searches slower than --slow ms print their timings. The index is made once and kept in the
// folder; the rows the scan wrote are removed at the start of the next run.
// Usage: bench_searching_while_scanning [--dir D] [--shots N] [--lines N] [--searches N]
//        [--rounds N] [--slow MS] [--dump FILE] [--season FILES] [--whole yes]
// --dump writes the quiet rounds' ranked result keys, one line per search, to compare two
// builds' answers. --whole yes has the served indexes build whole on every rebuild, as they did
// before updates: the anchor of a run beside one without it.
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "bench/support/providers.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;
using util::json;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes this process has had written to (or read from) storage (/proc/self/io), 0 where unknown.
int64_t bench_io_bytes(const std::string& which) {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == which) return value;
  return 0;
}
int64_t bench_written_bytes() { return bench_io_bytes("write_bytes:"); }

// What the calling thread spent and waited so far: CPU seconds, and its switches away from the
// CPU (voluntary: it waited for a lock, the disk or another thread; involuntary: the machine
// gave its CPU to another). A slow search's wall time less its CPU time is time it stood still.
struct ThreadUse {
  double cpu = 0;
  long waited = 0, preempted = 0;
};
ThreadUse thread_use() {
  ThreadUse u;
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) u.cpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    u.waited = ru.ru_nvcsw;
    u.preempted = ru.ru_nivcsw;
  }
  return u;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  return std::string(buf).substr(0, 14);
}

const std::string kScanLibrary = "bench-scan-library";

// A scan's writes: one file at a time, its shots and lines in one unit of work, as the scan's
// stages commit them, with a pause between files for the work a scan does between writes.
// A season's worth of files (`season`, 25 by default): once they are all in, each next file
// removes the oldest of them and writes it again, as a rescan does, so the index the searches
// read stays the size a user's is while a season is scanned, however long the benchmark runs.
class ScanWriter {
 public:
  ScanWriter(const index::Database& db, size_t season) : db_(db), slots_(std::max<size_t>(1, season)) {
    db_.session([](index::Connection& c) {
      c.execute("INSERT OR IGNORE INTO libraries (id, name, root_path) VALUES (?, 'scan', '/media/scan')",
                {kScanLibrary});
    });
    thread_ = std::thread([this] { run(); });
  }
  ~ScanWriter() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      writing_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Off: returns once the file being written is in, so a quiet round starts quiet.
  void set_writing(bool on) {
    std::unique_lock<std::mutex> g(m_);
    writing_ = on;
    cv_.notify_all();
    if (!on) cv_.wait(g, [&] { return !busy_; });
  }
  size_t files() const { return files_.load(); }
  // Writes whole files until at least one more is in, then stops.
  void write_one() {
    const size_t before = files();
    std::unique_lock<std::mutex> g(m_);
    writing_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return files_.load() > before && !busy_; });
    writing_ = false;
  }
  size_t season() const { return slots_.size(); }

 private:
  void run() {
    bench::Rng rng{4242};
    for (;;) {
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return stop_ || writing_; });
        if (stop_) return;
        busy_ = true;
      }
      const size_t n = next_++;
      const size_t slot = n % slots_.size();
      db_.session([&](index::Connection& c) {
        // Its shots and lines go with it.
        if (!slots_[slot].empty()) c.execute("DELETE FROM media_assets WHERE id = ?", {slots_[slot]});
        const std::string asset = util::uuid4();
        slots_[slot] = asset;
        c.execute(
            "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
            "VALUES (?, ?, ?, ?, 1, 'video')",
            {asset, kScanLibrary, "/media/scan/file " + std::to_string(slot) + ".mkv", "scan" + std::to_string(slot)});
        index::Statement shots(c,
                               "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, "
                               "embedding, model) VALUES (?, ?, ?, ?, ?, ?, 'x.jpg', ?, ?)");
        for (int k = 0; k < 100; ++k) {
          shots.bind_all({util::uuid4(), asset, int64_t(k), k * 4.0, k * 4.0 + 4.0, k * 4.0,
                          index::Blob{util::to_float16_bytes(bench::random_unit(rng, bench::kPictureDims))},
                          bench::kPictureModel});
          shots.step();
          shots.reset();
        }
        index::Statement lines(c,
                               "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec, vec_model, "
                               "source) VALUES (?, ?, ?, ?, ?, ?, ?, 'transcript')");
        for (int k = 0; k < 300; ++k) {
          std::string text;
          for (int w = 0; w < 8; ++w) text += (w ? " scanword" : "scanword") + std::to_string(rng.next() % 500);
          lines.bind_all({util::uuid4(), asset, k * 3.0, k * 3.0 + 2.5, text,
                          index::Blob{util::to_float16_bytes(bench::random_unit(rng, bench::kTextDims))},
                          bench::kTextModel});
          lines.step();
          lines.reset();
        }
      });
      {
        std::lock_guard<std::mutex> g(m_);
        busy_ = false;
        files_.store(n + 1);
      }
      cv_.notify_all();

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const index::Database& db_;
  std::mutex m_;
  std::condition_variable cv_;
  bool writing_ = false, stop_ = false, busy_ = false;
  std::vector<std::string> slots_;  // the asset of each file of the season (written by the writer's thread)
  std::atomic<size_t> files_{0};    // files in
  size_t next_ = 0;                 // of the writer's thread
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::path(RK_BINARY_DIR) / "bench-data" / "searching-while-scanning";
  size_t shots = 100000, lines = 1000000;
  int searches = 2000, rounds = 10;
  size_t season = 25;
  double slow_ms = 300;
  std::string dump;
  bool whole = false;  // every rebuild for changes builds whole, as before updates (the anchor)
  std::string whole_text = "no";
  bench::Args("Searches while a scan writes, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--searches", searches, "searches in all")
      .option("--rounds", rounds, "rounds of writes")
      .option("--slow", slow_ms, "a search slower than this many ms is reported")
      .option("--dump", dump, "file for every search's timing")
      .option("--season", season, "files a written season holds")
      .option("--whole", whole_text, "yes: every rebuild builds whole (the anchor)")
      .read(argc, argv);
  rounds = std::max(1, rounds);
  whole = whole_text == "yes";
  const auto data = dir / ("index-" + std::to_string(shots) + "-" + std::to_string(lines));
  const auto db_path = bench::make_index_once(data, bench::spread_over_files(shots, lines));
  {
    auto c = index::connect(db_path);
    c.execute("DELETE FROM libraries WHERE id = ?", {kScanLibrary});
    c.commit();
    search::install_change_counters(c);  // as the agent does where it opens the index
  }
  std::filesystem::remove_all(data / "vectors");
  // As the agent's start does: the lines' lengths are kept between runs in the cache, and
  // their read begins before the first search.
  index::keep_lengths_between_runs(db_path, data / "vectors" / "line-lengths.bin");

  api::AppState state;
  state.settings.data_dir = data;
  state.db = std::make_shared<index::Database>(db_path);
  state.visual = std::make_shared<search::VisualIndex>(data / "vectors");
  state.semantic = std::make_shared<search::SemanticIndex>(data / "vectors");
  state.search_models = std::make_shared<bench::FixtureProviders>();
  // As the agent has them: a search that finds an index or the show map out of date goes on
  // with the last one while the next is built beside it.
  state.visual->answer_while_loading(true);
  state.semantic->answer_while_loading(true);
  search::shared_file_shows().answer_while_loading(true);
  if (whole) {
    state.visual->compact_past(0, 0);
    state.semantic->compact_past(0, 0);
  }
  state.db->session([](index::Connection& c) { index::start_kept_lengths(c); });
  const std::string library =
      state.db->session([](index::Connection& c) { return c.query_one("SELECT id FROM libraries")->text(size_t(0)); });
  api::Router root;
  api::Router api_router("/api");
  api_router.include(api::routes::search_router(state));
  root.include(api_router);
  api::HttpApp app(std::move(root), api::HttpPolicy{{"*"}, {}});
  auto get = [&](const std::string& q, const std::string& kinds) {
    api::Request r;
    r.method = "GET";
    r.path = "/api/search";
    r.query.emplace("q", q);
    r.query.emplace("rerank", "false");
    r.query.emplace("library_id", library);
    if (!kinds.empty()) r.query.emplace("kinds", kinds);
    r.headers.emplace_back("Host", "127.0.0.1");
    r.remote_addr = "127.0.0.1";
    return app.handle(r);
  };
  const auto words = bench::pair_words();
  {
    // The first searches start the builds and answer without what still loads; the rounds
    // begin once a search finds everything loaded.
    const auto t0 = Clock::now();
    auto loading = [](const api::Response& r) {
      const auto body = util::json::parse(r.body, nullptr, false);
      for (const auto& w : body.value("left_out_why", util::json::array()))
        if (w.value("reason", "") == "loading") return true;
      return false;
    };
    auto r = get(words[5] + " " + words[9], "");
    while (r.status == 200 && loading(r)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = get(words[5] + " " + words[9], "");
    }
    std::printf("indexes loaded after %.2f s, status %d\n", since(t0), r.status);
  }
  struct Kind {
    std::string name;
    std::function<std::string(int)> query;
    std::string kinds;  // the panel's result types; "visual" is the Shots switch
  };
  const std::vector<Kind> kinds = {
      {"said", [&](int i) { return words[(i * 7) % words.size()] + " " + words[(i * 13 + 3) % words.size()]; }, ""},
      {"seen", [&](int i) { return "a red car parked by the river number " + std::to_string(i); }, ""},
      {"said and seen", [&](int i) { return "an old man saying " + words[(i * 11) % words.size()]; }, ""},
      {"said over shots", [&](int i) { return "an old man saying " + words[(i * 11) % words.size()]; }, "visual"},
  };
  // Each round runs every kind's searches of that round in turn; the same query numbers run
  // in a quiet round and in the writing round beside it, so their answers can be compared.
  // Per kind: `searches` searches with the scan writing and as many without.
  const int per_round = std::max(1, searches / rounds);
  ScanWriter writer(*state.db, season);
  std::map<std::string, std::vector<double>> quiet_ms, writing_ms, quiet_words, writing_words;
  // The word statistics bm25 ranks with: FTS5's averages record (lines, then tokens), read
  // beside each search on a connection of its own that holds no read open between them.
  index::Connection::OpenOptions stats_options;
  stats_options.read_only = true;
  stats_options.implicit_transactions = false;
  auto stats_conn = index::Connection::open(db_path, stats_options);
  auto word_totals = [&] {
    auto r = stats_conn.query_one("SELECT block FROM utterances_fts_data WHERE id = 1");
    return r ? r->blob("block") : std::string();
  };
  auto sorted_keys = [](const std::string& keys) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t sp; (sp = keys.find(' ', at)) != std::string::npos; at = sp + 1) out.push_back(keys.substr(at, sp - at));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::map<std::pair<size_t, int>, std::string> quiet_answers, quiet_totals;
  size_t differing = 0, compared = 0, moved_totals = 0, moved_order_only = 0, same_totals = 0;
  std::FILE* out = dump.empty() ? nullptr : std::fopen(dump.c_str(), "w");
  const auto started = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const bool writing : {false, true}) {
      writer.set_writing(writing);
      for (int j = 0; j < per_round; ++j) {
        const int i = round * per_round + j;
        for (size_t k = 0; k < kinds.size(); ++k) {
          const std::string totals_before = word_totals();
          const ThreadUse use0 = thread_use();
          const int64_t read0 = bench_io_bytes("read_bytes:");
          const auto t0 = Clock::now();
          auto r = get(kinds[k].query(i), kinds[k].kinds);
          const double ms = since(t0) * 1000.0;
          const ThreadUse use1 = thread_use();
          const int64_t read1 = bench_io_bytes("read_bytes:");
          const std::string totals_after = word_totals();
          (writing ? writing_ms : quiet_ms)[kinds[k].name].push_back(ms);
          {
            const json tj = json::parse(r.body, nullptr, false);
            double w = 0;
            if (tj.is_object() && tj.contains("timings") && tj["timings"].contains("words")) w = tj["timings"]["words"].get<double>() * 1000.0;
            (writing ? writing_words : quiet_words)[kinds[k].name].push_back(w);
          }
          if (r.status != 200) {
            std::fprintf(stderr, "status %d: %s\n", r.status, r.body.c_str());
            return 1;
          }
          const json answer = json::parse(r.body);
          if (ms > slow_ms)
            std::printf(
                "  slow: %s search %.0f ms %s, the serving thread's CPU %.0f ms, %ld waits, %ld preemptions, %.1f MB read "
                "from storage (the process's), load %s, at %.6f, timings %s\n",
                kinds[k].name.c_str(), ms, writing ? "(scan writing)" : "(quiet)", (use1.cpu - use0.cpu) * 1000.0,
                use1.waited - use0.waited, use1.preempted - use0.preempted, double(read1 - read0) / 1e6,
                load_average().c_str(), std::chrono::duration<double>(t0.time_since_epoch()).count(),
                answer["timings"].dump().c_str());
          // The ranked keys: keyword scores move a little with every line written anywhere
          // (the word statistics are the whole index's), the order must not.
          std::string results;
          for (const auto& hit : answer["results"]) results += hit["key"].get<std::string>() + ' ';
          if (!writing) {
            quiet_answers[{k, i}] = results;
            quiet_totals[{k, i}] = totals_before == totals_after ? totals_before : std::string();
            if (out) std::fprintf(out, "%s\t%d\t%s\n", kinds[k].name.c_str(), i, results.c_str());
          } else {
            ++compared;
            const std::string& before = quiet_answers[{k, i}];
            if (before != results) {
              ++differing;
              const std::string& then = quiet_totals[{k, i}];
              if (then.empty() || totals_before != then || totals_after != then) {
                ++moved_totals;
                moved_order_only += sorted_keys(before) == sorted_keys(results);
              } else if (++same_totals == 1) {
                std::fprintf(stderr,
                             "first answer differing at the same word statistics (%s %d):\n  quiet   %.600s\n"
                             "  writing %.600s\n",
                             kinds[k].name.c_str(), i, before.c_str(), results.c_str());
              }
            }
          }
        }
      }
    }
  }
  writer.set_writing(false);
  if (out) std::fclose(out);
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
  };
  std::printf(
      "%d searches of each kind with a scan writing (%zu files written, a season of %zu rewritten as it goes) and %d "
      "without, in %d rounds, %.0f s\n",
      per_round * rounds, writer.files(), writer.season(), per_round * rounds, rounds, since(started));
  for (const auto& k : kinds) {
    const auto& w = writing_ms[k.name];
    const auto& q = quiet_ms[k.name];
    std::printf(
        "%-16s scan writing: p50 %6.1f  p99 %6.1f  p99.9 %7.1f  max %7.1f ms | quiet: p50 %6.1f  p99 %6.1f  "
        "p99.9 %7.1f ms | p99.9 ratio %.2fx\n",
        k.name.c_str(), pct(w, 0.5), pct(w, 0.99), pct(w, 0.999), pct(w, 1.0), pct(q, 0.5), pct(q, 0.99), pct(q, 0.999),
        pct(w, 0.999) / pct(q, 0.999));
    std::printf("  of it words      scan writing: p50 %6.1f  p99 %6.1f  p99.9 %7.1f | quiet: p50 %6.1f  p99 %6.1f  p99.9 %7.1f ms\n",
                pct(writing_words[k.name], 0.5), pct(writing_words[k.name], 0.99), pct(writing_words[k.name], 0.999),
                pct(quiet_words[k.name], 0.5), pct(quiet_words[k.name], 0.99), pct(quiet_words[k.name], 0.999));
  }
  std::printf(
      "answers with the scan writing that differ from the quiet ones: %zu of %zu; %zu with the index's line and token "
      "totals changed between the two (%zu of them only in order), %zu at the same totals\n",
      differing, compared, moved_totals, moved_order_only, same_totals);
  std::printf("picture index builds %d (%d of them updates), meaning index builds %d (%d updates)\n",
              state.visual->builds(), state.visual->updates(), state.semantic->builds(), state.semantic->updates());

  // One update after a season's file against a whole build of the same state.
  {
    double now = 0;
    auto clock = [&] { return now; };
    auto providers = std::static_pointer_cast<bench::FixtureProviders>(state.search_models);
    auto conn = index::connect(db_path);
    search::VisualIndex pictures(data / "vectors-update", clock);
    search::SemanticIndex meaning(data / "vectors-update", clock);
    pictures.refresh(conn, *providers->picture);
    meaning.refresh(conn, bench::kTextModel);
    writer.write_one();
    conn = index::connect(db_path);
    now += search::REBUILD_EVERY_SEC + 1;
    struct Timed {
      double s;
      int64_t bytes;
    };
    auto timed = [](const std::function<void()>& f) {
      const int64_t b0 = bench_written_bytes();
      const auto t0 = Clock::now();
      f();
      return Timed{since(t0), bench_written_bytes() - b0};
    };
    const Timed pu = timed([&] {
      pictures.refresh(conn, *providers->picture);
      pictures.settle();
    });
    const Timed mu = timed([&] {
      meaning.refresh(conn, bench::kTextModel);
      meaning.settle();
    });
    search::VisualIndex pictures_whole(data / "vectors-whole");
    search::SemanticIndex meaning_whole(data / "vectors-whole");
    pictures_whole.compact_past(0, 0);
    meaning_whole.compact_past(0, 0);
    const Timed pw = timed([&] { pictures_whole.refresh(conn, *providers->picture); });
    const Timed mw = timed([&] { meaning_whole.refresh(conn, bench::kTextModel); });
    size_t same = 0, asked = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string q = "an old man saying " + words[(i * 11) % words.size()];
      auto keys = [](const std::vector<search::SearchHit>& hits) {
        std::string k;
        for (const auto& h : hits) k += *h.shot_id + ' ';
        return k;
      };
      same += keys(search::visual_search(conn, pictures, *providers->picture, q)) ==
              keys(search::visual_search(conn, pictures_whole, *providers->picture, q));
      auto lines = [](const search::MeaningHits& hits) {
        std::string k;
        for (const auto& h : hits.speech) k += h.snippet + '|' + std::to_string(h.score) + ' ';
        return k;
      };
      same += lines(search::semantic_search(conn, meaning, *providers->text, q)) ==
              lines(search::semantic_search(conn, meaning_whole, *providers->text, q));
      asked += 2;
    }
    std::printf(
        "update after %zu file(s) of a season: pictures %.1f ms, %.1f MB written (%d update) | whole build %.1f ms, "
        "%.1f MB | ratio %.3fx\n",
        size_t(1), pu.s * 1000, double(pu.bytes) / 1e6, pictures.updates(), pw.s * 1000, double(pw.bytes) / 1e6,
        pu.s / pw.s);
    std::printf(
        "update after %zu file(s) of a season: meaning %.1f ms, %.1f MB written (%d update) | whole build %.1f ms, "
        "%.1f MB | ratio %.3fx\n",
        size_t(1), mu.s * 1000, double(mu.bytes) / 1e6, meaning.updates(), mw.s * 1000, double(mw.bytes) / 1e6,
        mu.s / mw.s);
    std::printf("updated and whole sets answering alike: %zu of %zu searches\n", same, asked);
  }
  std::filesystem::remove_all(data / "vectors-update");
  std::filesystem::remove_all(data / "vectors-whole");
  std::printf("load average %s\n", load_average().c_str());
  return 0;
}
