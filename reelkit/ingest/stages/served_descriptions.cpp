#include "reelkit/ingest/stages/served_descriptions.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/index/repo/vectors.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/descriptions.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

using Frame = std::pair<double, std::string>;  // (seconds, thumbnail path)

std::vector<std::string> read_frames(const std::vector<Frame>& frames, const fs::path& thumbs) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (auto bytes = util::read_file(thumbs / f.second)) out.push_back(std::move(*bytes));
  return out;
}

std::vector<Frame> extra_frames(index::Connection& conn, const std::string& shot_id, bool ordered) {
  std::vector<Frame> out;
  for (const auto& r : conn.query(ordered ? "SELECT t, thumb_path FROM shot_frames WHERE shot_id = ? ORDER BY t"
                                          : "SELECT t, thumb_path FROM shot_frames WHERE shot_id = ?",
                                  {shot_id}))
    out.emplace_back(r.real(0), r.text(1));
  return out;
}

std::string file_name(const index::Asset& asset) { return fs::path(asset.path).filename().string(); }

std::string progress_text(const std::string& lead, const std::string& name, size_t n, size_t total) {
  return lead + name + " (" + std::to_string(n) + "/" + std::to_string(total) + ")";
}

void set_progress(const StageContext& ctx, const std::string& text) {
  ctx.db->session([&](index::Connection& conn) { index::update_job(conn, ctx.job_id, {{"detail", text}}); });
}

void free_card_for(const DescriptionServices& services, const std::string& keep) {
  if (services.release_gpu_models) services.release_gpu_models();
  if (services.stop_llama) services.stop_llama(keep);
}

// One float16 row per text, with the embedder's model id.
std::pair<std::vector<std::string>, std::string> embed(const DescriptionServices& services,
                                                       const std::vector<std::string>& texts) {
  auto embedder = services.text_embedder ? services.text_embedder() : nullptr;
  if (!embedder) throw std::runtime_error("no text search model to embed the descriptions with");
  const std::string model = embedder->model_id();
  models::Matrix m = services.embed_after_vision ? services.embed_after_vision(texts) : embedder->embed_passages(texts);
  if (m.rows != texts.size())
    throw std::runtime_error("the text model gave " + std::to_string(m.rows) + " vectors for " +
                             std::to_string(texts.size()) + " descriptions");
  std::vector<std::string> rows;
  rows.reserve(m.rows);
  for (size_t i = 0; i < m.rows; ++i) rows.push_back(util::to_float16_bytes(std::span<const float>(m.row(i), m.cols)));
  return {std::move(rows), model};
}

}  // namespace

std::vector<std::string> record_frames(index::Connection& conn, const index::Shot& shot, const fs::path& thumbs) {
  std::vector<Frame> frames{{shot.keyframe_sec, shot.thumb_path}};
  for (auto& f : extra_frames(conn, shot.id, true)) frames.push_back(std::move(f));
  std::sort(frames.begin(), frames.end());
  if (frames.size() > 3) frames = {frames.front(), {shot.keyframe_sec, shot.thumb_path}, frames.back()};
  return read_frames(frames, thumbs);
}

std::vector<std::string> shot_names(index::Connection& conn, const std::string& shot_id) {
  std::set<std::string> names;
  for (const auto& r : conn.query("SELECT c.name FROM faces f JOIN characters c ON c.id = f.character_id "
                                  "WHERE f.shot_id = ? AND c.hidden = 0 AND c.merged_into IS NULL "
                                  "AND (c.source = 'tag' OR c.renamed = 1)",
                                  {shot_id}))
    names.insert(r.text(0));
  return {names.begin(), names.end()};
}

std::vector<std::pair<size_t, size_t>> moment_spans(const std::vector<std::pair<double, double>>& shots,
                                                    double target) {
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t n = shots.size();
  size_t a = 0;
  for (size_t i = 0; i < n; ++i) {
    if (shots[i].second - shots[a].first >= target) {
      spans.emplace_back(a, i + 1);
      a = i + 1;
    }
  }
  if (a < n) {
    if (!spans.empty() && shots[n - 1].second - shots[a].first < target / 2)
      spans.back().second = n;
    else
      spans.emplace_back(a, n);
  }
  return spans;
}

