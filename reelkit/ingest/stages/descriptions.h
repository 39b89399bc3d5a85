// Shot descriptions: whether a file is animated footage by what the characters stage stored
// (such files get no generated shot captions), and the "captions" stage, which describes each
// shot's keyframe in words with a small captioning model.
//
// Captions are committed shot by shot with the progress, so a stopped run keeps what it made
// and a rerun fills only the shots still without a description. Runs on the scan job's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/stages/dialogue.h"

namespace reelkit::ingest::stages {

inline constexpr double PHOTO_RATIO = 0.3;
// The model id stored with every shot record; the one description an anime file keeps.
inline constexpr const char* RECORD_MODEL_ID = "qwen3-vl-2b-rec1";

// True when the characters stage found faces in the file and at most 30 % of its tagged shots
// carry a photo-like tag; false before that stage ran. Works in the caller's unit of work.
bool is_anime(index::Connection& conn, const std::string& asset_id);

// The picture captioner; thread safety is the implementation's.
class ShotCaptioner {
 public:
  virtual ~ShotCaptioner() = default;
  virtual std::string model_id() const = 0;
  virtual std::string caption(std::string_view jpeg) = 0;
};

struct CaptionServices {
  std::function<ShotCaptioner&()> captioner;
  // The current text embedder of meaning search; unset or null: the descriptions are embedded
  // later by the dialogue lane's "semantic" stage.
  std::function<std::shared_ptr<PassageEmbedder>(const StageContext&)> text_embedder;
  // "caption_reuse" threshold by picture model id; unset: 0.94 for "siglip2-b16-256", else 0.95.
  std::function<double(const std::string&)> caption_reuse;
};

// Registers "captions".
void add_caption_stage(StageRegistry& registry, CaptionServices services);

// The "captions" step of one file: "<made> described, <reused> reused; <model>".
std::string run_captions(StageContext& ctx, const CaptionServices& services);

}  // namespace reelkit::ingest::stages
