/*
 * Pins how the transcript and caption records are built: a Transcript only with both fields given,
 * the others from their leading values in order, with the rest left empty.
 */
#include "reelkit/models/base.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace reelkit::models {
namespace {

// A transcript is always built with both fields.
static_assert(!std::is_default_constructible_v<Transcript>);
static_assert(std::is_constructible_v<Transcript, std::optional<std::string>, std::vector<TranscriptSegment>>);

TEST(BaseRecordsTest, PositionalConstructionAndDefaults) {
  TranscriptSegment seg{1.5, 2.5, "hello"};
  EXPECT_TRUE(seg.words.empty());
  EXPECT_FALSE(seg.speaker || seg.avg_logprob || seg.no_speech_prob || seg.compression_ratio);
  TranscriptSegment other{3.0, 4.0, "there"};
  // Words appended to one segment must not show up in another, so each needs its own list.
  seg.words.push_back(Word{"hello", 1.5, 2.0});
  EXPECT_TRUE(other.words.empty());

  Transcript t(std::nullopt, {});
  EXPECT_FALSE(t.language);
  EXPECT_TRUE(t.segments.empty());

  CaptionContext ctx{"/media/a.mkv", 1.0, 2.0};
  EXPECT_EQ(ctx.nearby_dialogue, "");
  Caption cap{"a {x}"};
  EXPECT_TRUE(cap.tags.empty());
}

}  // namespace
}  // namespace reelkit::models
