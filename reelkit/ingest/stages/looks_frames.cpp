// The looks frame supply. Frames spread over a shot serve the re-ranking better than the few
// stored thumbnails, so the stored ones are the last resort: kept frames first, a fresh decode
// second, and only then, shot by shot, the thumbnails.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/looks.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.looks"); }

}  // namespace

std::vector<Jpeg> all_frames(index::Connection& conn, const index::Shot& shot, const fs::path& thumbs) {
  std::vector<std::pair<double, std::string>> candidates = {{shot.keyframe_sec, shot.thumb_path}};
  for (const auto& r : conn.query("SELECT t, thumb_path FROM shot_frames WHERE shot_id = ? ORDER BY t", {shot.id}))
    candidates.emplace_back(r.real("t"), r.text("thumb_path"));
  // The keyframe was put in first whatever its time, so the query's order is not enough. A
  // keyframe at 4.0 with extra frames at 2.0 and 6.0 ends up in the middle, where looks_frames_for
  // picks its PE-Core fallback.
  std::stable_sort(candidates.begin(), candidates.end());
  std::vector<Jpeg> out;
  for (const auto& [t, rel] : candidates) {
    std::error_code ec;
    fs::path p = thumbs / rel;
    if (!fs::is_regular_file(p, ec)) continue;
    if (auto bytes = util::read_file(p)) out.push_back(make_jpeg(std::move(*bytes)));
  }
  return out;
}

ShotFrames looks_frames_for(const index::Database& db, const Settings& settings, const index::Asset& asset,
                            const std::vector<index::Shot>& shots, const LooksServices& services) {
  std::vector<looks_cache::ShotSpan> spans;
  for (const auto& s : shots) spans.emplace_back(s.start_sec, s.end_sec);
  std::optional<std::vector<LooksFrames>> kept =
      looks_cache::read(looks_cache::path_for(settings.cache_dir(), asset.id), spans);

  // Thumbnails are read even when kept frames exist, because single shots may still lack theirs.
  // Reading them all here lets the session close before a decode that may take long.
  std::vector<std::vector<Jpeg>> stored;
  const fs::path thumbs = settings.thumbs_dir();
  db.session([&](index::Connection& conn) {
    for (const auto& s : shots) stored.push_back(all_frames(conn, s, thumbs));
  });

  // An absent or zero width rules out the decode, and an absent or zero length is passed on as
  // unknown.
  if (!kept && asset.width && *asset.width != 0) {
    std::optional<double> duration;
    if (asset.duration_sec && *asset.duration_sec != 0) duration = asset.duration_sec;
    const int width = int(*asset.width);
    const int height = int(asset.height.value_or(0));
    try {
      Sampling sampled = services.sample
                             ? services.sample(asset.path, width, height, duration, settings.ffmpeg_path)
                             : sample_frames(asset.path, width, height, duration, settings.ffmpeg_path);
      std::vector<LooksFrames> chosen;
      chosen.reserve(shots.size());
      for (const auto& s : shots) chosen.push_back(looks_frames(sampled.frames, s.start_sec, s.end_sec, LOOKS_VLE_FRAMES));
      // Set only after every shot has been served, so an FFmpegError leaves kept empty rather than
      // partly filled.
      kept = std::move(chosen);
    } catch (const media::FFmpegError& e) {
      log()->warn("looks: sampling {} failed, using stored frames: {}", fs::path(asset.path).filename().string(),
                  e.what());
    }
  }
  // One blank entry per shot sends the loop below to the thumbnails for all of them.
  if (!kept) kept = std::vector<LooksFrames>(shots.size());
  if (kept->size() != stored.size())
    throw std::logic_error("looks: " + std::to_string(kept->size()) + " kept frame pairs for " +
                           std::to_string(stored.size()) + " shots");

  ShotFrames out;
  // The two fallbacks are independent: a shot can use a kept PE-Core frame and still take
  // thumbnails for the video model. The PE-Core fallback is the middle thumbnail, index 1 of 3 or
  // index 2 of 4. A shot with no thumbnails either gets a null frame and an empty list, which
  // pe_rows and run_looks pass over, but it keeps its position so that both lists still match the
  // shots.
  for (size_t i = 0; i < shots.size(); ++i) {
    const LooksFrames& k = (*kept)[i];
    const std::vector<Jpeg>& s = stored[i];
    if (k.pe.jpeg)
      out.pe.push_back(k.pe.jpeg);
    else
      out.pe.push_back(s.empty() ? nullptr : s[s.size() / 2]);
    std::vector<Jpeg> v;
    for (const auto& f : k.vle)
      if (f.jpeg) v.push_back(f.jpeg);
    out.vle.push_back(v.empty() ? s : v);
  }
  return out;
}

}  // namespace reelkit::ingest::stages
