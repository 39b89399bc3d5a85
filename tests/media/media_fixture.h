// Shared helpers of the media tests: a temporary folder removed at the end, small files, and
// media generated with ffmpeg's lavfi sources at test time (nothing is committed).
#pragma once

#include "tests/support/fifo_guard.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "reelkit/util/process.h"

namespace reelkit::media::mediatest {

namespace fs = std::filesystem;

// A scratch folder for one test (the shared helper, under the name these tests use).
class TempDir : public reelkit::testing::Scratch {
 public:
  TempDir() : Scratch("rk-media") {}
  const fs::path& path() const { return root(); }
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs ffmpeg to build a fixture; fails the test with ffmpeg's message when it cannot.
inline void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 120;
  auto r = util::run_process(cmd, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A minimal picture-subtitle (PGS) stream: two display sets with only a composition segment.
inline void write_pgs(const fs::path& path) {
  auto seg = [](int type, const std::string& payload, uint32_t pts) {
    return std::string("PG") + be32(pts) + be32(0) + std::string(1, static_cast<char>(type)) +
           be16(static_cast<unsigned>(payload.size())) + payload;
  };
  std::string pcs = be16(64) + be16(48) + std::string("\x10", 1) + be16(0) +
                    std::string("\x80\x00\x00\x00", 4);
  write_file(path, seg(0x16, pcs, 0) + seg(0x80, "", 0) + seg(0x16, pcs, 90000) + seg(0x80, "", 90000));
}

// A FIFO named like a media file. A reader that opens it blocks until a writer comes; so that a
// faulty reader fails its test instead of hanging the suite, a guard thread plays the writer
// after a grace period (writing `bytes`, then closing) unless the test ended first.
using FifoGuard = reelkit::testing::FifoGuard;

}  // namespace reelkit::media::mediatest
