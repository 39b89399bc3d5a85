// The first search after a start, as a panel sees it: a fresh agent (the agent's own start-up,
// warm-up and HTTP server, in a process of its own, with stand-in query models) on a large
// index (100,000 files, shots and picture vectors, a million lines with meaning vectors), and
// one GET /api/search of each kind the moment it serves, with the index file out of the page
// cache (cold) or in it (warm). Printed: the first search's time and its ratio to the same
// search once every index is loaded (settled), and whether the settled answers are the same
// (top-k result keys). Then the stop: from SIGTERM to the end of the process, and its exit
// status, during the warm-up and during a meaning build that a first search started. And N
// said searches over HTTP against the same keyword search called directly in that agent.
//
// RK_BENCH_BASELINE names this benchmark built from an older agent: it is measured the same
// way in the same rounds, for figures before and after a change, and its settled answers are
// compared with this build's.
// Usage: bench_first_search [--dir D] [--files N] [--shots N] [--lines N] [--rounds N]
//        [--stops N] [--stop-after S] [--served N]
// Eigen (through the characters header) before the system and HTTP headers, whose macros break
// its templates.
#include "bench/support/args.h"
#include "reelkit/people/characters.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/index_fixture.h"
#include "bench/support/providers.h"
#include "reelkit/api/background.h"
#include "reelkit/api/http.h"
#include "reelkit/app/agent.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/index/database.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/providers.h"
#include "reelkit/util/large_blocks.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/regex_literal.h"
#include "reelkit/util/text.h"
#include "reelkit/util/walk_away.h"
#include "tests/support/word_uses.h"

namespace {

namespace fs = std::filesystem;
using namespace reelkit;
using Clock = std::chrono::steady_clock;
using util::json;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  return std::string(buf).substr(0, 14);
}

// No picture or text model: a search over HTTP is then the keyword part and what the agent adds
// around it.
class KeywordProviders : public bench::FixtureProviders {
 public:
  std::shared_ptr<models::ImageEmbedder> embedder() override { return nullptr; }
  std::shared_ptr<search::QueryEmbedder> text_embedder() override { return nullptr; }
};

// The agent's own warm-up, started once the stand-in models are in place.
class GatedWarmer : public api::Warmer {
 public:
  void open(api::AppState& state) {
    std::lock_guard<std::mutex> g(m_);
    real_ = app::make_warmer(state);
    cv_.notify_all();
  }
  void quick_search() override { real()->quick_search(); }
  std::vector<std::pair<std::string, std::function<void()>>> steps(bool said) override { return real()->steps(said); }

 private:
  std::shared_ptr<api::Warmer> real() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return real_ != nullptr; });
    return real_;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<api::Warmer> real_;
};

struct Answer {
  int status = 0;
  double ms = 0;
  json body;
  bool loading() const {
    for (const auto& w : body.value("left_out_why", json::array()))
      if (w.value("reason", "") == "loading") return true;
    return false;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& r : body.value("results", json::array())) out.push_back(r.value("key", ""));
    return out;
  }
};

Answer search(int port, const std::string& q, const std::string& kinds) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  httplib::Params p{{"q", q}, {"rerank", "false"}, {"limit", "50"}};
  if (!kinds.empty()) p.emplace("kinds", kinds);
  const auto t0 = Clock::now();
  auto r = c.Get("/api/search", p, httplib::Headers{});
  Answer a;
  a.ms = since(t0) * 1000.0;
  if (!r) return a;
  a.status = r->status;
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

