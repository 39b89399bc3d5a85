/*
 * Cuts a video into shots and stores their thumbnails, vectors and extra frames. A run first tries
 * to copy the result of an identical finished file; otherwise it decodes once, embeds the
 * keyframes, builds the thumbnails in a staging folder, commits the shot rows and then swaps the
 * folder in. The extra frames come last, because their saver reads the committed shot ids and
 * writes into the swapped-in folder. Shots, keyframes, vectors and extras are tied together by
 * position throughout, so their order must not change between steps.
 */
#include "reelkit/ingest/stages/visual.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <system_error>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/shots.h"
#include "reelkit/ingest/stages/frames.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kThumbBytesPer5s = 12000;
constexpr int64_t kThumbSlack = 5242880;

// Errors are dropped because this runs in cleanup paths, where a second failure must not hide the
// first; a path that does not exist is no error either.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Lies inside the thumbnails folder itself, so that swap_in can move it into place by renaming
// instead of copying.
fs::path staging_dir(const fs::path& thumbs, const std::string& id) { return thumbs / (".staging-" + id); }

// Puts the staged folder in the place of the file's thumbnails folder. Called once the rows
// that name the staged files are committed.
void swap_in(const fs::path& thumbs, const std::string& id) {
  fs::path staged = staging_dir(thumbs, id);
  fs::path out = thumbs / id;
  fs::path old = thumbs / (".old-" + id);
  // A leftover folder of this name with files in it would make the rename below fail.
  remove_quietly(old);
  // The first run of a file has no folder to set aside.
  if (fs::exists(out)) fs::rename(out, old);
  fs::rename(staged, out);
  remove_quietly(old);
}

std::string float16_of(const models::Matrix& m, size_t row) {
  return util::to_float16_bytes(std::span<const float>(m.row(row), m.cols));
}

// Vectors are matched to pictures by row number alone, so a short or long result would give shots
// the wrong vector or read past the matrix.
void check_rows(const models::Matrix& m, size_t pictures, const char* what) {
  if (m.rows != pictures)
    throw std::runtime_error("the picture model returned " + std::to_string(m.rows) + " vectors for " +
                             std::to_string(pictures) + " " + what);
}

// Copies the other file's thumbnails and shot rows under this asset's id without decoding or
// embedding anything. Times, vectors and motion carry over unchanged; only the folder part of each
// path is rewritten, so "<source>/0003.jpg" becomes "<this id>/0003.jpg".
std::string reuse(StageContext& ctx, const PictureServices& services, const std::string& source,
                  const std::vector<index::Shot>& rows) {
  const auto& a = ctx.asset;
  fs::path thumbs = ctx.settings->thumbs_dir();
  fs::path staged = staging_dir(thumbs, a.id);
  try {
    // Relies on run_visual having cleared the staging folder first: without an overwrite option, a
    // file already there makes the copy throw.
    fs::copy(thumbs / source, staged, fs::copy_options::recursive);
    std::vector<index::ShotRow> new_rows;
    for (const auto& r : rows) {
      std::string name = fs::path(r.thumb_path).filename().string();
      new_rows.push_back({r.start_sec, r.end_sec, r.keyframe_sec, a.id + "/" + name, r.embedding, r.motion});
    }
    // The vectors keep the model that made them; the backfill re-embeds an older model's.
    std::optional<std::string> model =
        rows.empty() ? std::optional<std::string>(services.embedder().model_id()) : rows.front().model;
    // Commit first, swap second: if the session throws, the staged copy is deleted and the present
    // folder is still the one the old rows name.
    ctx.db->session([&](index::Connection& c) { index::replace_shots(c, a.id, new_rows, model); });
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
  swap_in(thumbs, a.id);
  return "reused " + std::to_string(rows.size()) + " shots of an identical file";
}

}  // namespace

double same_picture_default(const std::string& model_id) { return model_id == "siglip2-b16-256" ? 0.95 : 0.97; }

namespace detail {

// Four digits is a minimum width, not a limit: shot 7 gives "0007.jpg", shot 12345 gives
// "12345.jpg".
std::string keyframe_name(size_t shot) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04zu.jpg", shot);
  return buf;
}

