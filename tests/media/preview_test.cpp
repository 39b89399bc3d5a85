// Encoder choice and the preview and trimmed-clip cutter. Stand-in ffmpeg programs (small shell
// scripts) cover listings and failures; the real ffmpeg cuts real files, where the graphics
// card encoders it lists fail (no card) and the cut falls back to a software encoder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "reelkit/media/encoders.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/preview.h"
#include "reelkit/media/stream_check.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/work_children.h"
#include "reelkit/util/text.h"
#include "reelkit/util/crypto.h"
#include "tests/media/media_fixture.h"
#include "tests/support/support.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
namespace fs = std::filesystem;

// A tiny real MP4 (one video track with samples): what the stand-in ffmpeg writes for a cut.
// Made once per test binary with the real ffmpeg.
const fs::path& sample_cut() {
  static const mediatest::TempDir held;
  static const fs::path made = [] {
    const fs::path p = held.path() / "sample.mp4";
    mediatest::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.3", "-c:v", "mpeg4",
                           p.string()});
    return p;
  }();
  return made;
}
std::string sample_bytes() { return mediatest::read_all(sample_cut()); }

// A stand-in ffmpeg: lists `encoders`, counts its runs in `<dir>/runs`, fails cuts whose encoder
// is in `failing` (exit 1 with an error line) and otherwise copies `written` (a small real MP4
// unless told) to its last argument and exits 0.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& encoders, const std::string& failing = "",
                     const fs::path& written = sample_cut()) {
  const fs::path p = dir / "ffmpeg";
  std::string s = "#!/bin/sh\n";
  s += "if [ \"$2\" = \"-encoders\" ]; then\n printf 'Encoders:\\n V..... = Video\\n ------\\n';\n";
  s += " for e in " + encoders + "; do printf ' V....D %s  x\\n' $e; done\n printf ' A....D aac  AAC\\n'\n exit 0\nfi\n";
  s += "echo run >> '" + (dir / "runs").string() + "'\n";
  s += "enc=''; prev=''; for a in \"$@\"; do if [ \"$prev\" = \"-c:v\" ]; then enc=$a; fi; prev=$a; last=$a; done\n";
  s += "for f in " + (failing.empty() ? std::string("none") : failing) +
       "; do if [ \"$f\" = \"$enc\" ]; then echo \"first line\" >&2; echo \"$enc: no device\" >&2; exit 1; fi; done\n";
  s += "cat '" + written.string() + "' > \"$last\"\nexit 0\n";
  mediatest::write_file(p, s);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

int runs(const fs::path& dir) {
  std::string t = mediatest::read_all(dir / "runs");
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

class EncodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_encoders();
    detail::set_clock([this] { return now; });
  }
  void TearDown() override {
    detail::reset_encoders();
    detail::set_clock([] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
  }
  double now = 10000.0;
  TempDir dir;
};

std::vector<std::string> names(const std::vector<Encoder>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST_F(EncodersTest, ListsOrdersAndLeavesOutFailuresFor600Seconds) {
  const std::string ff = fake_ffmpeg(dir.path(), "libvpx h264_nvenc").string();
  EXPECT_EQ(names(candidates(ff, PREVIEW)), (std::vector<std::string>{"h264_nvenc", "libvpx"}));
  EXPECT_EQ(names(candidates(ff, CLIP)), (std::vector<std::string>{"h264_nvenc"}));
  EXPECT_FALSE(listed(ff).count("aac"));
  mark_failed(ff, PREVIEW[0], "");
  now += 599.0;
  EXPECT_EQ(names(candidates(ff, PREVIEW)), (std::vector<std::string>{"libvpx"}));
  EXPECT_EQ(names(candidates("/other/ffmpeg", PREVIEW)), std::vector<std::string>{});
  now += 1.0;
  EXPECT_EQ(names(candidates(ff, PREVIEW)), (std::vector<std::string>{"h264_nvenc", "libvpx"}));
}

TEST_F(EncodersTest, MissingProgramListsNothingAndIsAskedOnceItIsThere) {
  EXPECT_TRUE(listed((dir.path() / "nope").string()).empty());
  EXPECT_TRUE(candidates((dir.path() / "nope").string()).empty());
  // Not kept: a program that appears later under the same path (installed, or its drive
  // connected) is asked.
  fake_ffmpeg(dir.path(), "libx264");
  fs::rename(dir.path() / "ffmpeg", dir.path() / "nope");
  EXPECT_EQ(listed((dir.path() / "nope").string()), std::set<std::string>{"libx264"});
}

// The stand-in ffmpeg of tests/fakes, linked into `dir` as "ffmpeg", doing what `plan` says
// (its lines: status N, signal N, video NAME..., audio NAME..., error TEXT, writes PATH).
fs::path planned_ffmpeg(const fs::path& dir, const std::string& plan) {
  fs::create_directories(dir);
  const fs::path p = dir / "ffmpeg";
  if (!fs::exists(fs::symlink_status(p))) fs::create_symlink(fs::path(RK_BINARY_DIR) / "tests" / "fake_ffmpeg", p);
  mediatest::write_file(dir / "plan", plan);
  return p;
}

// How many times the planned ffmpeg in `dir` listed its encoders.
int listings(const fs::path& dir) {
  std::istringstream runs(mediatest::read_all(dir / "runs"));
  int n = 0;
  for (std::string line; std::getline(runs, line);) n += line == "encoders";
  return n;
}

// Only a listing that ffmpeg ended itself, with status 0, naming a video encoder, is kept. One
// that failed, named none, was ended by a signal or came from no program at all is no answer:
// the next need lists again, so that a passing failure does not leave the agent without its
// encoders until it restarts.
TEST_F(EncodersTest, OnlyAListingEndedWellThatNamesVideoEncodersIsKept) {
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> plan;  // none: no program at that path yet
    Names first;
    std::string error;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"status 0 with video encoders", "video libx264 libvpx\naudio aac\n", {"libvpx", "libx264"}, "", true},
      {"status 1 with a listing", "status 1\nvideo libx264\nerror libavdevice.so.59: cannot open shared object file\n", {},
       "ffmpeg couldn't list its video encoders (it ended with status 1: libavdevice.so.59: cannot open shared object "
       "file); try again",
       false},
      {"status 1 saying nothing", "status 1\n", {}, "ffmpeg couldn't list its video encoders (it ended with status 1); try again",
       false},
      {"status 0 naming nothing", "", {}, "", false},
      {"status 0 naming audio encoders only", "audio aac libopus\n", {}, "", false},
      {"ended by a signal", "signal 9\nvideo libx264\n", {}, "ffmpeg was ended before it listed its video encoders; try again",
       false},
      {"no program", std::nullopt, {}, "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    detail::reset_encoders();
    const fs::path d = dir.path() / std::to_string(i);
    fs::create_directories(d);
    if (c.plan) planned_ffmpeg(d, *c.plan);
    const std::string ff = (d / "ffmpeg").string();
    Names got;
    std::string error;
    try {
      got = listed(ff);
    } catch (const FFmpegError& e) {
      error = e.what();
    }
    EXPECT_EQ(got, c.first);
    EXPECT_EQ(error, c.error);
    // From now on this ffmpeg answers with one encoder: what the next needs see tells whether
    // the first listing was kept.
    planned_ffmpeg(d, "video libx264\n");
    const int before = listings(d);
    EXPECT_EQ(names(candidates(ff, PREVIEW)), c.kept ? (std::vector<std::string>{"libx264", "libvpx"})
                                                     : (std::vector<std::string>{"libx264"}));
    EXPECT_EQ(names(candidates(ff, CLIP)), std::vector<std::string>{"libx264"});
    EXPECT_EQ(listings(d) - before, c.kept ? 0 : 1) << "a kept answer is not asked again, one that was none is";
  }
}

TEST(EncoderReason, LastLineCutTo200) {
  EXPECT_EQ(detail::failure_reason(""), "failed");
  EXPECT_EQ(detail::failure_reason("  \n "), "failed");
  EXPECT_EQ(detail::failure_reason("one\ntwo\n"), "two");
  EXPECT_EQ(detail::failure_reason("a\n" + std::string(300, 'x')), std::string(200, 'x'));
}

TEST(PreviewRules, WindowsKeysAndNames) {
  using P = std::pair<double, double>;
  EXPECT_EQ(preview_window(10, std::nullopt), (P{8.5, 7.0}));
  EXPECT_EQ(preview_window(10, 9), (P{8.5, 7.0}));
  EXPECT_EQ(preview_window(0.5, 3.0), (P{0.0, 4.5}));
  EXPECT_EQ(preview_window(10, 100), (P{8.5, 30.0}));
  EXPECT_EQ(preview_key("a1b2", 11.0, 10.5), util::sha1_hex("a1b2:11.00:10.50:v2").substr(0, 20));
  EXPECT_EQ(clip_window(-3, 2), (P{0, 2}));
  auto w = clip_window(5, 4);
  EXPECT_NEAR(w.second - w.first, 0.1, 1e-9);
  EXPECT_EQ(clip_window(0, 1000), (P{0, 300}));
  EXPECT_EQ(clip_key("a", 1, 2), util::sha1_hex("a:1.000:2.000").substr(0, 20));
  EXPECT_EQ(clip_name("/m/Ep: 01?.mkv", 83.4, 87.0), "Ep 01 01m23s-01m27s");
  EXPECT_EQ(clip_name("/m/. .. .mkv", 0, 3725.9), "clip 00m00s-62m05s");
  EXPECT_EQ(clip_name("/m/" + std::string(70, 'a') + ".mkv", 0, 1), std::string(60, 'a') + " 00m00s-00m01s");
}

TEST(PreviewRules, CommandHasEveryArgumentInOrder) {
  std::vector<std::string> video = {"-vf", "scale=-2:360"};
  video.insert(video.end(), SMOOTH.begin(), SMOOTH.end());
  auto cmd = cut_command("ffmpeg", "/m/src.mkv", 11.0, 10.5, video, PREVIEW[0], "/c/tmp.mp4");
  const std::string want =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -ss 11.000 -protocol_whitelist file -i /m/src.mkv -t 10.500 "
      "-map 0:v:0 -map 0:a:0? -sn -dn -map_chapters -1 -vf scale=-2:360 -g 12 -force_key_frames "
      "expr:gte(t,n_forced*0.5) -fps_mode cfr -c:v h264_nvenc -preset p3 -rc vbr -cq 28 -pix_fmt yuv420p -c:a aac "
      "-b:a 96k -ac 2 -movflags +faststart /c/tmp.mp4";
  std::string got;
  for (const auto& a : cmd) got += (got.empty() ? "" : " ") + a;
  EXPECT_EQ(got, want);
  auto webm = cut_command("ffmpeg", "/m/a", 0, 1, {}, PREVIEW.back(), "/c/t.webm");
  EXPECT_EQ(std::find(webm.begin(), webm.end(), "-movflags"), webm.end());
}

class CutterTest : public EncodersTest {};

TEST_F(CutterTest, FailedEncoderIsMarkedOnlyWhenAnotherWorks) {
  const fs::path ff = fake_ffmpeg(dir.path(), "h264_nvenc libx264 libvpx", "h264_nvenc");
  const fs::path cache = dir.path() / "cache";
  const Preview p = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0);
  EXPECT_EQ(p.path.extension(), ".mp4");
  EXPECT_EQ(p.bytes, sample_bytes());
  const std::string kept = mediatest::read_all(p.path);  // sealed: a head, then the preview
  ASSERT_GT(kept.size(), sample_bytes().size());
  EXPECT_EQ(kept.substr(kept.size() - sample_bytes().size()), sample_bytes());
  EXPECT_EQ(runs(dir.path()), 2);
  EXPECT_EQ(names(candidates(ff.string(), PREVIEW)), (std::vector<std::string>{"libx264", "libvpx"}));
  // The same window again is a cache hit: nothing runs.
  const Preview hit = preview_clip("/m/src.mkv", "a1", 10.001, 12.001, cache, ff.string(), 0.0);
  EXPECT_EQ(hit.path, p.path);
  EXPECT_EQ(hit.bytes, sample_bytes());
  EXPECT_EQ(runs(dir.path()), 2);
  // No temporary file is left.
  for (const auto& e : fs::directory_iterator(cache / "previews"))
    EXPECT_EQ(e.path().filename().string().find(".part."), std::string::npos);
}

