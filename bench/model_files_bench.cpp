// Model files and model servers: the cost of one exchange with a running model server (the
// stand-in llama-server, so this is our client's overhead, not a model's), and of listing the
// removable model files of a large hub cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "reelkit/models/hub.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/models_cleanup.h"

namespace {

namespace fs = std::filesystem;
using namespace reelkit::models;

// mkdtemp writes the final name over the X's in place, so it needs a writable buffer, hence the
// local string. The static makes every caller share one folder, which main removes.
fs::path scratch() {
  static fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "rk-bench-models-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return root;
}

// The stream is a temporary that closes at the end of its statement, so the file is complete on
// return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void BM_ServerExchange(benchmark::State& state) {
  setenv("RK_LLAMA_SERVER", (fs::path(RK_BINARY_DIR) / "tests" / "fake_llama_server").c_str(), 1);
  // The same revision goes into the cache path and into the model below. If they differed, the
  // file written here would not be the one the options describe.
  const std::string rev(40, 'a');
  write(HubClient::cache_path(scratch() / "models", "bench/served", "m.gguf", rev), "{}");
  LlamaServerOptions o;
  o.models_dir = scratch() / "models";
  o.model = GgufModel{"bench/served", rev, "m.gguf", "", std::nullopt, std::nullopt, 0, 0};
  o.name = "bench";
  auto server = LlamaServer::make(o);
  server->request("/props");  // started outside the timing
  nlohmann::json body = {{"input", {"a short text to embed"}}};
  for (auto _ : state) benchmark::DoNotOptimize(server->request("/v1/embeddings", body));
  server->stop();
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

class AllOn : public ModelUse {
 public:
  // A different folder from the "models" one of the exchange benchmark, so its file does not add
  // to the 3,000 listed here.
  fs::path models_dir() override { return scratch() / "cache"; }
  bool llama_enabled() override { return true; }
  bool enhanced_search_active() override { return true; }
  bool looks_enabled() override { return true; }
  bool records_enabled() override { return true; }
  bool moments_enabled() override { return true; }
  bool captions_enabled() override { return true; }
  bool characters_enabled() override { return true; }
  std::pair<std::string, std::string> speech_plan() override { return {"faster-whisper", "small"}; }
  std::optional<fs::path> whisper_cpp_exe() override { return std::nullopt; }
};

// 200 repositories, 3 revisions each, 5 files per revision: 3,000 cached files.
void BM_FindUnused(benchmark::State& state) {
  AllOn use;
  ModelCatalogue catalogue;
  // The benchmark library may call this function several times while it settles the number of
  // iterations. The check keeps the 3,000 files from being written again each time.
  if (!fs::exists(use.models_dir())) {
    for (int r = 0; r < 200; ++r)
      for (char v : {'a', 'b', 'c'})
        for (int f = 0; f < 5; ++f)
          write(use.models_dir() / ("models--org--repo" + std::to_string(r)) / "snapshots" / std::string(40, v) /
                    ("file" + std::to_string(f) + ".bin"),
                "x");
  }
  size_t n = 0;
  for (auto _ : state) n = find_unused(catalogue, use).size();
  state.counters["items"] = static_cast<double>(n);
}
BENCHMARK(BM_FindUnused)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the scratch folder can be removed after the last
// benchmark. If none used it, scratch() makes it here and it is removed at once.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
