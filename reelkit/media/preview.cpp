#include "reelkit/media/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "reelkit/media/export.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/probe.h"
#include "reelkit/media/stream_check.h"
#include "reelkit/media/timecode.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/cache_file.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/shared_work.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace fs = std::filesystem;

const std::vector<std::string> SMOOTH = {"-g", "12", "-force_key_frames", "expr:gte(t,n_forced*0.5)",
                                         "-fps_mode", "cfr"};

namespace {

util::Logger log() { return util::get_logger("reelkit.preview"); }

constexpr std::int64_t PREVIEW_NEED = 20971520;
constexpr std::int64_t CLIP_NEED = 209715200;

std::string random8() {
  std::string u = util::uuid4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return util::ascii_lower(u.substr(0, 8));
}

bool is_part(const std::string& name) { return name.find(".part.") != std::string::npos; }

// A non-empty regular file at the name itself (a link there is not one of ours).
bool nonempty_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec && fs::file_size(p, ec) > 0 && !ec;
}

// ffmpeg is handed only regular files (links followed): a FIFO blocks its open until a writer
// comes, so every encoder tried would wait out its whole time-out, and a device never ends.
void require_regular(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) throw FFmpegError(path.string() + ": not a regular file");
}

// What a preview file begins with: previews are sealed (util/cache_file.h), so one damaged on
// the disk is refused and cut again rather than sent as it is.
constexpr std::string_view PREVIEW_SEAL = "reelkit preview 1\n";

// Makes room at a finished file's name for the rename onto it: a folder standing there (which a
// rename cannot replace) is set aside with what it holds, which the agent cannot show it made;
// anything else is replaced by the rename.
void clear_name(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  if (!util::set_aside_and_say(p))
    throw FFmpegError(p.string() + ": a folder stands where the file goes and couldn't be moved aside");
}

// The largest preview read back from the cache: thirty seconds at 360 lines are a few
// megabytes; anything larger is not one of ours.
constexpr uint64_t MAX_PREVIEW_BYTES = uint64_t(256) << 20;

void touch(const fs::path& p) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
}

// The finished clips in a clip's folder: files of their own, not being written, not empty (the
// markers are).
std::vector<fs::path> finished_clips(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), stop; !ec && it != stop; it.increment(ec))
    if (!is_part(it->path().filename().string()) && nonempty_file(it->path())) out.push_back(it->path());
  return out;
}

void mark_kept(const fs::path& folder) {
  const fs::path marker = folder / KEPT;
  if (!fs::exists(marker)) util::write_file_atomic(marker, "");
  else touch(marker);
}

std::string mmss(double s) {
  long long whole = static_cast<long long>(std::floor(s));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lldm%02llds", whole / 60, whole % 60);
  return buf;
}

// How far a cut's start may move to reach the picture shown there: farther, the source has a
// gap or a still that long, and its start is left as it was.
constexpr double MAX_FRAME_LEAD_SEC = 1.0;

// One ffprobe report of the file (only `what` of it), none when ffprobe can't give one.
std::optional<util::json> probe_json(const std::string& ffprobe, const fs::path& path, std::vector<std::string> what) {
  std::vector<std::string> cmd = {ffprobe, "-v", "error"};
  cmd.insert(cmd.end(), what.begin(), what.end());
  cmd.insert(cmd.end(), {"-of", "json"});
  for (auto& a : input_args(path.string())) cmd.push_back(std::move(a));
  try {
    return util::json::parse(run(cmd, 30.0).out);
  } catch (const FFmpegError& e) {
    log()->debug("couldn't read {} with ffprobe: {}", path.string(), e.what());
  } catch (const util::json::exception&) {
  }
  return std::nullopt;
}

