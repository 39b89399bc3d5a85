// The "looks" stage: every shot of a video file gets two more picture vectors for the re-ranking
// of enhanced search: a PE-Core vector from one frame near the shot's middle and a video-model
// (Qwen3-VL-Embedding) vector from the shot's frames read together. Both go to `shot_vectors`
// under the id of the model that made them. Work is copied wherever it can be: all vectors of an
// identical file whose looks are done, and single vectors of shots that repeat a finished file's
// shots in the same folder (twins.h).
//
// Around the stage: the frame supply (the looks frames kept at shot detection, else a fresh
// decode, else the shot's stored thumbnails), the PE-Core pass that makes the PE-Core vectors of
// a whole library with the model loaded once before the stage runs over it, the idle-time refine
// entry, and the pruning of kept looks frames no longer needed.
//
// Stateless: nothing is kept between calls besides the index and the looks cache. Everything runs
// on the scan job's thread, except the video model's requests, which run on a "looks" pool with
// one worker per server slot. Index sessions are short; none is held while frames are decoded
// or a model runs. The model objects guard themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/host/trace.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/frame_choice.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/sampling.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/twins.h"
#include "reelkit/models/base.h"
#include "reelkit/settings/settings.h"

namespace reelkit::ingest::stages {

// The served video embedder (Qwen3-VL-Embedding behind a local model server with `slots()`
// parallel slots). embed_frames: the JPEG frames of one shot, in time order (at least one), to
// one L2-normalised vector; callable from several threads at once; throws when the request fails.
class VideoEmbedder {
 public:
  virtual ~VideoEmbedder() = default;
  virtual std::string model_id() const = 0;
  virtual int slots() const = 0;
  virtual std::vector<float> embed_frames(const std::vector<std::string>& frames) = 0;
};

using SampleFn = std::function<Sampling(const std::string& path, int width, int height,
                                        std::optional<double> duration, const std::string& ffmpeg)>;

// What the looks stage and its pass use beyond the stage context; filled by the composition root
// from the scan's model registry. Each model getter makes its model on first use, never fails to
// supply one, and loads nothing until it is used.
struct LooksServices {
  // The PE-Core embedder ("pe-core-l14-336"); when it is also models::Unloadable, it is
  // unloaded after its half of the work.
  std::function<models::ImageEmbedder&()> pe_core;
  std::function<VideoEmbedder&()> video_embedder;
  // Frees the graphics memory of the image models (face detector, tagger, PE-Core, picture
  // search). May be left empty.
  std::function<void()> release_gpu_models;
  // Stops the local vision-model servers except those named ("records", "moments", "vle",
  // "vle_query"); no names stops them all. May be left empty.
  std::function<void(const std::vector<std::string>& keep)> stop_llama;
  // Same-picture threshold by picture model id; empty: default_same_picture.
  SamePicture same_picture;
  // The fresh decode; empty: sample_frames with its default time-out.
  SampleFn sample;
  // The running scan's trace by job id (null when the job has none); may be left empty.
  std::function<std::shared_ptr<ScanTrace>(const std::string& job_id)> trace;
};

// Registers "looks".
void add_looks_stage(StageRegistry& registry, LooksServices services);

// The "looks" step of one file: its detail text; StageSkipped("no shots").
std::string run_looks(StageContext& ctx, const LooksServices& services);

// ---- the frame supply ---------------------------------------------------------------------

// Per shot, in the order of the shots given: one PE-Core frame (null: none) and the video
// model's frames (possibly none).
struct ShotFrames {
  std::vector<Jpeg> pe;
  std::vector<std::vector<Jpeg>> vle;
};

// The frames of every shot: kept looks frames when the archive matches the shot list, else a
// fresh decode when the file has a picture size (an FFmpegError is logged and falls back),
// then each shot left without frames takes its stored thumbnails. Writes nothing. Errors other
// than FFmpegError pass on (an ffmpeg that cannot be started, the index, the archive).
ShotFrames looks_frames_for(const index::Database& db, const Settings& settings, const index::Asset& asset,
                            const std::vector<index::Shot>& shots, const LooksServices& services);

// A shot's stored frames (keyframe and extra frames) in ascending time, ties by path; files
// that cannot be read are left out.
std::vector<Jpeg> all_frames(index::Connection& conn, const index::Shot& shot, const std::filesystem::path& thumbs);

// ---- shared by the stage and the pass -------------------------------------------------------

// PE-Core vectors, one call per present frame, skipping the shots in `skip`; checkpoint and
// progress ("<i>/<n>") at every 50th shot position from 0.
std::vector<index::ShotVectorRow> pe_rows(const std::function<void()>& checkpoint, models::ImageEmbedder& pe,
                                          const std::vector<index::Shot>& shots, const std::vector<Jpeg>& frames,
                                          const std::function<void(const std::string&)>& progress = {},
                                          const std::set<std::string>& skip = {});
// n_shots > 0 and the file has at least n_shots vectors of `model` on existing shots.
bool has_vectors(index::Connection& conn, const std::string& asset_id, const std::string& model, int64_t n_shots);
// All of the file's shots have a vector of `model` (and it has shots).
bool vectors_done(index::Connection& conn, const std::string& asset_id, const std::string& model);
// The stored vectors of the twins' sources, as rows of this file's shots, in twin order; a
// source without a vector of `model` gives nothing.
std::vector<index::ShotVectorRow> twin_vectors(index::Connection& conn, const Twins& twins, const std::string& model);

// ---- the PE-Core pass, the refine job's entry and pruning -----------------------------------

// What the PE-Core pass needs of the scan runner.
struct PassHost {
  const index::Database* db = nullptr;
  const Settings* settings = nullptr;
  std::function<void(const std::string& job_id)> checkpoint;
  // Whether the file's pending stages hold "looks".
  std::function<bool(index::Connection&, const index::Asset&, bool chars_on)> needs_looks;
};
PassHost pass_host(IngestRunner& runner);

// Makes the PE-Core vectors of every file of the library the looks stage is about to do, with
// PE-Core loaded once; a file whose frames or embedding fail with an ordinary error is logged
// and left to the stage. JobCancelled, LowDiskSpace and index errors pass on; PE-Core is
// unloaded however the pass ends.
void looks_pe_pass(const PassHost& host, const LooksServices& services, const std::string& job_id,
                   const std::string& lib_id, bool chars_on);

// The body of the idle-time refine job (a job of kind "looks" already registered and started
// by the caller): detail "Improving picture search", the PE-Core pass, then the looks stage
// alone over the library's files. JobCancelled and LowDiskSpace pass on.
void refine_looks(IngestRunner& runner, const LooksServices& services, const std::string& job_id,
                  const std::string& lib_id);

// Deletes kept looks frames no longer needed (looks off, the file's looks done or skipped, the
// file gone) and temporary archive files older than an hour. Returns the entries deleted; 0
// without reading the index when the cache folder does not exist. `now` defaults to the clock.
int64_t prune_looks_cache(const index::Database& db, const Settings& settings, bool looks_on,
                          std::optional<std::filesystem::file_time_type> now = std::nullopt);

}  // namespace reelkit::ingest::stages
