// The "frames" stage: extra frames per shot for video files whose shots came without them
// (indexed before extra frames were kept, copied from an identical file, or made by another
// picture model). The file is sampled again on shot detection's grid without cut detection,
// each stored shot's extra frames are chosen from the samples, and the visual stage's saver
// embeds and stores them. Stateless; runs on the picture lane, different files at once.
#pragma once

#include <string>

#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/stages/visual.h"

namespace reelkit::ingest::stages {

// The "frames" step of one file: its detail text, StageSkipped when it does not apply.
std::string run_frames(StageContext& ctx, const PictureServices& services);

}  // namespace reelkit::ingest::stages