std::optional<double> seconds_of(const util::json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  auto v = util::py_float(obj[key].get<std::string>());
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// "30000/1001" as it stands (the index's rate is rounded to three decimals, a frame off within
// hours); none for anything else.
std::optional<double> exact_rate(const util::json& stream, const char* key) {
  if (!stream.contains(key) || !stream[key].is_string()) return std::nullopt;
  const std::string r = stream[key].get<std::string>();
  const size_t slash = r.find('/');
  auto n = util::py_float(r.substr(0, slash));
  auto d = slash == std::string::npos ? std::optional<double>(1.0) : util::py_float(r.substr(slash + 1));
  if (!n || !d || *d == 0.0 || !std::isfinite(*n / *d) || *n / *d <= 0.0) return std::nullopt;
  return *n / *d;
}

// The source's clock as a cut sees it: the file's start time, which "-ss" counts from; where its
// first video stream starts and its frame rate; its start timecode, read as the index reads it.
struct SourceClock {
  double origin = 0.0;
  double video_start = 0.0;  // counted from `origin`
  std::optional<double> rate;
  std::optional<std::string> timecode;
};

std::optional<SourceClock> source_clock(const std::string& ffprobe, const fs::path& path) {
  const auto report = probe_json(ffprobe, path,
                                 {"-show_entries",
                                  "format=start_time:format_tags=timecode:stream=index,codec_type,avg_frame_rate,r_frame_rate,"
                                  "start_time:stream_tags=timecode:stream_disposition=attached_pic"});
  if (!report) return std::nullopt;
  SourceClock clock;
  if (report->contains("format")) clock.origin = seconds_of((*report)["format"], "start_time").value_or(0.0);
  try {
    clock.timecode = parse_ffprobe(*report).tc_start;
  } catch (const ProbeError&) {
  }
  if (report->contains("streams") && (*report)["streams"].is_array()) {
    for (const auto& st : (*report)["streams"]) {
      if (!st.is_object() || st.value("codec_type", "") != "video") continue;
      if (st.contains("disposition") && st["disposition"].is_object() && st["disposition"].value("attached_pic", 0))
        continue;
      clock.rate = exact_rate(st, "avg_frame_rate");
      if (!clock.rate) clock.rate = exact_rate(st, "r_frame_rate");
      clock.video_start = seconds_of(st, "start_time").value_or(clock.origin) - clock.origin;
      break;
    }
  }
  return clock;
}

// The start time, counted from the file's start as "-ss" counts it, of the video frame shown at
// `t` (the last one that starts at or before it; the first after it when none does); none when
// ffprobe can't tell. Only packet times are read, from the key frame before `t` to a second
// after it, in decode order, so every frame up to `t` is among them. ffprobe counts the end of
// a relative interval from the key frame it lands on, not from `t`, so both ends are given as
// its own times, from the file's start time.
std::optional<double> frame_shown_at(const std::string& ffprobe, const fs::path& path, const SourceClock& clock,
                                     double t) {
  const double origin = clock.origin;
  const auto doc = probe_json(ffprobe, path,
                              {"-select_streams", "v:0", "-read_intervals",
                               util::format_fixed(origin + t, 6) + "%" + util::format_fixed(origin + t + 1.0, 6),
                               "-show_entries", "packet=pts_time,dts_time"});
  if (!doc || !doc->contains("packets") || !(*doc)["packets"].is_array()) return std::nullopt;
  std::optional<double> before, after;
  for (const auto& pkt : (*doc)["packets"]) {
    auto at = seconds_of(pkt, "pts_time");
    if (!at) at = seconds_of(pkt, "dts_time");
    if (!at) continue;
    const double rel = *at - origin;
    if (rel <= t + 1e-6) {
      if (!before || rel > *before) before = rel;
    } else if (!after || rel < *after) {
      after = rel;
    }
  }
  const std::optional<double> shown = before ? before : after;
  if (!shown || std::abs(*shown - t) > MAX_FRAME_LEAD_SEC) return std::nullopt;
  return shown;
}

// The timecode of a cut whose first frame is shown at `first` seconds of the source: the
// source's start timecode, that many frames on. ffmpeg would give the cut the source's own start
// timecode (on the video and, in MP4 and MOV, its timecode track), so an editor relinking the
// clip by timecode landed where the source starts, not where the clip does. A source without a
// start timecode the cut can read gives a cut without one.
std::vector<std::string> timecode_args(const std::optional<SourceClock>& clock, double first) {
  std::optional<std::string> tc;
  if (clock && clock->rate) {
    const std::optional<TimecodeCount> start = timecode_count(clock->timecode, clock->rate);
    if (start && start->nominal >= 1)
      tc = timecode_after(*start, std::max<long long>(0, std::llround((first - clock->video_start) * *clock->rate)));
  }
  const std::string value = "timecode=" + tc.value_or("");
  // The file's own (which MOV and MP4 take before the stream's), the video's, and none on the
  // sound, whose copy from the source would say the source's start.
  return {"-metadata", value, "-metadata:s:v:0", value, "-metadata:s:a", "timecode="};
}

}  // namespace

