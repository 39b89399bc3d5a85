/*
 * Picks frames by time: a shot becomes target times, and the sample nearest each target goes into
 * a map keyed by time. The map drops repeats and hands the picks back in ascending order. Extra
 * frames and even frames share the filter for samples inside the shot, but only the even spread
 * falls back to the whole file when that finds none.
 */
#include "reelkit/ingest/frame_choice.h"

#include <cmath>
#include <map>

namespace reelkit::ingest {

namespace {

// The end is exclusive, so a sample exactly on a cut belongs to the later shot alone.
std::vector<const SampledFrame*> inside(const SampledFrames& frames, double start, double end) {
  std::vector<const SampledFrame*> out;
  for (const auto& f : frames)
    if (start <= f.t && f.t < end) out.push_back(&f);
  return out;
}

// Sample times lie on a regular grid, so a target halfway between two is common: the strict
// comparison keeps the earlier one.
template <typename It, typename Get>
It nearest(It first, It last, double target, Get get) {
  It best = last;
  double best_d = 0.0;
  for (It it = first; it != last; ++it) {
    double d = std::fabs(get(*it).t - target);
    if (best == last || d < best_d) {
      best = it;
      best_d = d;
    }
  }
  return best;
}

// The list must not be empty, since the iterator found is dereferenced unchecked; both callers
// return early in that case.
const SampledFrame& nearest_inside(const std::vector<const SampledFrame*>& in, double target) {
  return **nearest(in.begin(), in.end(), target, [](const SampledFrame* f) -> const SampledFrame& { return *f; });
}

}  // namespace

std::vector<SampledFrame> pick_extra_frames(const SampledFrames& frames, double start, double end, double keyframe_t) {
  double dur = end - start;
  if (dur < MIN_EXTRA_SHOT_SEC) return {};
  static const std::vector<double> kShort = {0.15, 0.85};
  static const std::vector<double> kLong = {0.1, 0.3, 0.7, 0.9};
  const auto& marks = dur < LONG_FRAMES_SEC ? kShort : kLong;
  auto in = inside(frames, start, end);
  if (in.empty()) return {};
  std::map<double, Jpeg> chosen;
  for (double m : marks) {
    // A shot from 10 to 14 s has targets 10.6 and 13.4; with two samples a second these pick 10.75
    // and 13.25.
    const SampledFrame& f = nearest_inside(in, start + m * dur);
    // A mark that lands on the keyframe is dropped, not moved to the next sample.
    if (std::fabs(f.t - keyframe_t) > 1e-06) chosen[f.t] = f.jpeg;
  }
  std::vector<SampledFrame> out;
  for (auto& [t, jpeg] : chosen) out.push_back({t, jpeg});
  return out;
}

namespace {

std::vector<SampledFrame> even_frames(const SampledFrames& frames, double start, double end, int n) {
  auto in = inside(frames, start, end);
  if (in.empty()) {
    auto it = nearest(frames.begin(), frames.end(), (start + end) / 2,
                      [](const SampledFrame& f) -> const SampledFrame& { return f; });
    if (it == frames.end()) return {};
    return {*it};
  }
  std::map<double, Jpeg> chosen;
  for (int i = 0; i < n; ++i) {
    double target = (end - start) * (i + 0.5) / n + start;
    const SampledFrame& f = nearest_inside(in, target);
    chosen[f.t] = f.jpeg;
  }
  std::vector<SampledFrame> out;
  for (auto& [t, jpeg] : chosen) out.push_back({t, jpeg});
  return out;
}

}  // namespace

std::vector<Jpeg> pick_even_frames(const SampledFrames& frames, double start, double end, int n) {
  std::vector<Jpeg> out;
  for (auto& f : even_frames(frames, start, end, n)) out.push_back(f.jpeg);
  return out;
}

LooksFrames looks_frames(const SampledFrames& frames, double start, double end, int n) {
  LooksFrames out;
  auto four = even_frames(frames, start, end, 4);
  // With four frames this is the third: for a shot from 0 to 8 s, the one nearest 5 s.
  if (!four.empty()) out.pe = four[four.size() / 2];
  out.vle = even_frames(frames, start, end, n);
  return out;
}

}  // namespace reelkit::ingest
