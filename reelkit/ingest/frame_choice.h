// Sampled frames of a file and the choice, within one shot, of the pictures that stand for it
// beyond its keyframe: extra frames for picture search, evenly spread frames, and the looks
// frames (one for PE-Core, n for the video model).
//
// Sampled frames sit on one grid shared by shot detection, plain sampling and the keyframe
// reader: sample i of a file has the time (i + 0.5) / rate. The choosers are pure functions
// that keep no state and may run on any thread; their results share the input's JPEG bytes
// (reference-counted), never copies of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace reelkit::ingest {

// JPEG bytes shared between the sampled frames and whatever chose them.
using Jpeg = std::shared_ptr<const std::string>;

inline Jpeg make_jpeg(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

struct SampledFrame {
  double t = 0.0;  // seconds from the start of the file
  Jpeg jpeg;
};
// In ascending time; the choosers rely on that order for their tie-break.
using SampledFrames = std::vector<SampledFrame>;

// The looks frames of one shot: the PE-Core frame (its jpeg null when there is none) and the
// video model's frames in time order. The times travel with the pictures so that a cache of
// them can say which frames it holds.
struct LooksFrames {
  SampledFrame pe;
  std::vector<SampledFrame> vle;
};

inline constexpr double MIN_EXTRA_SHOT_SEC = 1.5;  // shorter shots get no extra frames
inline constexpr double LONG_FRAMES_SEC = 6.0;     // from this length on, four marks

// Up to two (short shots) or four (long shots) frames inside [start, end) nearest fixed
// fractions of the shot, never the keyframe (recognised by its time within 1e-6 s), each
// once, in ascending time.
std::vector<SampledFrame> pick_extra_frames(const SampledFrames& frames, double start, double end, double keyframe_t);

// n frames inside [start, end) nearest the centres of n equal parts, each once, in ascending
// time. With no frame inside: the frame of the whole file nearest the middle (any n).
std::vector<Jpeg> pick_even_frames(const SampledFrames& frames, double start, double end, int n = 4);

// (the middle one of four even frames, n even frames).
LooksFrames looks_frames(const SampledFrames& frames, double start, double end, int n);

}  // namespace reelkit::ingest