std::pair<double, double> preview_window(double start, std::optional<double> end) {
  const double t0 = std::max(0.0, start - PAD_SEC);
  const double e = (end && *end > start) ? *end : start + 4.0;
  const double t1 = e + PAD_SEC;
  return {t0, std::min(t1 - t0, MAX_SEC)};
}

std::string preview_key(const std::string& asset_id, double t0, double dur) {
  const std::string text = asset_id + ":" + util::format_fixed(t0, 2) + ":" + util::format_fixed(dur, 2) + ":v" +
                           std::to_string(PREVIEW_VERSION);
  return util::sha1_hex(text).substr(0, 20);
}

std::pair<double, double> clip_window(double start, double end) {
  start = std::max(0.0, start);
  end = std::min(std::max(end, start + 0.1), start + CLIP_MAX_SEC);
  return {start, end};
}

std::string clip_key(const std::string& asset_id, double start, double end) {
  return util::sha1_hex(asset_id + ":" + util::format_fixed(start, 3) + ":" + util::format_fixed(end, 3)).substr(0, 20);
}

std::string clip_name(const fs::path& path, double start, double end) {
  return safe_name(path.stem().string(), 60, "clip") + " " + mmss(start) + "-" + mmss(end);
}

Cut plan_cut(const std::string& ffprobe, const fs::path& path, double t0, double dur) {
  Cut cut{t0, dur, {}};
  const std::optional<SourceClock> clock = source_clock(ffprobe, path);
  const std::optional<double> shown = clock ? frame_shown_at(ffprobe, path, *clock, t0) : std::nullopt;
  if (shown) {
    // ffmpeg seeks to "-ss" and drops every frame that starts before it; with constant-rate
    // output it then fills the start with a copy of the next frame, and the whole cut runs that
    // much late against its audio (ffmpeg 5.1). Seeking to just before the frame shown at t0
    // keeps that frame, first and once, with the audio from the same moment. The margin is far
    // below a frame at any rate, and "-ss" is read to the millisecond.
    cut.start = std::max(0.0, std::floor((*shown - 0.0005) * 1000.0) / 1000.0);
    cut.dur = t0 + dur - cut.start;
  }
  cut.timecode = timecode_args(clock, shown.value_or(t0));
  return cut;
}

std::vector<std::string> cut_command(const std::string& ffmpeg, const fs::path& path, double t0, double dur,
                                     const std::vector<std::string>& video, const Encoder& enc, const fs::path& tmp) {
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                  "-ss",  util::format_fixed(t0, 3)};
  cmd.insert(cmd.end(), SAFE_INPUT.begin(), SAFE_INPUT.end());
  cmd.insert(cmd.end(), {"-i", path.string(), "-t", util::format_fixed(dur, 3), "-map", "0:v:0", "-map", "0:a:0?",
                         "-sn", "-dn", "-map_chapters", "-1"});
  cmd.insert(cmd.end(), video.begin(), video.end());
  cmd.insert(cmd.end(), {"-c:v", enc.name});
  cmd.insert(cmd.end(), enc.video.begin(), enc.video.end());
  cmd.insert(cmd.end(), enc.audio.begin(), enc.audio.end());
  if (enc.ext == ".mp4" || enc.ext == ".mov") cmd.insert(cmd.end(), {"-movflags", "+faststart"});
  cmd.push_back(tmp.string());
  return cmd;
}

