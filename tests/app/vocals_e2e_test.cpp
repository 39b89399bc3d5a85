// End to end: vocal isolation through a real `serve`, with the stand-in separation graph seeded
// in the models folder at the pinned revision. A task goes queued to done and writes a 24-bit
// WAV of the asked range; the route's refusals answer with their sentences; two tasks of the
// same clip get two files; a file without sound fails its task with ffmpeg's complaint.
#include <gtest/gtest.h>

#include <set>

#include "reelkit/api/routes/vocals.h"
#include "reelkit/models/vocals.h"
#include "tests/support/served.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
namespace v = models::vocals;
using util::json;

// Polls a task until it is done or failed, for at most 3000 rounds of 50 ms, about 150 s plus the
// time of the requests. When that runs out it returns the last answer as it stands, so callers
// must check the status themselves. If seen is given it gathers each status met; one that comes
// and goes between two polls is missed.
json wait_task(const ServedAgent& agent, const std::string& id, std::set<std::string>* seen = nullptr) {
  json task;
  for (int i = 0; i < 3000; ++i) {
    auto [status, answer] = agent.call("GET", "/api/vocals/" + id);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(status, 200) << answer.dump();
    task = answer;
    if (seen) seen->insert(task["status"].get<std::string>());
    if (task["status"] == "done" || task["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return task;
}

TEST(VocalsRoutes, IsolatesARangeIntoA24BitWavAndRefusesBadRequests) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media";
  fs::create_directories(media);
  // The Hugging Face cache layout: a folder for the repository, then snapshots, the revision and
  // the file. With the graph in place before the agent starts, the task has a model to run without
  // a download.
  const fs::path model = data / "models" / "models--audiojs--mel-roformer" / "snapshots" / v::REVISION / v::FILE;
  fs::create_directories(model.parent_path());
  fs::copy_file(fs::path(RK_SOURCE_DIR) / "tests/fixtures/models/vocals" / v::FILE, model);
  const fs::path episode = media / "Episode 01.mkv";
  // Twelve seconds of stereo at 48 kHz: longer than the range asked for below, and at another rate
  // than the 44.1 kHz output, so both cutting and resampling are exercised.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=12", "-ac", "2",
                          "-c:a", "flac", episode.string()}));
  const fs::path picture = media / "picture.mp4";
  // Picture only, for the task that must fail for want of sound.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-c:v", "mpeg4",
                          picture.string()}));

  ServedAgent agent(data);
  ASSERT_TRUE(agent.ready());

  struct Refusal {
    json body;
    int status;
    std::string detail;
  };
  const std::string missing = (media / "gone.mkv").string();
  // The first row is wrong twice, a missing file and an empty range, and expects 404: the file is
  // checked before the range. An end equal to the start is refused as well. In the last row 900.5
  // s is just over the limit of 15 x 60 = 900, and the limit applies to the range asked for,
  // though the episode lasts only 12 s.
  for (const auto& r : std::vector<Refusal>{
           {{{"path", missing}, {"start_sec", 5}, {"end_sec", 5}}, 404, "file not found: " + missing},
           {{{"path", episode.string()}, {"start_sec", 5}, {"end_sec", 5}}, 422, "the clip ends before it starts"},
           {{{"path", episode.string()}, {"start_sec", 0}, {"end_sec", 900.5}}, 422,
            "clips up to 15 minutes; trim it first"}}) {
    auto [status, answer] = agent.call("POST", "/api/vocals", r.body);
    EXPECT_EQ(status, r.status) << answer.dump();
    EXPECT_EQ(answer["detail"], r.detail);
  }
  EXPECT_EQ(agent.call("POST", "/api/vocals", {{"path", episode.string()}, {"start_sec", -1}}).first, 422);
  // An id of the right length, 32 hex digits, that no task has.
  auto unknown = agent.call("GET", "/api/vocals/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.first, 404);
  EXPECT_EQ(unknown.second["detail"], "no such task (the agent restarted?)");

  // Two tasks of the same range, sent together: two files.
  const json body = {{"path", episode.string()}, {"start_sec", 1.5}, {"end_sec", 10.75}, {"folder", ""}};
  auto [s1, t1] = agent.call("POST", "/api/vocals", body);
  // Sent before the first task is waited on, so both must settle on a file name without relying on
  // the other having finished.
  auto [s2, t2] = agent.call("POST", "/api/vocals", body);
  ASSERT_EQ(s1, 202) << t1.dump();
  ASSERT_EQ(s2, 202) << t2.dump();
  std::vector<std::string> keys;
  for (auto& [k, val] : t1.items()) keys.push_back(k);
  // The order matters here as well as the names. "seconds" is not among them; it is checked once
  // the task is done.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "progress", "output", "error"}));
  EXPECT_EQ(t1["status"], "queued");
  EXPECT_TRUE(t1["output"].is_null());
  EXPECT_EQ(t1["id"].get<std::string>().size(), 32u);

  std::set<std::string> seen;
  json done1 = wait_task(agent, t1["id"], &seen);
  json done2 = wait_task(agent, t2["id"]);
  ASSERT_EQ(done1["status"], "done") << done1.dump();
  ASSERT_EQ(done2["status"], "done") << done2.dump();
  EXPECT_EQ(done1["progress"], 1.0);
  EXPECT_TRUE(done1["seconds"].is_number());
  // Only the last status is required, since a quick task may pass through the earlier ones between
  // polls.
  EXPECT_TRUE(seen.count("done"));
  const fs::path folder = data / "vocals";
  // Compared as a set because either task may get the plain name. Times in names drop the
  // fraction: 1.5 gives 0m01s and 10.75 gives 0m10s. The empty folder in the request means the
  // vocals folder in the data folder.
  std::set<std::string> outputs = {done1["output"], done2["output"]};
  EXPECT_EQ(outputs, (std::set<std::string>{(folder / "Episode 01 0m01s-0m10s vocals.wav").string(),
                                            (folder / "Episode 01 0m01s-0m10s vocals (2).wav").string()}));

  auto probe = util::run_process({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,sample_rate,channels:format=duration", "-of", "json",
                                  done1["output"].get<std::string>()});
  auto info = json::parse(probe.out);
  EXPECT_EQ(info["streams"][0]["codec_name"], "pcm_s24le");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "44100");
  EXPECT_EQ(info["streams"][0]["channels"], 2);
  // 10.75 - 1.5 = 9.25 s.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 9.25, 0.01);
  // The stand-in network halves the spectrum, so the vocals are the input at half level.
  auto in = v::read_audio("ffmpeg", episode.string(), 1.5, 10.75);
  // The source range and the output go through the same reader, so their samples line up one to
  // one and can be compared by index.
  auto out = v::read_audio("ffmpeg", done1["output"].get<std::string>(), 0, std::nullopt);
  ASSERT_EQ(in.n, out.n);
  double worst = 0;
  // Compares every 97th sample of the first channel and leaves out 1000 at each end. The bound is
  // written i + 1000 < in.n because in.n - 1000 would wrap around for a shorter unsigned count.
  for (size_t i = 1000; i + 1000 < in.n; i += 97) worst = std::max(worst, std::fabs(out.row(0)[i] - 0.5 * in.row(0)[i]));
  EXPECT_LT(worst, 1e-4);

  // No sound in the file: accepted, then failed saying so in plain words; no empty file is left.
  auto [s3, t3] = agent.call("POST", "/api/vocals", {{"path", picture.string()}, {"end_sec", 1}});
  // The request is accepted: the lack of sound comes out only when the task reads the file.
  ASSERT_EQ(s3, 202);
  json failed = wait_task(agent, t3["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "couldn't read the audio: there is no sound at that point in the file") << failed.dump();
  EXPECT_FALSE(fs::exists(folder / "picture 0m00s-0m01s vocals.wav"));

  // A folder that cannot be made.
  fs::create_directories(scratch / "ro");
  write_text(scratch / "ro" / "file", "x");
  // "file" is a regular file, so no folder can be made below it. This is refused in the answer to
  // the request, before there is a task.
  auto bad = agent.call("POST", "/api/vocals", {{"path", episode.string()}, {"folder", (scratch / "ro" / "file" / "sub").string()}});
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(bad.second["detail"], "can't save there: part of that folder path is a file, not a folder") << bad.second.dump();
}

// A write that fails part way (a full drive, here a stand-in ffmpeg that writes a second of
// sound and then gives up) fails the task and leaves no WAV under the output's name: a partial
// file there would be taken for the vocals of the whole clip.
TEST(VocalsRoutes, AWriteThatFailsPartWayLeavesNoWav) {
  Scratch scratch;
  const fs::path data = scratch / "data", media = scratch / "media", out = scratch / "out";
  fs::create_directories(media);
  const fs::path model = data / "models" / "models--audiojs--mel-roformer" / "snapshots" / v::REVISION / v::FILE;
  fs::create_directories(model.parent_path());
  fs::copy_file(fs::path(RK_SOURCE_DIR) / "tests/fixtures/models/vocals" / v::FILE, model);
  const fs::path episode = media / "Episode 02.mkv";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=6", "-ac", "2",
                          "-c:a", "flac", episode.string()}));
  const fs::path fake = scratch / "ffmpeg-full-drive";
  // The script takes its last argument as the output path. If pcm_s24le is among the arguments, it
  // writes one real second there, prints the disk-full message and exits with 1. Other calls go on
  // to the real ffmpeg, so reading the episode still works and only the final write fails.
  write_text(fake,
             "#!/bin/sh\n"
             "for a in \"$@\"; do last=\"$a\"; done\n"
             "case \" $* \" in *\" pcm_s24le \"*)\n"
             "  ffmpeg -v error -nostdin -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 1 -c:a pcm_s24le \"$last\"\n"
             "  echo 'No space left on device' >&2; exit 1;;\n"
             "esac\n"
             "exec ffmpeg \"$@\"\n");
  // The agent starts the script as a program, so it needs the execute permission.
  fs::permissions(fake, fs::perms::owner_all);

  ServedAgent agent(data, {{"RK_FFMPEG_PATH", fake.string()}});
  ASSERT_TRUE(agent.ready());
  auto [status, task] =
      agent.call("POST", "/api/vocals", {{"path", episode.string()}, {"start_sec", 0}, {"end_sec", 4}, {"folder", out.string()}});
  ASSERT_EQ(status, 202) << task.dump();
  json failed = wait_task(agent, task["id"]);
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  // The script's "No space left on device" has to come back as this sentence, with the name of the
  // file that was to be written.
  EXPECT_EQ(failed["error"],
            "The disk is full, so Tavelin couldn't save Episode 02 0m00s-0m04s vocals.wav. Free up some space, then "
            "try again.")
      << failed.dump();
  std::vector<std::string> left;
  // Lists the whole folder, so a leftover under a temporary name would fail the test too.
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  // left.front() is evaluated only when the check fails, and then left is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(VocalsNaming, NamesFromTheSourceAndTheSpan) {
  using namespace api::routes::vocals_detail;
  struct Case {
    std::string source;
    double start;
    std::optional<double> end;
    std::string name;
  };
  const std::string long_stem(100, 'a');
  // Minutes are not carried into hours: 7503 s is 125m03s. Seconds are cut, not rounded: 3599.99
  // stays 59m59s. The long stems keep 61 characters, which with the 19 of " 1m15s-2m10s vocals"
  // makes 80. In the row of b's the cut falls after " - ", and that loose end is dropped too,
  // leaving the 58 letters. Characters such as : ? * are removed.
  for (const auto& c : std::vector<Case>{
           {"/m/Episode 01.mkv", 75.5, 130.9, "Episode 01 1m15s-2m10s vocals"},
           {"/m/Episode 01.mkv", 75.5, std::nullopt, "Episode 01 1m15s vocals"},
           {"/m/x.mkv", 0, std::nullopt, "x 0m00s vocals"},
           {"/m/x.mkv", 7503, std::nullopt, "x 125m03s vocals"},
           {"/m/x.mkv", 3599.99, std::nullopt, "x 59m59s vocals"},
           {"/m/__.wav", 0, 10, "clip 0m00s-0m10s vocals"},
           {"/m/...mkv", 0, 10, "Export 0m00s-0m10s vocals"},
           {"/m/" + long_stem + ".mkv", 75.5, 130.9, std::string(61, 'a') + " 1m15s-2m10s vocals"},
           {"/m/" + std::string(58, 'b') + " - [x.mkv", 75.5, 130.9, std::string(58, 'b') + " 1m15s-2m10s vocals"},
           {"/m/a:b?c*.mkv", 1, 2, "abc 0m01s-0m02s vocals"},
       }) {
    EXPECT_EQ(output_name(c.source, c.start, c.end), c.name) << c.source;
  }

  // reserve_output makes the missing folders and takes the name at once: nothing is written
  // between the first two calls, yet the second gets (2).
  Scratch scratch;
  auto first = reserve_output(scratch / "a" / "b", "n");
  auto second = reserve_output(scratch / "a" / "b", "n");
  fs::create_directories(scratch / "a" / "b" / "n (3).wav");  // a folder of that name counts as taken
  auto fourth = reserve_output(scratch / "a" / "b", "n");
  EXPECT_EQ(first.filename(), "n.wav");
  EXPECT_EQ(second.filename(), "n (2).wav");
  EXPECT_EQ(fourth.filename(), "n (4).wav");
}

}  // namespace
}  // namespace reelkit::testing
