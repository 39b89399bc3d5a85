/*
 * Puts a caption on each shot that has none and calls the captioning model when no existing
 * caption fits. Unless descriptions are switched on, run_captions first skips files that is_anime
 * judges to be animation. It then walks the shots in order and takes a caption from an identical
 * file, from the shot before when the pictures are close enough, or from the model. The walk
 * carries the last shot's vector and caption along and commits each new caption by itself. At the
 * end, texts that lack a vector are embedded if an embedder is available.
 */
#include "reelkit/ingest/stages/descriptions.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/index/repo/vectors.h"
#include "reelkit/ingest/footage.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double default_caption_reuse(const std::string& model) { return model == "siglip2-b16-256" ? 0.94 : 0.95; }

}  // namespace

bool is_anime(index::Connection& conn, const std::string& asset_id) {
  // One query counts the shots with tags and those whose tags contain one of LIVE_TAGS, with each
  // pattern bound as a parameter. A shot with null tags gives null in the second sum and isn't
  // counted.
  std::string sql = "SELECT SUM(tags IS NOT NULL) AS tagged, SUM(";
  std::vector<index::Value> params;
  for (size_t i = 0; i < footage::LIVE_TAGS.size(); ++i) {
    sql += i ? " OR tags LIKE ?" : "tags LIKE ?";
    params.emplace_back("%" + std::string(footage::LIVE_TAGS[i]) + "%");
  }
  sql += ") AS photo FROM shots WHERE asset_id = ?";
  params.emplace_back(asset_id);
  auto row = conn.query_one(sql, params);
  // SUM over no rows is null, which counts as 0 here, so a file without shots or tags isn't anime.
  const int64_t tagged = row ? row->opt_integer("tagged").value_or(0) : 0;
  const int64_t photo = row ? row->opt_integer("photo").value_or(0) : 0;
  if (tagged <= 0) return false;
  auto faces = conn.query_one("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {asset_id});
  const int64_t n = faces ? faces->integer(0) : 0;
  // With 10 tagged shots, 3 photo-like ones still pass (3 <= 0.3 * 10) and 4 don't.
  return n > 0 && double(photo) <= PHOTO_RATIO * double(tagged);
}

std::string run_captions(StageContext& ctx, const CaptionServices& services) {
  const index::Asset& asset = ctx.asset;
  std::vector<index::Shot> shots;
  std::map<int64_t, std::string> source;
  bool anime = false;
  ctx.db->session([&](index::Connection& conn) {
    if (ctx.choices.describe_shots != "on" && is_anime(conn, asset.id)) {
      index::clear_captions(conn, asset.id, std::string(RECORD_MODEL_ID));
      // The flag carries the verdict out, so the skip is thrown after the unit of work that clears
      // the captions has ended, not from inside it.
      anime = true;
      return;
    }
    shots = index::shots_for_asset(conn, asset.id);
    auto twin = index::find_done_duplicate(conn, asset.fingerprint, asset.id, "captions", STAGE_VERSIONS.at("captions"));
    // The identical file's captions are matched by shot index; a shot without one there falls
    // through to the other ways below.
    if (twin)
      for (const auto& s : index::shots_for_asset(conn, *twin))
        if (s.caption) source[s.idx] = *s.caption;
  });
  if (anime) throw StageSkipped("anime: shot tags are used instead");
  if (shots.empty()) throw StageSkipped("no shots");

  ShotCaptioner& captioner = services.captioner();
  const std::string model = captioner.model_id();
  const std::string name = fs::path(asset.path).filename().string();
  const fs::path thumbs = ctx.settings->thumbs_dir();
  int64_t made = 0, reused = 0;
  std::optional<std::vector<float>> prev_vec;
  std::optional<std::string> prev_caption;
  const size_t total = shots.size();
  for (size_t i = 0; i < total; ++i) {
    const size_t number = i + 1;
    const auto& shot = shots[i];
    ctx.checkpoint();
    std::optional<std::vector<float>> vec;
    if (shot.embedding && !shot.embedding->empty()) vec = util::from_float16_bytes(*shot.embedding);
    const std::string pic_model = shot.model.value_or("");
    const double threshold =
        services.caption_reuse ? services.caption_reuse(pic_model) : default_caption_reuse(pic_model);
    // Vectors of different lengths can't be compared, and the sum below indexes both by the length
    // of vec.
    if (prev_vec && vec && prev_vec->size() != vec->size()) prev_vec.reset();
    if (shot.caption && !shot.caption->empty()) {
      // A shot described earlier keeps its caption and becomes the one the next shot is compared
      // with, so a rerun can still reuse from it.
      prev_vec = vec;
      prev_caption = shot.caption;
      continue;
    }
    std::string text;
    auto it = source.find(shot.idx);
    // The product isn't normalised here, so it is a cosine similarity just for vectors of unit
    // length. With a threshold of 0.94, a result of 0.95 reuses the caption before and 0.93 goes
    // to the model. The starting -2 means not compared.
    double dot = -2;
    if (prev_caption && vec && prev_vec) {
      dot = 0;
      for (size_t k = 0; k < vec->size(); ++k) dot += double((*vec)[k]) * double((*prev_vec)[k]);
    }
    if (it != source.end() && !it->second.empty()) {
      text = it->second;
      ++reused;
    } else if (prev_caption && vec && prev_vec && dot >= threshold) {
      text = *prev_caption;
      ++reused;
    } else {
      text = captioner.caption(read_whole(thumbs / shot.thumb_path));
      ++made;
    }
    ctx.db->session([&](index::Connection& conn) {
      index::set_caption(conn, shot.id, text, model);
      if (number % 5 == 0 || number == total)
        index::update_job(conn, ctx.job_id,
                          {{"detail", "Describing shots in " + name + " (" + std::to_string(number) + "/" +
                                          std::to_string(total) + ")"}});
    });
    prev_vec = vec;
    prev_caption = text;
  }

  auto embedder = services.text_embedder ? services.text_embedder(ctx) : nullptr;
  if (embedder) {
    const std::string text_model = embedder->model_id();
    auto missing = ctx.db->session(
        [&](index::Connection& conn) { return index::texts_missing_vectors(conn, asset.id, text_model).second; });
    if (!missing.empty()) {
      std::vector<std::string> texts;
      for (const auto& t : missing) texts.push_back(t.text);
      auto m = embedder->embed_passages(texts);
      // Vectors are paired with the shots by position below, so the counts have to agree first.
      if (m.rows != texts.size())
        throw std::runtime_error("the text model gave " + std::to_string(m.rows) + " vectors for " +
                                 std::to_string(texts.size()) + " descriptions");
      std::vector<index::VectorRow> rows;
      for (size_t i = 0; i < missing.size(); ++i)
        rows.push_back({util::to_float16_bytes(std::span<const float>(m.row(i), m.cols)), missing[i].id});
      ctx.db->session([&](index::Connection& conn) { index::save_vectors(conn, "shots", rows, text_model); });
    }
  }
  return std::to_string(made) + " described, " + std::to_string(reused) + " reused; " + model;
}

void add_caption_stage(StageRegistry& registry, CaptionServices services) {
  auto shared = std::make_shared<const CaptionServices>(std::move(services));
  registry.add("captions", [shared](StageContext& ctx) { return run_captions(ctx, *shared); });
}

}  // namespace reelkit::ingest::stages
