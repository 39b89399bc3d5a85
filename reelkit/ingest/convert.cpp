/*
 * Decides whether a media file needs an MP4 copy the editors can import, and makes that copy with
 * ffmpeg. Control runs from ffprobe's JSON through probe into a stream list, which plan turns into
 * a decision per stream; command spells the plan out as ffmpeg arguments, and make_copy runs them,
 * checks the result's length and moves it into place. Streams are known throughout by ffprobe's
 * own index, so a plan only fits the file that was probed for it. Separately, a copy's comment tag
 * is written by source_tag and read back by probe_copy through read_source_tag, so those two must
 * agree on one format.
 */
#include "reelkit/ingest/convert.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;
using util::json;

// A suffix in this set is reason enough for a copy, whatever streams the file holds. Entries are
// lower case with the dot, the form suffix() returns.
const std::set<std::string> CONVERT_CONTAINERS = {".mkv", ".webm", ".ogg", ".ogv", ".flv", ".rm", ".rmvb"};
// These need a copy only when plan finds a video or audio stream outside the tables below.
const std::set<std::string> CHECK_CONTAINERS = {".mp4", ".m4v"};
// For h264 the name is not enough: video_ok also looks at the pixel format.
const std::set<std::string> COPY_VIDEO = {"h264", "mpeg4", "mpeg2video", "prores", "dnxhd"};
const std::set<std::string> COPY_AUDIO = {"aac", "mp3", "alac"};
// Subtitles are written out as SRT, which holds text only, so picture subtitles have no entry
// here.
const std::set<std::string> TEXT_SUBS = {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"};

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.convert"); }

// Three-letter tags and their two-letter codes, for same_language. "eng" and "en" already agree in
// their first two letters, but "jpn" and "ja" or "ger" and "de" do not and need the table.
const std::map<std::string, std::string> ISO2 = {
    {"jpn", "ja"}, {"chi", "zh"}, {"dut", "nl"}, {"ces", "cs"}, {"ger", "de"}, {"zho", "zh"}, {"nld", "nl"},
    {"gre", "el"}, {"deu", "de"}, {"cmn", "zh"}, {"por", "pt"}, {"ell", "el"}, {"fre", "fr"}, {"yue", "zh"},
    {"swe", "sv"}, {"rum", "ro"}, {"fra", "fr"}, {"kor", "ko"}, {"cze", "cs"}, {"spa", "es"},
};

std::string suffix(const fs::path& p) { return util::ascii_lower(p.filename().extension().string()); }

// An input path ffmpeg cannot take for an option or a protocol: always absolute.
std::string input_path(const fs::path& p) { return fs::absolute(p).string(); }

// Counts code points, not bytes, so a tag with non-ASCII letters is not cut inside a character. A
// shorter text comes back whole.
std::string first_two(const std::string& s) {
  std::u32string u = util::to_u32(s);
  return util::from_u32(u.substr(0, 2));
}

// Takes a flag as a boolean, a number or a text; ffprobe writes dispositions as 0 and 1. A missing
// key, null, zero or an empty text is false.
bool truthy(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  const json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

// A missing key, a value that is no string and an obj that is no object all read as "", so callers
// can pass a "tags" entry without checking its type.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// Accepts whole numbers, fractions (cut towards zero) and numbers written as text. Anything else
// throws, since a made-up value could point at the wrong stream.
int int_of(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number()) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    auto n = util::py_int(v.get<std::string>());
    if (n) return static_cast<int>(*n);
  }
  throw std::runtime_error("ffprobe gave a stream number that is not a number");
}

std::string one_decimal(double x) { return util::format_fixed(x, 1); }

}  // namespace

