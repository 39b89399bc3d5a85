// Field-recorder metadata of WAV-family files (RIFF, RF64, BW64): the Broadcast WAV "bext"
// time reference and labels, and the iXML track list with project, scene, take, tape and
// note. The RIFF chunks are walked directly (ds64 sizes followed); audio is skipped by
// seeking, never read. Only regular files are read (a FIFO or device gives none). iXML is
// untrusted: it is parsed strictly (expat), documents with a DTD are refused, no entity is
// expanded, and every label is valid UTF-8. No shared state: calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkit::media {

struct WavTrack {
  int64_t channel = 0;   // zero-based (the one-based iXML index minus one; 0 gives -1)
  std::string name;
  std::string function;
  bool operator==(const WavTrack&) const = default;
};

struct WavMeta {
  std::optional<int64_t> channels;
  std::optional<int64_t> sample_rate;
  std::optional<uint64_t> time_reference;  // samples from midnight to the first sample
  std::optional<std::string> origination_date;
  std::string description;
  std::vector<WavTrack> tracks;
  std::optional<std::string> scene;
  std::optional<std::string> take;
  std::optional<std::string> tape;
  std::optional<std::string> project;
  std::optional<std::string> note;

  // time_reference / sample_rate; none without either (or with a rate of 0).
  std::optional<double> tc_start_sec() const;
};

inline constexpr uint64_t MAX_META_CHUNK = 4194304;

// None when the file cannot be opened, is not a regular file, or is not a RIFF/RF64/BW64
// WAVE file. Damaged content
// never raises; a failing read or a seek past the largest file offset (only a corrupt ds64
// size asks for one) throws std::system_error.
std::optional<WavMeta> read_wav_metadata(const std::filesystem::path& path);

// Module steps, public for their tests.
void _parse_bext(std::string_view body, WavMeta& meta);
void _parse_ixml(std::string_view body, WavMeta& meta);
std::string _text(std::string_view field);

}  // namespace reelkit::media
