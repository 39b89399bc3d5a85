/*
 * Turns a video into shots with keyframes and motion values by running ffmpeg and reading two
 * streams at once: raw pictures from its standard output, cut times from its standard error.
 * detect_and_sample first tries split_pass, which plans stretches from an ffprobe listing, decodes
 * them in parallel threads through collect and joins them in merge_runs. When that gives nothing,
 * run_pass decodes the file as one run. Both ways end in assemble, which relies on pictures and
 * grey copies having the same order and count, and which takes shot borders from build_shots.
 * Sample i is placed by its index alone, so a lost or doubled sample would shift every later time.
 */
#include "reelkit/ingest/shots.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "reelkit/image/image.h"
#include "reelkit/ingest/frame_pipe.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/pipe_drain.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

namespace {

// Limits for the error text: the last 20 lines of ffmpeg's output are gathered, and at most the
// last 2000 characters of those are shown.
constexpr size_t kTailLines = 20;
constexpr size_t kMessageChars = 2000;
constexpr double kReaderJoinSec = 5.0;
// Motion is measured on pictures of this fixed size whatever the shape of the video, so any two
// grey pictures have equally many pixels and can be compared one by one.
constexpr int kMotionW = 64;
constexpr int kMotionH = 36;
// The name of the showinfo that reports each sample's output time in split runs.
constexpr const char* kSampleTag = "showinfo@sample";

// What the standard-error reader gathers, and the wake-up that ends it while a program ffmpeg
// left behind still holds the pipe.
struct ErrorSide {
  // Held here as well as in collect, so the pipe outlives the reader thread that reads its
  // descriptor.
  std::shared_ptr<detail::FfmpegPipe> stream;
  util::PipeDrain drain;
  // Guards cuts, slots and tail, which the reader thread fills and collect copies out.
  std::mutex mu;
  std::vector<double> cuts;
  std::vector<long long> slots;  // output times of the sample branch, split runs only
  std::deque<std::string> tail;
  util::Event finished;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first "pts_time:<spaces><digits and dots>" of the line. A number that does not read
// (two dots, a lone dot) drops the line rather than stopping the reader.
std::optional<double> pts_time(const std::string& line) {
  static const std::string key = "pts_time:";
  // A key with no number behind it, as in "pts_time:N/A", does not end the search; the next
  // occurrence in the line is tried.
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == '.')) ++j;
    if (j > i) return util::py_float(std::string_view(line).substr(i, j - i));
  }
  return std::nullopt;
}

// The integer after " pts:" in a line of the sample branch's showinfo.
std::optional<long long> sample_slot(const std::string& line) {
  size_t at = line.find(" pts:");
  if (at == std::string::npos || line.find("pts_time") == std::string::npos) return std::nullopt;
  // Steps over the five characters of " pts:". The leading space in the key keeps other fields
  // that merely end in "pts:" from matching.
  size_t i = at + 5;
  while (i < line.size() && line[i] == ' ') ++i;
  bool negative = i < line.size() && line[i] == '-';
  if (negative) ++i;
  size_t j = i;
  long long v = 0;
  // At most 18 digits are taken, so v stays below 10^18 and cannot overflow a long long.
  while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])) && j - i < 18)
    v = v * 10 + (line[j++] - '0');
  if (j == i) return std::nullopt;
  return negative ? -v : v;
}

