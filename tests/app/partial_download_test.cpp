// `reelkit-agent index` on files a torrent client left with only their first and last pieces
// written: scanned as they are (a download stalled for hours, or sound whose silence is zeros),
// then read again, as new files are, by the first `index` after their middle arrived, and not
// again after that. Real files made with ffmpeg, scanned with the stand-in models; what the
// user reads is the log (one "probe <file> in …" line per read).
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/stages/stand_in_models.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

// Sets a file's modification time `offset_sec` from now.
void set_modified(const fs::path& p, long offset_sec) {
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec += offset_sec;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The file as the client reserved it: its whole size, with only the first and last `piece`
// bytes of `whole` written.
void write_pieces(const fs::path& p, const std::string& whole, size_t piece) {
  std::string bytes(whole.size(), '\0');
  bytes.replace(0, piece, whole, 0, piece);
  bytes.replace(whole.size() - piece, piece, whole, whole.size() - piece, piece);
  write_text(p, bytes);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(PartialDownloads, IndexReadsTornFilesAgainOnceTheirMiddleArrives) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media", made = scratch / "made";
  fs::create_directories(media);
  fs::create_directories(made);
  ingest::testing::seed_scan_models(data / "models", scratch / "whisper");
  // Noise, so that the picture does not compress into less than the gap needs.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4,noise=alls=60:allf=t",
                          "-c:v", "mpeg4", "-q:v", "2", (made / "take.mkv").string()}));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-ac", "2",
                          "-c:a", "pcm_s16le", (made / "memo.wav").string()}));
  const std::string mkv = util::read_file(made / "take.mkv").value_or("");
  const std::string wav = util::read_file(made / "memo.wav").value_or("");
  ASSERT_GT(mkv.size(), 4u * 1048576) << "the clip must be long enough to hold a gap";
  ASSERT_GT(wav.size(), 8u * 1048576);

  struct Case {
    std::string name;
    const std::string* whole;
    size_t piece;
    long age_sec;  // how long before the first scan the client last wrote it
  };
  const std::vector<Case> cases = {
      {"stalled.mkv", &mkv, 1048576, 2 * 3600},  // stalled for two hours
      {"memo.wav", &wav, 2 * 1048576, 0},        // scanned at once: its silence would be zeros too
  };
  for (const auto& c : cases) {
    write_pieces(media / c.name, *c.whole, c.piece);
    set_modified(media / c.name, -c.age_sec);
  }
  std::map<std::string, std::string> env = {{"RK_DATA_DIR", data.string()}, {"RK_LOW_PRIORITY", "0"},
                                            {"RK_WATCHDOG", "0"}, {"RK_PORT", std::to_string(free_port())},
                                            {"RK_WHISPER_MODEL", "tiny"}};
  const fs::path log_file = data / "logs" / "agent.log";
  auto index = [&] {
    auto r = util::run_process({AGENT, "index", media.string()}, {.timeout_s = 600, .env_set = env});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("completed: ", 0), 0u) << r.out;
    return util::read_file(log_file).value_or("");
  };
  auto reads = [&](const std::string& log) {
    std::map<std::string, size_t> out;
    for (const auto& c : cases) out[c.name] = count(log, "probe " + c.name + " in ");
    return out;
  };
  const std::map<std::string, size_t> once = {{"stalled.mkv", 1}, {"memo.wav", 1}};
  const std::map<std::string, size_t> twice = {{"stalled.mkv", 2}, {"memo.wav", 2}};

  EXPECT_EQ(reads(index()), once);
  // Unchanged: not read again.
  EXPECT_EQ(reads(index()), once);
  // The middle arrives.
  for (const auto& c : cases) {
    write_text(media / c.name, *c.whole);
    set_modified(media / c.name, -5);
  }
  EXPECT_EQ(reads(index()), twice);
  // Complete now and unchanged: read no more.
  EXPECT_EQ(reads(index()), twice);
}

// A download client keeps the file apart while it downloads and moves it once complete: the
// clip scanned with its holes in incomplete/ (stalled for hours) is read again in done/, its
// pictures taken from the whole file, and not again after that.
TEST(PartialDownloads, ATornFileCompletedAndMovedIsReadAgainAtItsNewPath) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media", made = scratch / "made";
  fs::create_directories(media / "incomplete");
  fs::create_directories(media / "done");
  fs::create_directories(made);
  ingest::testing::seed_scan_models(data / "models", scratch / "whisper");
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4,noise=alls=60:allf=t",
                          "-c:v", "mpeg4", "-q:v", "2", (made / "take.mkv").string()}));
  const std::string mkv = util::read_file(made / "take.mkv").value_or("");
  ASSERT_GT(mkv.size(), 4u * 1048576) << "the clip must be long enough to hold a gap";
  write_pieces(media / "incomplete" / "take.mkv", mkv, 1048576);
  set_modified(media / "incomplete" / "take.mkv", -2 * 3600);
  std::map<std::string, std::string> env = {{"RK_DATA_DIR", data.string()}, {"RK_LOW_PRIORITY", "0"},
                                            {"RK_WATCHDOG", "0"}, {"RK_PORT", std::to_string(free_port())},
                                            {"RK_WHISPER_MODEL", "tiny"}};
  const fs::path log_file = data / "logs" / "agent.log";
  // How many times each step has read the clip, from the log's "<step> take.mkv in …" lines.
  auto index = [&] {
    auto r = util::run_process({AGENT, "index", media.string()}, {.timeout_s = 600, .env_set = env});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("completed: ", 0), 0u) << r.out;
    const std::string log = util::read_file(log_file).value_or("");
    return std::make_pair(count(log, "probe take.mkv in "), count(log, "visual take.mkv in "));
  };
  using Reads = std::pair<size_t, size_t>;
  EXPECT_EQ(index(), Reads(1, 1));
  write_text(media / "incomplete" / "take.mkv", mkv);
  fs::rename(media / "incomplete" / "take.mkv", media / "done" / "take.mkv");
  set_modified(media / "done" / "take.mkv", -5);
  EXPECT_EQ(index(), Reads(2, 2));
  EXPECT_EQ(index(), Reads(2, 2));
}

}  // namespace
}  // namespace reelkit::testing
