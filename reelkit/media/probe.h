// A media file's technical facts read with ffprobe (no picture is decoded): duration, frame
// rate, picture size, start timecode, creation time, and the audio and subtitle streams.
// ffprobe runs through the media tool runner; its JSON report is parsed here into plain
// records. No state: every function may run on any number of threads at once.
#pragma once

#include "reelkit/util/errors.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelkit/util/pyjson.h"

namespace reelkit::media {

struct ProbeError : public Error {
 public:
  explicit ProbeError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

// ffprobe codec names of subtitles that carry text; every other subtitle codec is pictures.
inline const std::array<const char*, 15> TEXT_SUBTITLE_CODECS = {
    "ass", "jacosub", "microdvd", "mov_text", "mpl2", "realtext", "sami", "srt",
    "ssa", "stl", "subrip", "subviewer", "text", "vplayer", "webvtt"};

struct AudioStream {
  long long index = 0;
  std::optional<std::string> codec;
  long long channels = 1;
  std::optional<std::string> layout;
  std::optional<long long> sample_rate;
  std::optional<std::string> language;
  std::optional<std::string> title;
  bool default_ = false;  // "default" in the stored JSON
  bool operator==(const AudioStream&) const = default;
};

struct SubtitleStream {
  long long index = 0;
  std::optional<std::string> codec;
  std::optional<std::string> language;
  std::optional<std::string> title;
  bool default_ = false;  // "default" in the stored JSON
  bool forced = false;
  bool is_text() const;
  bool operator==(const SubtitleStream&) const = default;
};

struct ProbeResult {
  std::optional<double> duration_sec;
  std::optional<double> fps;
  std::optional<long long> width;
  std::optional<long long> height;
  std::optional<std::string> tc_start;
  std::optional<std::string> creation_time;
  std::vector<AudioStream> audio_streams;
  std::vector<SubtitleStream> subtitle_streams;

  bool has_audio() const { return !audio_streams.empty(); }
  bool has_video() const { return width.has_value(); }
  // {"audio": [...], "subtitle": [...]}, fields in declaration order, Python json.dumps text
  // (", " and ": ", ASCII with \u escapes). The index stores this text.
  std::string streams_json() const;
};

// Runs ffprobe (a bare name or a path) on the file and parses its report.
ProbeResult probe(const std::string& path, const std::string& ffprobe = "ffprobe",
                  double timeout = 60);

// Turns ffprobe's decoded JSON report on one file into a result. Throws ProbeError
// "unreadable ffprobe output: ..." for a stream without "index" or a number that does not
// convert.
ProbeResult parse_ffprobe(const util::json& data);

// Module steps, public for their tests.
// "30000/1001" -> 29.97; none for none, "", "0/0", a zero denominator or a non-number.
std::optional<double> _parse_rate(const std::optional<std::string>& rate);
// The stream tags' language, trimmed and lower-cased; none for "", "und", "unknown".
std::optional<std::string> _lang(const util::json& tags);

}  // namespace reelkit::media
