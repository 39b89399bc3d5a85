/*
 * Finds the characters in one video file and stores each shot's tags and faces. run_characters
 * lists the shots, copies results for those repeated from a finished file, marks those that look
 * like the one before, and sends the rest through ShotRecogniser on the threads of LookAhead. The
 * job's own thread takes the results in shot order and writes them to the index, so the reuse
 * plan, the look-ahead queue and the previous result have to stay in step. stage_done tells
 * find_twins whether another file's results are finished.
 */
#include "reelkit/ingest/stages/characters.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "reelkit/image/image.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/keyframes.h"
#include "reelkit/ingest/sampling.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.characters"); }

using Result = std::optional<ShotLook>;

// Turns one shot into its look: the keyframe from the file's single decode when it has it, else
// a seek; none when no frame can be had.
class ShotRecogniser {
 public:
  // The three models are fetched here, on the job's thread, before a worker can use them. The seek
  // callback holds this, so the object has to stay at the address it was built at while frames_ is
  // in use.
  ShotRecogniser(const StageContext& ctx, const CharacterServices& services, fs::path face_dir,
                 KeyframeReader* frames)
      : ctx_(ctx),
        face_dir_(std::move(face_dir)),
        frames_(frames, [this](double t) { return seek(t); }, ctx.asset.path),
        detector_(services.detector()),
        tagger_(services.tagger()),
        embedder_(services.embedder()) {}

  // Runs on worker threads and, for a flagged shot whose neighbour gave no frame, on the job's
  // thread. An exception on a worker travels through the shot's future and comes out of
  // LookAhead::next().
  Result operator()(const index::Shot& shot) const {
    ctx_.checkpoint();
    auto frame = grab(shot);
    if (!frame) return std::nullopt;
    return recognise(*frame, detector_, tagger_, face_dir_, shot.idx, &embedder_);
  }

  // Loads every model by running it once, before any worker thread exists.
  void preload() const {
    const auto grey = util::encode_jpeg(util::canvas(64, 64, {128, 128, 128}));
    tagger_.tag({grey});
    detector_.detect(grey);
    embedder_.embed_images({grey});
  }

 private:
  // The keyframe from the file's single decode, else (not in it, or the decode stalled) a seek.
  std::optional<std::string> grab(const index::Shot& shot) const { return frames_.get(shot.keyframe_sec); }

  std::optional<std::string> seek(double t) const {
    const auto& a = ctx_.asset;
    try {
      return grab_frame(a.path, t, static_cast<int>(a.width.value_or(0)), static_cast<int>(a.height.value_or(0)),
                        ctx_.settings->ffmpeg_path);
    } catch (const media::FFmpegError& e) {
      // A frame that ffmpeg can't deliver costs this one shot its result, not the whole stage;
      // other exceptions pass on.
      log()->debug("frame grab failed at {:.2f} in {}: {}", t, a.path, e.what());
      return std::nullopt;
    }
  }

  const StageContext& ctx_;
  const fs::path face_dir_;
  KeyframeOrSeek frames_;
  models::AnimeFaceDetector& detector_;
  models::AnimeTagger& tagger_;
  models::ImageEmbedder& embedder_;
};

size_t named_in(const ShotLook& look) {
  size_t n = 0;
  for (const auto& f : look.faces) n += (f.tag && !f.tag->empty()) ? 1 : 0;
  return n;
}

}  // namespace

bool stage_done(index::Connection& conn, const std::string& asset_id, const std::string& stage) {
  auto rows = conn.query("SELECT status, version FROM asset_stages WHERE asset_id = ? AND stage = ?",
                         {asset_id, stage});
  if (rows.empty()) return false;
  auto it = STAGE_VERSIONS.find(stage);
  // A stage name without a known version, a null column or a different number gives false: stored
  // 2 against a current 3 is not done.
  return it != STAGE_VERSIONS.end() && rows[0].opt_text("status") == std::optional<std::string>("done") &&
         rows[0].opt_integer("version") == std::optional<int64_t>(it->second);
}