namespace {

// The stream list of one ffprobe document (the "streams" entry; none: no streams).
std::vector<Stream> streams_of(const json& doc) {
  std::vector<Stream> out;
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) return out;
  for (const json& e : doc["streams"]) {
    // The index ends up in ffmpeg's -map arguments, so a stream without one cannot be carried over
    // and the whole list is refused.
    if (!e.is_object() || !e.contains("index")) throw std::runtime_error("ffprobe listed a stream without its index");
    Stream s;
    s.index = int_of(e["index"]);
    s.kind = text_of(e, "codec_type");
    s.codec = util::ascii_lower(text_of(e, "codec_name"));
    s.pix_fmt = text_of(e, "pix_fmt");
    if (e.contains("channels") && !e["channels"].is_null()) {
      // Unlike the index, an unreadable channel count is no reason to fail: it only sets the AAC
      // bit rate, and 0 is treated like stereo there.
      try {
        s.channels = int_of(e["channels"]);
      } catch (const std::runtime_error&) {
        s.channels = 0;
      }
    }
    if (e.contains("tags")) s.language = text_of(e["tags"], "language");
    if (e.contains("disposition")) {
      s.attached_pic = truthy(e["disposition"], "attached_pic");
      s.is_default = truthy(e["disposition"], "default");
    }
    out.push_back(std::move(s));
  }
  return out;
}

json run_probe(const fs::path& path, const std::string& ffprobe, const std::vector<std::string>& what) {
  // A FIFO would hold ffprobe (and the copy's per-file lock) for the whole time-out.
  std::error_code ec;
  // fs::status follows links, so a link to a FIFO or device is refused too. A path that does not
  // exist passes this test and goes on to ffprobe.
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) throw media::FFmpegError(path.string() + ": not a regular file");
  std::vector<std::string> cmd = {ffprobe, "-v", "error"};
  cmd.insert(cmd.end(), media::SAFE_INPUT.begin(), media::SAFE_INPUT.end());
  cmd.insert(cmd.end(), what.begin(), what.end());
  cmd.insert(cmd.end(), {"-of", "json", input_path(path)});
  auto r = media::run(cmd, 120.0);
  // Blank output becomes an empty object, which streams_of reads as a file without streams.
  return util::strip(r.out).empty() ? json::object() : json::parse(r.out);
}

// The record's fixed words; the data folder's name, not the product's, so that a renamed product
// still knows its copies.
constexpr std::string_view TAG_HEAD = "Reelkit editor copy; file ";
constexpr std::string_view TAG_CONTENT = "; content ";

// Exactly 32 digits, lower case only; read_source_tag cuts the file key out by this fixed length.
bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::vector<Stream> probe(const fs::path& path, const std::string& ffprobe) {
  return streams_of(run_probe(path, ffprobe, {"-show_streams"}));
}

// The path's 128-bit hash gives the 32 hex digits read_source_tag expects. The key follows the
// path text, so a renamed or moved source gets another key even when its content is the same.
CopySource copy_source(const std::string& source_path, const std::string& fingerprint) {
  return CopySource{util::blake2b128_hex(source_path), fingerprint};
}

std::string source_tag(const CopySource& source) {
  return std::string(TAG_HEAD) + source.file + std::string(TAG_CONTENT) + source.content;
}

// Takes the tag apart in the order source_tag builds it: head, 32 digits, separator, rest. The
// file key is checked strictly, while everything after the separator is taken as the fingerprint
// unchecked, even when empty.
std::optional<CopySource> read_source_tag(const std::string& tag) {
  std::string_view t = tag;
  // substr on a shorter text returns what there is, so a short or empty tag just fails the
  // comparison.
  if (t.substr(0, TAG_HEAD.size()) != TAG_HEAD) return std::nullopt;
  t.remove_prefix(TAG_HEAD.size());
  if (t.size() < 32 || !is_hex32(t.substr(0, 32))) return std::nullopt;
  std::string file(t.substr(0, 32));
  t.remove_prefix(32);
  if (t.substr(0, TAG_CONTENT.size()) != TAG_CONTENT) return std::nullopt;
  t.remove_prefix(TAG_CONTENT.size());
  return CopySource{std::move(file), std::string(t)};
}

