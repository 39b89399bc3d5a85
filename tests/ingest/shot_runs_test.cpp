// A long file decoded as several runs at once must give exactly the one run's shots, pictures
// and motion, and fall back to the one run whenever the runs cannot be shown to agree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "reelkit/ingest/shots.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/work_children.h"
#include "tests/ingest/clips.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

// An ffprobe csv listing: each point's packets (pts, key), padded with later non-key packets
// to LISTED_PACKETS.
std::string listing(const std::string& base, const std::string& start,
                    const std::vector<std::vector<std::pair<std::string, bool>>>& points) {
  std::string out;
  for (const auto& packets : points) {
    for (const auto& [pts, key] : packets) out += "packet," + pts + "," + (key ? "K_" : "__") + "\n";
    long long next = 0;
    for (const auto& p : packets)
      if (p.first != "N/A") next = std::max(next, std::stoll(p.first));
    for (size_t i = packets.size(); i < LISTED_PACKETS; ++i)
      out += "packet," + std::to_string(++next * 1000) + ",__,side_data,\n\n";
  }
  return out + "stream," + base + "\nformat," + start + "\n";
}

using P = std::vector<std::pair<std::string, bool>>;
P frames_after(long long key, long long step, int n = 3) {
  P out = {{std::to_string(key), true}};
  for (int i = n - 1; i >= 1; --i) out.emplace_back(std::to_string(key + i * step), false);  // decode order
  return out;
}

TEST(ShotRuns, PlanFromTheKeyframeListing) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  struct Case {
    const char* name;
    std::string listing;
    size_t points;
    std::vector<Span> expected;
  };
  const std::vector<Case> cases = {
      {"keyframes at 21 and 42 s, millisecond times",
       listing("1/1000", "0.000000", {frames_after(21000, 42), frames_after(42000, 42)}),
       2,
       {{0, 24000000, kMin}, {21000000, 24000000, 22000000}, {42000000, -1, 43000000}}},
      {"the file's start time is taken off",
       listing("1/90000", "1.500000", {frames_after(2025000, 3750), frames_after(3915000, 3750)}),
       2,
       {{0, 24000000, kMin}, {21000000, 24000000, 22000000}, {42000000, -1, 43000000}}},
      {"slow pictures: trusted from just after the third",
       listing("1/1000", "0.000000", {frames_after(30000, 1250)}),
       1,
       {{0, 34500001, kMin}, {30000000, -1, 32500001}}},
      {"a listing that starts between keyframes uses the first one",
       listing("1/1000", "0.000000",
               {P{{"29000", false}, {"29500", false}, {"31000", true}, {"31500", false}, {"31250", false}}}),
       1,
       {{0, 34000000, kMin}, {31000000, -1, 32000000}}},
      {"a point too near the one before is dropped",
       listing("1/1000", "0.000000", {frames_after(21000, 42), frames_after(30000, 42), frames_after(44000, 42)}),
       3,
       {{0, 24000000, kMin}, {21000000, 26000000, 22000000}, {44000000, -1, 45000000}}},
      {"a keyframe too near the end is no start", listing("1/1000", "0.000000", {frames_after(50000, 42)}), 1, {}},
      {"a packet without a time", listing("1/1000", "0.000000", {P{{"21000", true}, {"N/A", false}}}), 1, {}},
      {"packets missing", listing("1/1000", "0.000000", {frames_after(21000, 42)}), 2, {}},
      {"no time base", "packet,21000,K_\n", 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_spans(c.listing, c.points, 64.0, 2.0), c.expected) << c.name;
}

TEST(ShotRuns, RunArguments) {
  DetectOptions o;
  o.ffmpeg = "/opt/ff";
  auto at = [](const std::vector<std::string>& cmd, const std::string& flag) -> std::string {
    auto i = std::find(cmd.begin(), cmd.end(), flag);
    return i == cmd.end() || i + 1 == cmd.end() ? "(none)" : *(i + 1);
  };
  auto middle = span_command("/m/a.mkv", 2.0, {320, 180}, o, {21000000, 24500001, 22000000});
  EXPECT_EQ(at(middle, "-ss"), "21.000000");
  EXPECT_EQ(at(middle, "-t"), "24.500001");
  EXPECT_EQ(at(middle, "-filter_complex_threads"), "1");
  EXPECT_EQ(at(middle, "-i"), "/m/a.mkv");
  EXPECT_LT(std::find(middle.begin(), middle.end(), "-t"), std::find(middle.begin(), middle.end(), "-i"));
  EXPECT_EQ(at(middle, "-filter_complex"),
            "[0:v]split=2[d][s];[d]scale=160:-2:flags=bilinear,select='gt(scene\\,0.35)',showinfo,nullsink;"
            "[s]fps=2.0,scale=320:180,format=rgb24,showinfo@sample[out]");
  for (const char* flag : {"-copyts", "-start_at_zero"})
    EXPECT_NE(std::find(middle.begin(), middle.end(), flag), middle.end()) << flag;
  auto first = span_command("a.mkv", 2.0, {320, 180}, o, {0, 24000000, 0});
  EXPECT_EQ(at(first, "-ss"), "(none)");
  auto last = span_command("a.mkv", 2.0, {320, 180}, o, {42000000, -1, 43000000});
  EXPECT_EQ(at(last, "-t"), "(none)");
}

