// Footage the benchmarks make with ffmpeg from its own test sources (lavfi), so that no run
// needs media files from outside: one way to call ffmpeg, one way to keep a large clip between
// runs, one way to turn one clip into many distinct files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelkit/util/process.h"

namespace reelkit::bench {

// Runs `ffmpeg -nostdin -hide_banner -loglevel error -y <args> <out>`; throws with what ffmpeg
// said when it fails or runs past `timeout_s`.
inline void make_media(const std::vector<std::string>& args, const std::filesystem::path& out,
                       double timeout_s = 600) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  util::ProcessOptions o;
  o.timeout_s = timeout_s;
  auto r = util::run_process(argv, o);
  if (r.exit_code != 0) throw std::runtime_error("making " + out.filename().string() + " failed: " + r.err);
}

// A clip kept in build/bench-media between runs (some take minutes to make): made once, under
// a temporary name renamed when whole, so a run cut short never leaves half a clip to reuse.
inline std::filesystem::path kept_media(const std::string& name, const std::vector<std::string>& args,
                                        double timeout_s) {
  const std::filesystem::path dir = std::filesystem::path(RK_BINARY_DIR) / "bench-media";
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / name;
  if (!std::filesystem::exists(out)) {
    // The temporary keeps the clip's extension: ffmpeg picks the container by it.
    const std::filesystem::path making = dir / ("making-" + name);
    make_media(args, making, timeout_s);
    std::filesystem::rename(making, out);
  }
  return out;
}

// `count` files in `dir` named "<prefix><i><ext>", i from 0: the bytes of `first`, each with
// its last byte set to i (the first left as it is), so each file has content of its own for
// the fingerprints while ffmpeg still reads them all alike.
inline std::vector<std::filesystem::path> distinct_copies(const std::filesystem::path& first,
                                                          const std::filesystem::path& dir,
                                                          const std::string& prefix, const std::string& ext,
                                                          int count) {
  std::ifstream in(first, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::filesystem::path> out;
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path p = dir / (prefix + std::to_string(i) + ext);
    out.push_back(p);
    if (i == 0 && p == first) continue;
    std::string b = bytes;
    if (i) b.back() = static_cast<char>(i);
    std::ofstream(p, std::ios::binary) << b;
  }
  return out;
}

}  // namespace reelkit::bench