CopyFacts probe_copy(const fs::path& path, const std::string& ffprobe) {
  // Streams, duration and comment tag are asked for together, so that a copy on disk costs one
  // ffprobe run.
  const json doc = run_probe(path, ffprobe, {"-show_streams", "-show_entries", "format=duration:format_tags=comment"});
  CopyFacts facts{streams_of(doc), std::nullopt};
  if (doc.is_object() && doc.contains("format") && doc["format"].is_object()) {
    const json& format = doc["format"];
    if (format.contains("tags")) facts.source = read_source_tag(text_of(format["tags"], "comment"));
    // A duration that is missing, not a number, infinite, zero or negative leaves the field at 0,
    // meaning unknown.
    if (auto d = util::py_float(text_of(format, "duration")); d && std::isfinite(*d) && *d > 0) facts.duration = *d;
  }
  // A named empty array lets both sides of the loop's choice be references, so the stream list is
  // not copied.
  const json none = json::array();
  for (const json& e : doc.contains("streams") && doc["streams"].is_array() ? doc["streams"] : none) {
    // Cover art is listed as a video stream too; without this test its size could be reported as
    // the picture's.
    if (text_of(e, "codec_type") != "video" || (e.contains("disposition") && truthy(e["disposition"], "attached_pic")))
      continue;
    if (e.contains("width") && e["width"].is_number_integer()) facts.width = e["width"].get<int>();
    if (e.contains("height") && e["height"].is_number_integer()) facts.height = e["height"].get<int>();
    // Stops at the first real picture track, the same one plan would choose.
    break;
  }
  return facts;
}

bool may_need_copy(const fs::path& path) {
  const std::string s = suffix(path);
  return CONVERT_CONTAINERS.count(s) || CHECK_CONTAINERS.count(s);
}

// The pixel format is searched for high bit depths and fuller chroma: h264 in yuv420p passes,
// while yuv420p10le fails on "10" and yuv422p on "422". The other copied codecs skip this test, so
// 10-bit 4:2:2 ProRes is still copied. An h264 stream with no pixel format listed passes.
bool video_ok(const Stream& s) {
  if (!COPY_VIDEO.count(s.codec)) return false;
  if (s.codec != "h264") return true;
  for (const char* bad : {"10", "12", "422", "444"})
    if (s.pix_fmt.find(bad) != std::string::npos) return false;
  return true;
}

// Equal texts match, then equal first two letters ("eng" and "en", "en-US" and "en"), then the
// table. Only the tag is looked up there, so the argument order matters: ("jpn", "ja") matches,
// ("ja", "jpn") does not. An untagged stream matches nothing.
bool same_language(const std::string& tag, const std::string& code) {
  const std::string t = util::casefold(tag), c = util::casefold(code);
  if (t.empty()) return false;
  if (t == c || first_two(t) == first_two(c)) return true;
  auto it = ISO2.find(t);
  return it != ISO2.end() && it->second == c;
}

// Picks one track, or none when there is no audio. With an English default track and a "jpn" one,
// searching in "en", "dub" gives the English track and "original" the Japanese.
std::vector<Stream> chosen_audio(const std::vector<Stream>& audio, const std::string& search_language,
                                 const std::string& pref) {
  if (audio.empty()) return {};
  std::set<std::string> tags;
  for (const auto& a : audio)
    if (!a.language.empty()) tags.insert(a.language);
  // Prefers the track flagged as default, else the first. front() needs a list that is not empty;
  // each call below passes one.
  auto first_default = [](const std::vector<Stream>& list) {
    for (const auto& s : list)
      if (s.is_default) return s;
    return list.front();
  };
  // With at most one distinct tag the languages give nothing to choose by, so the preference is
  // not consulted.
  if (tags.size() < 2) return {first_default(audio)};
  std::vector<Stream> cands;
  for (const auto& a : audio) {
    // "dub" wants the search language. Any other value takes Japanese, Korean or Chinese tracks,
    // unless that is the search language itself.
    if (pref == "dub") {
      if (same_language(a.language, search_language)) cands.push_back(a);
    } else if (!a.language.empty() && !same_language(a.language, search_language) &&
               (same_language(a.language, "ja") || same_language(a.language, "ko") ||
                same_language(a.language, "zh"))) {
      cands.push_back(a);
    }
  }
  // No track fits the preference, as with English and French audio under "original": the default
  // tracks stand in, or the first track when none is flagged.
  if (cands.empty()) {
    for (const auto& a : audio)
      if (a.is_default) cands.push_back(a);
    if (cands.empty()) cands.push_back(audio.front());
  }
  return {first_default(cands)};
}