TEST_F(CutterTest, AllFailingGivesTheFirstErrorAndMarksNothing) {
  const fs::path ff = fake_ffmpeg(dir.path(), "h264_nvenc libx264", "h264_nvenc libx264");
  try {
    preview_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", ff.string(), 0.0);
    FAIL() << "no error";
  } catch (const FFmpegError& e) {
    EXPECT_NE(std::string(e.what()).find("h264_nvenc: no device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(candidates(ff.string(), PREVIEW).size(), 2u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "cache" / "previews"));
  const fs::path none = fake_ffmpeg(dir.path() / "b", "aac_only");
  try {
    trimmed_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", none.string(), 0.0);
    FAIL() << "no error";
  } catch (const FFmpegError& e) {
    EXPECT_STREQ(e.what(), "this ffmpeg has no video encoder the agent can use");
  }
}

// One listing that ended with status 1 left every later clip and preview failing with "this
// ffmpeg has no video encoder the agent can use" until the agent restarted. It fails only the
// cut that asked, saying why; the next cuts list again and are made.
TEST_F(CutterTest, AListingThatFailedFailsOnlyTheCutThatAskedForIt) {
  const fs::path d = dir.path() / "ff";
  const fs::path ff = planned_ffmpeg(d, "status 1\nerror Segmentation fault\n");
  const fs::path cache = dir.path() / "cache";
  try {
    trimmed_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0);
    ADD_FAILURE() << "no error";
  } catch (const FFmpegError& e) {
    EXPECT_STREQ(e.what(), "ffmpeg couldn't list its video encoders (it ended with status 1: Segmentation fault); try again");
  }
  planned_ffmpeg(d, "video libx264 libvpx\nwrites " + sample_cut().string() + "\n");
  for (int i = 0; i < 3; ++i) {
    const fs::path clip = trimmed_clip("/m/src.mkv", "a1", i, i + 1, cache, ff.string(), 0.0);
    EXPECT_EQ(mediatest::read_all(clip), sample_bytes()) << i;
  }
  EXPECT_EQ(preview_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0).bytes, sample_bytes());
  EXPECT_EQ(listings(d), 2) << "the failed listing, then one answer kept";
}

TEST_F(CutterTest, TrimmedClipsCacheKeepAndPrune) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  fs::path c = trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0);
  EXPECT_EQ(c.filename(), "Ep 01 01m23s-01m27s.mp4");
  EXPECT_FALSE(fs::exists(c.parent_path() / KEPT));
  EXPECT_EQ(trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0, true), c);
  EXPECT_TRUE(fs::exists(c.parent_path() / KEPT));
  EXPECT_EQ(runs(dir.path()), 1);
  // 101 other clips older than a new one: the oldest unmarked folder goes, the kept one stays.
  const fs::path root = cache / "clips";
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(10);
  fs::last_write_time(c.parent_path(), old - std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(root / ("f" + std::to_string(i)));
    fs::last_write_time(root / ("f" + std::to_string(i)), old + std::chrono::seconds(i));
  }
  trimmed_clip("/m/Ep 01.mkv", "a1", 1, 2, cache, ff.string(), 0.0);
  EXPECT_FALSE(fs::exists(root / "f0"));
  EXPECT_TRUE(fs::exists(root / "f1"));
  EXPECT_TRUE(fs::exists(c));
}

