// The picture embedders' input path on full-HD frames: decode a JPEG, resize to 256 x 256
// (antialiased bilinear), normalise to a channels-first float tensor. The frames are written
// to <build>/bench/image_frames so bench/image_bench.py can time Pillow on the same files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "reelkit/image/image.h"

using namespace reelkit::util;

namespace {

// Times four steps on synthetic full-HD frames: the whole path from JPEG to float tensor, decoding
// alone, resizing alone, and encoding a thumbnail. The first call to frames() makes the JPEGs,
// writes them to disk and keeps them in memory, and later calls share that list. Each benchmark
// calls it before its timed loop, so making the frames is not counted.
constexpr int kFrames = 8;

// Gradients, shapes and grain at 1920 x 1080, encoded at quality 90: about the size and
// entropy of a frame from an episode.
std::string make_frame(int seed) {
  // A fixed seed per frame makes the grain repeat from run to run with the same standard library.
  std::mt19937 rng{static_cast<uint32_t>(seed)};
  std::uniform_int_distribution<int> grain(-12, 12);
  RgbImage img(1920, 1080);
  const double cx = 500 + 120 * seed, cy = 300 + 60 * seed;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      uint8_t* p = img.at(x, y);
      // The disc, of radius 260, stays inside the picture for every seed used: seed 7 centres it
      // at (1340, 720), so it reaches x 1600 and y 980.
      const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < 260.0 * 260.0;
      const double v[3] = {disc ? 230.0 : 255.0 * x / 1919, disc ? 60.0 : 255.0 * y / 1079,
                           128 + 90 * std::sin(x / 37.0 + seed) * std::cos(y / 23.0)};
      // Grain can push a gradient out of range (255 + 12 = 267, 0 - 12 = -12), and converting such
      // a double to uint8_t is undefined, so the clamp must come first.
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(v[c] + grain(rng), 0.0, 255.0));
    }
  }
  return encode_jpeg(img, {90, false});
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    const std::filesystem::path dir = std::filesystem::path(RK_BINARY_DIR) / "bench" / "image_frames";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kFrames; ++i) {
      out.push_back(make_frame(i));
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the next frame is made.
      std::ofstream(dir / ("frame_" + std::to_string(i) + ".jpg"), std::ios::binary) << out.back();
    }
    return out;
  }();
  return all;
}

void BM_DecodeResizeNormalise(benchmark::State& state) {
  const auto& f = frames();
  const Filter filter = state.range(0) == 0 ? Filter::Bilinear : Filter::Bicubic;
  size_t i = 0;
  for (auto _ : state) {
    // Cycling through the 8 frames gives each one 125 of the 1,000 iterations.
    const RgbImage img = decode_rgb(f[i++ % f.size()]);
    const std::vector<float> t =
        to_chw(resize(img, 256, 256, filter), {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeResizeNormalise)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const auto& f = frames();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decode_rgb(f[i++ % f.size()]).pixels.data());
}
BENCHMARK(BM_Decode)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_Resize256(benchmark::State& state) {
  // Decoded once outside the loop, so only the resize is timed.
  const RgbImage img = decode_rgb(frames()[0]);
  for (auto _ : state) benchmark::DoNotOptimize(resize(img, 256, 256, Filter::Bilinear).pixels.data());
}
BENCHMARK(BM_Resize256)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_EncodeThumbnailJpeg(benchmark::State& state) {
  const RgbImage thumb = resize(decode_rgb(frames()[0]), 320, 180, Filter::Bicubic);
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(thumb, {82, true}).size());
}
BENCHMARK(BM_EncodeThumbnailJpeg)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