// Builds the stream choices first, then collects the reasons for a copy; without a reason the
// choices are dropped. An .mkv with 8-bit 4:2:0 h264 and AAC still needs a copy, but its streams
// are only repackaged.
Plan plan(const fs::path& path, const std::vector<Stream>& streams, const std::string& search_language,
          const std::string& audio_pref) {
  std::vector<Stream> videos, audios;
  for (const auto& s : streams) {
    // Cover art is left out, so an audio file with a picture counts as having no video.
    if (s.kind == "video" && !s.attached_pic) videos.push_back(s);
    if (s.kind == "audio") audios.push_back(s);
  }
  if (videos.empty()) return Plan{false, "no video", std::nullopt, false, {}, {}};
  const Stream video = videos.front();
  std::vector<std::pair<Stream, bool>> kept;
  for (const auto& a : chosen_audio(audios, search_language, audio_pref))
    kept.emplace_back(a, !COPY_AUDIO.count(a.codec));
  // Subtitles are kept for the search language and for the language of every audio track,
  // including tracks that are not carried over.
  std::vector<std::string> wanted = {search_language};
  for (const auto& a : audios)
    if (!a.language.empty()) wanted.push_back(a.language);
  std::vector<Stream> subs;
  for (const auto& s : streams) {
    if (s.kind != "subtitle" || !TEXT_SUBS.count(s.codec)) continue;
    // An untagged subtitle is kept, since nothing tells that it is unwanted.
    bool match = s.language.empty();
    for (const auto& w : wanted) match = match || same_language(s.language, w);
    if (match) subs.push_back(s);
  }
  const std::string sfx = suffix(path);
  // Files in other containers get no copy, whatever their codecs.
  if (!CONVERT_CONTAINERS.count(sfx) && !CHECK_CONTAINERS.count(sfx))
    return Plan{false, "opens in Premiere as it is", std::nullopt, false, {}, {}};
  std::vector<std::string> reasons;
  if (CONVERT_CONTAINERS.count(sfx)) reasons.push_back(sfx + " files don't open in Premiere");
  if (!video_ok(video)) reasons.push_back(video.codec + " " + video.pix_fmt + " video");
  // A set names each codec once. A full reason reads ".mkv files don't open in Premiere; hevc
  // yuv420p10le video; flac audio".
  std::set<std::string> converted;
  for (const auto& [a, convert] : kept)
    if (convert) converted.insert(a.codec);
  if (!converted.empty()) {
    std::string joined;
    for (const auto& c : converted) joined += (joined.empty() ? "" : ", ") + c;
    reasons.push_back(joined + " audio");
  }
  if (reasons.empty()) return Plan{false, "opens in Premiere as it is", std::nullopt, false, {}, {}};
  std::string reason;
  for (const auto& r : reasons) reason += (reason.empty() ? "" : "; ") + r;
  return Plan{true, reason, video, !video_ok(video), kept, subs};
}

