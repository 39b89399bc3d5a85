/*
 * Decides from the index whether a video still needs extra frames, and only then decodes it. The
 * picture size, the stored shots and the count of frames held for the current model can each end
 * the run early. One decode covers the whole file; its samples are divided among the shots and
 * passed with their key vectors to save_frames. The index session closes before the decode starts,
 * and a failed or shortened decode throws before anything is saved.
 */
#include "reelkit/ingest/stages/frames.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/frame_choice.h"
#include "reelkit/ingest/sampling.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

std::string run_frames(StageContext& ctx, const PictureServices& services) {
  if (services.stop_vision_servers) services.stop_vision_servers();
  const index::Asset& a = ctx.asset;
  // A picture size the probe could not read in full cannot be scaled: treated as no picture.
  if (a.kind.value_or("") != "video" || a.width.value_or(0) <= 0 || a.height.value_or(0) <= 0)
    throw StageSkipped("no video");

  const std::string model = services.embedder().model_id();
  std::vector<index::Shot> shots;
  int64_t stored = 0;
  ctx.db->session([&](index::Connection& c) {
    shots = index::shots_of(c, a.id);
    // Counted for the current model only, so frames stored under another model do not stop the
    // work.
    stored = index::frame_count(c, a.id, model);
  });
  if (shots.empty()) throw StageSkipped("no shots");
  if (stored > 0) return std::to_string(stored) + " extra frames already stored";

  const Settings& s = *ctx.settings;
  const double dur = a.duration_sec.value_or(0.0);
  // The estimate grows with length: 3600 s gives 720 * 30000 + 5242880 = 26842880 bytes. An
  // unknown length asks for 5242880 alone.
  ensure_free(s.thumbs_dir(), static_cast<int64_t>(dur / 5 * 30000) + 5242880, s.min_free_gb,
              "extra frames for " + fs::path(a.path).filename().string());

  Sampling sampled;
  try {
    sampled = sample_frames(a.path, int(a.width.value_or(0)), int(a.height.value_or(0)),
                            dur != 0 ? std::optional<double>(dur) : std::nullopt, s.ffmpeg_path);
  } catch (const media::FFmpegError& e) {
    std::throw_with_nested(std::runtime_error(std::string("frame sampling failed: ") + e.what()));
  }
  // Frames of a decode that stopped part-way would leave the later shots without theirs.
  if (sampled.ended_early) throw std::runtime_error("frame sampling ended early: " + *sampled.ended_early);
  ctx.checkpoint();

  std::vector<std::vector<SampledFrame>> extras;
  std::vector<std::optional<std::vector<float>>> keyvecs;
  for (const auto& sh : shots) {
    extras.push_back(pick_extra_frames(sampled.frames, sh.start_sec, sh.end_sec, sh.keyframe_sec));
    // A vector of another model cannot be compared with new ones, so it becomes nullopt; the entry
    // stays, keeping keyvecs and extras aligned by shot.
    if (sh.embedding && sh.model == model)
      keyvecs.emplace_back(util::from_float16_bytes(*sh.embedding));
    else
      keyvecs.emplace_back(std::nullopt);
  }
  int64_t n = save_frames(ctx, services, extras, keyvecs);
  return std::to_string(n) + " extra frames; " + model;
}

}  // namespace reelkit::ingest::stages