TEST_F(CutterTest, ClipPruningSparesAClipStillBeingEncoded) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  const fs::path root = cache / "clips";
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(10);
  // The two oldest folders: one whose encode is still writing, one left by a killed run long ago.
  auto folder_with_part = [&](const std::string& name, fs::file_time_type written) {
    fs::create_directories(root / name);
    const fs::path part = root / name / "Ep 01 00m01s-00m02s.abcd1234.part.mp4";
    std::ofstream(part) << "half";
    fs::last_write_time(part, written);
    fs::last_write_time(root / name, old - std::chrono::hours(1));
  };
  folder_with_part("encoding", fs::file_time_type::clock::now());
  folder_with_part("abandoned", old - std::chrono::hours(2));
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(root / ("f" + std::to_string(i)));
    fs::last_write_time(root / ("f" + std::to_string(i)), old + std::chrono::seconds(i));
  }
  trimmed_clip("/m/Ep 01.mkv", "a1", 1, 2, cache, ff.string(), 0.0);
  EXPECT_TRUE(fs::exists(root / "encoding"));
  EXPECT_FALSE(fs::exists(root / "abandoned"));
  EXPECT_FALSE(fs::exists(root / "f0"));
  EXPECT_TRUE(fs::exists(root / "f1"));
}

TEST_F(CutterTest, PreviewPruningKeeps60AndLeavesOthersAlone) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path folder = dir.path() / "cache" / "previews";
  fs::create_directories(folder);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 60; ++i) {
    mediatest::write_file(folder / ("p" + std::to_string(i) + ".mp4"), "x");
    fs::last_write_time(folder / ("p" + std::to_string(i) + ".mp4"), old + std::chrono::seconds(i));
  }
  mediatest::write_file(folder / "k.1234abcd.part.mp4", "x");
  mediatest::write_file(folder / "notes.txt", "x");
  fs::last_write_time(folder / "k.1234abcd.part.mp4", old - std::chrono::hours(1));
  preview_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", ff.string(), 0.0);
  EXPECT_FALSE(fs::exists(folder / "p0.mp4"));
  EXPECT_TRUE(fs::exists(folder / "p1.mp4"));
  EXPECT_TRUE(fs::exists(folder / "k.1234abcd.part.mp4"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// Other requests finished KEEP cuts after this one's ffmpeg wrote its file but before it pruned:
// its own file is then the oldest and its pruning removes it. The request still sends it.
TEST_F(CutterTest, APreviewPrunedBeforeItIsReadIsStillSent) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path folder = dir.path() / "cache" / "previews";
  fs::create_directories(folder);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (int i = 0; i < KEEP; ++i) {
    mediatest::write_file(folder / ("p" + std::to_string(i) + ".mp4"), "x");
    fs::last_write_time(folder / ("p" + std::to_string(i) + ".mp4"), later);
  }
  const Preview p = preview_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", ff.string(), 0.0);
  EXPECT_EQ(p.bytes, sample_bytes());
  EXPECT_FALSE(fs::exists(p.path));  // pruned, as the cache by count wants
}

// What stands at a preview's name in the cache is sent only when it is a regular file of its own
// of a preview's size: a link out of the cache, a FIFO or a huge file there is cut again over.
TEST_F(CutterTest, APreviewIsSentOnlyFromARegularFileOfItsOwn) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  const fs::path made = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0).path;
  const fs::path secret = dir.path() / "secret.txt";
  mediatest::write_file(secret, "someone else's file");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside", [&](const fs::path& p) { fs::create_symlink(secret, p); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a sparse file of 1 GiB",
       [](const fs::path& p) {
         mediatest::write_file(p, "");
         fs::resize_file(p, uintmax_t(1) << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(made);
    c.place(made);
    const int before = runs(dir.path());
    const Preview p = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0);
    EXPECT_EQ(p.path, made);
    EXPECT_EQ(p.bytes, sample_bytes());
    EXPECT_EQ(runs(dir.path()), before + 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made)));
  }
  fs::remove(made);
  {
    mediatest::FifoGuard fifo(made, "not a preview");
    const Preview p = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0);
    EXPECT_EQ(p.bytes, sample_bytes());
    EXPECT_FALSE(fifo.released) << "the preview waited on the FIFO";
  }
  EXPECT_EQ(mediatest::read_all(secret), "someone else's file");
  // A clip's folder holding a link in place of the clip: the clip is cut again beside it, and
  // what is handed out is a file of the cache's own.
  const fs::path clip = trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0);
  fs::remove(clip);
  fs::create_symlink(secret, clip.parent_path() / "Ep 01 01m23s-01m27s.mov");
  const int before = runs(dir.path());
  const fs::path again = trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0);
  EXPECT_EQ(runs(dir.path()), before + 1);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(again)));
  EXPECT_EQ(mediatest::read_all(again), sample_bytes());
}

