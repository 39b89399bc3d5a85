#include "reelkit/media/encoders.h"

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "reelkit/util/work_children.h"

namespace reelkit::media {

namespace {

using Args = std::vector<std::string>;
const Args AAC = {"-c:a", "aac", "-b:a", "96k", "-ac", "2"};
const Args AAC_HQ = {"-c:a", "aac", "-b:a", "192k"};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::set<std::string>>& listed_table() {
  static std::map<std::string, std::set<std::string>> t;
  return t;
}
std::map<std::pair<std::string, std::string>, double>& failed_table() {
  static std::map<std::pair<std::string, std::string>, double> t;
  return t;
}
std::function<double()>& clock_fn() {
  static std::function<double()> f = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return f;
}

util::Logger log() { return util::get_logger("reelkit.ingest.encoders"); }

// Seconds a listing may take; guarded by lock().
double listing_timeout_sec = 30.0;
double listing_timeout() {
  std::lock_guard<std::mutex> g(lock());
  return listing_timeout_sec;
}

}  // namespace

const std::vector<Encoder> PREVIEW = {
    {"h264_nvenc", ".mp4", {"-preset", "p3", "-rc", "vbr", "-cq", "28", "-pix_fmt", "yuv420p"}, AAC},
    {"h264_amf", ".mp4", {"-quality", "speed", "-rc", "cqp", "-qp_i", "26", "-qp_p", "28", "-pix_fmt", "nv12"}, AAC},
    {"h264_qsv", ".mp4", {"-preset", "veryfast", "-global_quality", "28", "-pix_fmt", "nv12"}, AAC},
    {"h264_mf", ".mp4", {"-b:v", "1M", "-pix_fmt", "nv12"}, AAC},
    {"libx264", ".mp4", {"-preset", "veryfast", "-crf", "28", "-pix_fmt", "yuv420p", "-profile:v", "main"}, AAC},
    {"libopenh264", ".mp4", {"-b:v", "1M", "-pix_fmt", "yuv420p"}, AAC},
    {"libvpx", ".webm", {"-b:v", "1M", "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p"},
     {"-c:a", "libopus", "-b:a", "96k", "-ac", "2"}},
};

const std::vector<Encoder> CLIP = {
    {"h264_nvenc", ".mp4", {"-preset", "p5", "-rc", "vbr", "-cq", "19", "-b:v", "0", "-pix_fmt", "yuv420p"}, AAC_HQ},
    {"h264_amf", ".mp4", {"-quality", "balanced", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20", "-pix_fmt", "nv12"}, AAC_HQ},
    {"h264_qsv", ".mp4", {"-preset", "medium", "-global_quality", "20", "-pix_fmt", "nv12"}, AAC_HQ},
    {"h264_mf", ".mp4", {"-b:v", "12M", "-pix_fmt", "nv12"}, AAC_HQ},
    {"libx264", ".mp4", {"-preset", "fast", "-crf", "18", "-pix_fmt", "yuv420p"}, AAC_HQ},
    {"libopenh264", ".mp4", {"-b:v", "12M", "-pix_fmt", "yuv420p"}, AAC_HQ},
    {"mjpeg", ".mov", {"-q:v", "3", "-pix_fmt", "yuvj420p"}, {"-c:a", "pcm_s16le"}},
};

std::set<std::string> listed(const std::string& ffmpeg) {
  {
    std::lock_guard<std::mutex> g(lock());
    auto it = listed_table().find(ffmpeg);
    if (it != listed_table().end()) return it->second;
  }
  std::string out;
  try {
    util::ProcessOptions opt = NO_WINDOW;
    opt.timeout_s = listing_timeout();
    auto r = util::run_process({ffmpeg, "-hide_banner", "-encoders"}, opt);
    // Only a listing the program finished itself, with success, is its answer. One ended by a
    // signal (the agent's stop, a scan job's stop, a TERM from anyone, the system short of
    // memory), cut off at its time-out (a machine too busy to start ffmpeg in time) or ended
    // with a failure (a broken install, a library it could not load) says nothing of what this
    // ffmpeg offers: kept, it would leave the machine with no encoder for the rest of the
    // agent's life. Nothing is stored, so the next request lists again.
    if (r.timed_out)
      throw FFmpegError("ffmpeg didn't list its video encoders within " + util::format_fixed(opt.timeout_s.value_or(0.0), 0) +
                        " s; try again");
    if (r.signal != 0) {
      if (util::work_stopped()) throw util::ProgramsStopped();
      throw FFmpegError("ffmpeg was ended before it listed its video encoders; try again");
    }
    if (r.exit_code != 0) {
      const std::string why = util::strip(r.err).empty() ? "" : ": " + detail::failure_reason(r.err);
      throw FFmpegError("ffmpeg couldn't list its video encoders (it ended with status " + std::to_string(r.exit_code) +
                        why + "); try again");
    }
    out = util::utf8_replace(r.out);
  } catch (const util::ProgramsStopped&) {
    throw;
  } catch (const util::ProgramNotFound&) {
    // A program that cannot be started offers nothing now; the callers then report no encoder.
    // Not kept: it may be installed, or its drive connected, before the next request.
    return {};
  } catch (const FFmpegError&) {
    throw;
  } catch (const std::exception& e) {
    // Not started for a passing reason (no process slot, no memory): no answer to keep either.
    throw FFmpegError(std::string("couldn't run ffmpeg to list its video encoders: ") + e.what());
  }
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first, second;
    // The legend above the list (" V..... = Video") names no encoder.
    if (fields >> first >> second && first[0] == 'V' && second != "=") names.insert(second);
  }
  // A listing without a video encoder is no answer either (an ffmpeg that printed its banner and
  // nothing more): the next request asks again.
  if (names.empty()) return names;
  std::lock_guard<std::mutex> g(lock());
  listed_table()[ffmpeg] = names;
  return names;
}

std::vector<Encoder> candidates(const std::string& ffmpeg, const std::vector<Encoder>& choices) {
  const std::set<std::string> have = listed(ffmpeg);
  std::lock_guard<std::mutex> g(lock());
  const double now = clock_fn()();
  std::vector<Encoder> out;
  for (const auto& e : choices) {
    if (!have.count(e.name)) continue;
    auto it = failed_table().find({ffmpeg, e.name});
    const double failed_at = it == failed_table().end() ? -RETRY_FAILED_SEC : it->second;
    if (now - failed_at >= RETRY_FAILED_SEC) out.push_back(e);
  }
  return out;
}

void mark_failed(const std::string& ffmpeg, const Encoder& enc, const std::string& why) {
  log()->info("video encoder {} doesn't work here ({}); trying the next", enc.name, detail::failure_reason(why));
  std::lock_guard<std::mutex> g(lock());
  failed_table()[{ffmpeg, enc.name}] = clock_fn()();
}

namespace detail {

void set_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> g(lock());
  clock_fn() = std::move(clock);
}

void set_listing_timeout(double seconds) {
  std::lock_guard<std::mutex> g(lock());
  listing_timeout_sec = seconds;
}

void reset_encoders() {
  std::lock_guard<std::mutex> g(lock());
  listed_table().clear();
  failed_table().clear();
  listing_timeout_sec = 30.0;
}

std::string failure_reason(const std::string& why) {
  std::string text = util::strip(why);
  if (text.empty()) return "failed";
  size_t cut = text.find_last_of('\n');
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  std::u32string u = util::to_u32(last);
  if (u.size() > 200) last = util::from_u32(u.substr(0, 200));
  return last;
}

}  // namespace detail

}  // namespace reelkit::media