void expect_same(const Detection& a, const Detection& b, const std::string& name) {
  EXPECT_EQ(a.ended_early, b.ended_early) << name;
  ASSERT_EQ(a.shots.size(), b.shots.size()) << name;
  auto same_frame = [](const SampledFrame& x, const SampledFrame& y) { return x.t == y.t && *x.jpeg == *y.jpeg; };
  for (size_t i = 0; i < a.shots.size(); ++i) {
    const Shot &x = a.shots[i], &y = b.shots[i];
    EXPECT_EQ(x.start_sec, y.start_sec) << name << " shot " << i;
    EXPECT_EQ(x.end_sec, y.end_sec) << name << " shot " << i;
    EXPECT_EQ(x.keyframe_sec, y.keyframe_sec) << name << " shot " << i;
    EXPECT_EQ(*x.keyframe, *y.keyframe) << name << " shot " << i;
    EXPECT_EQ(x.motion, y.motion) << name << " shot " << i;
    ASSERT_EQ(x.extras.size(), y.extras.size()) << name << " shot " << i;
    for (size_t k = 0; k < x.extras.size(); ++k) EXPECT_TRUE(same_frame(x.extras[k], y.extras[k])) << name << i;
    ASSERT_TRUE(x.looks && y.looks) << name;
    EXPECT_TRUE(same_frame(x.looks->pe, y.looks->pe)) << name << " shot " << i;
    ASSERT_EQ(x.looks->vle.size(), y.looks->vle.size()) << name << " shot " << i;
    for (size_t k = 0; k < x.looks->vle.size(); ++k)
      EXPECT_TRUE(same_frame(x.looks->vle[k], y.looks->vle[k])) << name << " shot " << i;
  }
}

std::vector<double> starts(const Detection& d) {
  std::vector<double> out;
  for (const auto& s : d.shots) out.push_back(s.start_sec);
  return out;
}

class ShotRunsOnFiles : public ::testing::Test {
 protected:
  // A stand-in ffmpeg that logs its arguments, then runs the real one (a shell body may change
  // "$@" first).
  DetectOptions logged(const std::string& before = "") {
    DetectOptions o;
    o.looks = 8;
    o.ffmpeg = testclips::fake_ffmpeg(dir_.root(), "ffmpeg",
                                      "echo \"$*\" >> '" + log().string() + "'\n" + before + "\nexec ffmpeg \"$@\"")
                   .string();
    return o;
  }
  fs::path log() const { return dir_ / "calls"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = fs::exists(log()) ? testing::read_text(log()) : "";
    for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
      out.push_back(text.substr(a, b - a));
    fs::remove(log());
    return out;
  }
  testing::Scratch dir_{"rk-shot-runs"};
};

TEST_F(ShotRunsOnFiles, SplitDecodeGivesTheOneRunsShotsFramesAndMotion) {
  struct Case {
    std::string ext;
    std::vector<long long> span_starts;
  };
  // Matroska: the stretches start at the keyframes at 21 s (on a cut) and 42 s (a cut two
  // pictures on). MPEG-TS starts at 1.4 s and its seeks land before the point asked for, so the
  // first keyframe after the landing is 20 s.
  for (const auto& [ext, span_starts] :
       std::vector<Case>{{"mkv", {0, 21000000, 42000000}}, {"ts", {0, 20000000, 42000000}}}) {
    const std::string path = testclips::long_cut_clip(ext).string();
    auto probe = media::run(probe_command(path, {64.0 / 3, 128.0 / 3}, {}), 60);
    std::vector<long long> planned;
    for (const auto& s : plan_spans(probe.out, 2, 64.0, 2.0)) planned.push_back(s.start_us);
    EXPECT_EQ(planned, span_starts) << ext;

    DetectOptions one = logged();
    one.runs = 1;
    Detection single = detect_and_sample(path, 320, 180, 64.0, one);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(starts(single), (std::vector<double>{0.0, 10.0, 20.0, 21.0, 30.0, 42.083, 43.5, 52.0})) << ext;

    Detection split = detect_and_sample(path, 320, 180, 64.0, logged());
    auto runs = calls();
    EXPECT_EQ(runs.size(), 3u) << ext;
    for (const auto& c : runs) EXPECT_NE(c.find("-copyts"), std::string::npos) << c;
    expect_same(single, split, ext);
  }
}

