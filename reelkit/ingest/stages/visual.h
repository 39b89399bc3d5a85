// The picture stages of a scan: "visual" (cut a video file into shots: one decode gives the
// cuts, keyframes, extra frames and looks frames; keyframe thumbnails and picture-search
// vectors are stored, or copied from an identical finished file) and "frames" (extra frames for
// files whose shots came without them, frames.h), with the extra-frame saver both share.
//
// Thumbnails of a file live in <thumbs_dir>/<asset id>/: keyframes "0000.jpg"... (shot index,
// four digits), extra frames "0007_1.jpg" (shot index, "_", the frame's number). The index
// refers to them as "<asset id>/<name>". A full run builds the new folder beside the old one
// (".staging-<asset id>") and swaps it in only once the new shot rows are committed, so a
// failure at any point leaves old rows with old thumbnails.
//
// Stateless: the functions hold nothing between calls and run on whichever scan thread the
// runner gives them, for different files at once. Every index access is its own short unit
// of work; none is held while ffmpeg decodes or the embedder runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/frame_choice.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/models/base.h"

namespace reelkit::ingest::stages {

// What the picture stages use beyond the stage context; filled by the composition root.
struct PictureServices {
  // The picture-search embedder (SigLIP 2), made on first use by the scan's model registry.
  std::function<models::ImageEmbedder&()> embedder;
  // Stops the local vision-model servers so the decode and the embedder have the machine;
  // may be left empty.
  std::function<void()> stop_vision_servers;
  // Cosine similarity at or above which two pictures are the same picture, by model id
  // (search::thresholds(id).same_picture); left empty, same_picture_default is used.
  std::function<double(const std::string&)> same_picture;
};

// 0.95 for "siglip2-b16-256", 0.97 for any other model.
double same_picture_default(const std::string& model_id);

// Registers "visual" and "frames".
void add_picture_stages(StageRegistry& registry, PictureServices services);

// The "visual" step of one file: its detail text, StageSkipped when it does not apply.
std::string run_visual(StageContext& ctx, const PictureServices& services);

// Embeds the extra frames of a file whose shots are stored (extras and keyvecs by shot index),
// drops near-copies of the shot's keyframe or of frames kept before, writes the kept frames'
// thumbnails and replaces the file's extra-frame rows. Returns how many it stored.
int64_t save_frames(StageContext& ctx, const PictureServices& services,
                    const std::vector<std::vector<SampledFrame>>& extras,
                    const std::vector<std::optional<std::vector<float>>>& keyvecs);

namespace detail {
// "0007.jpg" and "0007_1.jpg".
std::string keyframe_name(size_t shot);
std::string frame_name(size_t shot, size_t number);
// Writes bytes to a file, replacing it; std::system_error on any failure (a full disk).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
}  // namespace detail

}  // namespace reelkit::ingest::stages
