/*
 * Checks how timecode labels become seconds and frame counts, and how a label is written for a
 * frame further on. Two tables feed labels and frame rates through the parser and the writer, and
 * a last loop joins the two by writing a label from a count and reading it back. A semicolon or
 * comma before the frames marks drop-frame counting, which takes effect at 29.97, 30 and 59.94 but
 * not at 25.
 */
#include "reelkit/media/timecode.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace reelkit::media {
namespace {

TEST(Timecode, DropFrameTable) {
  struct Case {
    std::optional<std::string> tc;
    std::optional<double> fps;
    std::optional<double> expected;
  };
  // Drop-frame at a nominal 30 skips two labels a minute except in every tenth minute, so an hour
  // is 108000 - 2 * 54 = 107892 frames; 59.94 skips four. Frames are counted at the rounded rate,
  // but the division uses the rate as given.
  const std::vector<Case> cases = {
      {"01:00:00;00", 29.97, 107892 / 29.97},
      {"00:10:00;00", 29.97, 17982 / 29.97},
      {"00:01:00;02", 29.97, 1800 / 29.97},
      {"01:00:00:00", 29.97, 108000 / 29.97},
      {"10:00:00:00", 23.976, 864000 / 23.976},
      {"01:00:00:00", 25.0, 3600.0},
      {"00:00:10.12", 25.0, 262 / 25.0},
      {"00:01:00;04", 59.94, 3600 / 59.94},
      {"01:00:00,00", 30.0, 107892 / 30.0},
      {"01:00:00;00", 25.0, 3600.0},
      {"00:00:00;00", 12.5, 0.0},
      {"00:00:01;06", 12.5, 18 / 12.5},  // 12.5 rounds to 12 (half to even)
      {" 01:00:00:00\n", 25.0, 3600.0},
      {"\x1c" "01:00:00:00\xe3\x80\x80", 25.0, 3600.0},  // Python's white space at both ends
      {"1:00:00:00", 25.0, 3600.0},
      {"00:99:99:999", 25.0, ((99 * 60 + 99) * 25 + 999) / 25.0},  // no range checks
      {"00:0:00:00", 25.0, std::nullopt},
      {"00:00:00:0", 25.0, std::nullopt},
      {"00:00:00:0000", 25.0, std::nullopt},
      {"00-00-00-00", 25.0, std::nullopt},
      {"", 25.0, std::nullopt},
      {std::nullopt, 25.0, std::nullopt},
      {"01:00:00:00", 0.0, std::nullopt},
      {"01:00:00:00", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = timecode_to_seconds(c.tc, c.fps);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.tc.value_or("<none>");
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.tc.value_or("<none>");
    }
  }
  EXPECT_DOUBLE_EQ(*timecode_to_seconds("01:00:00;00", 29.97), 3600.0);
  // An infinite rate throws, while a zero or absent one gives no value.
  EXPECT_THROW(timecode_to_seconds("01:00:00:00", std::numeric_limits<double>::infinity()), std::domain_error);
}

// A frame further on from a start timecode, written as that kind of timecode: what a cut that
// starts there carries. Drop-frame labels skip the numbers the counting drops.
TEST(Timecode, AFrameLaterIsWrittenAsItsKindCountsIt) {
  struct Case {
    const char* start;
    double fps;
    long long later;
    const char* expected;
  };
  // At 12.5 a second holds 12 labels, so 13 frames on is 00:00:01:01. Labels wrap at 24 hours, and
  // a start with a comma is written back with a semicolon.
  const std::vector<Case> cases = {
      {"01:00:00:00", 25.0, 62, "01:00:02:12"},
      {"01:00:00;00", 29.97, 74, "01:00:02;14"},
      {"01:00:00:00", 29.97, 74, "01:00:02:14"},
      {"00:00:59;29", 29.97, 1, "00:01:00;02"},
      {"00:09:59;29", 29.97, 1, "00:10:00;00"},
      {"00:00:59;59", 59.94, 1, "00:01:00;04"},
      {"01:00:00,00", 30.0, 0, "01:00:00;00"},
      {"00:59:59:23", 23.976, 1, "01:00:00:00"},
      {"00:00:00:00", 12.5, 13, "00:00:01:01"},
      {"23:59:59:24", 25.0, 1, "00:00:00:00"},
      {"23:59:59;29", 29.97, 1, "00:00:00;00"},
      {"10:00:00;00", 29.97, 17982 * 6, "11:00:00;00"},
  };
  for (const auto& c : cases) {
    std::optional<TimecodeCount> start = timecode_count(c.start, c.fps);
    ASSERT_TRUE(start) << c.start;
    EXPECT_EQ(timecode_after(*start, c.later), c.expected) << c.start << " + " << c.later;
  }
  // Every frame of the first hours, both drop-frame rates: the label read back is the frame.
  for (const double fps : {29.97, 59.94}) {
    const TimecodeCount zero = *timecode_count("00:00:00;00", fps);
    // Seven shares no factor with 1800 or 3600, the nominal frames in a minute, so the samples
    // fall on changing places within a minute.
    for (long long k = 0; k < 250000; k += 7) {
      const std::string label = timecode_after(zero, k);
      ASSERT_EQ(timecode_count(label, fps)->frames, k) << label;
    }
  }
}

}  // namespace
}  // namespace reelkit::media
