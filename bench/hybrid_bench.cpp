// A search end to end through GET /api/search (quick answers: no re-ranker) over a large index,
// with stand-in picture and meaning models (random unit vectors, so the models' own time is
// left out and the retrievers do their full work): p50 and p99 for a said query, a seen query
// and a said-and-seen query, and the share of the time each part of the search took (from the
// answer's timings; "other" is the orchestrator's own time outside the retrievers, and
// "alongside" the seconds retrievers ran beside others, which the parts count twice).
// The index is made once and kept in the folder for later runs.
// Then the same said, seen and said-and-seen searches offline (the picture model's files
// missing) against the picture part switched off, as a ratio (--only offline for these alone).
// Usage: bench_hybrid [--dir D] [--shots N] [--lines N] [--runs N] [--only KIND] [--dump FILE]
// --dump writes every answer's results, one line per search, to compare two builds' answers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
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

using bench::kPictureDims;
using bench::kPictureModel;
using bench::kTextDims;
using bench::kTextModel;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> vocabulary() { return bench::pair_words(); }

using BenchPictureModel = bench::FixturePictureModel;
using BenchTextModel = bench::FixtureTextModel;

// A picture model whose files are missing, as offline before its first download: every use
// fails at once, so what a search costs beyond the same search without a picture part is the
// search's own handling of the failure.
class MissingPictureModel : public models::ImageEmbedder {
 public:
  std::string model_id() const override { return kPictureModel; }
  models::Matrix embed_text(const std::vector<std::string>&) override { throw std::runtime_error(kMissing); }
  models::Matrix embed_images(const std::vector<std::string>&) override { throw std::runtime_error(kMissing); }
  static constexpr const char* kMissing = "couldn't download the visual search model: no network connection";
};

class BenchProviders : public search::SearchProviders {
 public:
  enum class Picture { present, missing, off };
  std::shared_ptr<models::ImageEmbedder> embedder() override {
    if (picture_mode == Picture::missing) return missing;
    if (picture_mode == Picture::off) return nullptr;
    return picture;
  }
  std::shared_ptr<search::QueryEmbedder> text_embedder() override { return text; }
  Picture picture_mode = Picture::present;
  std::shared_ptr<BenchPictureModel> picture = std::make_shared<BenchPictureModel>();
  std::shared_ptr<MissingPictureModel> missing = std::make_shared<MissingPictureModel>();
  std::shared_ptr<BenchTextModel> text = std::make_shared<BenchTextModel>();
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "/tmp/rk-bench";
  size_t shots = 100000, lines = 1000000;
  int runs = 60;
  std::string only;  // one kind of query by its printed name, e.g. "said and seen"
  std::string dump;
  bench::Args("Hybrid search of each kind of query, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--shots", shots, "shots in the index")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--runs", runs, "runs of each query")
      .option("--only", only, "one kind of query by its printed name")
      .option("--dump", dump, "file for every run's timing")
      .read(argc, argv);
  const auto data = dir / ("hybrid-" + std::to_string(shots) + "-" + std::to_string(lines));
  const auto db_path = bench::make_index_once(data, bench::spread_over_files(shots, lines));