std::string frame_name(size_t shot, size_t number) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04zu_%zu.jpg", shot, number);
  return buf;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), "writing " + path.string());
  // Empty input skips the write and leaves an empty file, which counts as success.
  size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Read before fclose, which may overwrite errno.
  int err = n == bytes.size() ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here after a
  // complete fwrite. An earlier write error is kept in preference to this one.
  if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  if (n != bytes.size() || err != 0) {
    // A truncated picture must not stay behind under a valid name.
    std::error_code ec;
    fs::remove(path, ec);
    throw std::system_error(err ? err : EIO, std::generic_category(), "writing " + path.string());
  }
}

}  // namespace detail

// Runs the checks that need no decode first: picture size, reusable duplicate, disk space, model.
// From the decode on, nothing stored changes until the shot rows are committed, so an earlier
// failure leaves the previous result in place.
std::string run_visual(StageContext& ctx, const PictureServices& services) {
  if (services.stop_vision_servers) services.stop_vision_servers();
  const index::Asset& a = ctx.asset;
  // A picture size the probe could not read in full cannot be scaled: treated as no picture.
  if (a.kind.value_or("") != "video" || a.width.value_or(0) <= 0 || a.height.value_or(0) <= 0)
    throw StageSkipped("no video");
  const Settings& s = *ctx.settings;
  const fs::path thumbs = s.thumbs_dir();
  remove_quietly(staging_dir(thumbs, a.id));  // left by a run that died

  std::optional<std::string> source;
  std::vector<index::Shot> source_rows;
  // Id and rows of the duplicate are read in one session, so both describe the same state of the
  // index.
  ctx.db->session([&](index::Connection& c) {
    source = index::find_done_duplicate(c, a.fingerprint, a.id, "visual", STAGE_VERSIONS.at("visual"));
    if (source) source_rows = index::shots_for_asset(c, *source);
  });
  // A finished duplicate whose thumbnail folder is gone cannot be copied; the file then takes the
  // full route below.
  if (source && fs::is_directory(thumbs / *source)) return reuse(ctx, services, *source, source_rows);

  const double duration = a.duration_sec.value_or(0.0);
  // A one-hour file gives 3600 / 5 * 12000 = 8,640,000 bytes, plus the slack of 5,242,880, so
  // 13,882,880 bytes. An unknown duration counts as 0 and asks for the slack alone.
  const int64_t needed = static_cast<int64_t>(duration / 5 * kThumbBytesPer5s) + kThumbSlack;
  ensure_free(thumbs, needed, s.min_free_gb, "thumbnails for " + fs::path(a.path).filename().string());

  // The picture model before the decode: detection reads the whole video for keyframes that
  // are of no use when the model cannot be had, and its failure is the step's either way.
  if (auto* ahead = dynamic_cast<models::LoadsAhead*>(&services.embedder())) ahead->load_ahead();

  DetectOptions options;
  options.ffmpeg = s.ffmpeg_path;
  options.ffprobe = s.ffprobe_path;
  // Zero turns looks frames off; the same value later decides whether the looks archive is written
  // or removed.
  options.looks = ctx.features && ctx.features->looks_enabled() ? LOOKS_VLE_FRAMES : 0;
  Detection found;
  try {
    found = detect_and_sample(a.path, int(a.width.value_or(0)), int(a.height.value_or(0)),
                              duration != 0 ? std::optional<double>(duration) : std::nullopt, options);
  } catch (const media::FFmpegError& e) {
    // Nesting keeps the original ffmpeg error reachable under the plainer message.
    std::throw_with_nested(std::runtime_error(std::string("shot detection failed: ") + e.what()));
  }
  // Shots of a decode that stopped part-way would be stored as if they were the whole file.
  if (found.ended_early) throw std::runtime_error("shot detection ended early: " + *found.ended_early);
  const auto& shots = found.shots;
  if (shots.empty()) throw StageSkipped("no decodable video frames");

  models::ImageEmbedder& embedder = services.embedder();
  std::vector<std::string> jpegs;
  for (const auto& sh : shots) jpegs.push_back(*sh.keyframe);
  // Row i of the result belongs to shot i; the stored rows and the near-copy test in save_frames
  // both depend on it.
  models::Matrix vecs = embedder.embed_images(jpegs);
  check_rows(vecs, shots.size(), "keyframes");
  const std::string model = embedder.model_id();

  const fs::path staged = staging_dir(thumbs, a.id);
  try {
    fs::create_directories(staged);
    std::vector<index::ShotRow> rows;
    for (size_t i = 0; i < shots.size(); ++i) {
      std::string name = detail::keyframe_name(i);
      detail::write_bytes(staged / name, *shots[i].keyframe);
      rows.push_back({shots[i].start_sec, shots[i].end_sec, shots[i].keyframe_sec, a.id + "/" + name,
                      float16_of(vecs, i), shots[i].motion});
    }
    // The rows name files under the final folder, though these still lie in staging; swap_in right
    // after the commit makes the paths true.
    ctx.db->session([&](index::Connection& c) { index::replace_shots(c, a.id, rows, model); });
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
  swap_in(thumbs, a.id);

  fs::path archive = looks_cache::path_for(s.cache_dir(), a.id);
  if (options.looks != 0) {
    std::vector<looks_cache::ShotLooks> looks;
    // A shot without looks gets an empty entry, so the archive still holds one entry per shot in
    // shot order.
    for (const auto& sh : shots) looks.push_back({{sh.start_sec, sh.end_sec}, sh.looks.value_or(LooksFrames{})});
    looks_cache::write(archive, looks);
  } else {
    looks_cache::remove(archive);  // frames of an earlier cut would not match these shots
  }

  std::vector<std::vector<SampledFrame>> extras;
  std::vector<std::optional<std::vector<float>>> keyvecs;
  for (size_t i = 0; i < shots.size(); ++i) {
    extras.push_back(shots[i].extras);
    // Copies at full precision, so the near-copy test does not work from the half-precision bytes
    // stored in the index.
    keyvecs.emplace_back(std::vector<float>(vecs.row(i), vecs.row(i) + vecs.cols));
  }
  // Must follow both the commit and the swap: it looks up the new shot ids, and files written
  // earlier into the old folder would be deleted with it.
  int64_t n = save_frames(ctx, services, extras, keyvecs);
  // The frames step's record, with the recipe its own run would give it: a stop before that
  // step runs leaves this row as the frames' only record, and a row without a recipe would
  // never be offered again when the picture model changes.
  std::optional<std::string> recipe;
  if (ctx.features) recipe = fingerprint("frames", RecipeSource{ctx.choices, s, *ctx.features, &a.path});
  ctx.db->session([&](index::Connection& c) {
    index::set_stage(c, a.id, "frames", STAGE_VERSIONS.at("frames"), "done",
                     std::to_string(n) + " extra frames, from shot detection", recipe);
  });
  return std::to_string(shots.size()) + " shots, " + std::to_string(n) + " extra frames; " + model;
}

// Works in three passes: embed all extras in batches, check them against the stored shots, then
// filter and write. Every vector exists before the first file is written, so a model failure adds
// no files to the folder.
int64_t save_frames(StageContext& ctx, const PictureServices& services,
                    const std::vector<std::vector<SampledFrame>>& extras,
                    const std::vector<std::optional<std::vector<float>>>& keyvecs) {
  models::ImageEmbedder& embedder = services.embedder();
  const std::string model = embedder.model_id();
  const double same = services.same_picture ? services.same_picture(model) : same_picture_default(model);
  const index::Asset& a = ctx.asset;

  // One flat list lets a batch span several shots. The jpeg pointer borrows from extras, which the
  // caller keeps alive for the whole call.
  struct Flat {
    size_t shot;
    double t;
    const Jpeg* jpeg;
  };
  std::vector<Flat> flat;
  for (size_t i = 0; i < extras.size(); ++i)
    for (const auto& f : extras[i]) flat.push_back({i, f.t, &f.jpeg});

  std::vector<std::vector<float>> vecs;
  // The last batch may be short, and with no extras the model is not called to embed at all.
  for (size_t k = 0; k < flat.size(); k += BACKFILL_BATCH) {
    ctx.checkpoint();
    std::vector<std::string> batch;
    // Two dereferences: the first reaches the Jpeg handle in extras, the second its bytes.
    for (size_t j = k; j < std::min(flat.size(), k + BACKFILL_BATCH); ++j) batch.push_back(**flat[j].jpeg);
    models::Matrix m = embedder.embed_images(batch);
    check_rows(m, batch.size(), "extra frames");
    for (size_t r = 0; r < m.rows; ++r) vecs.emplace_back(m.row(r), m.row(r) + m.cols);
  }

  std::vector<std::string> shot_ids;
  ctx.db->session([&](index::Connection& c) {
    // Position in this list is taken as the shot index, so shots_of must return the shots in the
    // order the extras were given.
    for (const auto& sh : index::shots_of(c, a.id)) shot_ids.push_back(sh.id);
  });
  for (const auto& f : flat)
    if (f.shot >= shot_ids.size())
      throw std::runtime_error("extra frames given for shot " + std::to_string(f.shot) + " of a file with " +
                               std::to_string(shot_ids.size()) + " shots");

  const fs::path out_dir = ctx.settings->thumbs_dir() / a.id;
  fs::create_directories(out_dir);
  // Holds pointers into vecs and keyvecs rather than copies; neither may grow from here on, or the
  // pointers would dangle.
  std::map<size_t, std::vector<const std::vector<float>*>> kept;
  std::vector<index::FrameRow> rows;
  for (size_t j = 0; j < flat.size(); ++j) {
    const Flat& f = flat[j];
    const std::vector<float>& v = vecs[j];
    auto it = kept.find(f.shot);
    if (it == kept.end()) {
      it = kept.emplace(f.shot, std::vector<const std::vector<float>*>{}).first;
      // The keyframe goes in first, so an extra that merely repeats it is dropped. Without a
      // keyframe vector the shot's first extra is kept unconditionally.
      if (f.shot < keyvecs.size() && keyvecs[f.shot]) it->second.push_back(&*keyvecs[f.shot]);
    }
    bool near_copy = false;
    for (const auto* o : it->second) {
      double dot = 0.0;
      // A plain dot product equals the cosine only for vectors of unit length; nothing is
      // normalised here, so the embedder has to deliver them that way.
      for (size_t d = 0; d < std::min(o->size(), v.size()); ++d) dot += double((*o)[d]) * double(v[d]);
      // At a threshold of 0.97, an extra scoring 0.98 against the keyframe is dropped; one scoring
      // 0.93 against everything kept so far stays, and later extras are compared with it too.
      if (dot >= same) {
        near_copy = true;
        break;
      }
    }
    if (near_copy) continue;
    it->second.push_back(&v);
    // The list already includes this frame. With the keyframe in slot 0, the first kept extra
    // makes the size 2 and is named "_1"; without a keyframe vector numbering starts at "_0".
    // Dropped frames use up no number.
    std::string name = detail::frame_name(f.shot, it->second.size() - 1);
    detail::write_bytes(out_dir / name, **f.jpeg);
    rows.push_back({shot_ids[f.shot], util::round_half_even(f.t, 3), a.id + "/" + name,
                    util::to_float16_bytes(std::span<const float>(v.data(), v.size())), model});
  }
  // Runs after all files are written, so no committed row names a picture that was not stored. An
  // empty list is passed on as well, replacing frames of an earlier run.
  ctx.db->session([&](index::Connection& c) { index::replace_frames(c, a.id, rows); });
  return int64_t(rows.size());
}

void add_picture_stages(StageRegistry& registry, PictureServices services) {
  // Each lambda holds its own copy of the services, since the parameter is gone once registration
  // returns.
  registry.add("visual", [services](StageContext& ctx) { return run_visual(ctx, services); });
  registry.add("frames", [services](StageContext& ctx) { return run_frames(ctx, services); });
}

}  // namespace reelkit::ingest::stages