// A preview damaged on the disk is never sent: whatever became of its bytes, it is cut again,
// and the new one is what the next request finds.
TEST_F(CutterTest, ADamagedPreviewIsCutAgain) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  const fs::path made = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0).path;
  const std::string whole = mediatest::read_all(made);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"a byte of the picture changed", [](std::string b) { b[b.size() - 40] ^= 0x20; return b; }},
      {"its end cut off", [](std::string b) { return b.substr(0, b.size() - 100); }},
      {"bytes added at its end", [](std::string b) { return b + std::string(64, '\0'); }},
      {"its head zeroed", [](std::string b) { std::fill(b.begin(), b.begin() + 16, '\0'); return b; }},
      {"the bare video, unsealed", [](std::string) { return sample_bytes(); }},
      {"empty", [](std::string) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::write_file(made, c.damage(whole));
    const int before = runs(dir.path());
    const Preview p = preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0);
    EXPECT_EQ(p.bytes, sample_bytes());
    EXPECT_EQ(runs(dir.path()), before + 1);
    EXPECT_EQ(mediatest::read_all(made), whole);
    EXPECT_EQ(preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0).bytes, sample_bytes());
    EXPECT_EQ(runs(dir.path()), before + 1);
  }
}

// A folder standing at a finished file's name (a preview's, a clip's) is set aside for the new cut,
// and no temporary file is left beside it.
TEST_F(CutterTest, AFolderAtACutsNameGivesWay) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  struct Case {
    const char* name;
    std::function<fs::path()> cut;
  };
  const std::vector<Case> cases = {
      {"preview", [&] { return preview_clip("/m/src.mkv", "a1", 10, 12, cache, ff.string(), 0.0).path; }},
      {"trimmed clip", [&] { return trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = c.cut();
    fs::remove(made);
    fs::create_directories(made / "inside");
    mediatest::write_file(made / "inside" / "note.txt", "x");
    for (int i = 0; i < 2; ++i) {
      const fs::path again = c.cut();
      EXPECT_EQ(again, made);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(again)));
    }
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
      EXPECT_EQ(e.path().filename().string().find(".part."), std::string::npos) << e.path();
      kept |= e.path().filename() == "note.txt" && mediatest::read_all(e.path()) == "x";
    }
    // What stood there is not the agent's to delete: it is moved aside, whole.
    EXPECT_TRUE(kept);
  }
  EXPECT_EQ(mediatest::read_all(trimmed_clip("/m/Ep 01.mkv", "a1", 83.4, 87.0, cache, ff.string(), 0.0)),
            sample_bytes());
}

TEST_F(CutterTest, NoRoomMeansNothingIsCut) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  EXPECT_THROW(preview_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", ff.string(), 1e9), LowDiskSpace);
  EXPECT_FALSE(fs::exists(dir.path() / "runs"));
}