std::pair<Encoder, fs::path> encode(const std::string& ffmpeg, const fs::path& path, double t0, double dur,
                                    const std::vector<Encoder>& choices,
                                    const std::function<fs::path(const Encoder&)>& tmp_for,
                                    const std::vector<std::string>& video, double timeout) {
  const std::vector<Encoder> todo = candidates(ffmpeg, choices);
  std::vector<std::pair<Encoder, std::string>> tried;
  std::optional<FFmpegError> first;
  for (const auto& enc : todo) {
    const fs::path tmp = tmp_for(enc);
    try {
      run(cut_command(ffmpeg, path, t0, dur, video, enc, tmp), timeout);
    } catch (const FFmpegError& e) {
      std::error_code ec;
      fs::remove(tmp, ec);
      tried.emplace_back(enc, e.what());
      if (!first) first = e;
      continue;
    } catch (...) {
      // The agent's stop ended the run (util::ProgramsStopped): nothing is the encoder's fault,
      // and what it wrote goes.
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    }
    // ffmpeg exits 0 with a file that holds no stream when the source gave it nothing to encode
    // (junk after the header, a range past the data). That is the source's doing, not this
    // encoder's: no other encoder would find more, and none is marked.
    if (!holds_stream_data(tmp)) {
      std::error_code ec;
      fs::remove(tmp, ec);
      log()->warn("ffmpeg wrote no stream cutting {} at {:.3f} s with {}", path.string(), t0, enc.name);
      throw FFmpegError(NOTHING_TO_CUT);
    }
    // Only now is it the encoder's fault: another one managed this same cut.
    for (const auto& [bad, why] : tried) mark_failed(ffmpeg, bad, why);
    return {enc, tmp};
  }
  if (first) throw *first;
  throw FFmpegError("this ffmpeg has no video encoder the agent can use");
}

void prune_previews(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    const std::string ext = p.extension().string();
    if ((ext != ".mp4" && ext != ".webm") || is_part(name)) continue;
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    // Gone meanwhile (another request pruned it): nothing left to decide about it.
    if (tec) continue;
    files.emplace_back(t, p);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = KEEP; i < files.size(); ++i) {
    std::error_code rec;
    if (!fs::remove(files[i].second, rec) && rec)
      log()->debug("couldn't remove preview {}: {}", files[i].second.string(), rec.message());
  }
}

// A clip still being encoded has a temporary file that ffmpeg keeps writing; its folder may be
// older than a hundred clips made meanwhile (an encode may take ten minutes), and removing it
// would fail that request. A temporary file left by a killed run stops being written, so after
// the longest encode it no longer shields its folder.
bool being_written(const fs::path& folder) {
  const auto recent = fs::file_time_type::clock::now() - std::chrono::seconds(CLIP_WRITE_GRACE_SEC);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!is_part(it->path().filename().string())) continue;
    const auto t = fs::last_write_time(it->path(), fec);
    if (!fec && t >= recent) return true;
  }
  return false;
}

void prune_clips(const fs::path& root) {
  std::vector<std::pair<fs::file_time_type, fs::path>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec) || it->is_symlink(dec)) continue;
    if (fs::exists(it->path() / KEPT, dec) || being_written(it->path())) continue;
    auto t = fs::last_write_time(it->path(), dec);
    if (dec) continue;
    folders.emplace_back(t, it->path());
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = CLIP_KEEP; i < folders.size(); ++i) {
    std::error_code rec;
    fs::remove_all(folders[i].second, rec);
  }
}

// Identical cuts asked while one runs (a panel asking twice, twelve clients at once) wait for
// that one encode instead of each starting ffmpeg.
util::SharedWork<Preview>& preview_work() {
  static util::SharedWork<Preview> work;
  return work;
}
util::SharedWork<fs::path>& clip_work() {
  static util::SharedWork<fs::path> work;
  return work;
}

