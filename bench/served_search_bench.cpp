// The served search as a panel gets it: GET /api/search from the built reelkit-agent (its own
// `serve`, its sixteen HTTP workers, its search log, its JSON) against the same search called
// in this process (search_candidates then hybrid_search, with the agent's own search providers,
// thumbnails included), on one generated data folder: an index of a real size (said lines, shots
// and their pictures on disk, so forty results of an answer each carry a thumbnail of
// --thumb-kb KiB, as a scan leaves them), and no model files, so a search is the keyword search
// and what the agent does around it.
//
// At each load (clients at once), phases of --seconds each, served only or direct only, in
// rounds that turn which goes first (the second finds the same queries' pages warm), after a
// warm-up of each; every client asks one search after another on its own keep-alive connection.
// Printed per load: p50 of each and their ratio, throughput of each and their ratio, and CPU
// per search: the agent's own (read from /proc, so the clients' share is left out and printed
// apart) against this process's for the direct ones. The load average goes with each line.
// Before timing, the served answers' results are compared with the direct ones' (file and
// start of each): a differing answer means the two do not run the same search.
// Usage: bench_served_search [--dir D] [--files N] [--shots N] [--lines N] [--thumbs N]
//        [--thumb-kb K] [--seconds S] [--runs N] [--loads 1,6,20] [--agent PATH]
//        [--only served|direct]  (one side's phases alone, so a profiler sees only them)
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "bench/support/served_child.h"
#include "bench/support/timing.h"
#include "reelkit/api/http.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/visual.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/large_blocks.h"
#include "reelkit/util/text.h"
#include "reelkit/util/thread_group.h"
#include "reelkit/util/threads.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;
using util::json;
namespace fs = std::filesystem;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double p50(std::vector<double> v) { return v.empty() ? 0 : bench::median(std::move(v)); }

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The agent under measure: `reelkit-agent serve` on the data folder, started and stopped here.
// Its end is also this program's: a benchmark that fails ends the agent before it exits.
pid_t g_agent = -1;

