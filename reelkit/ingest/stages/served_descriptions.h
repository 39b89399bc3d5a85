// Descriptions written by the local vision-language model servers: the "records" stage (one
// search record per shot, from up to three stored frames and the names recognised in it) and
// the "moments" stage (one description per stretch of about 30 seconds, from up to six frames,
// the dialogue spoken in it and the names). Both read every input in one unit of work before a
// model runs, hand the graphics card to their server, embed what came back in one call, and
// write it all in one final unit of work: a failed or cancelled run leaves the file's earlier
// descriptions and moments untouched. Both run on the scan job's thread; the model work runs on
// the models' own pools.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/models/moments.h"
#include "reelkit/models/vlm.h"

namespace reelkit::ingest::stages {

inline constexpr double MOMENT_SEC = 30.0;

struct DescriptionServices {
  // The served models, made on first use by the model registry.
  std::function<std::shared_ptr<models::vlm::ShotRecorder>()> recorder;
  std::function<std::shared_ptr<models::moments::MomentDescriber>()> describer;
  // The text embedder of meaning search in force; its model id goes with the vectors.
  std::function<std::shared_ptr<PassageEmbedder>()> text_embedder;
  // Passage vectors of the texts, making room beside the vision server when needed. Unset: the
  // text embedder's embed_passages.
  std::function<models::Matrix(const std::vector<std::string>&)> embed_after_vision;
  // Frees the image models' graphics memory (they reload on next use). Unset: nothing to free.
  std::function<void()> release_gpu_models;
  // Stops every vision model server but the one named. Unset: nothing to stop.
  std::function<void(const std::string& keep)> stop_llama;
};

// The frames sent for one shot: the keyframe and the shot's extra frames in time order (ties by
// path); of more than three, the earliest, the keyframe and the latest. Unreadable files are
// left out.
std::vector<std::string> record_frames(index::Connection& conn, const index::Shot& shot,
                                       const std::filesystem::path& thumbs);
// The distinct names of the shown, unmerged characters of the shot's faces that the tagger
// named or the user renamed, sorted.
std::vector<std::string> shot_names(index::Connection& conn, const std::string& shot_id);

// The moments over shots given as (start, end) in time order: (first, end) index pairs, end
// exclusive. A stretch closes at the first shot that brings it to `target`; a left-over shorter
// than half of `target` joins the last moment.
std::vector<std::pair<size_t, size_t>> moment_spans(const std::vector<std::pair<double, double>>& shots,
                                                    double target = MOMENT_SEC);

// The "records" step of one file: "<kept> of <shots> shots described; <model or copy note>".
std::string run_records(StageContext& ctx, const DescriptionServices& services);
// The "moments" step of one file: "<kept> of <moments> moments described; <model>".
std::string run_moments(StageContext& ctx, const DescriptionServices& services);

void add_records_stage(StageRegistry& registry, DescriptionServices services);
void add_moments_stage(StageRegistry& registry, DescriptionServices services);

}  // namespace reelkit::ingest::stages