Preview preview_clip(const fs::path& path, const std::string& asset_id, double start, std::optional<double> end,
                     const fs::path& cache_dir, const std::string& ffmpeg, double min_free_gb,
                     const std::string& ffprobe) {
  const auto [t0, dur] = preview_window(start, end);
  const fs::path folder = cache_dir / "previews";
  const std::string key = preview_key(asset_id, t0, dur);
  return preview_work().run((folder / key).string(), [&, t0 = t0, dur = dur]() -> Preview {
  for (const char* ext : {".mp4", ".webm"}) {
    const fs::path hit = folder / (key + ext);
    // Only a sealed regular file of its own at the name, of a preview's size, whose body is
    // whole; anything else is made again over it.
    auto bytes = util::read_sealed_cache_file(hit, PREVIEW_SEAL, MAX_PREVIEW_BYTES);
    if (!bytes || bytes->empty()) continue;
    touch(hit);
    return {hit, std::move(*bytes)};
  }
  require_regular(path);
  fs::create_directories(folder);
  ensure_free(folder, PREVIEW_NEED, min_free_gb, "a preview clip");
  std::vector<std::string> video = {"-vf", "scale=-2:" + std::to_string(HEIGHT)};
  video.insert(video.end(), SMOOTH.begin(), SMOOTH.end());
  const Cut cut = plan_cut(ffprobe, path, t0, dur);
  video.insert(video.end(), cut.timecode.begin(), cut.timecode.end());
  auto [enc, tmp] = encode(
      ffmpeg, path, cut.start, cut.dur, PREVIEW,
      [&](const Encoder& e) { return folder / (key + "." + random8() + ".part" + e.ext); }, video, 120.0);
  const fs::path final_path = folder / (key + enc.ext);
  // Read whole while pruning still passes it over as a temporary file, then sealed under its
  // name: another request's pruning may remove the name the moment after.
  std::optional<std::string> bytes;
  {
    const auto f = util::CacheFile::open(tmp, MAX_PREVIEW_BYTES);
    const std::error_code ec(f ? EIO : errno, std::generic_category());
    if (f) bytes = f->read_all();
    std::error_code rec;
    fs::remove(tmp, rec);
    if (!bytes) throw fs::filesystem_error("can't read the new preview", tmp, ec);
  }
  clear_name(final_path);
  util::write_sealed_cache_file(final_path, PREVIEW_SEAL, *bytes);
  prune_previews(folder);
  return {final_path, std::move(*bytes)};
  });
}

fs::path trimmed_clip(const fs::path& path, const std::string& asset_id, double start, double end,
                      const fs::path& cache_dir, const std::string& ffmpeg, double min_free_gb, bool keep,
                      const std::string& ffprobe) {
  const auto [s, e] = clip_window(start, end);
  const fs::path root = cache_dir / "clips";
  const fs::path folder = root / clip_key(asset_id, s, e);
  fs::path made = clip_work().run(folder.string(), [&, s = s, e = e]() -> fs::path {
  const std::vector<fs::path> earlier = finished_clips(folder);
  std::error_code ec;
  if (!earlier.empty() && fs::exists(fs::symlink_status(folder / CLIP_RECIPE, ec))) {
    touch(folder);
    if (keep) mark_kept(folder);
    return earlier.front();
  }
  require_regular(path);
  fs::create_directories(folder);
  ensure_free(root, CLIP_NEED, min_free_gb, "a clip");
  const std::string name = clip_name(path, s, e);
  const Cut cut = plan_cut(ffprobe, path, s, e - s);
  auto [enc, tmp] = encode(
      ffmpeg, path, cut.start, cut.dur, CLIP,
      [&](const Encoder& en) { return folder / (name + "." + random8() + ".part" + en.ext); }, cut.timecode, 600.0);
  const fs::path final_path = folder / (name + enc.ext);
  try {
    clear_name(final_path);
    fs::rename(tmp, final_path);
  } catch (...) {
    std::error_code rec;
    fs::remove(tmp, rec);
    throw;
  }
  // A clip of an earlier recipe (under another encoder's ending) goes once this one is there.
  for (const fs::path& old : earlier) {
    std::error_code rec;
    if (old != final_path) fs::remove(old, rec);
  }
  if (!fs::exists(fs::symlink_status(folder / CLIP_RECIPE, ec))) util::write_file_atomic(folder / CLIP_RECIPE, "");
  if (keep) mark_kept(folder);
  prune_clips(root);
  return final_path;
  });
  // A caller that waited for another's cut may want it kept where that one did not.
  if (keep) mark_kept(folder);
  return made;
}

}  // namespace reelkit::media
