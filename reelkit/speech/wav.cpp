/*
 * Finds the samples of a PCM WAV by walking its RIFF chunks, and copies a time range of them
 * unchanged behind a new 44-byte header. wav_slice takes the layout from read_wav_layout and
 * counts in whole frames, one sample for each channel, so the channels stay in step. Numbers are
 * read and written byte by byte in little-endian order, whatever the host's order is.
 */
#include "reelkit/speech/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace reelkit::speech {

namespace fs = std::filesystem;

namespace {

// The top byte is widened first: as an int, 0x80 or more would be shifted into the sign bit.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

[[noreturn]] void bad(const fs::path& path, const std::string& why) {
  throw std::runtime_error(path.filename().string() + ": " + why);
}

}  // namespace

WavLayout read_wav_layout(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bad(path, "cannot be opened");
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    bad(path, "not a WAV file");
  WavLayout w;
  bool have_fmt = false;
  uint64_t pos = 12;
  while (pos + 8 <= size) {
    unsigned char ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(ch), 8)) break;
    const uint64_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (len < 16) bad(path, "malformed fmt chunk");
      unsigned char f[16];
      if (!in.read(reinterpret_cast<char*>(f), 16)) bad(path, "truncated fmt chunk");
      w.format = le16(f);
      w.channels = le16(f + 2);
      w.sample_rate = static_cast<int>(le32(f + 4));
      w.bytes_per_sample = le16(f + 14) / 8;
      if (w.format == 0xFFFE && len >= 40) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format decides
        unsigned char ext[24];
        // The sub-format begins at byte 24 of the chunk, which is byte 8 here after the 16 already
        // read; its first two bytes hold the format code.
        if (in.read(reinterpret_cast<char*>(ext), 24)) w.format = le16(ext + 8);
      }
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) bad(path, "data before fmt");
      w.data_offset = pos + 8;
      // The header may promise more than the file holds. With len 32000, 20001 bytes left and
      // 2-byte frames, 10000 frames count.
      const uint64_t avail = std::min<uint64_t>(len, size - w.data_offset);
      const uint64_t frame = static_cast<uint64_t>(w.channels) * w.bytes_per_sample;
      // Zero channels or fewer than 8 bits per sample would make the division below divide by
      // zero.
      if (frame == 0) bad(path, "malformed fmt chunk");
      w.frames = avail / frame;
      if (w.format != 1) bad(path, "not PCM");
      return w;
    }
    // RIFF pads an odd chunk with one byte its length leaves out: a 5-byte chunk at 12 puts the
    // next at 12 + 8 + 5 + 1 = 26.
    pos += 8 + len + (len & 1);
  }
  bad(path, "no audio data");
}

void wav_slice(const fs::path& audio, double start, double end, const fs::path& dest) {
  const WavLayout w = read_wav_layout(audio);
  const uint64_t frame = static_cast<uint64_t>(w.channels) * w.bytes_per_sample;
  const double first_d = std::trunc(std::max(0.0, start) * w.sample_rate);
  // Capped at w.frames so that the subtraction for count can't wrap below zero.
  const uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(first_d), w.frames);
  // An end before start gives 0; a negative double has no defined conversion to an unsigned type.
  const double want_d = std::max(0.0, std::trunc((end - start) * w.sample_rate));
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(want_d), w.frames - first);

  std::vector<char> data(count * frame);
  {
    std::ifstream in(audio, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(w.data_offset + first * frame));
    if (count > 0 && !in.read(data.data(), static_cast<std::streamsize>(data.size())))
      bad(audio, "cannot be read");
  }
  std::string header;
  header += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, plus the samples.
  put32(header, static_cast<uint32_t>(36 + data.size()));
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, 1);
  put16(header, static_cast<uint16_t>(w.channels));
  put32(header, static_cast<uint32_t>(w.sample_rate));
  put32(header, static_cast<uint32_t>(w.sample_rate * frame));
  put16(header, static_cast<uint16_t>(frame));
  put16(header, static_cast<uint16_t>(w.bytes_per_sample * 8));
  header += "data";
  put32(header, static_cast<uint32_t>(data.size()));
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a full disk may show only now; hence the test after it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + dest.string());
}

}  // namespace reelkit::speech
