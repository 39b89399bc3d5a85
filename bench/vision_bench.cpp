// Picture embedders on their stand-in graphs: per-picture preprocessing (decode, resize,
// scale) timed apart from the model runs, and 256 pictures end to end. The stand-ins are tiny,
// so the run figures measure our binding and batching, not a real model's arithmetic; the
// preprocessing figures are what the real models pay too.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "reelkit/image/image.h"
#include "reelkit/models/clip.h"
#include "reelkit/models/hashes.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/models/pe_core.h"
#include "reelkit/models/siglip.h"
#include "reelkit/util/crypto.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
const std::string REV = "beefbeefbeefbeefbeefbeefbeefbeefbeefbeef";

fs::path fixture(const std::string& rel) { return fs::path(RK_SOURCE_DIR) / "tests/fixtures" / rel; }

// A models folder seeded like the hub cache, removed at exit.
struct Cache {
  // The random name keeps runs at the same time from sharing a folder or deleting each other's
  // files.
  fs::path root = fs::temp_directory_path() / ("rk-vision-bench-" + util::uuid4());
  // Names the ONNX Runtime library first, then lays out the three model families. Code that opens
  // a session must therefore have called cache() before.
  Cache() {
    fs::path lib = fs::path(RK_BINARY_DIR) / "deps" / ORT_LIBRARY_NAME;
    set_ort_library_path(lib);
    // The fixtures lie flat in one folder, so only the last part of the hub's file name is used: a
    // name such as "a/b.onnx" is taken from models/siglip/b.onnx, yet is stored under its full
    // name.
    for (const auto& [key, file] : siglip::FILES())
      put(siglip::REPO, file,
          key == "tokenizer" ? fixture("tokenizers/bart_bpe.json")
                             : fixture("models/siglip") / fs::path(file).filename());
    for (const auto& [key, file] : clip::CLIP_FILES())
      put(clip::CLIP_REPO, file,
          key == "tokenizer" ? fixture("tokenizers/clip_bpe.json")
                             : fixture("models/clip") / fs::path(file).filename());
    // Here a key holds a list of names, and each is used whole below the fixture folder. The repo
    // name is made up; BM_PECoreEmbed256 must pass the same one to hooks.
    for (const auto& [key, names] : pe_core::FILES())
      for (const auto& name : names)
        put("bench/pe-core", name,
            key == "tokenizer" ? fixture("tokenizers/clip_bpe.json") : fixture("models/pe_core") / name);
  }
  // Runs at program exit, as the cache is a static. The error code keeps a failed removal from
  // throwing out of a destructor, which would end the program.
  ~Cache() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& repo, const std::string& file, const fs::path& src) {
    auto dst = HubClient::cache_path(root, repo, file, REV);
    fs::create_directories(dst.parent_path());
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    testing::register_sha256(repo, file, util::sha256_file_hex(src));
  }
  ModelHooks hooks(const std::string& repo) const {
    ModelHooks h;
    h.source = ModelSource{repo, REV};
    return h;
  }
};

// The first call does the copying and hashing, so a benchmark has to make it before its timing
// loop.
Cache& cache() {
  static Cache c;
  return c;
}

// 256 distinct 640 x 360 keyframe-sized JPEGs.
const std::vector<std::string>& pictures() {
  // Kept in a static because Google Benchmark may call a benchmark function several times while it
  // settles the iteration count; the pictures are made and encoded once for all of them.
  static const std::vector<std::string> pics = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      util::RgbImage img(640, 360);
      for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
          auto* p = img.at(x, y);
          // The masks wrap values at 256, and i shifts the pattern from picture to picture. For i
          // = 1 at x = 10, y = 20 the three bytes are 13, 41 and 31.
          p[0] = uint8_t((x + i * 3) & 255);
          p[1] = uint8_t((y * 2 + i) & 255);
          p[2] = uint8_t((x ^ y ^ i) & 255);
        }
      out.push_back(util::encode_jpeg(img, {85, false}));
    }
    return out;
  }();
  return pics;
}

// Walks the pictures in turn and starts over after the last, so the time is an average over
// different inputs. One iteration is one picture, which makes the item rate pictures per second.
void BM_SiglipPreprocess(benchmark::State& state) {
  const auto& pics = pictures();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(siglip::preprocess(pics[i++ % pics.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SiglipPreprocess)->Unit(benchmark::kMillisecond);

// The vision stand-in alone on ready float16 slices of 16.
void BM_SiglipInferenceOnly(benchmark::State& state) {
  // The call to cache() also sets the runtime library's path, which must happen before
  // create_session.
  auto path = HubClient::cache_path(cache().root, siglip::REPO, siglip::FILES().at("vision"), REV);
  auto sess = create_session(path.string(), 4, true, true);
  std::vector<float> slice(16 * 3 * 256 * 256, 0.25f);
  Feed feed;
  // Built once and reused, so the conversion to float16 stays outside the timing.
  feed.emplace("pixel_values", Tensor::of_float16({16, 3, 256, 256}, slice));
  for (auto _ : state) benchmark::DoNotOptimize(sess->run({}, feed));
  state.SetItemsProcessed(state.iterations() * 16);
}
// Wall time, because the default CPU time counts the calling thread alone and would miss work done
// on the session's other threads.
BENCHMARK(BM_SiglipInferenceOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SiglipEmbed256(benchmark::State& state) {
  SiglipEmbedder e(cache().root, 4, 1.0, 300, cache().hooks(siglip::REPO));
  e.embed_images({pictures()[0]});  // loads outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(e.embed_images(pictures()));
  // An iteration embeds the whole set, so three iterations count as 768 pictures.
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SiglipEmbed256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PECorePreprocess(benchmark::State& state) {
  const auto& pics = pictures();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pe_core::preprocess(pics[i++ % pics.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PECorePreprocess)->Unit(benchmark::kMillisecond);

void BM_PECoreEmbed256(benchmark::State& state) {
  PECoreEmbedder e(cache().root, 4, 1.0, 300, cache().hooks("bench/pe-core"));
  // As with SigLIP, one picture goes through first so that loading the model is not timed.
  e.embed_images({pictures()[0]});
  for (auto _ : state) benchmark::DoNotOptimize(e.embed_images(pictures()));
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PECoreEmbed256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Uses the same pictures as the other two preprocessing benchmarks, so their figures can be set
// side by side.
void BM_ClipPreprocess(benchmark::State& state) {
  const auto& pics = pictures();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(clip::preprocess(pics[i++ % pics.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClipPreprocess)->Unit(benchmark::kMillisecond);

void BM_ClipEmbed256(benchmark::State& state) {
  // The embedder lives for this one call of the function, so its model is loaded anew here and not
  // shared with another benchmark.
  ClipEmbedder e(cache().root, 4, 1.0, 300, cache().hooks(clip::CLIP_REPO));
  e.embed_images({pictures()[0]});
  for (auto _ : state) benchmark::DoNotOptimize(e.embed_images(pictures()));
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ClipEmbed256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace reelkit::models

// Stands outside the namespaces because it defines main, which must be global.
BENCHMARK_MAIN();