// What ffmpeg writes when it found nothing to encode (here: a cut past the end, which it answers
// with exit 0) against real cuts, in the three containers the cutters write, and files that are
// not media at all.
TEST(StreamCheck, TellsFilesWithPicturesOrSoundFromEmptyOnes) {
  mediatest::TempDir d;
  const fs::path src = d.path() / "src.mkv";
  mediatest::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                         "sine=duration=2", "-c:v", "mpeg4", "-c:a", "flac", "-shortest", src.string()});
  struct Made {
    const char* name;
    std::vector<std::string> codecs;
  };
  const std::vector<Made> kinds = {
      {"cut.mp4", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"}},
      {"cut.mov", {"-c:v", "mjpeg", "-c:a", "pcm_s16le", "-movflags", "+faststart"}},
      {"cut.webm", {"-c:v", "libvpx", "-c:a", "libopus"}},
      {"sound.mp4", {"-vn", "-c:a", "aac"}},
  };
  struct Case {
    fs::path file;
    bool holds;
  };
  std::vector<Case> cases;
  for (const auto& k : kinds) {
    for (const char* at : {"0.5", "1000"}) {
      const fs::path out = d.path() / (std::string(at) + "-" + k.name);
      std::vector<std::string> args = {"-ss", at, "-i", src.string(), "-t", "1"};
      if (std::string(k.name) != "sound.mp4") args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
      args.insert(args.end(), k.codecs.begin(), k.codecs.end());
      args.push_back(out.string());
      mediatest::make_media(args);
      cases.push_back({out, std::string(at) == "0.5"});
    }
  }
  const std::string whole = mediatest::read_all(d.path() / "0.5-cut.mp4");
  auto write = [&](const std::string& name, const std::string& bytes) {
    mediatest::write_file(d.path() / name, bytes);
    cases.push_back({d.path() / name, false});
  };
  write("empty.mp4", "");
  write("data.mp4", "data");
  write("cut-inside-its-header.mp4", whole.substr(0, 300));  // the moov comes first: cut inside it
  write("ftyp-then-junk.mp4", whole.substr(0, 32) + std::string(4096, '\x5a'));
  write("ebml-then-junk.webm", std::string("\x1a\x45\xdf\xa3\x80", 5) + std::string(64, '\xff'));
  cases.push_back({d.path() / "missing.mp4", false});
  cases.push_back({d.path(), false});
  for (const auto& c : cases) EXPECT_EQ(holds_stream_data(c.file), c.holds) << c.file.filename();
}

// ffmpeg exiting 0 without a stream is a failed cut, not a cached file; no encoder takes the
// blame (another would find nothing either), so none is tried after it and none is marked.
TEST_F(CutterTest, ACutWithoutAStreamFailsAndMarksNoEncoder) {
  const fs::path src = dir.path() / "src.mkv";
  mediatest::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", src.string()});
  const fs::path empty = dir.path() / "empty.mp4";
  mediatest::make_media({"-ss", "1000", "-i", src.string(), "-c:v", "mpeg4", empty.string()});
  ASSERT_FALSE(holds_stream_data(empty));
  const fs::path ff = fake_ffmpeg(dir.path() / "ff", "h264_nvenc libx264 libvpx", "h264_nvenc", empty);
  const fs::path cache = dir.path() / "cache";
  struct Case {
    const char* name;
    std::function<void()> cut;
    fs::path folder;  // where no finished file may be
  };
  const std::vector<Case> cases = {
      {"preview", [&] { preview_clip(src, "a1", 0, 1, cache, ff.string(), 0.0); }, cache / "previews"},
      {"trimmed clip", [&] { trimmed_clip(src, "a1", 0, 1, cache, ff.string(), 0.0); },
       cache / "clips" / clip_key("a1", 0, 1)},
  };
  int before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.cut();
      ADD_FAILURE() << "no error";
    } catch (const FFmpegError& e) {
      EXPECT_STREQ(e.what(), NOTHING_TO_CUT);
    }
    EXPECT_EQ(runs(dir.path() / "ff") - before, 2);  // h264_nvenc failed, libx264 wrote nothing
    before = runs(dir.path() / "ff");
    EXPECT_EQ(names(candidates(ff.string(), PREVIEW)), (std::vector<std::string>{"h264_nvenc", "libx264", "libvpx"}));
    ASSERT_TRUE(fs::is_directory(c.folder));
    EXPECT_TRUE(fs::is_empty(c.folder));
  }
}

