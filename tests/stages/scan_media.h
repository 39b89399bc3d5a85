// Short media files for the probe and subtitles stages and the `index` command's tests, made
// with ffmpeg's test sources in a scratch folder.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::ingest::testing {

inline void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process(args, o);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

inline const char* kSrtEn = "1\n00:00:00,100 --> 00:00:00,900\nHello there\n\n2\n00:00:01,000 --> 00:00:01,800\nGeneral Kenobi\n\n";
inline const char* kSrtFr = "1\n00:00:00,100 --> 00:00:00,900\nBonjour\n\n";

// Video with two audio tracks and two subtitle tracks (English and French), `seconds` long;
// `tone` changes the content.
inline void make_clip(const std::filesystem::path& out, const std::filesystem::path& work, int tone = 440,
                      int seconds = 2) {
  reelkit::testing::write_text(work / "en.srt", kSrtEn);
  reelkit::testing::write_text(work / "fr.srt", kSrtFr);
  const std::string d = std::to_string(seconds);
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=" + d, "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(tone) + ":duration=" + d, "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(tone * 2) + ":duration=" + d, "-i", (work / "en.srt").string(), "-i",
              (work / "fr.srt").string(), "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-map", "4", "-c:v",
              "mpeg4", "-c:a", "pcm_s16le", "-c:s", "srt", "-metadata:s:s:0", "language=eng", "-metadata:s:s:1",
              "language=fre", out.string()});
}

// A plain video with one audio track and no subtitles.
inline void make_plain(const std::filesystem::path& out, int tone = 440, int seconds = 1) {
  const std::string d = std::to_string(seconds);
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + d, "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(tone) + ":duration=" + d, "-c:v", "mpeg4", "-c:a", "aac",
              out.string()});
}

inline void make_wav(const std::filesystem::path& out, int tone = 440) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":duration=1", out.string()});
}

}  // namespace reelkit::ingest::testing