std::string run_records(StageContext& ctx, const DescriptionServices& services) {
  const index::Asset& asset = ctx.asset;
  const fs::path thumbs = ctx.settings->thumbs_dir();
  std::vector<index::Shot> shots;
  std::map<int64_t, std::string> copies;
  ctx.db->session([&](index::Connection& conn) {
    shots = index::shots_for_asset(conn, asset.id);
    auto twin = index::find_done_duplicate(conn, asset.fingerprint, asset.id, "records", STAGE_VERSIONS.at("records"));
    if (twin)
      for (const auto& s : index::shots_for_asset(conn, *twin))
        if (s.caption && s.caption_model == RECORD_MODEL_ID) copies[s.idx] = *s.caption;
  });
  if (shots.empty()) throw StageSkipped("no shots");

  std::vector<std::optional<std::string>> records;
  const bool copied = !copies.empty();
  if (copied) {
    for (const auto& s : shots) {
      auto it = copies.find(s.idx);
      records.push_back(it == copies.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  } else {
    std::vector<models::vlm::Shot> inputs;
    ctx.db->session([&](index::Connection& conn) {
      for (const auto& s : shots) inputs.push_back({record_frames(conn, s, thumbs), shot_names(conn, s.id)});
    });
    const std::string name = file_name(asset);
    const size_t total = shots.size();
    auto progress = [&](size_t n) { set_progress(ctx, progress_text("Describing shots in ", name, n, total)); };
    auto recorder = services.recorder();
    free_card_for(services, "records");
    records = recorder->record_all(
        inputs, [&ctx] { ctx.checkpoint(); }, progress);
  }
  if (records.size() != shots.size())
    throw std::runtime_error("the shot record model gave " + std::to_string(records.size()) + " records for " +
                             std::to_string(shots.size()) + " shots");

  std::vector<std::string> texts, ids;
  for (size_t i = 0; i < shots.size(); ++i)
    if (records[i] && !records[i]->empty()) {
      texts.push_back(*records[i]);
      ids.push_back(shots[i].id);
    }
  if (texts.empty()) throw std::runtime_error("no shot records were written");

  auto [vectors, text_model] = embed(services, texts);
  std::vector<index::RecordRow> rows;
  for (size_t i = 0; i < texts.size(); ++i) rows.push_back({texts[i], RECORD_MODEL_ID, vectors[i], text_model, ids[i]});
  ctx.db->session([&](index::Connection& conn) { index::set_records(conn, rows); });
  return std::to_string(texts.size()) + " of " + std::to_string(shots.size()) + " shots described; " +
         (copied ? std::string("copied from an identical file") : std::string(RECORD_MODEL_ID));
}

std::string run_moments(StageContext& ctx, const DescriptionServices& services) {
  const index::Asset& asset = ctx.asset;
  const fs::path thumbs = ctx.settings->thumbs_dir();
  struct Meta {
    double start = 0, end = 0;
    std::string shot_id;
  };
  std::vector<models::moments::Moment> inputs;
  std::vector<Meta> meta;
  bool no_shots = false;
  ctx.db->session([&](index::Connection& conn) {
    const auto shots = index::shots_for_asset(conn, asset.id);
    if (shots.empty()) {
      no_shots = true;
      return;
    }
    struct Line {
      double start, end;
      std::string text;
    };
    std::vector<Line> lines;
    for (const auto& r : conn.query(
             "SELECT start_sec, end_sec, text FROM utterances WHERE asset_id = ? ORDER BY start_sec", {asset.id}))
      lines.push_back({r.real(0), r.real(1), r.text(2)});
    std::vector<std::pair<double, double>> times;
    for (const auto& s : shots) times.emplace_back(s.start_sec, s.end_sec);
    for (const auto& [a, b] : moment_spans(times)) {
      std::vector<Frame> frames;
      std::set<std::string> names;
      size_t longest = a;
      for (size_t i = a; i < b; ++i) {
        frames.emplace_back(shots[i].keyframe_sec, shots[i].thumb_path);
        for (auto& f : extra_frames(conn, shots[i].id, false)) frames.push_back(std::move(f));
        for (auto& n : shot_names(conn, shots[i].id)) names.insert(std::move(n));
        if (shots[i].end_sec - shots[i].start_sec > shots[longest].end_sec - shots[longest].start_sec) longest = i;
      }
      std::sort(frames.begin(), frames.end());
      std::vector<Frame> picked;
      if (frames.size() > 6) {
        for (size_t k = 0; k < 6; ++k)
          picked.push_back(frames[static_cast<size_t>(std::lround(double(k) * double(frames.size() - 1) / 5.0))]);
      } else {
        picked = frames;
      }
      picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
      const double start = shots[a].start_sec, end = shots[b - 1].end_sec;
      std::vector<std::string> dialogue;
      for (const auto& l : lines)
        if (l.end > start && l.start < end) dialogue.push_back(l.text);
      inputs.push_back({read_frames(picked, thumbs), std::move(dialogue), {names.begin(), names.end()}});
      meta.push_back({start, end, shots[longest].id});
    }
  });
  if (no_shots) throw StageSkipped("no shots");

  const std::string name = file_name(asset);
  const size_t total = inputs.size();
  auto progress = [&](size_t n) { set_progress(ctx, progress_text("Describing moments in ", name, n, total)); };
  auto describer = services.describer();
  free_card_for(services, "moments");
  const auto texts = describer->describe_all(
      inputs, [&ctx] { ctx.checkpoint(); }, progress);
  if (texts.size() != meta.size())
    throw std::runtime_error("the moment model gave " + std::to_string(texts.size()) + " descriptions for " +
                             std::to_string(meta.size()) + " moments");
  std::vector<std::string> kept;
  std::vector<const Meta*> kept_meta;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] && !texts[i]->empty()) {
      kept.push_back(*texts[i]);
      kept_meta.push_back(&meta[i]);
    }
  if (kept.empty()) throw std::runtime_error("no moments were described");

  auto [vectors, text_model] = embed(services, kept);
  const std::string model = describer->model_id;
  std::vector<index::MomentRow> rows;
  for (size_t i = 0; i < kept.size(); ++i)
    rows.push_back(
        {kept_meta[i]->start, kept_meta[i]->end, kept_meta[i]->shot_id, kept[i], model, vectors[i], text_model});
  ctx.db->session([&](index::Connection& conn) { index::replace_moments(conn, asset.id, rows); });
  return std::to_string(kept.size()) + " of " + std::to_string(meta.size()) + " moments described; " + model;
}

void add_records_stage(StageRegistry& registry, DescriptionServices services) {
  auto shared = std::make_shared<const DescriptionServices>(std::move(services));
  registry.add("records", [shared](StageContext& ctx) { return run_records(ctx, *shared); });
}

void add_moments_stage(StageRegistry& registry, DescriptionServices services) {
  auto shared = std::make_shared<const DescriptionServices>(std::move(services));
  registry.add("moments", [shared](StageContext& ctx) { return run_moments(ctx, *shared); });
}

}  // namespace reelkit::ingest::stages