// A stand-in ffmpeg as fake_ffmpeg (in `dir`/inner), except that its first listing (`held`
// "list") or its first cut (`held` "cut") writes its process id to `dir`/held and then waits to
// be killed, as a program does that the agent's stop or a scan's stop comes upon.
fs::path holding_ffmpeg(const fs::path& dir, const std::string& encoders, const std::string& held) {
  fs::create_directories(dir / "inner");
  const fs::path inner = fake_ffmpeg(dir / "inner", encoders);
  const fs::path p = dir / "ffmpeg";
  const std::string d = dir.string();
  std::string s = "#!/bin/sh\n";
  s += "if [ \"$2\" = \"-encoders\" ]; then kind=list; else kind=cut; fi\n";
  s += "if [ \"$kind\" = '" + held + "' ] && mkdir '" + d + "/once' 2>/dev/null; then\n";
  s += " echo $$ > '" + d + "/held.tmp' && mv '" + d + "/held.tmp' '" + d + "/held' && exec sleep 100000\nfi\n";
  s += "exec '" + inner.string() + "' \"$@\"\n";
  mediatest::write_file(p, s);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Waits for a file to appear; the limit only keeps a broken build from hanging.
bool appears(const fs::path& p) {
  return reelkit::testing::wait_until([&] { return fs::exists(p); }, reelkit::testing::kPatienceSeconds,
                                      std::chrono::milliseconds(10));
}

// A listing killed from outside (here by its scan job's stop) is no answer of this ffmpeg's:
// kept, it would leave the agent without an encoder until it restarts. It is not kept, its
// caller is told it was ended, and the next request lists again.
TEST_F(CutterTest, AListingEndedFromOutsideIsNotKeptAndTheNextListsAgain) {
  const fs::path ff = holding_ffmpeg(dir.path(), "libx264", "list");
  std::string error = "no error";
  std::thread asking([&] {
    util::WorkOwner owner("job-listing");
    try {
      listed(ff.string());
    } catch (const FFmpegError& e) {
      error = e.what();
    }
  });
  const bool held = appears(dir.path() / "held");
  if (held) util::end_owner_children("job-listing");
  asking.join();
  ASSERT_TRUE(held);
  util::release_owner("job-listing");
  EXPECT_EQ(error, "ffmpeg was ended before it listed its video encoders; try again");
  EXPECT_EQ(names(candidates(ff.string(), PREVIEW)), std::vector<std::string>{"libx264"});
  const Preview p = preview_clip("/m/src.mkv", "a1", 0, 1, dir.path() / "cache", ff.string(), 0.0);
  EXPECT_EQ(p.bytes, sample_bytes());
}

// A listing ended by a TERM, or cut off at its time-out, is no answer either: the machine does
// not keep an empty list of encoders from it, and the next request lists again.
TEST_F(CutterTest, AListingEndedByATermOrItsTimeOutIsNotKept) {
  struct Case {
    const char* name;
    bool term;  // else the time-out ends it
    const char* said;
  };
  for (const Case& c : {Case{"TERM", true, "ffmpeg was ended before it listed its video encoders; try again"},
                        Case{"time-out", false, "ffmpeg didn't list its video encoders within 1 s; try again"}}) {
    SCOPED_TRACE(c.name);
    detail::reset_encoders();
    const fs::path d = dir.path() / c.name;
    const fs::path ff = holding_ffmpeg(d, "libx264", "list");
    // The listing's limit goes back whatever this case ends in.
    struct Limit {
      explicit Limit(double s) { detail::set_listing_timeout(s); }
      ~Limit() { detail::set_listing_timeout(30.0); }
    };
    std::optional<Limit> limit;
    if (!c.term) limit.emplace(1.0);
    std::string error = "no error";
    std::thread asking([&] {
      try {
        listed(ff.string());
      } catch (const FFmpegError& e) {
        error = e.what();
      }
    });
    // The TERM goes to the listing once it runs; the time-out ends it whether or not it got
    // as far as saying so.
    const bool held = !c.term || appears(d / "held");
    if (held && c.term) ::kill(std::stoi(mediatest::read_all(d / "held")), SIGTERM);
    asking.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(error, c.said);
    limit.reset();
    EXPECT_EQ(names(candidates(ff.string(), PREVIEW)), std::vector<std::string>{"libx264"});
    const Preview p = preview_clip("/m/src.mkv", "a1", 0, 1, d / "cache", ff.string(), 0.0);
    EXPECT_EQ(p.bytes, sample_bytes());
  }
}

// The agent's stop, in a process of its own (it cannot be undone): a preview or clip whose
// listing or cut the stop ends says that the agent is stopping (not that this ffmpeg has no
// encoder, nor that ffmpeg failed), leaves no temporary file and marks no encoder.
TEST(CutterStopDeathTest, ACutUnderWayAtTheStopSaysTheAgentIsStopping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* held;  // the run the stop comes upon
    bool clip;         // a trimmed clip, else a preview
  };
  for (const Case& c : {Case{"preview, listing", "list", false}, Case{"preview, cut", "cut", false},
                        Case{"clip, listing", "list", true}, Case{"clip, cut", "cut", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          detail::reset_encoders();
          TempDir dir;
          const fs::path ff = holding_ffmpeg(dir.path(), "libx264", c.held);
          const fs::path cache = dir.path() / "cache";
          std::string said = "no error";
          std::thread cutting([&] {
            try {
              if (c.clip)
                trimmed_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0);
              else
                preview_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0);
            } catch (const util::ProgramsStopped& e) {
              said = std::string("stopped: ") + e.what();
            } catch (const std::exception& e) {
              said = e.what();
            }
          });
          const bool held = appears(dir.path() / "held");
          util::stop_work();
          cutting.join();
          if (!held) _exit(3);
          std::fprintf(stderr, "said: %s\n", said.c_str());
          std::error_code ec;
          for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find(".part.") != std::string::npos) _exit(4);
          if (std::string(c.held) == "cut" && names(candidates(ff.string(), CLIP)) != std::vector<std::string>{"libx264"})
            _exit(5);
          fs::remove_all(dir.path(), ec);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "said: stopped: the agent is stopping");
  }
}

// A source whose frame n is coloured by its number (six levels each of Y, U and V: 216 codes)
// and whose sound is silent but for a click in the middle of frames 12, 37, 62, ...: a cut
// shows which source frames it holds, whether one repeats, and whether its sound is in step.
// `video`: the codec's arguments (all key frames, or a key frame every two seconds with
// B-frames and the file's times starting later than 0).
fs::path numbered_source(const fs::path& dir, const std::string& rate, const std::vector<std::string>& video) {
  std::string name = rate;
  for (const auto& a : video) name += a;
  const fs::path p = dir / ("numbered-" + std::to_string(std::hash<std::string>{}(name)) + ".mkv");
  std::vector<std::string> codecs = video;
  codecs.insert(codecs.end(), {"-c:a", "flac", p.string()});
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "nullsrc=s=32x32:r=" + rate +
                                       ":d=8.6,geq=lum='16+40*mod(N\\,6)':cb='16+40*mod(floor(N/6)\\,6)':"
                                       "cr='16+40*mod(floor(N/36)\\,6)'",
                                   "-f", "lavfi", "-i",
                                   "aevalsrc=exprs='if(lt(mod(t*(" + rate +
                                       ")-12.5\\,25)\\,0.05)\\,0.8\\,0)':s=48000:d=8.6"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  mediatest::make_media(args);
  return p;
}