  api::AppState state;
  state.settings.data_dir = data;
  state.db = std::make_shared<index::Database>(db_path);
  state.visual = std::make_shared<search::VisualIndex>();
  state.semantic = std::make_shared<search::SemanticIndex>();
  auto providers = std::make_shared<BenchProviders>();
  state.search_models = providers;
  api::Router root;
  api::Router api_router("/api");
  api_router.include(api::routes::search_router(state));
  root.include(api_router);
  api::HttpApp app(std::move(root), api::HttpPolicy{{"*"}, {}});
  auto get = [&](const std::string& q, const std::string& kinds = "") {
    api::Request r;
    r.method = "GET";
    r.path = "/api/search";
    r.query.emplace("q", q);
    r.query.emplace("rerank", "false");
    if (!kinds.empty()) r.query.emplace("kinds", kinds);
    r.headers.emplace_back("Host", "127.0.0.1");
    r.remote_addr = "127.0.0.1";
    return app.handle(r);
  };
  // The first search builds both vector indexes; it is timed apart.
  const auto words = vocabulary();
  {
    const auto t0 = Clock::now();
    auto r = get(words[5] + " " + words[9]);
    std::printf("first search (builds the vector indexes): %.2f s, status %d\n", since(t0), r.status);
  }
  struct Kind {
    std::string name;
    std::function<std::string(int)> query;
    std::string kinds;  // the panel's result types; "visual" is the Shots switch
  };
  const std::vector<Kind> kinds = {
      {"said", [&](int i) { return words[(i * 7) % words.size()] + " " + words[(i * 13 + 3) % words.size()]; }},
      {"seen", [&](int i) { return "a red car parked by the river number " + std::to_string(i); }},
      {"said and seen", [&](int i) { return "an old man saying " + words[(i * 11) % words.size()]; }},
      {"said over shots",
       [&](int i) { return "an old man saying " + words[(i * 11) % words.size()]; }, "visual"},
  };
  std::FILE* answers = dump.empty() ? nullptr : std::fopen(dump.c_str(), "w");
  for (const auto& k : kinds) {
    if (!only.empty() && k.name != only) continue;
    std::vector<double> ms;
    std::map<std::string, double> parts;
    double total = 0;
    std::vector<double> own_shares;  // each search's own share, for its median
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto r = get(k.query(i), k.kinds);
      ms.push_back(since(t0) * 1000.0);
      if (r.status != 200) {
        std::fprintf(stderr, "status %d: %s\n", r.status, r.body.c_str());
        return 1;
      }
      const json answer = json::parse(r.body);
      if (answers) std::fprintf(answers, "%s\t%s\n", k.name.c_str(), answer["results"].dump().c_str());
      json timings = answer["timings"];
      double run_total = 0, run_inside = 0;
      for (const auto& [name, v] : timings.items()) {
        if (name == "total") {
          total += v.get<double>();
          run_total = v.get<double>();
        } else {
          parts[name] += v.get<double>();
          run_inside += name == "alongside" ? -v.get<double>() : v.get<double>();
        }
      }
      if (run_total > 0) own_shares.push_back((run_total - run_inside) / run_total);
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
    std::printf("%-14s p50 %7.1f ms  p99 %7.1f ms  (%d runs)\n", k.name.c_str(), pct(0.5), pct(0.99), runs);
    // Retrievers that run side by side overlap: their shares add up past 100%, and the
    // "alongside" entry is the overlap, so the search's own time is total - parts + overlap.
    double inside = 0;
    for (const auto& [name, v] : parts) {
      std::printf("    %-20s %5.1f%%\n", name.c_str(), 100.0 * v / total);
      inside += name == "alongside" ? -v : v;
    }
    std::printf("    %-20s %5.1f%%\n", "other", 100.0 * (total - inside) / total);
    std::sort(own_shares.begin(), own_shares.end());
    if (!own_shares.empty())
      std::printf("    %-20s %5.1f%%\n", "other, median search", 100.0 * own_shares[own_shares.size() / 2]);
  }
  if (answers) std::fclose(answers);

  // Offline: the picture model missing, on a picture index never built (as at the first start
  // without its files), against the same searches with the picture part switched off, in
  // alternating runs.
  if (only.empty() || only == "offline") {
    state.visual = std::make_shared<search::VisualIndex>();
    for (const auto& k : kinds) {
      if (!k.kinds.empty()) continue;
      std::vector<double> missing_ms, off_ms;
      for (int i = 0; i < std::max(runs / 3, 5); ++i) {
        for (auto mode : {BenchProviders::Picture::off, BenchProviders::Picture::missing}) {
          providers->picture_mode = mode;
          const auto t0 = Clock::now();
          auto r = get(k.query(i));
          (mode == BenchProviders::Picture::off ? off_ms : missing_ms).push_back(since(t0) * 1000.0);
          if (r.status != 200) {
            std::fprintf(stderr, "status %d: %s\n", r.status, r.body.c_str());
            return 1;
          }
        }
      }
      std::sort(missing_ms.begin(), missing_ms.end());
      std::sort(off_ms.begin(), off_ms.end());
      const double a = missing_ms[missing_ms.size() / 2], b = off_ms[off_ms.size() / 2];
      std::printf("offline %-14s p50 %7.1f ms, picture part off %7.1f ms: %.2fx (%zu runs each)\n", k.name.c_str(), a,
                  b, a / b, missing_ms.size());
    }
    providers->picture_mode = BenchProviders::Picture::present;
  }
  std::printf("load average %s\n", [] {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char buf[64] = {0};
    if (f) {
      if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
      std::fclose(f);
    }
    return std::string(buf).substr(0, 14);
  }().c_str());
  return 0;
}
