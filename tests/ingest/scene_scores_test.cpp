// The scene branch's shrink of each picture must keep what the cut detector sees. On generated
// footage with grain, fades and motion, every picture's scene score stays within a few
// hundredths of the score from ffmpeg's default bicubic shrink, a picture clearly above or
// below the threshold stays so, and the detection finds the hard cuts of the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "reelkit/ingest/shots.h"
#include "tests/ingest/clips.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

constexpr double SCORE_TOLERANCE = 0.04;
constexpr int RATE = 24;

// Every decoded picture's scene score after `scale` (the ffmpeg filter text), in decode order.
std::vector<double> scene_scores(const fs::path& clip, const std::string& scale, const std::string& tag,
                                 int filter_threads = 1) {
  const fs::path out = testclips::clip_dir() / (clip.stem().string() + "." + tag + ".scores");
  testclips::ffmpeg_make({"-filter_complex_threads", std::to_string(filter_threads), "-i", clip.string(), "-an",
                          "-filter_complex",
                          "[0:v]" + scale + ",select='gte(scene\\,0)',metadata=print:key=lavfi.scene_score:file=" +
                              out.string(),
                          "-f", "null", "-"});
  std::ifstream in(out);
  std::vector<double> scores;
  const std::string key = "lavfi.scene_score=";
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(key); at != std::string::npos) scores.push_back(std::stod(line.substr(at + key.size())));
  return scores;
}

struct ClipCase {
  std::string name;
  std::vector<std::string> sources;  // three lavfi inputs, joined in order
  std::string effects;               // what happens to each before the join ([a], [b], [c])
  std::vector<double> hard_cuts;
};

fs::path make_clip(const ClipCase& c) {
  fs::path p = testclips::clip_dir() / (c.name + ".mp4");
  std::vector<std::string> args;
  for (const auto& s : c.sources) args.insert(args.end(), {"-f", "lavfi", "-i", s});
  args.insert(args.end(), {"-filter_complex", c.effects + ";[a][b][c]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-c:v",
                           "libx264", "-preset", "ultrafast", "-crf", "28", "-g", "48", "-pix_fmt", "yuv420p",
                           p.string()});
  testclips::ffmpeg_make(args);
  return p;
}

TEST(SceneScores, ShrinkKeepsScoresAndCutsOfGrainFadesAndMotion) {
  const std::string s = "s=640x360:r=24";
  const std::vector<ClipCase> cases = {
      {"grain",
       {"testsrc2=" + s + ":d=3", "cellauto=s=640x360:r=24:rule=110:seed=7,trim=duration=3", "smptebars=" + s + ":d=2"},
       "[0:v]noise=alls=25:allf=t[a];[1:v]noise=alls=25:allf=t[b];[2:v]noise=alls=25:allf=t[c]",
       {3.0, 6.0}},
      {"fades",
       {"testsrc2=" + s + ":d=3", "rgbtestsrc=" + s + ":d=3", "color=c=0x806040:" + s + ":d=2"},
       "[0:v]fade=out:st=2:d=1[a];[1:v]fade=in:st=0:d=1,fade=out:st=2.5:d=0.5[b];"
       "[2:v]fade=in:st=0:d=0.5,noise=alls=15:allf=t[c]",
       {}},
      {"motion",
       {"life=s=640x360:r=24:mold=10:ratio=0.5:seed=7:death_color=0x202020:life_color=0xd0d0d0,trim=duration=3",
        "testsrc2=" + s + ":d=3,scroll=h=0.01:v=0.005", "mandelbrot=" + s + ":start_scale=2,trim=duration=2"},
       "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[2:v]format=yuv420p[c]",
       {3.0, 6.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = make_clip(c);
    const auto ours = scene_scores(clip, SCENE_SCALE, "ours");
    const auto bicubic = scene_scores(clip, "scale=160:-2:flags=bicubic", "bicubic");
    // A run's filters on several threads (a file decoded as one run) give the very same scores.
    EXPECT_EQ(scene_scores(clip, SCENE_SCALE, "threaded", DetectOptions{}.filter_threads), ours);
    ASSERT_EQ(ours.size(), size_t(8 * RATE));
    ASSERT_EQ(ours.size(), bicubic.size());
    std::set<long> borderline;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_NEAR(ours[i], bicubic[i], SCORE_TOLERANCE) << "picture " << i;
      if (std::fabs(bicubic[i] - SCENE_THRESHOLD) <= SCORE_TOLERANCE)
        borderline.insert(long(i));
      else
        EXPECT_EQ(ours[i] > SCENE_THRESHOLD, bicubic[i] > SCENE_THRESHOLD) << "picture " << i;
    }
    Detection d = detect_and_sample(clip.string(), 640, 360, 8.0);
    std::set<double> starts;
    for (const auto& shot : d.shots) starts.insert(shot.start_sec);
    for (double cut : c.hard_cuts) EXPECT_TRUE(starts.count(cut)) << "no shot starts at the cut at " << cut;
    for (double t : starts) {
      const bool expected = t == 0.0 || std::count(c.hard_cuts.begin(), c.hard_cuts.end(), t) > 0 ||
                            borderline.count(std::lround(t * RATE)) > 0;
      EXPECT_TRUE(expected) << "a shot starts at " << t << " where the clip has no cut";
    }
  }
}

}  // namespace
}  // namespace reelkit::ingest
