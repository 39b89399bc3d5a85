// Helpers of the speech tests: PCM WAV files written byte by byte, and the paths of the
// stand-in program and of the whisper.cpp build that setup places beside the build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::speech::testing {

// Builds the whole file in memory first, because both the RIFF and the data length must be written
// before the bytes they count. Samples go out little-endian and already interleaved: 64 samples
// with two channels make 32 frames. The sample bytes fit bits values of 16 and 24.
inline void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples, int rate = 16000,
                      int channels = 1, int bits = 16, bool extra_chunk = false) {
  std::string data;
  for (int16_t s : samples) {
    data.push_back(static_cast<char>(s & 0xff));
    data.push_back(static_cast<char>((s >> 8) & 0xff));
    // The third, high byte repeats the sign, so -2 becomes fe ff ff and keeps its value at 24
    // bits.
    if (bits == 24) data.push_back(static_cast<char>(s < 0 ? 0xff : 0));
  }
  auto u32 = [](uint32_t v) {
    std::string o;
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return o;
  };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  const int block = channels * bits / 8;
  std::string fmt = "fmt " + u32(16) + u16(1) + u16(static_cast<uint16_t>(channels)) + u32(rate) +
                    u32(rate * block) + u16(static_cast<uint16_t>(block)) + u16(static_cast<uint16_t>(bits));
  // RIFF chunks start at even offsets, so this 3-byte chunk is followed by a pad byte that its
  // size doesn't count.
  std::string list = extra_chunk ? "LIST" + u32(3) + "abc" + std::string(1, '\0') : "";
  std::string body = "WAVE" + fmt + list + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << u32(static_cast<uint32_t>(body.size())) << body;
}

// An empty variable counts as unset and gives the compiled-in folder.
inline std::filesystem::path build_dir() {
  const char* env = std::getenv("RK_TEST_BUILD_DIR");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(RK_BINARY_DIR);
}

inline std::filesystem::path fake_whisper_cli() { return build_dir() / "tests" / "fake_whisper_cli"; }

}  // namespace reelkit::speech::testing
