// Test media for the picture tests, made once per test program with ffmpeg's lavfi sources:
// hard cuts between flat colours and a moving test pattern, a file without video, a cut-off
// file, a text file, and stand-in ffmpeg programs for failures no real file provokes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "tests/support/support.h"

namespace reelkit::ingest::testclips {

namespace fs = std::filesystem;

inline const testing::Scratch& clip_dir() {
  static testing::Scratch dir("rk-clips");
  return dir;
}

inline void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process(argv, o);
  if (r.exit_code != 0) throw std::runtime_error("making a test clip failed: " + r.err);
}

// 12 s at 640x360, 24 fps: red 0-3 s, moving test pattern 3-8 s, blue 8-12 s.
inline fs::path cut_clip(const std::string& ext = "mkv") {
  fs::path p = clip_dir() / ("cuts." + ext);
  if (fs::exists(p)) return p;
  ffmpeg_make({"-f",
               "lavfi",
               "-i",
               "color=c=red:s=640x360:d=3:r=24",
               "-f",
               "lavfi",
               "-i",
               "testsrc=s=640x360:d=5:r=24",
               "-f",
               "lavfi",
               "-i",
               "color=c=blue:s=640x360:d=4:r=24",
               "-filter_complex",
               "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
               "-map",
               "[v]",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-g",
               "24",
               "-pix_fmt",
               "yuv420p",
               p.string()});
  return p;
}

// 64 s at 320x180, 24 fps, cut at 21, 30, 42.083 (the third picture after the keyframe at 42),
// 43.5 and 52 s; keyframes only at the even seconds and at 21 (so a long-file split starts
// its runs at 21 and 42). "ts" gives an MPEG-TS copy whose first time is not 0.
inline fs::path long_cut_clip(const std::string& ext = "mkv") {
  fs::path p = clip_dir() / ("long-cuts." + ext);
  if (fs::exists(p)) return p;
  if (ext == "ts") {
    ffmpeg_make({"-i", long_cut_clip("mkv").string(), "-c", "copy", "-f", "mpegts", p.string()});
    return p;
  }
  std::string keys = "21";
  for (int t = 0; t < 64; t += 2) keys += "," + std::to_string(t);
  const std::string s = "s=320x180:r=24";
  ffmpeg_make({"-f",
               "lavfi",
               "-i",
               "testsrc=" + s + ",trim=end_frame=504",
               "-f",
               "lavfi",
               "-i",
               "color=c=red:" + s + ",trim=end_frame=216",
               "-f",
               "lavfi",
               "-i",
               "testsrc2=" + s + ",trim=end_frame=290",
               "-f",
               "lavfi",
               "-i",
               "color=c=blue:" + s + ",trim=end_frame=34",
               "-f",
               "lavfi",
               "-i",
               "mandelbrot=" + s + ",trim=end_frame=204",
               "-f",
               "lavfi",
               "-i",
               "testsrc=" + s + ",negate,trim=end_frame=288",
               "-filter_complex",
               "[0:v][1:v][2:v][3:v][4:v][5:v]concat=n=6:v=1:a=0,format=yuv420p[v]",
               "-map",
               "[v]",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-g",
               "1000",
               "-x264-params",
               "scenecut=0",
               "-force_key_frames",
               keys,
               p.string()});
  return p;
}

// A copy of the cut clip without its last 45 % of bytes.
inline fs::path truncated_clip() {
  fs::path p = clip_dir() / "cut-off.mkv";
  if (fs::exists(p)) return p;
  fs::path full = cut_clip();
  fs::copy_file(full, p);
  fs::resize_file(p, fs::file_size(full) * 55 / 100);
  return p;
}

inline fs::path audio_only() {
  fs::path p = clip_dir() / "tone.m4a";
  if (!fs::exists(p)) ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", p.string()});
  return p;
}

inline fs::path text_file() {
  fs::path p = clip_dir() / "notes.mkv";
  if (!fs::exists(p)) testing::write_text(p, "these are not pictures\n");
  return p;
}

// A stand-in ffmpeg: a shell script given as its body.
inline fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  testing::write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// A shell line for a stand-in program: it leaves a sleeper behind in a session of its own (out
// of reach of the stop of the program's group) that holds the standard error open, and writes
// the sleeper's pid to `pid_file`.
inline std::string leave_stray(const fs::path& pid_file) {
  return "setsid sleep 60 >/dev/null </dev/null & echo $! > '" + pid_file.string() + "'";
}

inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : util::registered_threads()) n += t.name == name;
  return n;
}

inline std::string read_file(const fs::path& p) { return testing::read_text(p); }

}  // namespace reelkit::ingest::testclips
