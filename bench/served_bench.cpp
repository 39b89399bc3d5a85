// Served and text models:
//  - the multilingual text embedder's throughput (lines per second) with 1, 8 and 32 lines per
//    batch against a plain loop that embeds one line per call, on the stand-in graph and
//    tokenizer (so the figures show our tokenising, feeding and pooling around ONNX Runtime
//    rather than the real model's arithmetic);
//  - the overhead of our model-server exchange (LlamaServer::request: lock, bookkeeping, JSON
//    encoding and decoding) against a bare HTTP call to the same llama-server, on the tiny GGUF
//    model (skipped when setup has not built llama-server).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "reelkit/models/hub.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;
using json = nlohmann::json;

namespace {

fs::path work() {
  fs::path d = fs::path(RK_BINARY_DIR) / "bench-served";
  fs::create_directories(d);
  return d;
}

void seed(const fs::path& models, const std::string& repo, const std::string& file, const std::string& rev,
          const fs::path& from) {
  fs::path p = models::HubClient::cache_path(models, repo, file, rev);
  fs::create_directories(p.parent_path());
  fs::copy_file(from, p, fs::copy_options::overwrite_existing);
}

models::text_embed::TextEmbedder& e5() {
  static std::unique_ptr<models::text_embed::TextEmbedder> e = [] {
    namespace te = models::text_embed;
    fs::path lib = fs::path(RK_BINARY_DIR) / "deps" / "libonnxruntime.so.1";
    models::set_ort_library_path(lib);
    fs::path models = work() / "models";
    fs::path fixtures = fs::path(RK_SOURCE_DIR) / "tests" / "fixtures";
    seed(models, te::REPO, te::FILES().at("model"), te::REVISION, fixtures / "models/text_embed/model_quantized.onnx");
    seed(models, te::REPO, te::FILES().at("tokenizer"), te::REVISION, fixtures / "tokenizers/unigram_spm.json");
    // RK_BENCH_THREADS: ONNX Runtime's intra-op threads (the agent gives this model 2 here).
    const char* env = std::getenv("RK_BENCH_THREADS");
    return std::make_unique<te::TextEmbedder>(models, env ? std::atoi(env) : 2, 0.0);
  }();
  return *e;
}

std::vector<std::string> lines(size_t n) {
  const char* words[] = {"the", "hero", "raises", "his", "sword", "while", "the", "castle", "burns", "behind",
                         "him", "a", "girl", "with", "long", "blue", "hair", "smiles"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    for (size_t k = 0; k < 8 + i % 9; ++k) s += std::string(k ? " " : "") + words[(i * 7 + k * 3) % 18];
    out.push_back(s);
  }
  return out;
}

void BM_E5Batched(benchmark::State& state) {
  auto& e = e5();
  auto texts = lines(256);
  for (auto _ : state) benchmark::DoNotOptimize(e.embed(texts, size_t(state.range(0))));
  state.counters["lines/s"] = benchmark::Counter(double(texts.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_E5Batched)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_E5PlainLoop(benchmark::State& state) {
  auto& e = e5();
  auto texts = lines(256);
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(e.embed_passages({t}));
  state.counters["lines/s"] = benchmark::Counter(double(texts.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_E5PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// One real llama-server on the tiny model, started through our manager; its key is read back
// from the child's environment so the bare client can talk to the same process.
struct Served {
  std::shared_ptr<models::LlamaServer> server;
  std::string key;
  bool ok = false;
};

Served& served() {
  static Served s = [] {
    Served out;
    fs::path program = fs::path(RK_BINARY_DIR) / "deps" / "llama.cpp" / "llama-server";
    fs::path gguf_py = fs::path(RK_BINARY_DIR) / "deps" / "src" / "node-llama-cpp" / "llama.cpp" / "gguf-py";
    if (!fs::exists(program) || !fs::exists(gguf_py)) return out;
    fs::path tiny = work() / "tiny.gguf";
    auto r = util::run_process({"/usr/bin/python3", (fs::path(RK_SOURCE_DIR) / "scripts/make_tiny_gguf.py").string(),
                                tiny.string(), gguf_py.string()});
    if (r.exit_code != 0) return out;
    ::setenv("RK_LLAMA_SERVER", program.c_str(), 1);
    models::GgufModel m{"bench/tiny", std::string(40, 'a'), "tiny.gguf", "", std::nullopt, std::nullopt, 0, 0};
    seed(work() / "models", m.repo, m.file, m.revision, tiny);
    models::LlamaServerOptions o;
    o.models_dir = work() / "models";
    o.model = m;
    // One thread: on a busy machine llama.cpp's spinning worker threads measure the load, not us.
    o.args = {"--embedding", "--pooling", "last", "-c", "2048", "--parallel", "1", "-t", "1"};
    o.gpu = false;
    o.name = "bench";
    out.server = models::LlamaServer::make(o);
    out.server->request("/health");
    std::ifstream env("/proc/" + std::to_string(*out.server->pid()) + "/environ");
    std::stringstream ss;
    ss << env.rdbuf();
    std::string all = ss.str();
    size_t at = all.find("LLAMA_API_KEY=");
    if (at == std::string::npos) return out;
    out.key = all.substr(at + 14, all.find('\0', at) - at - 14);
    out.ok = true;
    return out;
  }();
  return s;
}

const json BODY = {{"input", {"the hero raises his sword", "a girl with long blue hair"}}};

void BM_ServerExchangeOurs(benchmark::State& state) {
  auto& s = served();
  if (!s.ok) {
    state.SkipWithError("llama-server not built");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.server->request("/v1/embeddings", BODY, 60));
}
BENCHMARK(BM_ServerExchangeOurs)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServerExchangeBare(benchmark::State& state) {
  auto& s = served();
  if (!s.ok) {
    state.SkipWithError("llama-server not built");
    return;
  }
  httplib::Client client("127.0.0.1", s.server->port());
  client.set_keep_alive(false);
  httplib::Headers headers = {{"Authorization", "Bearer " + s.key}};
  const std::string body = BODY.dump();
  for (auto _ : state) {
    auto res = client.Post("/v1/embeddings", headers, body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("bare request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
}
BENCHMARK(BM_ServerExchangeBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
