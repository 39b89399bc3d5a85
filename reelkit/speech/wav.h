// The PCM WAV files of the speech layer: reading the 16 kHz mono speech WAV's layout and cutting
// a stretch of it into another WAV for loop repair.
// Thread safety: plain functions on files the caller owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace reelkit::speech {

struct WavLayout {
  int channels = 0;
  int sample_rate = 0;
  int bytes_per_sample = 0;
  int format = 0;             // 1: PCM
  uint64_t data_offset = 0;   // where the samples begin
  uint64_t frames = 0;        // whole frames in the data chunk (as far as the file holds them)
  double duration() const { return sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0.0; }
};

// Reads the "fmt " and "data" chunks (other RIFF chunks are skipped). Throws std::runtime_error
// naming the file when it is not a readable PCM WAV.
WavLayout read_wav_layout(const std::filesystem::path& path);

// Seconds [start, end) of a PCM WAV as another WAV at `dest`, with the source's channel count,
// sample width and rate; the frames past the file's end are simply missing, and a start past
// the end gives a WAV with no frames. Throws std::runtime_error when the source cannot be read
// or `dest` cannot be written.
void wav_slice(const std::filesystem::path& audio, double start, double end, const std::filesystem::path& dest);

}  // namespace reelkit::speech