// One agent: its start-up as `serve` runs it, with a stop signal taken as the launcher takes it.
int child(const fs::path& data, int port, const std::string& mode, const std::string& q, const std::string& kinds) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  util::map_large_blocks_apart();  // as serve sets it

  Settings s;
  s.data_dir = data;
  s.host = "127.0.0.1";
  s.port = port;
  s.auth_disabled = true;
  s.watchdog = false;
  s.resume_scans = false;
  s.low_priority = false;
  s.warm_search = true;
  api::AppHooks hooks;
  auto warmer = std::make_shared<GatedWarmer>();
  hooks.warmer = warmer;
  hooks.maintenance_first = 3600;
  auto app = api::create_app(s, std::move(hooks));
  api::ServerLimits limits;  // the launcher's stop wait
  limits.stop_wait_s = 10.0;
  api::HttpServer server(app->http(), 16, limits);
  if (!server.bind(s.host, s.port)) return 2;
  app->startup();
  if (mode == "served") app->state().search_models = std::make_shared<KeywordProviders>();
  else app->state().search_models = std::make_shared<bench::FixtureProviders>();
  warmer->open(app->state());
  std::thread([&server, a = app.get(), stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    a->begin_stop();
    server.stop();
  }).detach();
  std::thread serving;
  bool ok = true;
  serving = std::thread([&] { ok = server.serve(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (mode == "search") {
    const Answer first = search(port, q, kinds);
    Answer settled = search(port, q, kinds);
    for (int i = 0; i < 12000 && settled.loading(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      settled = search(port, q, kinds);
    }
    settled = search(port, q, kinds);  // every index loaded: the settled figure
    json out = {{"first_ms", first.ms},       {"first_status", first.status},
                {"first_loading", first.loading()}, {"first_timings", first.body.value("timings", json())},
                {"settled_ms", settled.ms},   {"settled_status", settled.status},
                {"keys", settled.keys()},     {"first_keys", first.keys()}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    server.stop();
  } else if (mode == "served") {
    // Served against direct: once every index is loaded, each query over HTTP (no switch, as
    // the panel sends it) and the same query as a direct keyword search on one of the agent's
    // own kept connections, in turn: at the default limit, and at the candidate count the
    // served search asks of it (twice its limit), the same work. Distinct queries, so no answer
    // comes from the candidate cache.
    const auto words = bench::pair_words();
    for (int i = 0; i < 12000 && search(port, q, "").loading(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> served, direct, same_work;
    std::map<std::string, std::vector<double>> parts;  // the served search's own timings, ms
    std::vector<double> uses_at_once, uses_each;
    size_t differing = 0, uses_differing = 0;
    const int n = std::max(1, std::stoi(kinds));
    for (int i = 0; i < n; ++i) {
      const std::string query = words[(i * 7) % words.size()] + " " + words[(i * 13 + 3) % words.size()];
      // Whichever runs first reads the query's pages into the caches: the order turns.
      Answer a;
      std::vector<search::SearchHit> hits;
      const int first = i % 3;
      for (int step = 0; step < 3; ++step) {
        const int which = (first + step) % 3;
        if (which == 0) {
          a = search(port, query, "");
          continue;
        }
        const int limit = which == 1 ? 50 : 100;
        const auto t0 = Clock::now();
        auto found = app->state().db->warm_session(
            [&](index::Connection& conn) { return search::keyword_search(conn, query, std::nullopt, limit); });
        (limit == 50 ? direct : same_work).push_back(since(t0) * 1000.0);
        if (limit == 50) hits = std::move(found);
      }
      served.push_back(a.ms);
      // Reading the search: the candidate words' capitalised uses from one statement and one
      // pattern, against a statement and a compiled pattern for each word (the anchor, as
      // reading counted them before), in turn.
      app->state().db->warm_session([&](index::Connection& conn) {
        const std::vector<std::string> candidates = {words[(i * 7) % words.size()], words[(i * 13 + 3) % words.size()]};
        std::vector<std::pair<int, int>> at_once, each;
        for (int step = 0; step < 2; ++step) {
          const auto t0 = Clock::now();
          if ((step + i) % 2 == 0) {
            at_once = people::capitalised_uses(conn, candidates);
            uses_at_once.push_back(since(t0) * 1000.0);
          } else {
            each.clear();
            for (const auto& w : candidates) each.push_back(testing::uses_each_word(conn, w));
            uses_each.push_back(since(t0) * 1000.0);
          }
        }
        if (at_once != each) ++uses_differing;
        return 0;
      });
      const json timings = a.body.value("timings", json::object());
      for (const auto& [part, seconds] : timings.items())
        if (seconds.is_number()) parts[part].push_back(seconds.get<double>() * 1000.0);
      std::vector<std::string> want, got;
      for (const auto& h : hits) want.push_back(h.asset_id + "@" + std::to_string(h.start_sec));
      for (const auto& r : a.body.value("results", json::array()))
        got.push_back(r.value("asset_id", "") + "@" + std::to_string(r.value("start_sec", 0.0)));
      if (a.status != 200 || want != got) ++differing;
    }
    json out = {{"served", served}, {"direct", direct}, {"same_work", same_work}, {"differing", differing},
                {"parts", parts}, {"uses_at_once", uses_at_once}, {"uses_each", uses_each},
                {"uses_differing", uses_differing}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    server.stop();
  } else {
    std::thread searching;
    if (mode == "stop-build") searching = std::thread([&] { search(port, q, kinds); });
    std::printf("serving\n");
    std::fflush(stdout);
    if (searching.joinable()) searching.detach();
  }
  serving.join();
  app->shutdown();
  if (util::helpers_running() > 0) {
    util::flush_logs();
    std::_Exit(ok ? 0 : 1);
  }
  return ok ? 0 : 1;
}

// The matrix files the previous child left: an agent removes them at a quiet moment well after
// its start, which these short-lived agents never reach, so the harness removes them between
// runs (outside the timed window, with a pause for the drive to finish discarding their blocks)
// before the drive fills.
void remove_leftovers(const fs::path& db) {
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(db.parent_path() / "cache" / "vectors", ec), end; !ec && it != end;
       it.increment(ec)) {
    // The lines' lengths kept between runs stay, as they do for the agent.
    const auto ext = it->path().extension();
    if (ext != ".f32" && ext != ".tmp") continue;
    std::error_code rm;
    any = fs::remove(it->path(), rm) || any;
  }
  if (!any) return;
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Drops the index file from the page cache (clean pages go; nothing is written), or reads it
// through so that it is all there.
void page_cache(const fs::path& db, bool cold) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = db.string() + suffix;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (cold) {
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    } else {
      static char buf[1 << 20];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }
  if (cold) {
    std::error_code ec;
    for (fs::directory_iterator it(db.parent_path() / "cache" / "vectors", ec), end; !ec && it != end;
         it.increment(ec)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Program {
  std::string name, path;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(RK_BINARY_DIR) / "bench-data" / "first-search";
  size_t files = 100000, shots = 100000, lines = 1000000;
  int rounds = 1, stops = 3, served_runs = 40;
  double stop_after = 1.0;
  std::string mode, q, kinds;
  fs::path data;
  int port = 0;
  bench::Args("The first search after a start, against the settled search, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--files", files, "files in the index")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--rounds", rounds, "rounds of first searches (0: served and stops only)")
      .option("--stops", stops, "stops timed during a first search")
      .option("--stop-after", stop_after, "seconds into a search before its stop")
      .option("--served", served_runs, "served searches against direct ones")
      .option("--child", mode, "the program's own child: search, served or stop")
      .option("--data", data, "the child's data folder")
      .option("--port", port, "the child's port")
      .option("--q", q, "the child's query")
      .option("--kinds", kinds, "the child's kinds of search")
      .read(argc, argv);
  rounds = std::max(0, rounds);
  stops = std::max(0, stops);
  if (!mode.empty()) return child(data, port, mode, q, kinds);

  const fs::path home = dir / ("index-" + std::to_string(files) + "-" + std::to_string(shots) + "-" +
                               std::to_string(lines));
  bench::IndexShape shape = bench::spread_over_files(shots, lines, files);
  shape.named_shows = true;
  const fs::path db_path = bench::make_index_once(home, shape);

  std::vector<Program> programs = {{"this build", fs::canonical("/proc/self/exe").string()}};
  if (const char* base = std::getenv("RK_BENCH_BASELINE"); base && *base) programs.push_back({"baseline", base});

  const auto words = bench::pair_words();
  struct Kind {
    std::string name, q, kinds;
    bool finds = false;  // an empty settled answer is a fault, not a figure
  };
  // The file names row searches a show folder's word, which 264 paths hold (every 400th
  // folder of 24 files), among lines that hold it too.
  const std::vector<Kind> kinds_list = {
      {"said (dialogue)", words[5] + " " + words[9], "dialogue"},
      {"seen (visual)", "a red car parked by the river", "visual"},
      {"said and seen", "an old man saying " + words[11], ""},
      {"file names", words[17], "file", true},
  };
  auto free_port = [] {
    for (int p = 30000 + int(::getpid() % 20000);; ++p)
      if (api::port_bindable("127.0.0.1", p)) return p;
  };

  std::printf("load average at the start %s\n", load_average().c_str());
  // kind -> program -> "cold"/"warm" -> figures
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<std::pair<double, double>>>>> figures;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> settled_keys;
  size_t differing = 0, compared = 0;
  for (int round = 0; round < rounds; ++round)
    for (const auto& k : kinds_list)
      for (const bool cold : {true, false})
        for (const auto& p : programs) {
          remove_leftovers(db_path);
          page_cache(db_path, cold);
          util::ChildProcess::Options o;
          o.pipe_stdout = true;
          util::ChildProcess c({p.path, "--child", "search", "--data", home.string(), "--port",
                                std::to_string(free_port()), "--q", k.q, "--kinds", k.kinds},
                               o);
          const std::string line = read_line(c.stdout_fd());
          c.wait(600);
          const json r = json::parse(line, nullptr, false);
          if (r.is_discarded() || r.value("first_status", 0) != 200 || r.value("settled_status", 0) != 200) {
            std::fprintf(stderr, "%s, %s: no answer (%s)\n", p.name.c_str(), k.name.c_str(), line.c_str());
            return 1;
          }
          const double first = r["first_ms"].get<double>(), settled = r["settled_ms"].get<double>();
          figures[k.name][p.name][cold ? "cold" : "warm"].push_back({first, settled});
          std::printf("  %-16s %-10s %s: first %8.1f ms (%s), settled %6.1f ms, ratio %6.1fx, timings %s\n",
                      k.name.c_str(), p.name.c_str(), cold ? "cold" : "warm", first,
                      r["first_loading"].get<bool>() ? "said what was loading" : "complete", settled,
                      first / std::max(settled, 0.01), r["first_timings"].dump().c_str());
          const auto keys = r["keys"].get<std::vector<std::string>>();
          if (k.finds && keys.empty()) {
            std::fprintf(stderr, "%s, %s: the settled search found nothing, so its time is no figure\n",
                         p.name.c_str(), k.name.c_str());
            if (p.name == programs.front().name) return 1;
          }
          auto& seen = settled_keys[k.name];
          for (const auto& [other, other_keys] : seen) {
            ++compared;
            if (other_keys != keys && ++differing)
              std::fprintf(stderr, "settled answers differ for %s (%s against %s)\n", k.name.c_str(), p.name.c_str(),
                           other.c_str());
          }
          seen[p.name + (cold ? " cold" : " warm") + std::to_string(round)] = keys;
        }

  if (rounds > 0)
    std::printf("\nfirst search after a start (median of %d), against the settled search of the same run\n", rounds);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& k : kinds_list)
    for (const auto& p : programs)
      for (const char* cache : {"cold", "warm"}) {
        if (rounds == 0) break;
        std::vector<double> first, settled;
        for (const auto& [f, s] : figures[k.name][p.name][cache]) {
          first.push_back(f);
          settled.push_back(s);
        }
        std::printf("%-16s %-10s %s: first %8.1f ms  settled %6.1f ms  ratio %6.1fx\n", k.name.c_str(),
                    p.name.c_str(), cache, median(first), median(settled),
                    median(first) / std::max(median(settled), 0.01));
      }
  std::printf("settled answers compared %zu times, %zu differing\n", compared, differing);

  // Served keyword searches against the keyword search called directly, in the same agent.
  for (const auto& p : programs) {
    if (served_runs <= 0) break;
    remove_leftovers(db_path);
    page_cache(db_path, false);
    util::ChildProcess::Options o;
    o.pipe_stdout = true;
    util::ChildProcess c({p.path, "--child", "served", "--data", home.string(), "--port", std::to_string(free_port()),
                          "--q", kinds_list[0].q, "--kinds", std::to_string(served_runs)},
                         o);
    const std::string line = read_line(c.stdout_fd());
    c.wait(600);
    const json r = json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.contains("same_work")) {
      std::fprintf(stderr, "%s: served against direct gave no figures (%s)\n", p.name.c_str(), line.c_str());
      continue;
    }
    auto sorted = [&](const char* key) {
      auto v = r[key].get<std::vector<double>>();
      std::sort(v.begin(), v.end());
      return v;
    };
    const auto served = sorted("served"), direct = sorted("direct"), same_work = sorted("same_work");
    auto at = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    for (const double q : {0.5, 0.9})
      std::printf("served search / direct keyword search %-10s p%.0f: %6.1f ms / %6.1f ms at limit 50 (%.2fx), "
                  "%6.1f ms at the served candidate count (%.2fx)\n",
                  p.name.c_str(), q * 100, at(served, q), at(direct, q), at(served, q) / std::max(at(direct, q), 0.01),
                  at(same_work, q), at(served, q) / std::max(at(same_work, q), 0.01));
    std::printf("  %zu queries, %d answers whose results are not the direct search's in its order\n", served.size(),
                r["differing"].get<int>());
    std::string parts;
    const json by_part = r.value("parts", json::object());
    for (const auto& [part, ms] : by_part.items()) {
      auto v = ms.get<std::vector<double>>();
      std::sort(v.begin(), v.end());
      if (!v.empty()) parts += " " + part + " " + std::to_string(at(v, 0.5)).substr(0, 5);
    }
    std::printf("  the served search's own timings, p50 ms:%s\n", parts.c_str());
    if (r.contains("uses_at_once")) {
      const auto at_once = sorted("uses_at_once"), each = sorted("uses_each");
      for (const double q : {0.5, 0.9})
        std::printf("  capitalised uses of a query's words p%.0f: one statement %.2f ms / a statement per word "
                    "(anchor) %.2f ms (%.2fx)\n",
                    q * 100, at(at_once, q), at(each, q), at(at_once, q) / std::max(at(each, q), 0.001));
      std::printf("  %d queries whose counts differ\n", r["uses_differing"].get<int>());
    }
  }

  // The stop: during the warm-up, and during the meaning build the first search starts.
  for (const char* stop_mode : {"stop-warm", "stop-build"}) {
    for (const auto& p : programs) {
      std::vector<double> took;
      int failed = 0;
      for (int i = 0; i < stops; ++i) {
        remove_leftovers(db_path);
        page_cache(db_path, false);
        util::ChildProcess::Options o;
        o.pipe_stdout = true;
        util::ChildProcess c({p.path, "--child", stop_mode, "--data", home.string(), "--port",
                              std::to_string(free_port()), "--q", kinds_list[0].q, "--kinds", "dialogue"},
                             o);
        if (read_line(c.stdout_fd()) != "serving") {
          std::fprintf(stderr, "%s did not serve\n", p.name.c_str());
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(stop_after));
        const auto t0 = Clock::now();
        ::kill(c.pid(), SIGTERM);
        c.wait(120);
        took.push_back(since(t0));
        if (c.exit_code() != std::optional<int>(0)) ++failed;
      }
      std::printf("%-10s %-10s: stop %.2f s (median of %d; max %.2f s), exit status other than 0 in %d\n",
                  stop_mode, p.name.c_str(), median(took), stops,
                  took.empty() ? 0.0 : *std::max_element(took.begin(), took.end()), failed);
    }
  }
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