void end_agent() {
  if (g_agent <= 0) return;
  ::kill(g_agent, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(g_agent, nullptr, WNOHANG) == g_agent) {
      g_agent = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(g_agent, SIGKILL);
  ::waitpid(g_agent, nullptr, 0);
  g_agent = -1;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  end_agent();
  std::exit(1);
}

struct Agent {
  int port = 0;
  std::string token;
};

Agent start_agent(const fs::path& program, const fs::path& data) {
  Agent a;
  for (int p = 30000 + int(::getpid() % 20000);; ++p)
    if (api::port_bindable("127.0.0.1", p)) {
      a.port = p;
      break;
    }
  std::error_code ec;
  fs::remove(data / "agent.json", ec);
  const fs::path log = data / "bench-agent.log";
  g_agent = ::fork();
  if (g_agent < 0) fail("can't start the agent");
  if (g_agent == 0) {
    // Ended with this program however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A quiet agent: no scan resumed, no watchdog, no backup or idle work beside the searches,
    // at the priority of the clients that measure it.
    ::setenv("RK_DATA_DIR", data.c_str(), 1);
    ::setenv("RK_PORT", std::to_string(a.port).c_str(), 1);
    for (const char* off : {"RK_WATCHDOG", "RK_RESUME_SCANS", "RK_LOW_PRIORITY", "RK_DAILY_BACKUP",
                            "RK_LOOKS_WHEN_IDLE", "RK_REQUIRE_TERMS", "RK_LLAMA", "RK_GPU"})
      ::setenv(off, "false", 1);
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::freopen("/dev/null", "r", stdin);
    ::execl(program.c_str(), program.c_str(), "serve", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::atexit(end_agent);
  const auto t0 = Clock::now();
  for (;;) {
    if (::waitpid(g_agent, nullptr, WNOHANG) == g_agent) {
      g_agent = -1;
      fail("the agent ended at its start; see " + log.string());
    }
    if (since(t0) > 600) fail("the agent did not write agent.json in 10 minutes");
    std::ifstream f(data / "agent.json");
    const json j = json::parse(f, nullptr, false);
    if (j.is_object() && j.contains("token") && j.value("port", 0) == a.port) {
      a.token = j["token"].get<std::string>();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Until it says it is ready (an update of the index would come first).
  httplib::Client c("127.0.0.1", a.port);
  c.set_read_timeout(30, 0);
  for (;;) {
    auto r = c.Get("/health");
    if (r && r->status == 200 && json::parse(r->body, nullptr, false).value("status", "") == "ok") break;
    if (since(t0) > 600) fail("the agent was not ready in 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return a;
}

// One client's keep-alive connection to the agent, reading each answer as a browser's network
// stack does: in large reads, straight into one buffer kept between answers. (An HTTP library's
// client polled before every 4 KiB read, and so took as much CPU per answer as the agent's own
// serving, on the CPUs the two share.) Generous time-outs: a first search after a start, or any
// search on a machine at this load, may take seconds.
class Client {
 public:
  explicit Client(const Agent& a) : agent_(a) {}
  ~Client() { close_(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer's status and body (the body left in `body()`, valid until the next call).
  int get(const std::string& target) {
    for (int attempt = 0;; ++attempt) {
      if (fd_ < 0) connect_();
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: " + agent_.token +
                              "\r\nConnection: keep-alive\r\n\r\n";
      if (send_all(req) && read_answer()) return status_;
      close_();
      // A kept connection the agent closed between answers is opened again once.
      if (attempt > 0) fail("served search failed: " + why_);
    }
  }
  std::string_view body() const { return std::string_view(buf_).substr(head_end_, length_); }

 private:
  void connect_() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("can't make a socket");
    timeval tv{300, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tv = {60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(agent_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      fail(std::string("can't connect to the agent: ") + std::strerror(errno));
  }
  void close_() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return why_ = std::string("send: ") + std::strerror(errno), false;
      off += size_t(n);
    }
    return true;
  }
  // Reads one whole answer (a head with Content-Length, then that many bytes) into buf_.
  bool read_answer() {
    size_t have = 0;
    head_end_ = std::string::npos;
    size_t want = std::string::npos;
    for (;;) {
      if (want != std::string::npos && have >= want) break;
      if (buf_.size() < have + READ) buf_.resize(std::max(buf_.size() * 2, have + READ));
      const ssize_t n = ::recv(fd_, buf_.data() + have, want == std::string::npos ? READ : std::max(READ, want - have), 0);
      if (n <= 0) return why_ = n == 0 ? "the agent closed the connection" : std::string("recv: ") + std::strerror(errno), false;
      have += size_t(n);
      if (head_end_ != std::string::npos) continue;
      const size_t end = std::string_view(buf_.data(), have).find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_end_ = end + 4;
      const std::string head = util::ascii_lower(std::string(buf_.data(), end));
      if (head.compare(0, 9, "http/1.1 ") != 0) return why_ = "not an HTTP answer", false;
      status_ = std::atoi(head.c_str() + 9);
      const size_t cl = head.find("\r\ncontent-length:");
      if (cl == std::string::npos) return why_ = "an answer without Content-Length", false;
      length_ = size_t(std::strtoull(head.c_str() + cl + 17, nullptr, 10));
      want = head_end_ + length_;
      if (buf_.size() < want) buf_.resize(want);
    }
    // Nothing more is asked before this answer is read, so nothing follows it.
    return have == want || (why_ = "bytes after the answer", false);
  }

  static constexpr size_t READ = 256 * 1024;
  const Agent& agent_;
  int fd_ = -1;
  std::string buf_, why_;
  size_t head_end_ = 0, length_ = 0;
  int status_ = 0;
};

std::unique_ptr<Client> client(const Agent& a) { return std::make_unique<Client>(a); }

std::string percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s)
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  return out;
}

struct Served {
  size_t bytes = 0;
  json body;  // only when asked for
};

Served served_search(Client& c, const std::string& q, bool parse = false) {
  const int status = c.get("/api/search?q=" + percent_encoded(q) + "&rerank=false&limit=50");
  if (status != 200)
    fail("served search answered " + std::to_string(status) + ": " + std::string(c.body().substr(0, 300)));
  Served s;
  s.bytes = c.body().size();
  if (parse) s.body = json::parse(c.body());
  return s;
}

// The same search as the route runs it, with the providers the agent makes for this data folder.
class Direct {
 public:
  Direct(const Settings& s, const fs::path& db_path) : settings_(s), db_(db_path) {
    visual_ = std::make_shared<search::VisualIndex>(s.cache_dir() / "vectors", search::Clock{}, s.min_free_gb);
    semantic_ = std::make_shared<search::SemanticIndex>(s.cache_dir() / "vectors", search::Clock{}, s.min_free_gb);
    models_ = std::make_shared<ingest::stages::ModelsMixin>(s, ingest::ScanChoices{});
    providers_ = app::make_search_models(models_, visual_, s);
    // As the agent's warm-up: the lines' lengths and the files' shows read into memory first.
    db_.session([](index::Connection& conn) { index::start_kept_lengths(conn); });
    db_.session([](index::Connection& conn) { search::file_shows_ready(conn); });
  }
  ~Direct() { helpers_.stop(); }

  std::vector<search::SearchHit> search(const std::string& q) {
    util::HelperScope helpers(&helpers_);
    auto embedder = providers_->embedder();
    auto text = providers_->text_embedder();
    auto reranker = providers_->reranker();
    std::vector<std::string> left_out;
    search::SearchModels m;
    m.index = visual_.get();
    m.embedder = embedder.get();
    m.text_embedder = text.get();
    m.semantic_index = semantic_.get();
    m.characters = providers_->characters();
    m.left_out = &left_out;
    const fs::path thumbs = settings_.thumbs_dir();
    return db_.warm_session([&](index::Connection& conn) {
      search::SearchOptions so;
      so.limit = 50;
      so.filters = search::Filters{};
      auto candidates = search::search_candidates(conn, q, m, so);
      search::HybridOptions ho;
      ho.limit = 50;
      ho.thumbs_dir = thumbs;
      ho.filters = search::Filters{};
      ho.candidates = &candidates;
      return search::hybrid_search(conn, q, m, ho);
    });
  }

 private:
  Settings settings_;
  index::Database db_;
  std::shared_ptr<search::VisualIndex> visual_;
  std::shared_ptr<search::SemanticIndex> semantic_;
  std::shared_ptr<ingest::stages::ModelsMixin> models_;
  std::shared_ptr<search::SearchProviders> providers_;
  util::HelperPool helpers_{"search-helper"};
};

// Two words of the index's lines, drawn so that consecutive queries differ.
std::string query(size_t i) {
  static const auto words = bench::pair_words();
  return words[(i * 7) % words.size()] + " " + words[(i * 13 + 3) % words.size()];
}

struct Phase {
  std::vector<double> ms;
  size_t searches = 0, bytes = 0;
  double wall = 0, server_cpu = 0, client_cpu = 0;
};

// `clients` clients, each asking searches one after another for `seconds`, the queries drawn in
// order from `first`; served over HTTP, else direct.
Phase run_phase(bool served, int clients, double seconds, size_t first, const Agent& a, Direct& direct) {
  Phase out;
  std::mutex m;
  std::atomic<size_t> next{first};
  std::vector<std::unique_ptr<Client>> conns;
  if (served)
    for (int k = 0; k < clients; ++k) conns.push_back(client(a));
  const double agent0 = bench::cpu_seconds_of(g_agent), own0 = own_cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    // A serving thread, as the route's own is: the search hands parts to its helpers only then.
    threads.push_back(util::start_serving_thread("client", [&, k] {
      std::vector<double> mine;
      size_t bytes = 0;
      while (since(t0) < seconds) {
        const std::string q = query(next++);
        const auto s0 = Clock::now();
        if (served) bytes += served_search(*conns[size_t(k)], q).bytes;
        else direct.search(q);
        mine.push_back(since(s0) * 1000.0);
      }
      std::lock_guard g(m);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
      out.bytes += bytes;
    }));
  for (auto& t : threads) t.join();
  out.wall = since(t0);
  out.searches = out.ms.size();
  const double own = own_cpu_seconds() - own0;
  if (served) {
    out.server_cpu = bench::cpu_seconds_of(g_agent) - agent0;
    out.client_cpu = own;
  } else {
    out.server_cpu = own;
  }
  return out;
}

struct Totals {
  std::vector<double> ms;
  size_t searches = 0, bytes = 0;
  double wall = 0, server_cpu = 0, client_cpu = 0;
  void add(const Phase& p) {
    ms.insert(ms.end(), p.ms.begin(), p.ms.end());
    searches += p.searches;
    bytes += p.bytes;
    wall += p.wall;
    server_cpu += p.server_cpu;
    client_cpu += p.client_cpu;
  }
  double rate() const { return wall > 0 ? double(searches) / wall : 0; }
  double cpu_ms() const { return searches ? server_cpu * 1000.0 / double(searches) : 0; }
  double client_ms() const { return searches ? client_cpu * 1000.0 / double(searches) : 0; }
};

// The thumbnails on disk, each of `kb` KiB of random bytes (as little to compress as a JPEG's).
void write_thumbs(const fs::path& folder, size_t count, int kb) {
  fs::create_directories(folder);
  std::mt19937 rng(7);
  std::string bytes(size_t(kb) * 1024, '\0');
  for (size_t i = 0; i < count; ++i) {
    const fs::path p = folder / ("t" + std::to_string(i) + ".jpg");
    std::error_code ec;
    if (fs::file_size(p, ec) == bytes.size()) continue;
    for (auto& b : bytes) b = char(rng());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

// The results of an answer or of a direct search, as files and starts.
std::vector<std::string> moments(const json& body) {
  std::vector<std::string> out;
  for (const auto& r : body.value("results", json::array()))
    out.push_back(r.value("asset_id", "") + "@" + std::to_string(r.value("start_sec", 0.0)));
  return out;
}
std::vector<std::string> moments(const std::vector<search::SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.asset_id + "@" + std::to_string(h.start_sec));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(RK_BINARY_DIR) / "bench-data" / "served-search";
  fs::path program = fs::path(RK_BINARY_DIR) / "bin" / "reelkit-agent";
  size_t files = 2000, shots = 100000, lines = 1000000, thumbs = 2000;
  int runs = 3, thumb_kb = 14;
  double seconds = 5;
  std::string load_list = "1,6,20", only;
  bench::Args("The served search of the built agent against the same search called in this process.")
      .option("--dir", dir, "folder of the generated data folders")
      .option("--agent", program, "the agent program to measure")
      .option("--files", files, "files in the index")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--thumbs", thumbs, "thumbnail files the shots name")
      .option("--thumb-kb", thumb_kb, "size of each thumbnail, in KiB")
      .option("--seconds", seconds, "length of each timed phase")
      .option("--runs", runs, "rounds of one served and one direct phase at each load")
      .option("--loads", load_list, "clients at once, separated by commas")
      .option("--only", only, "served or direct: time that side alone, for a profiler")
      .read(argc, argv);
  std::vector<int> loads;
  {
    std::stringstream ss(load_list);
    for (std::string n; std::getline(ss, n, ',');) {
      const int clients = std::atoi(n.c_str());
      if (clients < 1) {
        std::fprintf(stderr, "--loads: %s is not a number of clients\n", n.c_str());
        return 2;
      }
      loads.push_back(clients);
    }
  }
  if (!only.empty() && only != "served" && only != "direct") {
    std::fprintf(stderr, "--only: served or direct, not %s\n", only.c_str());
    return 2;
  }
  if (runs < 1 || seconds <= 0 || thumbs < 1 || thumb_kb < 1) {
    std::fprintf(stderr, "--runs, --seconds, --thumbs and --thumb-kb must be above 0\n");
    return 2;
  }
  if (!fs::exists(program)) {
    std::fprintf(stderr, "%s: no such program (build reelkit-agent first)\n", program.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  util::map_large_blocks_apart();  // the agent's allocator policy, which its serve sets

  // The data folder is the index's home: the agent finds index.db and thumbs/ there.
  bench::IndexShape shape = bench::spread_over_files(shots, lines, files);
  shape.line_vectors = false;  // no meaning model: the lines' vectors would never be read
  shape.thumbs = thumbs;
  const fs::path data = dir / ("data-" + std::to_string(files) + "-" + std::to_string(shots) + "-" +
                               std::to_string(lines) + "-" + std::to_string(thumbs));
  const fs::path db_path = bench::make_index_once(data, shape);
  Settings settings;
  settings.data_dir = data;
  const fs::path thumbs_on = settings.thumbs_dir(), thumbs_off = data / "thumbs-away";
  {
    std::error_code ec;
    if (!fs::exists(thumbs_on) && fs::exists(thumbs_off)) fs::rename(thumbs_off, thumbs_on);
    write_thumbs(thumbs_on, thumbs, thumb_kb);
  }

  std::printf("load average at the start %s; %u CPUs\n", bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  const Agent agent = start_agent(program, data);
  Direct direct(settings, db_path);

  size_t next_query = 1;
  for (const bool with_thumbs : {true, false}) {
    // Without thumbnails, the folder is moved aside: every picture is then looked up and not found.
    if (!with_thumbs) fs::rename(thumbs_on, thumbs_off);
    {
      // The first search of each reads what every later one finds ready; not timed. Then the
      // two must find the same moments.
      auto c = client(agent);
      served_search(*c, query(0));
      direct.search(query(0));
      size_t differing = 0, shown = 0;
      for (size_t i = 0; i < 10; ++i) {
        const std::string q = query(next_query + i);
        const auto served = moments(served_search(*c, q, true).body);
        const auto hits = direct.search(q);
        if (served != moments(hits)) ++differing;
        size_t pictures = 0;
        for (const auto& h : hits) pictures += h.thumb ? 1 : 0;
        shown = std::max(shown, pictures);
        if (served.empty()) fail("the served search for \"" + q + "\" found nothing");
      }
      std::printf("%s thumbnails (%d KiB each, at most %zu an answer); answers differing from the direct "
                  "search's: %zu of 10\n",
                  with_thumbs ? "with" : "without", thumb_kb, shown, differing);
      std::fflush(stdout);
    }
    for (const int clients : loads) {
      // A warm-up of each: connections, helpers, caches.
      if (only != "direct") run_phase(true, clients, std::min(seconds, 2.0), next_query, agent, direct);
      if (only != "served") run_phase(false, clients, std::min(seconds, 2.0), next_query, agent, direct);
      Totals served, direct_totals;
      for (int r = 0; r < runs; ++r) {
        // Both phases of a round ask the same queries; which asks them first turns.
        const size_t first = next_query;
        size_t asked = 0;
        for (int step = 0; step < 2; ++step) {
          const bool is_served = (step + r) % 2 == 0;
          if (only == (is_served ? "direct" : "served")) continue;
          const Phase p = run_phase(is_served, clients, seconds, first, agent, direct);
          (is_served ? served : direct_totals).add(p);
          asked = std::max(asked, p.searches);
        }
        next_query += asked;
      }
      const double s = p50(served.ms), d = p50(direct_totals.ms);
      std::printf("  %2d clients: p50 served %6.1f ms, direct %6.1f ms: %.2fx; throughput served %6.1f/s, direct "
                  "%6.1f/s: %.2fx; CPU per search: agent %5.1f ms, direct %5.1f ms: %.2fx (clients %.1f ms); "
                  "answer %.0f KiB; %zu/%zu searches; load %s\n",
                  clients, s, d, s / std::max(d, 1e-3), served.rate(), direct_totals.rate(),
                  served.rate() / std::max(direct_totals.rate(), 1e-9), served.cpu_ms(), direct_totals.cpu_ms(),
                  served.cpu_ms() / std::max(direct_totals.cpu_ms(), 1e-9), served.client_ms(),
                  double(served.bytes) / double(std::max<size_t>(1, served.searches)) / 1024.0, served.searches,
                  direct_totals.searches, bench::load_average().c_str());
      std::fflush(stdout);
    }
    if (!with_thumbs) fs::rename(thumbs_off, thumbs_on);
  }
  end_agent();
  return 0;
}