TEST_F(ShotRunsOnFiles, FallsBackToOneRunWhenRunsCannotBeShownTheSame) {
  const std::string path = testclips::long_cut_clip().string();
  DetectOptions one;
  one.runs = 1;
  one.looks = 8;
  const Detection single = detect_and_sample(path, 320, 180, 64.0, one);
  struct Case {
    const char* name;
    std::string before;  // shell lines the logging ffmpeg runs first
    std::string ffprobe;
  };
  const std::vector<Case> cases = {
      {"a run fails", "case \"$*\" in *'-ss 42'*) exit 1;; esac", "ffprobe"},
      {"a run's times are not the file's",
       "for a; do shift; case \"$a:$*\" in -copyts:*-ss\\ 21*) ;; *) set -- \"$@\" \"$a\";; esac; done", "ffprobe"},
      {"no keyframe listing", "", "/nowhere/bin/ffprobe"},
  };
  for (const auto& c : cases) {
    DetectOptions o = logged(c.before);
    o.ffprobe = c.ffprobe;
    Detection d = detect_and_sample(path, 320, 180, 64.0, o);
    auto made = calls();
    ASSERT_FALSE(made.empty()) << c.name;
    EXPECT_EQ(made.back().find("-copyts"), std::string::npos) << c.name << ": " << made.back();
    expect_same(single, d, c.name);
  }
}

TEST_F(ShotRunsOnFiles, TimeOutKeepsWhatTheFirstRunRead) {
  // Every run shows one sample (slot 0, 320x180 RGB) and then hangs until it is killed. The
  // limit also bounds the listing that splits the file (the real ffprobe) and must leave room
  // for each run's first sample: on a machine loaded by a parallel test run, 1 s was too short
  // for either, and the file was read in one run or none showed its sample.
  DetectOptions o;
  o.timeout = 20;
  o.ffmpeg = testclips::fake_ffmpeg(dir_.root(), "ffmpeg",
                                    "echo \"$*\" >> '" + log().string() +
                                        "'\necho '[showinfo@sample @ 0x1] n:   0 pts:      0 pts_time:0' >&2\n"
                                        "head -c 172800 /dev/zero\nexec sleep 30")
                 .string();
  Detection d = detect_and_sample(testclips::long_cut_clip().string(), 320, 180, 64.0, o);
  EXPECT_EQ(calls().size(), 3u);
  ASSERT_TRUE(d.ended_early.has_value());
  EXPECT_EQ(*d.ended_early, "ffmpeg timed out after 20s");
  // One sample at 0.25 s; the ranges still reach the probed length.
  ASSERT_FALSE(d.shots.empty());
  EXPECT_EQ(d.shots.front().keyframe_sec, 0.25);
  EXPECT_EQ(d.shots.back().end_sec, 64.0);
}

// The runs of a long file are the scanning job's programs: its stop or cancel ends them all.
TEST_F(ShotRunsOnFiles, AStoppedJobEndsEveryRun) {
  DetectOptions o;
  o.timeout = 30;  // only so that a run the stop missed cannot hold the suite
  o.ffmpeg = testclips::fake_ffmpeg(dir_.root(), "ffmpeg", "echo \"$*\" >> '" + log().string() + "'\nexec sleep 600")
                 .string();
  const std::string job = "job-shots-" + std::to_string(::getpid());
  std::string ended;
  std::thread scan([&] {
    util::WorkOwner owner(job);
    try {
      detect_and_sample(testclips::long_cut_clip().string(), 320, 180, 64.0, o);
    } catch (const std::exception& e) {
      ended = e.what();
    }
  });
  auto started = [&] {
    const std::string text = fs::exists(log()) ? testing::read_text(log()) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return started() >= 3; }));  // the stop below ends the scan either way
  // A run whose program has written its line may not be counted as the job's yet (the parent
  // records it once the start returns); the stop still ends it as it starts. So every run
  // ends, none by its time-out, and once they have ended the stop has killed some (on a
  // loaded machine, perhaps none of them had been recorded when it came).
  util::end_owner_children(job);
  scan.join();
  EXPECT_FALSE(util::release_owner(job)) << "the stop killed none of the job's programs";
  EXPECT_EQ(ended.find("timed out"), std::string::npos) << ended;
}

}  // namespace
}  // namespace reelkit::ingest