struct CutFrames {
  std::vector<int> frames;  // the source frame each frame of the cut shows, in order
  std::vector<double> at;   // when each is shown in the cut
  std::vector<double> clicks;
};

CutFrames read_cut(const fs::path& cut) {
  CutFrames c;
  const auto pictures = run({"ffmpeg", "-v", "error", "-i", cut.string(), "-map", "0:v:0", "-vf",
                             "scale=8:8:flags=neighbor,format=yuv444p", "-fps_mode", "passthrough", "-f", "rawvideo",
                             "-"},
                            120, true);
  auto level = [](unsigned char x) { return std::clamp(int(std::lround((int(x) - 16) / 40.0)), 0, 5); };
  for (size_t i = 0; i + 192 <= pictures.out.size(); i += 192) {
    const auto* f = reinterpret_cast<const unsigned char*>(pictures.out.data() + i);
    c.frames.push_back(level(f[27]) + 6 * level(f[64 + 27]) + 36 * level(f[128 + 27]));
  }
  const auto times = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                          "csv=p=0", cut.string()},
                         120);
  std::istringstream lines(times.out);
  for (std::string line; std::getline(lines, line);)
    if (!util::strip(line).empty()) c.at.push_back(std::stod(line));
  // The sound as it plays against the pictures: from the cut's time 0.
  const auto sound = run({"ffmpeg", "-v", "error", "-i", cut.string(), "-map", "0:a:0", "-af",
                          "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"},
                         120, true);
  const size_t n = sound.out.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const int16_t v = int16_t(uint8_t(sound.out[2 * i]) | (uint8_t(sound.out[2 * i + 1]) << 8));
    if (std::abs(int(v)) > 13000) {
      c.clicks.push_back(double(i) / 48000.0);
      i += 2400;
    }
  }
  return c;
}