// Works on the path text alone and creates nothing. For /media/Show/S1/ep01.mkv in library
// /media/Show the copy is /media/Show (MP4)/S1/ep01.mp4, or /copies/Show/S1/ep01.mp4 with /copies
// chosen.
fs::path copy_path(const fs::path& original, const fs::path& library_root, const std::optional<fs::path>& chosen_dir) {
  // A root that is not an absolute path names no folder to start from; the original's own folder
  // then serves as the root.
  fs::path root = library_root.is_absolute() ? library_root : original.parent_path();
  root = root.lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // "a/b/" -> "a/b"
  const fs::path orig = original.lexically_normal();
  fs::path rel = orig.lexically_relative(root);
  // The relative path is empty when none can be formed, starts with ".." outside the root, and is
  // "." for the root itself. In these cases only the file name is kept, so the copy cannot climb
  // out of its base folder.
  const bool under = !rel.empty() && *rel.begin() != ".." && rel != ".";
  if (!under) rel = orig.filename();
  const std::string name = root.has_relative_path() ? root.filename().string() : std::string();
  // A root such as "/" has no name to build on and no folder beside it, so a fixed folder name is
  // used.
  fs::path base;
  if (chosen_dir && !chosen_dir->empty()) base = *chosen_dir / (name.empty() ? std::string("MP4 copies") : name);
  else if (name.empty()) base = root / "MP4 copies";
  else base = root.parent_path() / (name + " (MP4)");
  fs::path out = base / rel;
  // Dropping the old extension makes ep01.mkv and ep01.webm share one path; distinct_copy_path
  // parts them.
  out.replace_extension(".mp4");
  return out;
}

fs::path distinct_copy_path(const fs::path& ordinary, const CopySource& source, int n) {
  // The ending is joined on as text: replace_extension would take ".2 [1a2b3c4d]" in "v1.2
  // [1a2b3c4d]" for an extension and cut it off.
  std::string name = ordinary.stem().string() + " [" + source.file.substr(0, 8) + "]";
  if (n > 1) name += " (" + std::to_string(n) + ")";
  return ordinary.parent_path() / (name + ".mp4");
}

// i is the track's place among the copy's audio streams, not its ffprobe index. Converted tracks
// get 384k above two channels, else 192k.
std::vector<std::string> audio_args(int i, const Stream& a, bool convert) {
  const std::string n = std::to_string(i);
  if (!convert) return {"-c:a:" + n, "copy"};
  return {"-c:a:" + n, "aac", "-b:a:" + n, a.channels > 2 ? "384k" : "192k"};
}

// Builds one ffmpeg run with several outputs: the MP4 first, then one .srt per subtitle. ffmpeg
// applies options to the file named after them, so the order of the parts below matters.
std::vector<std::string> command(const fs::path& src, const fs::path& dst, const Plan& p, const std::string& ffmpeg,
                                 const media::Encoder* encoder, const std::optional<fs::path>& named_as,
                                 const std::optional<CopySource>& source) {
  if (!p.video) throw std::invalid_argument("a copy needs a video stream");
  // -nostdin keeps ffmpeg from waiting for keys, and -y lets it write over a part file left by a
  // broken run. Only errors are logged, as make_copy puts that text into its exception.
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), media::SAFE_INPUT.begin(), media::SAFE_INPUT.end());
  cmd.insert(cmd.end(), {"-i", input_path(src), "-map", "0:" + std::to_string(p.video->index)});
  for (const auto& [a, convert] : p.audio) cmd.insert(cmd.end(), {"-map", "0:" + std::to_string(a.index)});
  cmd.insert(cmd.end(), {"-map_metadata", "0", "-map_chapters", "0", "-sn", "-dn"});
  if (!p.encode_video) {
    cmd.insert(cmd.end(), {"-c:v", "copy"});
    if (p.video->codec == "hevc") cmd.insert(cmd.end(), {"-tag:v", "hvc1"});
  } else {
    if (!encoder) throw std::invalid_argument("re-encoding the video needs an encoder");
    cmd.insert(cmd.end(), {"-c:v", encoder->name});
    cmd.insert(cmd.end(), encoder->video.begin(), encoder->video.end());
  }
  for (size_t i = 0; i < p.audio.size(); ++i) {
    const auto& [a, convert] = p.audio[i];
    auto args = audio_args(static_cast<int>(i), a, convert);
    cmd.insert(cmd.end(), args.begin(), args.end());
    // The language is set again for each output track, numbered as in the copy.
    if (!a.language.empty()) cmd.insert(cmd.end(), {"-metadata:s:a:" + std::to_string(i), "language=" + a.language});
  }
  // After the source's own tags (-map_metadata 0), so the record replaces a comment it had.
  if (source) cmd.insert(cmd.end(), {"-metadata", "comment=" + source_tag(*source)});
  // The MP4's options end with its path; what follows belongs to the subtitle files. The format is
  // given outright and does not hang on the file name.
  cmd.insert(cmd.end(), {"-f", "mp4", dst.string()});
  // Subtitles take their name from the finished copy, not from the part file, otherwise they would
  // be called "ep01.part.en.srt".
  const fs::path final_name = named_as ? *named_as : dst;
  const std::string stem = final_name.stem().string();
  for (size_t i = 0; i < p.subtitles.size(); ++i) {
    const Stream& s = p.subtitles[i];
    // The tag comes from the media file: it must stay part of one file name.
    for (char ch : s.language)
      if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20)
        throw std::invalid_argument("subtitle language tag " + util::py_quote(s.language) +
                                    " can't be part of a file name");
    const std::string lang = s.language.empty() ? "" : "." + s.language;
    // Two subtitles of one language would write to the same file, so they get their place in the
    // whole list: en, ja, en gives .en.1.srt, .ja.srt and .en.3.srt.
    size_t same = 0;
    for (const auto& o : p.subtitles) same += o.language == s.language;
    const std::string num = same > 1 ? "." + std::to_string(i + 1) : "";
    const fs::path out = final_name.parent_path() / (stem + lang + num + ".srt");
    cmd.insert(cmd.end(), {"-map", "0:" + std::to_string(s.index), "-c:s", "srt", out.string()});
  }
  return cmd;
}

