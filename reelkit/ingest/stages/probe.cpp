#include "reelkit/ingest/stages/probe.h"

#include <exception>
#include <stdexcept>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/shows.h"
#include "reelkit/ingest/stages/subtitles.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/names.h"
#include "reelkit/media/probe.h"
#include "reelkit/media/reasons.h"
#include "reelkit/media/timecode.h"
#include "reelkit/media/wavmeta.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

util::json _streams(const index::Asset& asset) {
  util::json empty = {{"audio", util::json::array()}, {"subtitle", util::json::array()}};
  if (!asset.streams_json || asset.streams_json->empty()) return empty;
  util::json parsed = util::json::parse(*asset.streams_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return empty;
  if (!parsed.contains("audio") || !parsed["audio"].is_array()) parsed["audio"] = util::json::array();
  if (!parsed.contains("subtitle") || !parsed["subtitle"].is_array()) parsed["subtitle"] = util::json::array();
  return parsed;
}

std::string stage_probe(StageContext& ctx) {
  const fs::path file = ctx.path();
  media::ProbeResult pr;
  try {
    pr = media::probe(file.string(), ctx.settings->ffprobe_path);
  } catch (const media::ProbeError& e) {
    // ffprobe's own words stay in the log; the file's status says in plain words what is
    // wrong, telling a file that is no media at all from a damaged or cut-short one.
    util::get_logger("reelkit.ingest.stages.probe")->warn("ffprobe failed on {}: {}", file.string(), e.what());
    std::throw_with_nested(
        std::runtime_error(file.filename().string() + ": " + media::plain_reason(e.what(), file.string())));
  }
  std::optional<double> tc = media::timecode_to_seconds(pr.tc_start, pr.fps);

  util::json meta = util::json::object();
  std::vector<std::string> words;
  if (WAV_EXTS.count(util::lower(file.extension().string()))) {
    if (auto wav = media::read_wav_metadata(file)) {
      if (!tc) tc = wav->tc_start_sec();
      auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v && !v->empty()) meta[key] = *v;
      };
      put("scene", wav->scene);
      put("take", wav->take);
      put("tape", wav->tape);
      put("project", wav->project);
      put("note", wav->note);
      put("origination_date", wav->origination_date);
      if (!wav->tracks.empty()) {
        util::json tracks = util::json::array();
        for (const auto& t : wav->tracks) tracks.push_back({{"channel", t.channel}, {"name", t.name}});
        meta["tracks"] = tracks;
      }
      if (wav->origination_date && !wav->origination_date->empty() &&
          (!pr.creation_time || pr.creation_time->empty()))
        pr.creation_time = wav->origination_date;
      auto word = [&](const char* label, const std::optional<std::string>& v) {
        if (!v || v->empty()) return;
        std::string value = util::strip(*v);
        words.push_back(*label ? std::string(label) + " " + value : value);
      };
      word("scene", wav->scene);
      word("take", wav->take);
      word("tape", wav->tape);
      word("", wav->project);
      word("", wav->note);
      for (const auto& t : wav->tracks)
        if (!t.name.empty()) words.push_back(t.name);
    }
  }
  const std::string name = file.filename().string();
  auto ep = media::parse_episode(name);
  if (ep && !ep->show.empty()) words.push_back(ep->show);

  index::ProbeFields fields;
  fields.duration_sec = pr.duration_sec;
  fields.fps = pr.fps;
  if (pr.width) fields.width = *pr.width;
  if (pr.height) fields.height = *pr.height;
  fields.tc_start = pr.tc_start;
  fields.creation_time = pr.creation_time;
  fields.has_audio = pr.has_audio();
  fields.has_video = pr.has_video();
  fields.streams_json = pr.streams_json();
  std::optional<std::string> search_text;
  if (!words.empty()) {
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
    search_text = joined;
  }
  std::optional<util::json> meta_value;
  if (!meta.empty()) meta_value = meta;

  // Read again from the file at the next scan if a power cut takes it, as the step's own row
  // would be: its commit need not wait for the disk.
  ctx.db->passing_session([&](index::Connection& conn) {
    index::save_probe(conn, ctx.asset.id, fields, tc, meta_value, search_text);
    if (ep) {
      std::optional<int64_t> season;
      if (ep->season) season = *ep->season;
      index::set_episode_info(conn, ctx.asset.id, ep->show, season, ep->episode);
      index::group_series(conn, ctx.asset.library_id);
    } else {
      index::set_episode_info(conn, ctx.asset.id, std::nullopt, std::nullopt, std::nullopt);
    }
  });
  return std::string(pr.has_video() ? "video" : "audio") + "; " + std::to_string(pr.audio_streams.size()) +
         " audio, " + std::to_string(pr.subtitle_streams.size()) + " subtitle streams";
}

void add_probe_stages(StageRegistry& registry) {
  registry.add("probe", stage_probe);
  registry.add("subtitles", stage_subtitles);
}

}  // namespace reelkit::ingest::stages
