// Character assignment at the size of a long series: 200,000 faces of 512-value fingerprints in
// 400 files, against a plain all-pairs loop over the same vectors.
//
// Prints, for a first scan (every face waiting: resemblance finds nothing, grouping makes the
// groups) and for a matching run (every second face waiting, the others placed), the time and
// the peak memory the run added (VmHWM, reset before each run), and the all-pairs loop's time,
// measured on the first 1,000 faces against all of them and scaled to every face.
//
//   bench_characters [faces] [dim]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/args.h"
#include "reelkit/index/database.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int faces = 200000, dim = 512;
  bench::Args("Grouping and matching faces into characters, on a generated index.")
      .positional("faces", faces, "faces in the index")
      .positional("dims", dim, "values of a face's fingerprint")
      .read(argc, argv);
  const int files = std::max(1, faces / 500), people_per_file = 10, people = 40;
  const auto dir = std::filesystem::temp_directory_path() / ("rk-characters-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  index::Database db(dir / "index.db");

  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> bases(people, std::vector<float>(dim));
  for (auto& b : bases) {
    double n = 0;
    for (auto& x : b) n += double(x = normal(rng)) * x;
    for (auto& x : b) x = float(x / std::sqrt(n));
  }
  // Faces cycle through the file's people, so every block of ten rows holds each of them once.
  // Every face as float32 too, for the all-pairs loop.
  std::vector<float> all(size_t(faces) * dim);
  auto t0 = Clock::now();
  db.session([&](index::Connection& c) {
    c.execute("INSERT INTO libraries (id, name, root_path, show_label) VALUES ('lib', 'lib', '/m', 'Show')");
    index::Statement face(c,
                          "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint) "
                          "VALUES (?, ?, ?, 0, 0, 64, 64, 0.9, 'x.jpg', ?)");
    int made = 0;
    for (int f = 0; f < files; ++f) {
      const std::string a = "a" + std::to_string(f), s = "s" + std::to_string(f);
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, 'lib', ?, ?, 1)",
                {a, "/m/" + a + ".mkv", a});
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                "VALUES (?, ?, 0, 0, 1, 0, 't')",
                {s, a});
      const int here = f == files - 1 ? faces - made : faces / files;
      for (int i = 0; i < here; ++i, ++made) {
        const auto& base = bases[(f * 3 + i % people_per_file) % people];
        std::vector<float> v(dim);
        double n = 0;
        for (int k = 0; k < dim; ++k) n += double(v[k] = base[k] + 0.2f * normal(rng) / std::sqrt(float(dim))) * v[k];
        for (int k = 0; k < dim; ++k) all[size_t(made) * dim + k] = v[k] = float(v[k] / std::sqrt(n));
        face.bind(1, "f" + std::to_string(made)).bind(2, s).bind(3, a).bind(4, index::Blob{util::to_float16_bytes(v)});
        face.step();
        face.reset();
      }
    }
  });
  std::printf("%d faces x %d values in %d files: index written in %.1f s\n", faces, dim, files, seconds_since(t0));
  const double vectors_mb = double(faces) * dim * 4 / 1e6;
  std::printf("the vectors as float32: %.0f MB\n", vectors_mb);

  auto run = [&](const char* what, auto&& work) {
    reset_peak();
    const long before = status_kb("VmRSS:");
    auto t = Clock::now();
    people::RunCounts stats = db.session(work);
    const double took = seconds_since(t);
    const double peak_mb = double(status_kb("VmHWM:") - before) / 1024.0 * 1.048576;
    std::printf("%-34s %7.2f s  peak +%6.0f MB (%.2fx the vectors)  named %d matched %d grouped %d waiting %d\n", what,
                took, peak_mb, peak_mb / vectors_mb, stats.named, stats.matched, stats.grouped, stats.waiting);
    return took;
  };
  const double first = run("first scan (grouping)", [](index::Connection& c) { return people::assign_characters(c, "lib"); });
  db.session([](index::Connection& c) {
    c.execute("UPDATE faces SET character_id = NULL, assigned_by = NULL WHERE (rowid / 10) % 2 = 0");
  });
  const double matching = run("matching run (every 2nd waiting)", [](index::Connection& c) {
    return people::assign_characters(c, "lib", false, false, false);
  });

  // The plain loop: every face against every other, best similarity kept.
  const int sample = std::min(faces, 1000);
  auto t = Clock::now();
  double checksum = 0;
  for (int i = 0; i < sample; ++i) {
    float best = -2;
    const float* a = &all[size_t(i) * dim];
    for (int j = 0; j < faces; ++j) {
      if (j == i) continue;
      const float* b = &all[size_t(j) * dim];
      float s = 0;
      for (int k = 0; k < dim; ++k) s += a[k] * b[k];
      best = std::max(best, s);
    }
    checksum += best;
  }
  const double loop = seconds_since(t) * double(faces) / sample;
  std::printf("plain all-pairs loop (scaled from %d faces): %.0f s (checksum %.3f)\n", sample, loop, checksum);
  std::printf("speed-up: first scan %.0fx, matching run %.0fx\n", loop / first, loop / matching);
  std::filesystem::remove_all(dir);
  return 0;
}