// A cut whose start falls between frames begins on the frame shown at its start, shows every
// frame after it once up to the one shown at its end, and its clicks sound in the middle of the
// frames they belong to: previews (360 lines, constant rate) and trimmed clips alike, at 25 and
// 23.976 frames a second.
TEST_F(CutterTest, CutsStartOnTheFrameShownAtTheirStartWithTheSoundInStep) {
  detail::set_clock([] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  const std::vector<std::string> intra = {"-c:v", "ffv1"};
  const std::vector<std::string> long_gop = {"-c:v", "libx264", "-crf", "12", "-g", "50", "-bf", "2",
                                             "-output_ts_offset", "0.5"};
  struct Case {
    const char* rate;
    double fps;
    const std::vector<std::string>* video;
    bool preview;
    double start, end;  // asked; a preview adds its lead and tail
  };
  const double ntsc = 24000.0 / 1001;
  const std::vector<Case> cases = {
      {"25", 25.0, &intra, true, 4.52, 5.73},           {"25", 25.0, &intra, false, 3.03, 5.27},
      {"25", 25.0, &intra, false, 4.33, 6.01},          {"24000/1001", ntsc, &intra, true, 4.51, 5.9},
      {"24000/1001", ntsc, &intra, false, 3.02, 5.2},   {"24000/1001", ntsc, &intra, false, 4.33, 6.5},
      {"25", 25.0, &long_gop, false, 3.03, 5.27},       {"24000/1001", ntsc, &long_gop, true, 4.51, 5.9},
      {"24000/1001", ntsc, &long_gop, false, 1.52, 1.6},  // a clip of the shortest length
  };
  std::map<std::string, fs::path> sources;
  for (const auto& c : cases) {
    const std::string source = std::string(c.rate) + (c.video == &intra ? " intra" : " long GOP");
    SCOPED_TRACE(source + (c.preview ? " preview " : " clip ") + std::to_string(c.start));
    if (!sources.count(source)) sources[source] = numbered_source(dir.path(), c.rate, *c.video);
    const fs::path src = sources[source];
    double from = c.start, to = c.end;
    fs::path cut;
    if (c.preview) {
      const auto [t0, dur] = preview_window(c.start, c.end);
      from = t0, to = t0 + dur;
      cut = dir.path() / "preview.mp4";
      mediatest::write_file(cut, preview_clip(src, "a1", c.start, c.end, dir.path() / "cache").bytes);
    } else {
      std::tie(from, to) = clip_window(c.start, c.end);
      cut = trimmed_clip(src, "a1", c.start, c.end, dir.path() / "cache");
    }
    const CutFrames got = read_cut(cut);
    ASSERT_FALSE(got.frames.empty());
    ASSERT_EQ(got.at.size(), got.frames.size());
    EXPECT_EQ(got.frames.front(), int(std::floor(from * c.fps)));
    EXPECT_EQ(got.frames.back(), int(std::floor(to * c.fps)));
    for (size_t i = 1; i < got.frames.size(); ++i)
      ASSERT_EQ(got.frames[i], got.frames[i - 1] + 1) << "frame " << i << " of the cut";
    ASSERT_FALSE(got.clicks.empty());
    for (double click : got.clicks) {
      SCOPED_TRACE("click at " + std::to_string(click));
      size_t k = 0;
      while (k + 1 < got.at.size() && got.at[k + 1] <= click) ++k;
      EXPECT_EQ((got.frames[k] - 12) % 25, 0) << "shown with frame " << got.frames[k];
      EXPECT_NEAR((click - got.at[k]) * c.fps, 0.5, 0.2);
    }
  }
}

// The real ffmpeg: the listed graphics-card encoders fail here and the cut falls back.
TEST_F(CutterTest, RealFfmpegCutsPlayableFiles) {
  detail::set_clock([] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  const fs::path src = dir.path() / "src.mkv";
  mediatest::make_media({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=8", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=8", "-c:v", "mpeg4", "-c:a", "flac", "-shortest", src.string()});
  const std::string before = mediatest::read_all(src);
  // What the route sends; the cache keeps it sealed.
  const fs::path p = dir.path() / "preview.mp4";
  mediatest::write_file(p, preview_clip(src, "a1", 3.0, 4.0, dir.path() / "cache").bytes);
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=height,codec_type",
                              "-of", "default=nw=1", p.string()},
                             o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("height=360"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codec_type=audio"), std::string::npos) << r.out;
  auto at = r.out.find("duration=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(r.out.substr(at + 9)), 4.0, 0.3);
  const fs::path c = trimmed_clip(src, "a1", 1.0, 3.0, dir.path() / "cache");
  r = util::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                         c.string()},
                        o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NEAR(std::stod(r.out), 2.0, 0.3);
  EXPECT_EQ(mediatest::read_all(src), before);
}

// Every timecode a file carries, stream by stream ("video 01:00:02:12", "data tmcd 01:00:02:12",
// "file 01:00:00:00"); a stream without one is not named.
std::vector<std::string> timecodes_in(const fs::path& file) {
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process({"ffprobe", "-v", "error", "-show_entries",
                              "format_tags=timecode:stream=codec_type,codec_tag_string:stream_tags=timecode", "-of", "json",
                              file.string()},
                             o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const util::json doc = util::json::parse(r.out);
  std::vector<std::string> out;
  if (doc.contains("format") && doc["format"].contains("tags") && doc["format"]["tags"].contains("timecode"))
    out.push_back("file " + doc["format"]["tags"]["timecode"].get<std::string>());
  for (const auto& st : doc.value("streams", util::json::array())) {
    const auto tags = st.value("tags", util::json::object());
    const std::string type = st.value("codec_type", "");
    if (type == "data") {
      out.push_back("data " + st.value("codec_tag_string", "") + " " + tags.value("timecode", "none"));
    } else if (tags.contains("timecode")) {
      out.push_back(type + " " + tags["timecode"].get<std::string>());
    }
  }
  return out;
}

// A camera file's start timecode names its first frame; a clip cut from it carries the timecode
// of its own first frame (on its video and its timecode track), or none where the source has
// none. Cut at 2.48 s, the first frame is 62 at 25 fps and 74 at 29.97; the preview of the same
// moment starts 1.5 s earlier, at frame 24 or 29. ffmpeg itself gave every cut the source's start
// timecode: an editor relinking the clip to the camera original by timecode landed 2.48 s off.
TEST_F(CutterTest, CutsCarryTheTimecodeOfTheirOwnFirstFrame) {
  detail::set_clock([] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  struct Case {
    const char* name;
    const char* rate;
    std::optional<std::string> start;  // the source's start timecode, none for a file without one
    std::optional<std::string> clip, preview;
  };
  const std::vector<Case> cases = {
      {"25 fps", "25", "01:00:00:00", "01:00:02:12", "01:00:00:24"},
      {"29.97 fps, drop-frame", "30000/1001", "01:00:00;00", "01:00:02;14", "01:00:00;29"},
      {"29.97 fps, non-drop", "30000/1001", "01:00:00:00", "01:00:02:14", "01:00:00:29"},
      {"no timecode", "25", std::nullopt, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path src = dir.path() / ("camera-" + std::to_string(i) + ".mov");
    std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc=size=320x240:duration=6:rate=") + c.rate,
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "mpeg4", "-c:a", "aac"};
    if (c.start) args.insert(args.end(), {"-timecode", *c.start});
    args.push_back(src.string());
    mediatest::make_media(args);
    if (c.start) {
      ASSERT_EQ(timecodes_in(src), (std::vector<std::string>{"video " + *c.start, "data tmcd " + *c.start}));
    }
    auto carried = [](const std::optional<std::string>& tc) {
      return tc ? std::vector<std::string>{"video " + *tc, "data tmcd " + *tc} : std::vector<std::string>{};
    };
    const fs::path clip = trimmed_clip(src, "a" + std::to_string(i), 2.48, 3.48, dir.path() / "cache");
    EXPECT_EQ(timecodes_in(clip), carried(c.clip)) << clip;
    const fs::path preview = dir.path() / ("preview-" + std::to_string(i) + ".mp4");
    mediatest::write_file(preview, preview_clip(src, "a" + std::to_string(i), 2.48, 3.48, dir.path() / "cache").bytes);
    EXPECT_EQ(timecodes_in(preview), carried(c.preview));
  }
}

// A clip an earlier version cut, with the source's start timecode, is cut again when asked for,
// kept or not; the folder then holds the new clip alone.
TEST_F(CutterTest, AClipOfTheEarlierRecipeIsCutAgain) {
  const fs::path ff = fake_ffmpeg(dir.path(), "libx264");
  const fs::path cache = dir.path() / "cache";
  const fs::path folder = cache / "clips" / clip_key("a1", 0, 1);
  mediatest::write_file(folder / "src 00m00s-00m01s.mov", "a clip of the earlier recipe");
  mediatest::write_file(folder / KEPT, "");
  const fs::path clip = trimmed_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0, true);
  EXPECT_EQ(clip, folder / "src 00m00s-00m01s.mp4");
  EXPECT_EQ(mediatest::read_all(clip), sample_bytes());
  EXPECT_FALSE(fs::exists(folder / "src 00m00s-00m01s.mov"));
  EXPECT_TRUE(fs::exists(folder / KEPT));
  EXPECT_EQ(runs(dir.path()), 1);
  // Cut by this recipe, it is the cache's from now on.
  EXPECT_EQ(trimmed_clip("/m/src.mkv", "a1", 0, 1, cache, ff.string(), 0.0), clip);
  EXPECT_EQ(runs(dir.path()), 1);
}

}  // namespace
}  // namespace reelkit::media