std::string run_characters(StageContext& ctx, const CharacterServices& services) {
  const index::Asset& asset = ctx.asset;
  const Settings& settings = *ctx.settings;
  if (services.stop_vision_servers) services.stop_vision_servers();

  std::vector<index::Shot> shots;
  ctx.db->session([&](index::Connection& conn) {
    shots = index::shots_for_asset(conn, asset.id);
    index::clear_faces(conn, asset.id);
  });
  if (shots.empty()) throw StageSkipped("no shots");

  const std::string name = fs::path(asset.path).filename().string();
  const fs::path thumbs = settings.thumbs_dir();
  // Asks for 20,000 bytes a shot plus a fixed 5,242,880, so 100 shots need 7,242,880 bytes.
  ensure_free(thumbs, static_cast<int64_t>(20000) * static_cast<int64_t>(shots.size()) + 5242880,
              settings.min_free_gb, "character thumbnails for " + name);

  const fs::path face_dir = thumbs / asset.id / "faces";
  std::error_code ignored;
  // Has to come before the twins' thumbnails are copied into this folder, or they would be deleted
  // along with the old ones.
  fs::remove_all(face_dir, ignored);
  fs::create_directories(face_dir);

  Twins twins;
  int64_t faces = 0;
  ctx.db->session([&](index::Connection& conn) {
    twins = find_twins(
        conn, asset, [&conn](const std::string& other) { return stage_done(conn, other, "characters"); },
        services.same_picture);
    faces = copy_twin_faces(conn, asset, twins, face_dir, thumbs);
  });

  std::set<std::string> copied;
  for (const auto& [mine, other] : twins) copied.insert(mine);
  std::vector<index::Shot> remaining;
  for (const auto& s : shots)
    if (!copied.count(s.id)) remaining.push_back(s);
  // plan is indexed like remaining, not like shots. With flags {no, yes, no} for A, B and C,
  // to_look holds A and C, and B takes A's result in the loop below.
  const auto plan = reuse_plan(remaining, services.same_picture);
  std::vector<index::Shot> to_look;
  for (size_t i = 0; i < remaining.size(); ++i)
    if (!plan[i]) to_look.push_back(remaining[i]);

  std::unique_ptr<KeyframeReader> frames;
  if (asset.width.value_or(0) != 0 && asset.height.value_or(0) != 0) {
    std::vector<double> times;
    for (const auto& s : to_look) times.push_back(s.keyframe_sec);
    frames = std::make_unique<KeyframeReader>(asset.path, static_cast<int>(*asset.width),
                                              static_cast<int>(*asset.height), asset.duration_sec, times,
                                              settings.ffmpeg_path);
    frames->start();
  }

  ShotRecogniser recogniser(ctx, services, face_dir, frames.get());
  int workers = 1;
  if (services.gpu_likely && services.gpu_likely()) {
    recogniser.preload();
    workers = CHARACTER_GPU_WORKERS;
  }

  int64_t named = 0, reused = 0;
  {
    // The workers use recogniser, to_look and frames, so this inner block ends, and the destructor
    // joins them, before the frame reader is closed.
    LookAhead<index::Shot, Result> ahead([&recogniser](const index::Shot& s) { return recogniser(s); }, to_look,
                                         workers);
    Result previous;
    for (size_t i = 0; i < remaining.size(); ++i) {
      ctx.checkpoint();
      const auto& shot = remaining[i];
      ShotLook look;
      if (plan[i] && previous) {
        look = *previous;
        ++reused;
      } else {
        // next() must be called once for each unflagged shot and for no other, or later results
        // land on the wrong shots. A flagged shot gets here when the one before it gave no frame;
        // it isn't in the queue, so it is looked at directly.
        Result got = plan[i] ? recogniser(shot) : ahead.next();
        if (!got) {
          previous.reset();
          continue;
        }
        look = std::move(*got);
        // Reused looks add to faces but not to named: a look with 2 faces, 1 of them named, that
        // is reused once reports 4 faces (1 named).
        named += static_cast<int64_t>(named_in(look));
      }
      ctx.db->session([&](index::Connection& conn) {
        index::set_shot_tags(conn, shot.id, look.tags);
        index::add_faces(conn, shot.id, asset.id, look.faces);
        if (i % 10 == 0)
          index::update_job(conn, ctx.job_id,
                            {{"detail", "Finding characters in " + name + " (" + std::to_string(i + 1) + "/" +
                                            std::to_string(remaining.size()) + ")"}});
      });
      faces += static_cast<int64_t>(look.faces.size());
      previous = std::move(look);
    }
  }
  if (frames) frames->close();

  return std::to_string(faces) + " faces (" + std::to_string(named) + " named) in " + std::to_string(shots.size()) +
         " shots, " + std::to_string(reused) + " reused, " + std::to_string(twins.size()) + " copied from repeats";
}

void add_characters_stage(StageRegistry& registry, CharacterServices services) {
  auto shared = std::make_shared<const CharacterServices>(std::move(services));
  registry.add("characters", [shared](StageContext& ctx) { return run_characters(ctx, *shared); });
}

}  // namespace reelkit::ingest::stages
