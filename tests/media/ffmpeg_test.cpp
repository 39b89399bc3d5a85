/*
 * Runs real shell commands through run() and compares its results and errors with exact text.
 * Failure cases go through failure_of(), which turns the expected FFmpegError into its message,
 * while success cases read the returned exit code, output and arguments directly. The commands are
 * small sh scripts, sleep and cat, so no ffmpeg is needed, but a POSIX shell is.
 */
#include "reelkit/media/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
namespace fs = std::filesystem;

// Returns the message of the FFmpegError that run() throws. A command that succeeds records a
// non-fatal failure and gives "", so a table loop goes on to its next row; an exception of another
// type leaves this helper and fails the test.
std::string failure_of(const std::vector<std::string>& cmd, double timeout, bool binary = false) {
  try {
    run(cmd, timeout, binary);
  } catch (const FFmpegError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no FFmpegError for " << cmd.front();
  return "";
}

// Starts with the closing quote because each row puts the opening quote and the program, as it was
// given, in front.
const char* const kNotFound = "' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH.";

TEST(MediaRunner, MessagesForEachFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    std::string expected;
  };
  // The script writes 3,000 'a', 2,000 'b' and then four blank characters. Getting all 2,000 'b'
  // back proves that the blanks are stripped before the tail is cut: cutting first would leave
  // 1,996.
  const std::string b2000(2000, 'b');
  const std::vector<Case> cases = {
      {"missing bare name", {"ffprobe-absent-here", "-i", "x"}, std::string("'ffprobe-absent-here") + kNotFound},
      {"missing path", {"/nowhere/bin/ffprobe"}, std::string("'/nowhere/bin/ffprobe") + kNotFound},
      {"empty stderr", {"/bin/sh", "-c", "exit 3"}, "/bin/sh exited 3"},
      {"blank stderr", {"sh", "-c", "printf '  \\n\\t' >&2; exit 1"}, "sh exited 1"},
      {"stderr stripped", {"sh", "-c", "printf '\\n  Invalid data found\\r\\n' >&2; exit 1"}, "Invalid data found"},
      {"last 2000 of 5000 characters",
       {"sh", "-c", "printf '%3000s' '' | tr ' ' a >&2; printf '%2000s' '' | tr ' ' b >&2; printf '\\n  \\n' >&2; exit 2"},
       b2000},
      {"signal", {"sh", "-c", "kill -9 $$"}, "sh exited -9"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.cmd, 10), c.expected) << c.name;
}

TEST(MediaRunner, MessageCountsCharactersNotBytes) {
  // 1,000 two-byte letters then 1,500 'x': the last 2,000 characters keep 500 of the letters.
  std::string msg = failure_of(
      {"sh", "-c", "i=0; while [ $i -lt 1000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2; printf '%1500s' '' | tr ' ' x >&2; exit 1"},
      10);
  // 2,500 characters are written and the first 500 letters drop out. Counting bytes instead would
  // keep only 250 letters, as the 1,500 'x' leave room for 500 bytes.
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
  expected += std::string(1500, 'x');
  EXPECT_EQ(msg, expected);
}

TEST(MediaRunner, NotFoundKeepsTheCause) {
  try {
    run({"ffmpeg-absent-here"}, 5);
    FAIL() << "expected FFmpegError";
  } catch (const FFmpegError& e) {
    // rethrow_if_nested throws the stored cause, and does nothing when there is none, so an error
    // that lost its cause fails here too.
    EXPECT_THROW(std::rethrow_if_nested(e), util::ProgramNotFound);
  }
}

TEST(MediaRunner, OtherStartFailuresPassUnchanged) {
  TempDir dir;
  fs::path script = dir / "not-executable";
  mediatest::write_file(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0644);
  // The script exists but mode 0644 forbids running it. The empty ProgramNotFound handler is the
  // passing path: the error must arrive as it is, not turned into an FFmpegError.
  try {
    run({script.string()}, 5);
    FAIL() << "a program without execute permission started";
  } catch (const FFmpegError& e) {
    FAIL() << "a present program that cannot start is not 'not found': " << e.what();
  } catch (const util::ProgramNotFound&) {
  }
}

TEST(MediaRunner, TimeOutKillsAndNamesTheFile) {
  struct Case {
    std::vector<std::string> cmd;
    double timeout;
    std::string expected;
  };
  // The message names the program without its folder and rounds the limit to whole seconds: 0.6
  // reads as 1s and 0.3 as 0s.
  const std::vector<Case> cases = {
      {{"sleep", "30"}, 1.0, "sleep timed out after 1s"},
      {{"/bin/sleep", "30"}, 0.6, "sleep timed out after 1s"},
      {{"/bin/sh", "-c", "sleep 30"}, 0.3, "sh timed out after 0s"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(c.cmd, c.timeout), c.expected);
    // Far below the 30 seconds of the sleep, so waiting for the program to end by itself would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

TEST(MediaRunner, TextModeReplacesBadBytesAndUnifiesLineEnds) {
  auto done = run({"sh", "-c", "printf 'a\\377b\\r\\nc\\rd\\n'; printf 'warn\\r\\n' >&2"}, 10);
  EXPECT_EQ(done.returncode, 0);
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD (EF BF BD); both "\r\n" and a lone "\r"
  // become "\n". The literal is split because a 'b' straight after \xBD would be read as another
  // hex digit.
  EXPECT_EQ(done.out, "a\xEF\xBF\xBD" "b\nc\nd\n");
  EXPECT_EQ(done.err, "warn\n");  // exit 0 with standard error still succeeds
  EXPECT_EQ(done.args.front(), "sh");
}

TEST(MediaRunner, BinaryModeKeepsBytes) {
  auto done = run({"sh", "-c", "printf 'a\\377\\000b\\r\\n'"}, 10, true);
  // The length 6 is given because the text holds a NUL, at which a plain C string would end.
  EXPECT_EQ(done.out, std::string("a\xFF\0b\r\n", 6));
  // A failing binary run still gives a readable message.
  EXPECT_EQ(failure_of({"sh", "-c", "printf 'bad \\377' >&2; exit 4"}, 10, true), "bad \xEF\xBF\xBD");
}

TEST(MediaRunner, StandardInputIsEmpty) {
  // cat ends only at the end of its input, so an input left open would run into the time-out.
  auto done = run({"cat"}, 10);
  EXPECT_EQ(done.out, "");
}

TEST(MediaRunner, InputArgsStayOneArgument) {
  auto args = input_args("/media/ep 01 [x].mkv");
  ASSERT_EQ(args, (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "/media/ep 01 [x].mkv"}));
  // The word after the script becomes $0, so the extra "sh" keeps the first real argument inside
  // "$@". Each argument prints in its own <>, which would show a path split at its space.
  std::vector<std::string> cmd = {"sh", "-c", "printf '<%s>' \"$@\"", "sh"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  EXPECT_EQ(run(cmd, 10).out, "<-protocol_whitelist><file><-i></media/ep 01 [x].mkv>");
}

}  // namespace
}  // namespace reelkit::media
