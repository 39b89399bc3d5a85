// Media reading speed: the library walk against `find -type f` on the same tree, content
// fingerprints of 10 MB files (warm and with the page cache dropped per file), and ffprobe
// runs four at a time. Fixtures are built once under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench/support/clips.h"
#include "reelkit/media/discover.h"
#include "reelkit/media/probe.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

// The process id keeps two runs at the same time apart. Cleanup at the end of the file rebuilds
// this name by itself, so the two expressions must stay the same or the fixtures are left behind.
fs::path bench_root() {
  fs::path p = fs::temp_directory_path() / ("rk-media-bench-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  ::close(fd);
}

// 100,000 files: 1,000 folders of 100 (90 media, 10 other), two levels deep.
const fs::path& walk_tree() {
  // A function-local static is built once, on the first call. Both walk benchmarks call this
  // before their timing loop, so the making of the tree is never timed.
  static const fs::path root = [] {
    fs::path r = bench_root() / "walk";
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 50; ++b) {
        fs::path d = r / ("show " + std::to_string(a)) / ("season " + std::to_string(b));
        fs::create_directories(d);
        for (int f = 0; f < 100; ++f)
          touch(d / ("ep " + std::to_string(f) + (f % 10 == 9 ? ".nfo" : ".mkv")));
      }
    }
    return r;
  }();
  return root;
}

void BM_IterMedia100k(benchmark::State& state) {
  const fs::path& root = walk_tree();
  size_t n = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the files of one walk and not the sum of five.
    n = 0;
    auto walk = media::iter_media(root);
    while (walk.next()) ++n;
  }
  state.counters["media_files"] = static_cast<double>(n);
}
BENCHMARK(BM_IterMedia100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FindTypeF100k(benchmark::State& state) {
  const fs::path& root = walk_tree();
  size_t lines = 0;
  for (auto _ : state) {
    // The time includes starting the process and collecting its output. One path is printed per
    // line and the fixture names hold spaces but no newlines, so newlines count files. The .nfo
    // files are counted too: 100,000 in all, of which 90,000 are .mkv.
    auto r = util::run_process({"find", root.string(), "-type", "f"});
    lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
  state.counters["files"] = static_cast<double>(lines);
}
// Wall time is what counts here, because most of the work is done in the child process and not on
// this thread.
BENCHMARK(BM_FindTypeF100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 1,000 files of 10 MB. The fingerprint reads only the first and last MiB, so those are real
// random bytes and the middle is left as a hole to spare 8 GB of writes.
const std::vector<fs::path>& fingerprint_files() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::path d = bench_root() / "fp";
    fs::create_directories(d);
    // The fixed seed gives the same bytes in every run. The generator is not reseeded between
    // files, so their contents differ from one another.
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    const off_t size = 10 * 1000 * 1000;
    for (int i = 0; i < 1000; ++i) {
      fs::path p = d / ("f" + std::to_string(i) + ".mkv");
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (auto& c : block) c = static_cast<char>(rng());
      if (::pwrite(fd, block.data(), block.size(), 0) < 0) throw std::runtime_error("write");
      for (auto& c : block) c = static_cast<char>(rng());
      // The tail starts at 10,000,000 - 1,048,576 = 8,951,424 and ends exactly at the full size,
      // which also sets the file's length. The bytes from 1,048,576 up to that start are never
      // written and stay a hole.
      if (::pwrite(fd, block.data(), block.size(), size - static_cast<off_t>(block.size())) < 0)
        throw std::runtime_error("write");
      ::close(fd);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

// The sync comes first because POSIX_FADV_DONTNEED does not drop dirty pages, and freshly written
// fixtures may still have some. Offset 0 with length 0 means the whole file.
void drop_cache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_Fingerprint1000x10MB(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const auto& files = fingerprint_files();
  for (auto _ : state) {
    if (cold) {
      // Every file is dropped before the first one is read, with the clock stopped, so a cold pass
      // times only the reading.
      state.PauseTiming();
      for (const auto& f : files) drop_cache(f);
      state.ResumeTiming();
    }
    for (const auto& f : files) benchmark::DoNotOptimize(media::fingerprint(f, 10 * 1000 * 1000));
  }
  state.SetLabel(cold ? "page cache dropped" : "warm");
}
BENCHMARK(BM_Fingerprint1000x10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const std::vector<fs::path>& probe_files() {
  static const std::vector<fs::path> files = [] {
    fs::path d = bench_root() / "probe";
    fs::create_directories(d);
    fs::path first = d / "clip-0.mkv";
    // Only this clip is encoded: 10 seconds of a generated picture and tone. The other 99 are
    // copies, which keeps setup short and gives each probe the same work.
    bench::make_media({"-f", "lavfi", "-i", "testsrc=d=10:s=320x240:r=25", "-f", "lavfi", "-i", "sine=d=10",
                       "-c:v", "mpeg4", "-c:a", "aac"},
                      first);
    std::vector<fs::path> out{first};
    for (int i = 1; i < 100; ++i) {
      fs::path p = d / ("clip-" + std::to_string(i) + ".mkv");
      fs::copy_file(first, p, fs::copy_options::overwrite_existing);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

// 100 files with state.range(0) probes at a time (4 is the quick pass's width; 1 for scale).
void BM_Probe100Files(benchmark::State& state) {
  const auto& files = probe_files();
  for (auto _ : state) {
    // A new counter for each pass hands every index to exactly one worker. A worker stops at its
    // first index past the end, so with 4 workers and 100 files the counter finishes at 104.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < state.range(0); ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();)
          benchmark::DoNotOptimize(media::probe(files[i].string()));
      });
    }
    // The join must come before the end of the pass, since the workers hold references to its
    // counter. Starting and joining the threads is part of the measured time.
    for (auto& t : workers) t.join();
  }
}
BENCHMARK(BM_Probe100Files)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Its one static object removes the fixtures when the program exits normally. The error code
// overload keeps a failed removal from throwing out of a destructor, and a folder that was never
// made is no error.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("rk-media-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