double duration_of(const fs::path& path, const std::string& ffprobe) {
  std::vector<std::string> cmd = {ffprobe, "-v", "error"};
  cmd.insert(cmd.end(), media::SAFE_INPUT.begin(), media::SAFE_INPUT.end());
  // The output format leaves out section names and keys, so the text is the bare number.
  cmd.insert(cmd.end(), {"-show_entries", "format=duration", "-of", "default=nw=1:nk=1", input_path(path)});
  const std::string text = util::strip(media::run(cmd, 120.0).out);
  if (text.empty()) return 0.0;
  auto v = util::py_float(text);
  if (!v) throw std::invalid_argument("ffprobe gave a duration that is not a number: " + text);
  return *v;
}

std::string make_copy(const fs::path& src, const fs::path& dst, const Plan& p, const std::string& ffmpeg,
                      const std::string& ffprobe, double timeout, const std::optional<CopySource>& source) {
  // A copies folder chosen over the library itself would put the copy onto its own original.
  std::error_code eq;
  // The text comparison also works when dst does not exist yet. fs::equivalent catches the same
  // file reached through a link; for a missing dst it sets eq and returns false.
  if (fs::absolute(src).lexically_normal() == fs::absolute(dst).lexically_normal() || fs::equivalent(src, dst, eq))
    throw media::FFmpegError("the MP4 copy of " + src.filename().string() +
                             " would replace the original: choose another folder for MP4 copies");
  fs::create_directories(dst.parent_path());
  // Being in the same folder as the copy, the part file can be renamed into place without crossing
  // file systems.
  const fs::path part = dst.parent_path() / (dst.stem().string() + ".part.mp4");
  // One entry per run to try. A single empty entry stands for copying the video, which uses no
  // encoder.
  std::vector<std::optional<media::Encoder>> attempts;
  if (p.encode_video) {
    auto list = media::candidates(ffmpeg, media::CLIP);
    if (list.empty()) throw media::FFmpegError("no video encoder available for this file");
    for (auto& e : list) attempts.emplace_back(e);
  } else {
    attempts.emplace_back(std::nullopt);
  }
  std::optional<media::Encoder> used;
  std::string last_error;
  bool ok = false;
  for (const auto& enc : attempts) {
    auto cmd = command(src, part, p, ffmpeg, enc ? &*enc : nullptr, dst, source);
    util::ProcessOptions opt = media::NO_WINDOW;
    // The limit holds for each run, not for all attempts together. A run that exceeds it ends the
    // whole call, and no further encoder is tried.
    opt.timeout_s = timeout;
    util::ProcessResult r;
    try {
      r = util::run_process(cmd, opt);
    } catch (const util::ProgramNotFound& e) {
      throw media::FFmpegError(e.what());
    }
    if (r.timed_out) {
      std::error_code ec;
      fs::remove(part, ec);
      throw media::FFmpegError("ffmpeg timed out after " + util::format_fixed(timeout, 0) + "s");
    }
    if (r.exit_code == 0 && r.signal == 0) {
      used = enc;
      ok = true;
      break;
    }
    // Killed from outside (the agent's stop, the scan's stop, the system short of memory): the
    // run says nothing of the encoder, which is not marked, and no other is tried.
    if (r.signal == SIGKILL) {
      std::error_code ec;
      fs::remove(part, ec);
      // A stop asked for by the program itself gets its own exception type, so callers can tell it
      // from a failed file.
      if (util::work_stopped()) throw util::ProgramsStopped();
      throw media::FFmpegError("ffmpeg was ended before the MP4 copy of " + src.filename().string() + " was made");
    }
    const std::string err_all = util::utf8_replace(r.err);
    std::string err = util::strip(err_all);
    std::u32string u = util::to_u32(err);
    // Keeps the last 500 characters, counted as code points so that none is split. mark_failed
    // below still gets the full text.
    if (u.size() > 500) err = util::from_u32(u.substr(u.size() - 500));
    std::error_code ec;
    fs::remove(part, ec);
    // Without an encoder there is nothing else to try. If ffmpeg printed nothing, the message
    // gives its exit code, or the signal as a negative number.
    if (!enc) {
      throw media::FFmpegError(!err.empty() ? err
                                            : "ffmpeg exited " + std::to_string(r.signal ? -r.signal : r.exit_code));
    }
    log()->info("MP4 copy of {}: encoder {} failed here, trying the next", src.filename().string(), enc->name);
    media::mark_failed(ffmpeg, *enc, err_all);
    last_error = err;
  }
  if (!ok) throw media::FFmpegError(!last_error.empty() ? last_error : "every video encoder failed");

  double want = 0.0, got = 0.0;
  try {
    want = duration_of(src, ffprobe);
    got = duration_of(part, ffprobe);
  } catch (...) {
    // Unchecked (the agent's stop ended the check, say): the copy is not kept half-trusted.
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  // Allows one second or half a percent, whichever is larger: 1 s for a one-minute clip, 36 s for
  // two hours (7200 s). A source duration of 0 means unknown and skips the check.
  if (want != 0.0 && std::fabs(want - got) > std::max(1.0, 0.005 * want)) {
    std::error_code ec;
    fs::remove(part, ec);
    throw media::FFmpegError("the copy is " + one_decimal(got) + " s long, the original " + one_decimal(want) + " s");
  }
  std::error_code mv;
  fs::rename(part, dst, mv);
  if (mv) {
    std::error_code ec;
    fs::remove(part, ec);
    // These errors are reported as the old copy being held by another program, a conflict the user
    // can clear; other errors keep their system code. Either way the new part file is gone and the
    // old copy untouched.
    if (mv == std::errc::permission_denied || mv == std::errc::operation_not_permitted || mv.value() == ETXTBSY)
      throw CopyInUse(dst.filename().string() +
                      " is open in another program (Premiere?): close it and the copy is made on the next scan or insert");
    throw fs::filesystem_error("can't move the MP4 copy into place", part, dst, mv);
  }
  const std::string video_part = used ? "re-encoded video (" + used->name + ")" : "video copied as it is";
  log()->info("MP4 copy of {}: {}; {}", src.filename().string(), video_part, p.reason);
  std::string converted;
  for (const auto& [a, convert] : p.audio)
    if (convert) converted += (converted.empty() ? "" : ", ") + a.codec;
  return video_part + "; " + (converted.empty() ? "audio copied" : converted + " audio to AAC");
}

}  // namespace reelkit::ingest
