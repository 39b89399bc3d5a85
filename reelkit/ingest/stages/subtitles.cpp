/*
 * Turns a file's text subtitles into stored dialogue lines. The stage rebuilds typed stream
 * records from the asset's stream JSON, narrows them by language, hands the chosen ones to the
 * extractor, flattens the returned cues into rows and replaces the file's "subtitle" lines in one
 * session. Only after that does it decide between a detail text and a skip. The language and
 * dialogue tests work on their arguments alone; is_dialogue_track is not on the stage's own path.
 */
#include "reelkit/ingest/stages/subtitles.h"

#include <map>
#include <set>

#include "reelkit/index/repo/lines.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/media/subtitles.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.probe"); }

std::optional<std::string> opt_string(const util::json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  return obj[key].get<std::string>();
}

// Takes JSON booleans and whole numbers alike, so true and 1 both set the flag; a missing key, a
// string such as "1" or a fraction counts as false.
bool flag(const util::json& obj, const char* key) {
  if (!obj.contains(key)) return false;
  const auto& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  return false;
}

}  // namespace

bool _same_language(const std::string& tag_in, const std::string& code_in) {
  // Needed where the two-letter comparison below cannot help: "jpn" against "ja" compares "jp"
  // with "ja" and fails, then the table supplies "ja". "eng" against "en" matches without an
  // entry.
  static const std::map<std::string, std::string> table = {
      {"jpn", "ja"}, {"ger", "de"}, {"deu", "de"}, {"fre", "fr"}, {"fra", "fr"}, {"spa", "es"}, {"chi", "zh"},
      {"zho", "zh"}, {"cmn", "zh"}, {"yue", "zh"}, {"kor", "ko"}, {"dut", "nl"}, {"nld", "nl"}, {"por", "pt"},
      {"swe", "sv"}, {"cze", "cs"}, {"ces", "cs"}, {"gre", "el"}, {"ell", "el"}, {"rum", "ro"}};
  const std::string tag = util::casefold(tag_in);
  const std::string code = util::casefold(code_in);
  // An untagged stream matches no language here; useful_subtitles accepts those by a test of its
  // own.
  if (tag.empty()) return false;
  if (tag == code) return true;
  if (tag.size() >= 2 && code.size() >= 2 && tag.compare(0, 2, code, 0, 2) == 0) return true;
  auto it = table.find(tag);
  return it != table.end() && it->second == code;
}

std::vector<media::SubtitleStream> useful_subtitles(const std::vector<media::SubtitleStream>& streams,
                                                    const std::vector<std::optional<std::string>>& audio_languages,
                                                    const std::string& search_language) {
  std::vector<std::string> wanted{search_language};
  for (const auto& l : audio_languages)
    if (l && !l->empty()) wanted.push_back(*l);
  std::vector<media::SubtitleStream> chosen;
  for (const auto& s : streams) {
    // Untagged tracks are taken at once. The loop runs only while take is false, so it
    // dereferences the language only when there is one.
    bool take = !s.language || s.language->empty();
    for (size_t i = 0; !take && i < wanted.size(); ++i) take = _same_language(*s.language, wanted[i]);
    if (take) chosen.push_back(s);
  }
  // With search language "en" and Japanese audio, a file holding only "fre" and "ger" tracks
  // matches nothing, so both are returned rather than none.
  return chosen.empty() ? streams : chosen;
}

bool is_dialogue_track(const std::optional<std::string>& label, long long cues, double minutes) {
  static const util::Regex not_dialogue("sign|song|lyric|karaoke|forced|commentary", util::Regex::Options{.ignore_case = true});
  if (not_dialogue.search(label.value_or(""))) return false;
  // The bound is inclusive: 360 cues in 90 minutes give exactly 4.0 and pass, 359 give about 3.99
  // and do not.
  return static_cast<double>(cues) / minutes >= MIN_DIALOGUE_CUES_PER_MIN;
}

std::string stage_subtitles(StageContext& ctx) {
  const util::json streams = _streams(ctx.asset);
  std::vector<media::SubtitleStream> all;
  for (const auto& e : streams["subtitle"]) {
    media::SubtitleStream s;
    s.index = e.contains("index") && e["index"].is_number_integer() ? e["index"].get<long long>() : 0;
    s.codec = opt_string(e, "codec");
    s.language = opt_string(e, "language");
    s.title = opt_string(e, "title");
    s.default_ = flag(e, "default");
    s.forced = flag(e, "forced");
    all.push_back(s);
  }
  std::vector<std::optional<std::string>> audio_languages;
  for (const auto& e : streams["audio"]) audio_languages.push_back(opt_string(e, "language"));
  auto chosen = useful_subtitles(all, audio_languages, ctx.settings->search_language);
  const fs::path file = ctx.path();
  if (chosen.size() < all.size()) {
    std::set<std::string> langs;
    for (const auto& s : chosen) langs.insert(s.language && !s.language->empty() ? *s.language : "untagged");
    std::string joined;
    for (const auto& l : langs) joined += (joined.empty() ? "" : ", ") + l;
    log()->info("subtitles of {}: reading {} of {} tracks ({})", file.filename().string(), chosen.size(), all.size(),
                joined);
  }
  // Called even when no embedded track was chosen, since subtitle files beside the video can still
  // yield tracks.
  auto [tracks, notes] = media::extract_subtitles(file, chosen, ctx.settings->ffmpeg_path, ctx.settings->cache_dir());
  std::vector<index::LineRow> rows;
  for (const auto& t : tracks)
    for (const auto& c : t.cues) rows.push_back({c.start_sec, c.end_sec, c.text, t.language, t.label, std::nullopt});
  // As the probe's: remade from the file if a power cut takes it, so no wait for the disk.
  ctx.db->passing_session(
      [&](index::Connection& conn) { index::replace_utterances(conn, ctx.asset.id, "subtitle", rows); });
  std::string joined_notes;
  for (const auto& n : notes) joined_notes += (joined_notes.empty() ? "" : "; ") + n;
  // Comes after the store on purpose of order: a file that yields no track has already had its
  // subtitle lines replaced with an empty list, so a skip does not keep lines from an earlier run.
  if (tracks.empty()) throw StageSkipped(notes.empty() ? "no subtitles" : joined_notes);
  std::string detail = std::to_string(rows.size()) + " cues from " + std::to_string(tracks.size()) + " track(s)";
  if (!notes.empty()) detail += "; " + joined_notes;
  return detail;
}

}  // namespace reelkit::ingest::stages
