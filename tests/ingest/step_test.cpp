/*
 * Checks the small text helpers of an ingest step: stage labels and lanes, the detail line of a
 * finished stage, and the turning of a caught exception into a failure record. classify_failure
 * gives back nothing for a cancelled job or low disk space, and otherwise a record whose detail
 * depends on its expected flag: unexpected failures get the type name in front of the message. The
 * tests share no state and can run in any order.
 */
#include "reelkit/ingest/step.h"

#include <gtest/gtest.h>

#include <system_error>

#include "reelkit/ingest/stage_base.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/settings/storage.h"

namespace reelkit::ingest {
namespace {

TEST(Step, LabelsAndLanes) {
  EXPECT_EQ(stage_label("probe"), "Reading");
  EXPECT_EQ(stage_label("subtitles"), "Subtitles:");
  EXPECT_EQ(stage_label("edit_copy"), "Making an MP4 copy of");
  // Ties the two tables together: a stage listed in STAGE_VERSIONS without a label fails here,
  // because stage_label throws on an unknown name instead of falling back.
  for (const auto& [stage, v] : STAGE_VERSIONS) EXPECT_NO_THROW(stage_label(stage)) << stage;
  EXPECT_THROW(stage_label("bogus"), std::out_of_range);
  struct Case {
    const char* stage;
    const char* lane;
  };
  for (const Case& c : std::vector<Case>{{"probe", "quick (several files at once)"},
                                         {"subtitles", "quick (several files at once)"},
                                         {"transcribe", "dialogue"},
                                         {"voices", "dialogue"},
                                         {"characters", "characters"},
                                         {"translate", "translate"},
                                         {"visual", "picture"},
                                         {"captions", "picture"},
                                         {"edit_copy", "picture"}})
    EXPECT_EQ(lane_of(c.stage), c.lane) << c.stage;
}

TEST(Step, DoneDetailRoundsLikePrintf) {
  EXPECT_EQ(done_detail("12 shots", 41.26), "12 shots [41.3 s]");
  EXPECT_EQ(done_detail("x", 0.04), "x [0.0 s]");
  EXPECT_EQ(done_detail("", 0.25), " [0.2 s]");  // 0.25 is exact: half to even
  EXPECT_EQ(done_detail("y", 3600.0), "y [3600.0 s]");
}

// E is deduced from the argument's static type, so pass the concrete exception: one passed through
// a base reference would be sliced, and the type name in the detail would change.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(e);
}

TEST(Step, FailureClassification) {
  const std::string long_text(5000, 'x');
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
    std::string detail;
  };
  // The limit of 2000 covers the type name too: "std::logic_error: " takes 18 characters, which
  // leaves 1982 of the 5000 x's.
  const std::vector<Case> cases = {
      {"ffmpeg failure of our own words", ptr(media::FFmpegError(long_text)), true, std::string(2000, 'x')},
      {"ffmpeg's own words", ptr(media::FFmpegError("x", "[h264 @ 0x55c0] Invalid NAL unit size\nError while decoding stream #0:0")),
       true, "the file is damaged or incomplete"},
      {"ffmpeg on a full disk", ptr(media::FFmpegError("x", "av_interleaved_write_frame(): No space left on device")), true,
       "the disk is full"},
      {"runtime error", ptr(std::runtime_error("disk read failed")), true, "disk read failed"},
      {"system error", ptr(std::system_error(std::make_error_code(std::errc::io_error), "read")), true,
       std::system_error(std::make_error_code(std::errc::io_error), "read").what()},
      {"error of ours", ptr(Error(ErrorKind::unavailable, "model missing")), true, "model missing"},
      {"internal fault", ptr(Error(ErrorKind::internal, "bad state")), false, "reelkit::Error: bad state"},
      {"logic error", ptr(std::out_of_range("vector")), false, "std::out_of_range: vector"},
      {"unexpected cut", ptr(std::logic_error(long_text)), false,
       ("std::logic_error: " + long_text).substr(0, 2000)},
      {"not an exception", std::make_exception_ptr(42), false, "int: unknown error"},
  };
  for (const auto& c : cases) {
    auto f = classify_failure(c.error);
    // Stops the test on an empty result, since the next lines dereference f.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->expected, c.expected) << c.name;
    EXPECT_EQ(f->detail, c.detail) << c.name;
  }
  EXPECT_FALSE(classify_failure(ptr(JobCancelled())));
  EXPECT_FALSE(classify_failure(ptr(LowDiskSpace("Not enough free space"))));
}

TEST(Step, CutsByCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 2100; ++i) text += "\xc3\xa9";  // é, two bytes each
  auto f = classify_failure(std::make_exception_ptr(std::runtime_error(text)));
  ASSERT_TRUE(f);
  // The text is 2100 characters in 4200 bytes; keeping 2000 characters leaves 4000 bytes, where a
  // cut by bytes would leave 2000.
  EXPECT_EQ(f->detail.size(), 4000u);
  EXPECT_EQ(first_chars("abc", 2), "ab");
  // A limit beyond the end returns the whole text, without padding or an error.
  EXPECT_EQ(first_chars("abc", 5), "abc");
}

}  // namespace
}  // namespace reelkit::ingest