// Sorts one line of ffmpeg's log into slots, cuts or tail. The sample tag has to be tested first:
// it contains "showinfo" too, and its lines would otherwise be counted as cuts. Lines from either
// showinfo stay out of the tail, even when no number can be read from them, so they don't push
// real messages out.
void take_line(ErrorSide& side, const std::string& raw) {
  std::string line = util::utf8_replace(raw);
  if (line.find(kSampleTag) != std::string::npos) {
    if (auto n = sample_slot(line)) {
      std::lock_guard<std::mutex> lock(side.mu);
      side.slots.push_back(*n);
    }
    return;
  }
  if (line.find("showinfo") != std::string::npos && line.find("pts_time") != std::string::npos) {
    if (auto t = pts_time(line)) {
      std::lock_guard<std::mutex> lock(side.mu);
      side.cuts.push_back(*t);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(side.mu);
  side.tail.push_back(std::move(line));
  while (side.tail.size() > kTailLines) side.tail.pop_front();
}

// Reads until the pipe ends or the drain is woken. Chunks can break anywhere in a line, so the
// unfinished end stays in `pending` until its newline arrives; what is left at the end counts as a
// line of its own.
void read_stderr(ErrorSide& side) {
  std::string pending;
  side.drain.read(side.stream->stderr_fd(), [&](const char* bytes, size_t n) {
    pending.append(bytes, n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(side, pending.substr(start, nl + 1 - start));
    pending.erase(0, start);
  });
  if (!pending.empty()) take_line(side, pending);
  // Set last, once nothing more will be added; join_reader waits for it.
  side.finished.set();
}

// Waits up to kReaderJoinSec for the reader to finish by itself, then wakes its drain so that the
// join cannot hang on a pipe that stays open.
void join_reader(std::thread& reader, const std::shared_ptr<ErrorSide>& side) {
  if (!reader.joinable()) return;
  // The pipe normally ends with ffmpeg; only a program it left behind keeps it open that long.
  if (!side->finished.wait_for(kReaderJoinSec)) side->drain.wake();
  reader.join();
}

// The error text for a run: the end of its log, or the exit status when the log was blank. The
// lines still carry their newlines, so joining them needs no separator.
std::string tail_message(const std::deque<std::string>& tail, int status) {
  std::string joined;
  for (const auto& l : tail) joined += l;
  std::string msg = util::strip(joined);
  size_t n = util::char_count(msg);
  // Cuts from the front and counts code points, so the latest lines are kept and no UTF-8
  // character is split.
  if (n > kMessageChars) msg = msg.substr(util::code_point_offset(msg, n - kMessageChars));
  if (msg.empty()) msg = "ffmpeg exited " + std::to_string(status);
  return msg;
}

util::GreyImage motion_picture(const std::string& rgb, int w, int h) {
  util::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(rgb.begin(), rgb.end());
  return util::resize(util::to_grey(img), kMotionW, kMotionH, util::Filter::Bicubic);
}

// Needs at least one frame. The comparison is strict, so of two frames equally far from the target
// the earlier one wins.
size_t nearest_index(const SampledFrames& frames, double target) {
  size_t best = 0;
  double best_d = std::fabs(frames[0].t - target);
  for (size_t i = 1; i < frames.size(); ++i) {
    double d = std::fabs(frames[i].t - target);
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

// One ffmpeg run of a detection graph, read to its end: the sampled pictures (JPEG and the small
// grey picture motion is measured on), the cut times, the sample slots the split graph prints,
// and how the run ended.
struct RunOutput {
  std::vector<Jpeg> jpegs;
  std::vector<util::GreyImage> greys;
  std::vector<long long> slots;
  std::vector<double> cuts;
  std::deque<std::string> tail;
  int status = 0;
  bool timed_out = false;
};

// The runs of one split pass, so that a failure while reading one stops the others at once.
class RunGroup {
 public:
  void add(std::shared_ptr<detail::FfmpegPipe> p) {
    std::lock_guard<std::mutex> lock(mu_);
    // A run can be started after another has already failed. It is killed here, since stop() has
    // gone through the list by then and will not see it.
    if (stopped_) p->kill();
    pipes_.push_back(std::move(p));
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& p : pipes_) p->kill();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<detail::FfmpegPipe>> pipes_;
};

// Runs one command to its end. Standard error is read on a thread of its own because ffmpeg would
// block on a full error pipe while this thread waits for pictures. The results in `side` are
// copied only after that thread is joined.
RunOutput collect(const std::vector<std::string>& cmd, FrameSize size, double timeout, RunGroup* group) {
  // Three bytes per pixel, matching the rgb24 raw output the filter graph asks for; there are no
  // headers, so the size alone separates one picture from the next.
  const size_t picture_bytes = size_t(size.width) * size_t(size.height) * 3;
  auto stream = std::make_shared<detail::FfmpegPipe>(cmd, true);
  if (group) group->add(stream);
  auto side = std::make_shared<ErrorSide>();
  side->stream = stream;
  // The thread holds its own reference to `side`, so the data it writes to lives as long as it
  // does.
  std::thread reader = util::start_thread("ffmpeg-stderr", [side] { read_stderr(*side); });
  detail::KillTimer timer(stream, timeout);

  RunOutput out;
  try {
    std::string buf;
    while (detail::read_exact(stream->stdout_fd(), buf, picture_bytes)) {
      out.greys.push_back(motion_picture(buf, size.width, size.height));
      out.jpegs.push_back(make_jpeg(detail::encode_rgb_jpeg(buf, size.width, size.height, 82, true)));
    }
    out.status = stream->wait();
  } catch (...) {
    // The reader must be joined before the exception leaves: destroying a std::thread that is
    // still joinable ends the whole process.
    timer.cancel();
    stream->kill();
    join_reader(reader, side);
    throw;
  }
  timer.cancel();
  stream->kill();
  join_reader(reader, side);
  out.timed_out = timer.fired();
  std::lock_guard<std::mutex> lock(side->mu);
  out.cuts = side->cuts;
  out.slots = side->slots;
  out.tail = side->tail;
  return out;
}

std::string timed_out_text(const DetectOptions& options) {
  return "ffmpeg timed out after " + util::format_fixed(options.timeout, 0) + "s";
}

// Shots from the samples of a whole decode (sample i at (i + 0.5) / rate) and its cut times.
Detection assemble(const std::vector<Jpeg>& jpegs, const std::vector<util::GreyImage>& greys,
                   const std::vector<double>& cuts, double rate, std::optional<double> duration,
                   const DetectOptions& options, std::optional<std::string> ended_early) {
  // With no samples the result has no shots but still carries `ended_early`.
  Detection out;
  out.ended_early = std::move(ended_early);
  if (jpegs.empty()) return out;

  SampledFrames frames;
  std::vector<double> motion;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    // The mean grey difference to the sample before, scaled to 0..1: if every pixel changes by 51,
    // motion is 51 / 255 = 0.2. The first sample has nothing before it and gets 0.
    double m = 0.0;
    if (i > 0) {
      const auto& a = greys[i].pixels;
      const auto& b = greys[i - 1].pixels;
      double sum = 0.0;
      for (size_t k = 0; k < a.size(); ++k) sum += std::fabs(float(a[k]) - float(b[k]));
      m = sum / double(a.size()) / 255.0;
    }
    motion.push_back(m);
    frames.push_back({(double(i) + 0.5) / rate, jpegs[i]});
  }

  // With an unknown or zero duration the end is taken as one sample period after the last sample.
  // At rate 2 with 10 samples the last is at 4.75, so the total is 5.25 seconds.
  double total = (duration && *duration != 0) ? *duration : frames.back().t + 1.0 / rate;
  for (const auto& [start, end] : build_shots(cuts, total)) {
    size_t k = nearest_index(frames, (start + end) / 2);
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Leaves out the first sample after a cut, because its motion was measured against the shot
      // before. At rate 2 and start 10.0, the sample at 10.25 is compared with 9.75 and skipped;
      // the one at 10.75 counts. A shot too short to hold a counted sample gets motion 0.
      if (start + 1.0 / rate <= frames[i].t && frames[i].t < end) {
        sum += motion[i];
        ++count;
      }
    }
    Shot shot;
    shot.start_sec = util::round_half_even(start, 3);
    shot.end_sec = util::round_half_even(end, 3);
    shot.keyframe = frames[k].jpeg;
    shot.keyframe_sec = frames[k].t;
    shot.motion = count ? util::round_half_even(sum / double(count), 4) : 0.0;
    shot.extras = pick_extra_frames(frames, start, end, frames[k].t);
    if (options.looks != 0) shot.looks = looks_frames(frames, start, end, options.looks);
    out.shots.push_back(std::move(shot));
  }
  return out;
}

// The single decode. A failed run that still gave pictures is kept and marked with `ended_early`;
// a failed run without any picture throws, after one more try in software if hardware decoding was
// on.
Detection run_pass(const std::string& path, int width, int height, std::optional<double> duration,
                   const DetectOptions& options) {
  const double rate = sample_rate_for(duration);
  const FrameSize size = thumb_size(width, height);
  RunOutput run = collect(detection_command(path, rate, size, options), size, options.timeout, nullptr);

  std::optional<std::string> ended_early;
  if (run.status != 0) {
    if (run.jpegs.empty()) {
      if (options.hwaccel) {
        // The copy has hwaccel off, so this call cannot come back here and the retry happens once
        // at most.
        DetectOptions software = options;
        software.hwaccel = false;
        return run_pass(path, width, height, duration, software);
      }
      throw media::FFmpegError(tail_message(run.tail, run.status));
    }
    ended_early = run.timed_out ? timed_out_text(options) : tail_message(run.tail, run.status);
  }
  return assemble(run.jpegs, run.greys, run.cuts, rate, duration, options, std::move(ended_early));
}

// A long file is decoded as a few stretches at once, each run seeking to a keyframe; the
// merged result is the one decode's. A scene score needs the two pictures before it, so a run's
// cut times count only from its trusted time on; the run before decodes a little past that and
// owns the cuts up to it. A run's first sample slot is the one decode's slot for its first
// picture (the fps filter keeps the last picture of each slot), so sample slots meet without a
// gap. Where the runs overlap, their samples and cut times must agree, or the file is decoded
// again as one run.
constexpr double kMinSpanSec = 20.0;  // shorter stretches are not worth a run of their own
constexpr double kTrustSec = 1.0;     // at least this much of a run's start is left to the run before
constexpr double kMarginSlots = 4.0;  // sample slots the run before decodes past the trusted time
constexpr double kProbeTimeoutSec = 120.0;

__extension__ typedef __int128 Wide;  // pts x time base x 10^6 can pass 64 bits

// Rounds towards minus infinity, where C++ division rounds towards zero: -7 / 2 gives -4 here, not
// -3. Times before the file's start are thus rounded in the same direction as those after it.
long long floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<long long>(q);
}

std::optional<long long> whole_number(const std::string& text) {
  // Up to 18 characters always fit a long long. Longer text, a lone "-" and anything with another
  // character give none.
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

// Gives at least one field even for an empty line, so a caller may read the first without a check.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(line.substr(start, comma - start));
  out.push_back(line.substr(start));
  return out;
}

// Writes seconds with exactly six decimals using integers only, so no rounding creeps in: 12005000
// becomes "12.005000". The value must not be negative.
std::string microseconds_text(long long us) {
  std::string digits = std::to_string(us / 1000000) + ".";
  std::string frac = std::to_string(us % 1000000);
  return digits + std::string(6 - frac.size(), '0') + frac;
}

// The sample slot nearest to the span's start, halves going up. At rate 2, a start of 30.0 s gives
// slot 60, 30.2 s gives floor(60.9) = 60 and 30.3 s gives floor(61.1) = 61.
long long first_slot_of(const Span& span, double rate) {
  return static_cast<long long>(std::floor(static_cast<long double>(rate) * span.start_us / 1e6L + 0.5L));
}

// Exact equality of the encoded JPEG and the grey pixels, with no tolerance; one differing byte
// makes merge_runs give up the split.
bool same_sample(const RunOutput& a, size_t i, const RunOutput& b, size_t j) {
  return *a.jpegs[i] == *b.jpegs[j] && a.greys[i].pixels == b.greys[j].pixels;
}

std::vector<double> cuts_within(const std::vector<double>& cuts, double from, double to) {
  std::vector<double> out;
  for (double c : cuts)
    if (from <= c && c < to) out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

// The runs' results as the one decode's, or nothing when sameness is not shown (then the
// caller decodes the file as one run). A run that timed out ends the merge there, as the one
// decode would have ended at its time-out.
std::optional<Detection> merge_runs(const std::vector<Span>& spans, const std::vector<RunOutput>& outs, double rate,
                                    std::optional<double> duration, const DetectOptions& options) {
  const size_t n = spans.size();
  for (const auto& o : outs)
    if (o.status != 0 && !o.timed_out) return std::nullopt;

  std::vector<Jpeg> jpegs;
  std::vector<util::GreyImage> greys;
  std::vector<double> cuts;
  std::optional<std::string> ended_early;
  // The next slot the merged result still lacks. It only moves forward, so overlapping samples are
  // taken once.
  long long expected = 0;
  for (size_t i = 0; i < n; ++i) {
    const RunOutput& o = outs[i];
    const bool last = i + 1 == n;
    // Slots come from the log and pictures from the output, paired by position. Unequal counts
    // would give pictures wrong slots; only a timed-out run may have them, and it is cut to the
    // shorter of the two.
    if (!o.timed_out && o.slots.size() != o.jpegs.size()) return std::nullopt;
    const size_t have = std::min(o.slots.size(), o.jpegs.size());
    // Slots must rise by exactly one. This also lets the overlap check below find a slot in the
    // next run by subtraction.
    for (size_t k = 1; k < have; ++k)
      if (o.slots[k] != o.slots[k - 1] + 1) return std::nullopt;
    if (have > 0) {
      if (i == 0)
        expected = o.slots[0];
      else if (o.slots[0] != first_slot_of(spans[i], rate) || o.slots[0] > expected)
        return std::nullopt;
    } else if (!o.timed_out) {
      return std::nullopt;
    }

    const RunOutput* next = last ? nullptr : &outs[i + 1];
    // The next run owns the samples from its own first slot on, while this run goes on decoding
    // past that point for the comparison.
    const long long until = last ? std::numeric_limits<long long>::max() : first_slot_of(spans[i + 1], rate);
    for (size_t k = 0; k < have; ++k) {
      if (o.slots[k] < expected || o.slots[k] >= until) continue;
      jpegs.push_back(o.jpegs[k]);
      greys.push_back(o.greys[k]);
      expected = o.slots[k] + 1;
    }
    // Each cut belongs to one run: the ranges are half open and meet at the trusted times. The
    // first and last runs are open-ended.
    const double from = i == 0 ? -std::numeric_limits<double>::infinity() : double(spans[i].trusted_us) / 1e6;
    const double to = last ? std::numeric_limits<double>::infinity() : double(spans[i + 1].trusted_us) / 1e6;
    for (double c : o.cuts)
      if (from <= c && c < to) cuts.push_back(c);

    if (o.timed_out) {
      ended_early = timed_out_text(options);
      break;
    }
    if (last) break;
    // Complete: it reached past the next run's first slots, and the overlap agrees.
    if (have == 0 || o.slots[have - 1] < until + 2 || expected != until) return std::nullopt;
    const size_t next_have = std::min(next->slots.size(), next->jpegs.size());
    size_t compared = 0;
    // The run's last sample is left out: its decode may stop in the middle of that slot, and the
    // slot would then hold an earlier picture than in a full decode.
    for (size_t k = 0; k + 1 < have; ++k) {
      if (o.slots[k] < until) continue;
      if (next_have == 0) break;
      long long j = o.slots[k] - next->slots[0];
      if (j < 0 || size_t(j) >= next_have) continue;
      if (!same_sample(o, k, *next, size_t(j))) return std::nullopt;
      ++compared;
    }
    // A next run that timed out may not have reached the overlap, so neither a compared sample nor
    // matching cuts are demanded of it.
    if (!next->timed_out) {
      if (compared == 0) return std::nullopt;
      // Stops one second before this run's end, where its last cuts may be incomplete. At rate 2
      // the run goes 2 s past the trusted time, so cuts in the first of those seconds are
      // compared, and must match exactly.
      const double overlap_end = double(spans[i].start_us + spans[i].length_us) / 1e6 - 1.0;
      if (cuts_within(o.cuts, to, overlap_end) != cuts_within(next->cuts, to, overlap_end)) return std::nullopt;
    }
  }
  // A time-out before any picture is an error, as it is in run_pass, not an empty result.
  if (jpegs.empty() && ended_early) throw media::FFmpegError(tail_message(outs[0].tail, outs[0].status));
  return assemble(jpegs, greys, cuts, rate, duration, options, std::move(ended_early));
}

std::optional<Detection> split_pass(const std::string& path, int width, int height, std::optional<double> duration,
                                    const DetectOptions& options) {
  // Splitting needs software decoding, two or more runs allowed and at least 40 seconds. Writing
  // the last test as a negated >= also turns away a duration that is not a number.
  if (options.hwaccel || options.runs < 2 || !duration || !(*duration >= 2 * kMinSpanSec)) return std::nullopt;
  const double rate = sample_rate_for(duration);
  const FrameSize size = thumb_size(width, height);
  // For 70 seconds and 4 allowed runs, 70 / 20 gives 3, so the points asked about are near 23.3
  // and 46.7 seconds.
  const size_t count = std::min(options.runs, size_t(*duration / kMinSpanSec));
  std::vector<double> points;
  for (size_t j = 1; j < count; ++j) points.push_back(*duration * double(j) / double(count));

  std::string listing;
  try {
    listing = media::run(probe_command(path, points, options), std::min(options.timeout, kProbeTimeoutSec)).out;
  } catch (const std::exception&) {
    return std::nullopt;  // no listing, no split: the one decode reports what is wrong
  }
  const std::vector<Span> spans = plan_spans(listing, points.size(), *duration, rate);
  if (spans.size() < 2) return std::nullopt;

  RunGroup group;
  // Sized before the threads start: each thread writes only to its own element and the vectors
  // never move.
  std::vector<RunOutput> outs(spans.size());
  std::vector<std::exception_ptr> errors(spans.size());
  std::vector<std::thread> threads;
  // The runs are the calling job's work: a stop or a cancel of the job ends their programs too.
  const std::string owner = util::WorkOwner::current();
  try {
    for (size_t i = 0; i < spans.size(); ++i) {
      // `i` is captured by value because the loop changes it while the thread runs. Everything
      // else is a reference to a local here, so no path may leave this function before the threads
      // are joined.
      threads.push_back(util::start_thread("shot-run", [&, i] {
        util::WorkOwner work(owner);
        try {
          outs[i] = collect(span_command(path, rate, size, options, spans[i]), size, options.timeout, &group);
        } catch (...) {
          errors[i] = std::current_exception();
          group.stop();
        }
      }));
    }
  } catch (...) {  // no thread for a run: the started ones end and are joined before the error leaves
    group.stop();
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();
  // Errors are looked at in span order, so the one thrown is the earliest span's, not necessarily
  // the first to happen.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return merge_runs(spans, outs, rate, duration, options);
}

}  // namespace

// Samples per second: 2 up to and including one hour or for an unknown length, 1 up to four hours,
// 0.5 beyond. That keeps the number of pictures held in memory down for long files.
double sample_rate_for(std::optional<double> duration) {
  if (!duration || *duration == 0 || *duration <= 3600) return 2.0;
  if (*duration <= 14400) return 1.0;
  return 0.5;
}

FrameSize thumb_size(int width, int height) {
  if (width <= 0 || height <= 0)
    throw std::invalid_argument("a picture size needs two positive sides, not " + std::to_string(width) + "x" +
                                std::to_string(height));
  // Scales the longer side to about THUMB_MAX, enlarging smaller pictures too. Each side is
  // rounded to an even number and is never below 2, even for a very narrow picture.
  double scale = double(THUMB_MAX) / double(std::max(width, height));
  auto side = [scale](int v) { return std::max(2, int(2 * util::round_to_int(v * scale / 2))); };
  return {side(width), side(height)};
}

// Covers the time from 0 to `duration` with shots in order. Cuts may come unsorted; those at or
// outside either end are dropped, since both ends are borders already.
std::vector<std::pair<double, double>> build_shots(std::vector<double> cuts, double duration) {
  std::vector<double> bounds = {0.0};
  std::vector<double> kept;
  for (double c : cuts)
    if (0 < c && c < duration) kept.push_back(c);
  std::sort(kept.begin(), kept.end());
  bounds.insert(bounds.end(), kept.begin(), kept.end());
  bounds.push_back(duration);

  std::vector<std::pair<double, double>> merged;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    double a = bounds[i], b = bounds[i + 1];
    // A piece that is too short extends the shot before it, so several short ones in a row all
    // join that shot. The first piece has none before it and stays, however short.
    if (!merged.empty() && b - a < MIN_SHOT_SEC)
      merged.back().second = b;
    else
      merged.emplace_back(a, b);
  }

  std::vector<std::pair<double, double>> out;
  for (const auto& [a, b] : merged) {
    if (b - a > LONG_SHOT_SEC) {
      // Stopping a microsecond early keeps the rounding error of repeated additions from adding a
      // sliver of a shot at the end.
      for (double t = a; t < b - 0.000001; t += SPLIT_SEC) {
        out.emplace_back(t, std::min(t + SPLIT_SEC, b));
        // Once MAX_SHOTS is reached the remaining time gets no shot.
        if (out.size() >= MAX_SHOTS) return out;
      }
    } else {
      out.emplace_back(a, b);
      if (out.size() >= MAX_SHOTS) return out;
    }
  }
  return out;
}

// Decodes once and feeds two branches. The first picks pictures above the scene threshold and only
// logs them through showinfo, where take_line finds the cut times; the second samples at a fixed
// rate and sends small RGB pictures to "[out]". The comma inside the scene expression is escaped
// because a bare one would end the filter.
std::string detection_filter(double rate, FrameSize size) {
  return std::string("[0:v]split=2[d][s];[d]") + SCENE_SCALE + ",select='gt(scene\\," +
         detail::decimal_text(SCENE_THRESHOLD) +
         ")',showinfo,nullsink;[s]fps=" + detail::decimal_text(rate) + ",scale=" + std::to_string(size.width) + ":" +
         std::to_string(size.height) + ",format=rgb24[out]";
}

std::vector<std::string> detection_command(const std::string& path, double rate, FrameSize size,
                                           const DetectOptions& options) {
  // The log level has to stay at "info": showinfo writes at that level, and a quieter one would
  // lose every cut time.
  std::vector<std::string> cmd = {options.ffmpeg,          "-nostdin",
                                  "-hide_banner",          "-loglevel",
                                  "info",                  "-filter_complex_threads",
                                  std::to_string(std::max(1, options.filter_threads))};
  // An input option for ffmpeg, so it must stand before the input arguments.
  if (options.hwaccel) cmd.insert(cmd.end(), {"-hwaccel", "auto"});
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  cmd.insert(cmd.end(), {"-an", "-sn", "-dn", "-filter_complex", detection_filter(rate, size), "-map", "[out]", "-f",
                         "rawvideo", "-"});
  return cmd;
}

std::vector<std::string> probe_command(const std::string& path, const std::vector<double>& points,
                                       const DetectOptions& options) {
  std::string intervals;
  for (double p : points) {
    if (!intervals.empty()) intervals += ",";
    // Asks for LISTED_PACKETS packets from the seek position of each point, for example
    // "23.333333%+#" followed by that count.
    intervals += util::format_fixed(p, 6) + "%+#" + std::to_string(LISTED_PACKETS);
  }
  std::vector<std::string> cmd = {options.ffprobe,
                                  "-v",
                                  "error",
                                  "-select_streams",
                                  "v:0",
                                  "-read_intervals",
                                  intervals,
                                  "-show_entries",
                                  "packet=pts,flags:stream=time_base:format=start_time",
                                  "-of",
                                  "csv"};
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  return cmd;
}

// Turns the probe's listing into spans that start at keyframes. An empty result means no split;
// otherwise there are at least two spans, in rising order, each reaching past the start of the
// next.
std::vector<Span> plan_spans(const std::string& listing, size_t points, double duration, double rate) {
  struct Packet {
    long long pts;
    bool key;
  };
  std::vector<Packet> packets;
  long long num = 0, den = 0, start_us = 0;
  bool have_base = false;
  size_t begin = 0;
  while (begin < listing.size()) {
    size_t end = listing.find('\n', begin);
    if (end == std::string::npos) end = listing.size();
    std::string line = util::strip(listing.substr(begin, end - begin));
    begin = end + 1;
    auto f = split_fields(line);
    if (f[0] == "packet" && f.size() >= 3) {
      auto pts = whole_number(f[1]);
      if (!pts) return {};  // a packet without a time: no keyframe can be trusted
      packets.push_back({*pts, f[2].find('K') != std::string::npos});
    } else if (f[0] == "stream" && f.size() >= 2 && !have_base) {
      size_t slash = f[1].find('/');
      if (slash == std::string::npos) return {};
      auto a = whole_number(f[1].substr(0, slash));
      auto b = whole_number(f[1].substr(slash + 1));
      if (!a || !b || *a <= 0 || *b <= 0) return {};
      num = *a;
      den = *b;
      have_base = true;
    } else if (f[0] == "format" && f.size() >= 2 && f[1] != "N/A") {
      auto t = util::py_float(f[1]);
      if (!t) return {};
      start_us = std::llround(*t * 1e6);
    }
  }
  // The listing does not mark where one point's packets end, so blocks are told apart by count
  // alone. A missing packet would shift the later blocks, so any other total is refused.
  if (!have_base || points == 0 || packets.size() != points * LISTED_PACKETS) return {};

  // Converts a packet time to microseconds from the file's start. With a time base of 1/90000 and
  // a start of 1.0 s, pts 2790000 is 31 s and gives 30000000.
  auto to_us = [&](long long pts) { return floor_div(Wide(pts) * num * 1000000, den) - start_us; };
  const long long min_span_us = std::llround(kMinSpanSec * 1e6);
  const long long total_us = std::llround(duration * 1e6);
  const long long margin_us = std::llround(kMarginSlots / rate * 1e6);
  // The first span has no trusted limit. A length of -1 means up to the end of the file and is
  // replaced once a span follows.
  std::vector<Span> spans = {Span{0, -1, std::numeric_limits<long long>::min()}};
  for (size_t c = 0; c < points; ++c) {
    const auto first = packets.begin() + std::ptrdiff_t(c * LISTED_PACKETS);
    const auto stop = first + std::ptrdiff_t(LISTED_PACKETS);
    auto key = std::find_if(first, stop, [](const Packet& p) { return p.key; });
    if (key == stop) continue;
    std::vector<long long> after;
    // Packets are listed in decoding order, so pictures shown before the keyframe can come after
    // it; they are not counted among the pictures that follow it.
    for (auto p = key; p != stop; ++p)
      if (p->pts >= key->pts) after.push_back(p->pts);
    std::sort(after.begin(), after.end());
    if (after.size() < 3) continue;
    const long long s = to_us(key->pts);
    // Skips a keyframe that would leave the span before it or the rest of the file under 20
    // seconds. Two points that seek to the same keyframe are also caught here.
    if (s < spans.back().start_us + min_span_us || total_us - s < min_span_us) continue;
    // Whichever is later: one second after the keyframe or just past the third picture. For a
    // keyframe at 30 s with its third picture at 30.08 s this is 31 s; with a third picture at 32
    // s it is 32.000001 s.
    const long long trusted = std::max(s + std::llround(kTrustSec * 1e6), to_us(after[2]) + 1);
    // The length counts from the span's own start. At rate 2 the margin is 2 s, so a first span
    // before a trusted time of 31 s is 33 s long.
    spans.back().length_us = trusted + margin_us - spans.back().start_us;
    spans.push_back(Span{s, -1, trusted});
  }
  if (spans.size() < 2) return {};
  return spans;
}

std::vector<std::string> span_command(const std::string& path, double rate, FrameSize size,
                                      const DetectOptions& options, const Span& span) {
  // -copyts with -start_at_zero keeps times relative to the file's start rather than to the seek
  // point. Without them each run would count from its own zero, and slots and cuts could not be
  // compared between runs.
  std::vector<std::string> cmd = {
      options.ffmpeg, "-nostdin",      "-hide_banner", "-loglevel", "info", "-filter_complex_threads", "1",
      "-copyts",      "-start_at_zero"};
  if (span.start_us > 0) cmd.insert(cmd.end(), {"-ss", microseconds_text(span.start_us)});
  if (span.length_us >= 0) cmd.insert(cmd.end(), {"-t", microseconds_text(span.length_us)});
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  std::string graph = detection_filter(rate, size);
  // Puts the tagged showinfo just before the output label, so it logs the pictures that are
  // actually sent. This relies on detection_filter ending in "[out]".
  graph.insert(graph.size() - std::string("[out]").size(), std::string(",") + kSampleTag);
  cmd.insert(cmd.end(), {"-an", "-sn", "-dn", "-filter_complex", graph, "-map", "[out]", "-f", "rawvideo", "-"});
  return cmd;
}

Detection detect_and_sample(const std::string& path, int width, int height, std::optional<double> duration,
                            const DetectOptions& options) {
  // Only an empty result leads to the single decode; an exception from a split run goes to the
  // caller without a second try.
  if (auto split = split_pass(path, width, height, duration, options)) return std::move(*split);
  return run_pass(path, width, height, duration, options);
}

}  // namespace reelkit::ingest
