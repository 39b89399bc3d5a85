/*
 * Checks which sampled frames are chosen to stand for a shot. The pickers take the whole file's
 * frames and a shot's start and end, where a frame at the start is inside and one at the end is
 * not. pick_extra_frames adds frames beside the keyframe, pick_even_frames spreads n frames over
 * the shot, and looks_frames returns one pe frame and a list of n for vle. Results are turned back
 * into times by the times_of overloads, so expectations can be written as plain seconds.
 */
#include "reelkit/ingest/frame_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reelkit::ingest {
namespace {

// Frames at the given times; each picture's bytes name its time, so results can be read back.
SampledFrames frames_at(const std::vector<double>& times) {
  SampledFrames out;
  for (double t : times) out.push_back({t, make_jpeg("f" + std::to_string(t))});
  return out;
}

// Frames of a whole file on the 2-per-second grid: 0.25, 0.75, ...
SampledFrames grid(int count, double rate = 2.0) {
  // Frames sit in the middle of their interval: at 2 per second, index 0 is 0.25 s and index 39 is
  // 19.75 s.
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back((i + 0.5) / rate);
  return frames_at(times);
}

std::vector<double> times_of(const std::vector<SampledFrame>& picked) {
  std::vector<double> out;
  for (const auto& f : picked) out.push_back(f.t);
  return out;
}

// Declared ahead because the next overload calls it before its definition.
std::vector<double> times_of(const SampledFrames& all, const std::vector<Jpeg>& picked);
// Reads the times twice, from the frames and by looking up their pictures in the input, so a
// picker that pairs a picture with the wrong time fails here.
std::vector<double> times_of(const SampledFrames& all, const std::vector<SampledFrame>& picked) {
  std::vector<Jpeg> j;
  for (const auto& f : picked) j.push_back(f.jpeg);
  EXPECT_EQ(times_of(all, j), times_of(picked));  // the times carried match the pictures
  return times_of(picked);
}

// A picture that is not in the input adds no time, so the result comes out shorter and the
// comparison fails.
std::vector<double> times_of(const SampledFrames& all, const std::vector<Jpeg>& picked) {
  std::vector<double> out;
  for (const auto& j : picked)
    for (const auto& f : all)
      if (f.jpeg == j) out.push_back(f.t);
  return out;
}

TEST(PickExtraFrames, MarkSetsByShotLength) {
  SampledFrames all = grid(40);  // 20 s
  struct Case {
    const char* name;
    double start, end, keyframe;
    std::vector<double> expected;
  };
  // The number of marks steps up with length: none at 1.4 s, two at 1.5 s and 5.9 s, four at 6.0
  // s. A mark that lands on the keyframe is dropped, not moved to a neighbour: with the keyframe
  // at 0.25 the 2 s shot yields only 1.75, not 0.75 as well.
  const std::vector<Case> cases = {
      {"1.4 s: none", 0.0, 1.4, 0.75, {}},
      {"1.5 s: two marks", 0.0, 1.5, 0.75, {0.25, 1.25}},
      {"5.9 s: two marks", 0.0, 5.9, 2.75, {0.75, 5.25}},
      {"6.0 s: four marks", 0.0, 6.0, 2.75, {0.75, 1.75, 4.25, 5.25}},
      {"2 s, keyframe at 0.75", 0.0, 2.0, 0.75, {0.25, 1.75}},
      {"mark on the keyframe yields nothing", 0.0, 2.0, 0.25, {1.75}},
      {"keyframe within 1e-6 counts", 0.0, 2.0, 0.25 + 1e-6, {1.75}},
      {"keyframe farther than 1e-6 does not", 0.0, 2.0, 0.25 + 2e-6, {0.25, 1.75}},
      {"keyframe outside the shot", 10.0, 16.0, 3.0, {10.75, 11.75, 14.25, 15.25}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(times_of(pick_extra_frames(all, c.start, c.end, c.keyframe)), c.expected) << c.name;
}

TEST(PickExtraFrames, SharedNearestFrameOnceAndEndExcluded) {
  // Two inside frames for four marks: each listed once, ascending.
  SampledFrames two = frames_at({0.5, 5.5, 7.0});
  // The keyframe time 99.0 matches no frame, so only sharing and the shot's end decide the result.
  // The frame at 7.0 is left out because the shot ends there.
  EXPECT_EQ(times_of(pick_extra_frames(two, 0.0, 7.0, 99.0)), (std::vector<double>{0.5, 5.5}));
  // A frame exactly at the end belongs to the next shot.
  SampledFrames f = frames_at({0.0, 2.0});
  EXPECT_EQ(times_of(pick_extra_frames(f, 0.0, 2.0, 99.0)), (std::vector<double>{0.0}));
  EXPECT_TRUE(pick_extra_frames({}, 0.0, 10.0, 1.0).empty());
  // With no frame inside the shot the result is empty; there is no fallback to a near frame as in
  // pick_even_frames.
  EXPECT_TRUE(pick_extra_frames(frames_at({20.0}), 0.0, 10.0, 1.0).empty());
}

TEST(PickExtraFrames, SharesTheInputBytes) {
  SampledFrames all = grid(10);
  auto picked = pick_extra_frames(all, 0.0, 5.0, 99.0);
  ASSERT_FALSE(picked.empty());
  // Equal pointers show that the picture is shared, not copied. The first pick is all[1], the
  // frame at 0.75.
  EXPECT_EQ(picked[0].jpeg.get(), all[1].jpeg.get());
}

TEST(PickEvenFrames, Cases) {
  SampledFrames all = grid(40);
  struct Case {
    const char* name;
    SampledFrames frames;
    double start, end;
    int n;
    std::vector<double> expected;
  };
  // With no frame inside, the one nearest the middle is returned whatever n is: for 6.0 to 7.0 the
  // middle is 6.5, and 5.0 is nearer than 9.0. With frames inside, n = 0 gives nothing. Fewer
  // frames than n are each listed once, not repeated to fill the count.
  const std::vector<Case> cases = {
      {"halfway tie takes the earlier", frames_at({10.25, 10.75}), 10.0, 11.0, 1, {10.25}},
      {"four of a 4 s shot", all, 0.0, 4.0, 4, {0.25, 1.25, 2.25, 3.25}},
      {"two inside, four asked", frames_at({1.0, 2.0, 9.0}), 0.0, 3.0, 4, {1.0, 2.0}},
      {"none inside: nearest the middle", frames_at({1.0, 5.0, 9.0}), 6.0, 7.0, 4, {5.0}},
      {"none inside, n = 0", frames_at({1.0, 5.0, 9.0}), 6.0, 7.0, 0, {5.0}},
      {"n = 0 with frames inside", all, 0.0, 4.0, 0, {}},
      {"empty list", {}, 0.0, 4.0, 4, {}},
      {"end excluded", frames_at({0.5, 2.0}), 0.0, 2.0, 2, {0.5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(times_of(c.frames, pick_even_frames(c.frames, c.start, c.end, c.n)), c.expected) << c.name;
}

TEST(LooksFrames, PeIsTheMiddleOfFourAndVleHasN) {
  SampledFrames all = grid(40);
  // Asking for one vle frame does not change pe, which still comes from four even picks.
  LooksFrames lf = looks_frames(all, 0.0, 4.0, 1);
  // Four of 0.25, 1.25, 2.25, 3.25: index 2 is 2.25.
  EXPECT_EQ(times_of(all, std::vector<SampledFrame>{lf.pe}), (std::vector<double>{2.25}));
  EXPECT_EQ(times_of(all, lf.vle), (std::vector<double>{1.75}));

  SampledFrames two = frames_at({1.0, 2.0, 9.0});
  LooksFrames l2 = looks_frames(two, 0.0, 3.0, 4);
  // Only two frames are inside, so the middle index is 2 / 2 = 1, the frame at 2.0.
  EXPECT_EQ(times_of(two, std::vector<SampledFrame>{l2.pe}), (std::vector<double>{2.0}));
  EXPECT_EQ(times_of(two, l2.vle), (std::vector<double>{1.0, 2.0}));

  SampledFrames outside = frames_at({1.0, 5.0, 9.0});
  LooksFrames l3 = looks_frames(outside, 6.0, 7.0, 8);
  EXPECT_EQ(times_of(outside, std::vector<SampledFrame>{l3.pe}), (std::vector<double>{5.0}));
  EXPECT_EQ(times_of(outside, l3.vle), (std::vector<double>{5.0}));

  LooksFrames none = looks_frames({}, 0.0, 3.0, 4);
  // Without any frames pe holds a null picture, so a caller must test it before use.
  EXPECT_EQ(none.pe.jpeg, nullptr);
  EXPECT_TRUE(none.vle.empty());
}

}  // namespace
}  // namespace reelkit::ingest
