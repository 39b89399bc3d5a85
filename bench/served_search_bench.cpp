// The served search's own cost: GET /api/search through the agent's HTTP server on loopback
// (routing, the search log, the answer's JSON, the socket) against the same search called in
// the same process (search_candidates then hybrid_search, thumbnails included), interleaved
// one served, one direct, each first every other time, by `clients` clients at once. Printed
// per load: p50 and mean of each, their ratios, and the throughput of the served searches
// against the direct ones run alone. With thumbnails every result's shot has a picture of
// --thumb-kb kilobytes (forty go in an answer); without, no picture is found.
// Stand-in picture and meaning models (bench/support), so the models' own time is left out.
// Usage: bench_served_search [--dir D] [--shots N] [--lines N] [--runs N] [--loads 1,6,20]
//        [--thumb-kb K]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "bench/support/providers.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/search_log.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/thread_group.h"
#include "reelkit/util/threads.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/tmp/rk-bench";
  size_t shots = 50000, lines = 300000;
  int runs = 40, thumb_kb = 14;
  std::vector<int> loads;
  std::string load_list = "1,6,20";
  bench::Args("The served search over loopback HTTP against the same search called in the process, interleaved.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--runs", runs, "interleaved pairs at each load")
      .option("--thumb-kb", thumb_kb, "size of each thumbnail, in KiB")
      .option("--loads", load_list, "clients at once, separated by commas")
      .read(argc, argv);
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
  const fs::path data = dir / ("served-" + std::to_string(shots) + "-" + std::to_string(lines));
  const fs::path db_path = bench::make_index_once(data, bench::spread_over_files(shots, lines));

  auto app_state = std::make_unique<api::AppState>();
  api::AppState& state = *app_state;
  state.settings.data_dir = data;
  state.settings.storage_dir = data / "storage";
  state.db = std::make_shared<index::Database>(db_path);
  state.visual = std::make_shared<search::VisualIndex>();
  state.semantic = std::make_shared<search::SemanticIndex>();
  auto providers = std::make_shared<bench::FixtureProviders>();
  state.search_models = providers;
  api::Router root;
  api::Router api_router("/api");
  api_router.include(api::routes::search_router(state));
  root.include(api_router);
  auto app = std::make_shared<const api::HttpApp>(std::move(root), api::HttpPolicy{{"*"}, {}});
  api::HttpServer server(app, 32);
  int free = 47600;
  while (free < 48600 && !api::port_bindable("127.0.0.1", free)) ++free;
  if (!server.bind("127.0.0.1", free)) {
    std::fprintf(stderr, "could not bind a loopback port\n");
    return 1;
  }
  std::thread serving = util::start_serving_thread("http", [&] { server.serve(); });
  const int port = server.port();

  const auto words = bench::pair_words();
  auto query = [&](int i) { return "an old man saying " + words[size_t(i * 11 + 5) % words.size()]; };
  auto served = [&](httplib::Client& c, const std::string& q) {
    auto r = c.Get(("/api/search?rerank=false&q=" + bench::query_param(q)).c_str());
    if (!r || r->status != 200) {
      std::fprintf(stderr, "served search failed: %d\n", r ? r->status : -1);
      std::exit(1);
    }
    return r->body.size();
  };
  // As the route calls it, on a connection kept by the index, with the same thumbnails.
  const fs::path thumbs = state.settings.thumbs_dir();
  auto direct = [&](const std::string& q) {
    util::HelperScope helpers(&state.search_helpers);
    std::vector<std::string> left_out;
    search::SearchModels m;
    m.index = state.visual.get();
    m.embedder = providers->picture.get();
    m.text_embedder = providers->text.get();
    m.semantic_index = state.semantic.get();
    m.left_out = &left_out;
    return state.db->warm_session([&](index::Connection& conn) {
      search::SearchOptions so;
      so.limit = 50;
      auto candidates = search::search_candidates(conn, q, m, so);
      search::HybridOptions ho;
      ho.limit = 50;
      ho.thumbs_dir = thumbs;
      ho.candidates = &candidates;
      return search::hybrid_search(conn, q, m, ho).size();
    });
  };

  for (const bool with_thumbs : {true, false}) {
    // The one picture every shot's thumbnail names, written here and taken away for the run
    // without thumbnails.
    std::error_code ec;
    fs::remove(thumbs / "x.jpg", ec);
    if (with_thumbs) {
      fs::create_directories(thumbs);
      std::string bytes(size_t(thumb_kb) * 1024, '\0');
      std::mt19937 rng(7);
      for (auto& b : bytes) b = char(rng());
      std::ofstream(thumbs / "x.jpg", std::ios::binary) << bytes;
    }
    {
      // The first search builds the vector indexes; it is not timed.
      httplib::Client c("127.0.0.1", port);
      served(c, query(0));
      direct(query(0));
    }
    std::printf("%s thumbnails (%d KB each):\n", with_thumbs ? "with" : "without", thumb_kb);
    for (const int clients : loads) {
      std::mutex m;
      std::vector<double> served_ms, direct_ms;
      size_t bytes = 0;
      std::vector<std::thread> threads;
      // The served search called from a serving thread, as the route's own thread is.
      for (int k = 0; k < clients; ++k)
        threads.push_back(util::start_serving_thread("client", [&, k] {
          httplib::Client c("127.0.0.1", port);
          c.set_keep_alive(true);
          for (int i = 0; i < runs; ++i) {
            const std::string q = query(k * runs + i + 1);
            // The second search of a query finds what the first one read warm (pages, the
            // query's vector): each goes first every other time.
            double s = 0, d = 0;
            size_t b = 0;
            for (int turn = 0; turn < 2; ++turn) {
              const auto t0 = Clock::now();
              if ((turn + i) % 2 == 0) {
                b = served(c, q);
                s = since(t0) * 1000.0;
              } else {
                direct(q);
                d = since(t0) * 1000.0;
              }
            }
            std::lock_guard g(m);
            served_ms.push_back(s);
            direct_ms.push_back(d);
            bytes += b;
          }
        }));
      for (auto& t : threads) t.join();
      threads.clear();
      // Throughput: every client served only, then direct only, then again in the other order
      // (the later of two runs of the same queries finds them warm).
      double took[2] = {0, 0};
      const int each = std::max(1, runs / 4);
      for (const int which : {0, 1, 1, 0}) {
        const auto t0 = Clock::now();
        for (int k = 0; k < clients; ++k)
          threads.push_back(util::start_serving_thread("client", [&, k] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            for (int i = 0; i < each; ++i) {
              const std::string q = query(k * runs + i + 7);
              if (which == 0) served(c, q);
              else direct(q);
            }
          }));
        for (auto& t : threads) t.join();
        threads.clear();
        took[which] += since(t0);
      }
      const double rate[2] = {double(clients) * double(2 * each) / took[0], double(clients) * double(2 * each) / took[1]};
      const double s = p50(served_ms), d = p50(direct_ms);
      // Half of each kind ran first, on pages the other had not read yet: their times fall in
      // two groups, and a median can land in either. The mean counts both.
      const double sm = mean(served_ms), dm = mean(direct_ms);
      std::printf("  %2d clients: served p50 %7.1f ms, direct %7.1f ms: %.2fx; means %7.1f/%7.1f ms: %.2fx; "
                  "throughput served/direct %.2f (%.0f/%.0f per s); answer %.0f KB\n",
                  clients, s, d, s / std::max(d, 1e-3), sm, dm, sm / std::max(dm, 1e-3),
                  rate[0] / std::max(rate[1], 1e-9), rate[0], rate[1],
                  double(bytes) / double(std::max<size_t>(1, served_ms.size())) / 1024.0);
      std::fflush(stdout);
    }
  }
  server.stop();
  serving.join();
  state.search_log->stop();
  state.search_helpers.stop();
  return 0;
}
