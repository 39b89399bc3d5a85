// `reelkit-agent index DIR` on media made with ffmpeg: a clip with two audio and two subtitle
// tracks, a byte copy, a renamed file, a text file named .mkv, a FIFO; an emptied folder; usage
// errors; a scan killed half-way and run again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/stages/scan_media.h"
#include "tests/stages/stand_in_models.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

struct IndexCommand : ::testing::Test {
  reelkit::testing::Scratch scratch{"rk-index-cli"};
  fs::path data, media;
  std::map<std::string, std::string> env;

  static void SetUpTestSuite() { whisper_ = new reelkit::testing::Scratch("rk-index-whisper"); }
  static void TearDownTestSuite() {
    delete whisper_;
    whisper_ = nullptr;
  }
  void SetUp() override {
    data = scratch / "data";
    media = scratch / "Season 1";
    fs::create_directories(media);
    // Every stage of this build runs, on the stand-in models at their pinned places.
    ingest::testing::seed_scan_models(data / "models", whisper_->root());
    env = {{"RK_DATA_DIR", data.string()},
           {"RK_LOW_PRIORITY", "0"},
           {"RK_KEEP_AWAKE_WHILE_SCANNING", "0"},
           {"RK_WHISPER_MODEL", "tiny"},
           {"RK_MODEL_IDLE_UNLOAD_SEC", "0"}};
  }
  static inline reelkit::testing::Scratch* whisper_ = nullptr;
  // Every stage runs on ten clips: a minute on a quiet machine, several under a full test run.
  util::ProcessResult index(const fs::path& folder) {
    const fs::path log = data / "logs" / "agent.log";
    std::error_code ec;
    const auto before = fs::file_size(log, ec);
    auto r = util::run_process({AGENT, "index", folder.string()}, {.timeout_s = 480, .env_set = env});
    const std::string all = util::read_file(log).value_or("");
    logged = ec || before > all.size() ? all : all.substr(before);
    return r;
  }
  // The last run's lines of agent.log: `index` logs there (on standard error only with -v).
  std::string logged;
  index::Database db() { return index::Database(data / "index.db"); }
  std::vector<index::Asset> assets() {
    auto d = db();
    return d.session([&](index::Connection& c) {
      std::vector<index::Asset> out;
      for (const auto& lib : index::list_libraries(c))
        for (auto& a : index::list_assets(c, lib.id)) out.push_back(a);
      return out;
    });
  }
  std::optional<index::Asset> at(const fs::path& p) {
    for (auto& a : assets())
      if (fs::path(a.path).filename() == p.filename()) return a;
    return std::nullopt;
  }
};

TEST_F(IndexCommand, ScansAFolderEndToEnd) {
  ingest::testing::make_clip(media / "clip.mkv", scratch.root());
  fs::copy_file(media / "clip.mkv", media / "copy.mkv");
  ingest::testing::make_plain(media / "old name.mp4", 550);
  reelkit::testing::write_text(media / "broken.mkv", "just some text\n");
  ASSERT_EQ(::mkfifo((media / "pipe.mkv").c_str(), 0600), 0);

  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "completed: 3 files scanned in 'Season 1' (0 with errors), 1 couldn't be read");
  const std::string canonical = fs::canonical(media).string();
  // In plain words: a text file is no media at all, not a damaged video.
  EXPECT_NE(r.out.find("  ! " + canonical + "/broken.mkv: it isn't a video or sound file Tavelin can read\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("EBML"), std::string::npos) << r.out;
  // The log shows each file and stage as it starts and ends.
  EXPECT_NE(logged.find("Reading clip.mkv"), std::string::npos) << logged;
  EXPECT_NE(logged.find("probe clip.mkv in "), std::string::npos) << logged;
  EXPECT_NE(logged.find("couldn't be read"), std::string::npos) << logged;  // the FIFO

  auto clip = at(media / "clip.mkv");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, "indexed");
  EXPECT_EQ(clip->kind, "video");
  auto d = db();
  auto clip_lines = d.session([&](index::Connection& c) { return index::utterances_of(c, clip->id); });
  EXPECT_EQ(clip_lines.size(), 2u);
  auto clip_steps = d.session([&](index::Connection& c) { return index::stage_states(c, clip->id); });
  EXPECT_EQ(clip_steps.at("probe").detail->rfind("video; 2 audio, 2 subtitle streams [", 0), 0u);
  EXPECT_EQ(clip_steps.at("subtitles").detail->rfind("2 cues from 1 track(s) [", 0), 0u);
  // Meaning vectors come from the multilingual text embedder.
  EXPECT_NE(clip_steps.at("semantic").detail.value_or("").find("; e5-small-multilingual-q8"), std::string::npos)
      << clip_steps.at("semantic").detail.value_or("");
  EXPECT_EQ(at(media / "copy.mkv")->status, "indexed");
  auto broken = at(media / "broken.mkv");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, "error");
  EXPECT_FALSE(broken->error.value_or("").empty());
  EXPECT_FALSE(at(media / "pipe.mkv"));

  // A renamed file keeps its row.
  const std::string old_id = at(media / "old name.mp4")->id;
  fs::rename(media / "old name.mp4", media / "new name.mp4");
  r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(at(media / "new name.mp4")->id, old_id);
  EXPECT_NE(logged.find("files renamed or moved keep their index"), std::string::npos) << logged;

  // An emptied folder is refused and nothing is removed.
  for (auto& e : fs::directory_iterator(media)) fs::remove(e.path());
  r = index(media);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "failed: 3 files scanned in 'Season 1' (0 with errors), 1 couldn't be read");
  EXPECT_NE(r.err.find("job error: No media found in " + canonical + ", but 4 files were indexed before."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(assets().size(), 4u);
}

// A recording that ends in digital silence is scanned; a file whose reserved space is still
// blank waits, and the command says so instead of reporting a folder of nothing.
TEST_F(IndexCommand, SilenceIsScannedAndAFileStillDownloadingIsNamed) {
  ingest::testing::run_ffmpeg({"-f", "lavfi", "-i", "aevalsrc='if(lt(t,20),sin(2*PI*440*t),0)':s=48000:d=23", "-c:a",
                               "pcm_s24le", (media / "tone then silence.wav").string()});
  reelkit::testing::write_text(media / "arriving.mkv", "");
  ASSERT_EQ(::truncate((media / "arriving.mkv").c_str(), 8 << 20), 0);
  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "completed: 1 file scanned in 'Season 1' (0 with errors), 1 still downloading\n"
            "  1 file still downloading: it's scanned once complete (arriving.mkv)\n")
      << r.err;
  auto wav = at(media / "tone then silence.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->status, "indexed");
  EXPECT_FALSE(at(media / "arriving.mkv"));
}

TEST_F(IndexCommand, UsageErrors) {
  EXPECT_EQ(index(scratch / "missing").exit_code, 2);
  reelkit::testing::write_text(scratch / "file.mkv", "x");
  EXPECT_EQ(index(scratch / "file.mkv").exit_code, 2);
  auto empty = index(media);
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "completed: 0 files scanned in 'Season 1' (0 with errors)\n");
}

TEST_F(IndexCommand, AKilledScanIsTakenUpAgain) {
  ingest::testing::make_clip(media / "c0.mkv", scratch.root(), 300, 1);
  for (int i = 1; i < 10; ++i) ingest::testing::make_plain(media / ("c" + std::to_string(i) + ".mp4"), 300 + 20 * i);
  {
    util::ChildProcess::Options o;
    o.env_set = env;
    util::ChildProcess child({AGENT, "index", media.string()}, o);
    // Kill it as soon as the first step is stored.
    bool stored = false;
    for (int i = 0; i < 6000 && !stored; ++i) {
      std::this_thread::sleep_for(5ms);
      if (!fs::exists(data / "index.db")) continue;
      // A plain read-only look with a short wait: opening the index the agent's way would
      // take part in its creation and wait out the busy time on every poll.
      try {
        index::Connection::OpenOptions ro;
        ro.read_only = true;
        ro.create = false;
        ro.busy_timeout_s = 0.2;
        ro.implicit_transactions = false;
        auto c = index::Connection::open(data / "index.db", ro);
        stored = c.query_one("SELECT COUNT(*) AS n FROM asset_stages")->integer("n") > 0;
      } catch (const std::exception&) {
      }
    }
    ASSERT_TRUE(stored);
    ::kill(child.pid(), SIGKILL);
  }
  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "completed: 10 files scanned in 'Season 1' (0 with errors)") << r.out << r.err;
  for (const auto& a : assets()) EXPECT_EQ(a.status, "indexed") << a.path;
  // The killed run's job does not stay "running".
  auto d = db();
  auto jobs = d.session([](index::Connection& c) { return index::list_jobs(c); });
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) EXPECT_NE(j.status, "running") << j.id;
}

// Spoken dialogue over a test picture: every stage of this build runs on the stand-in models
// found at their pinned places, and a second run finds nothing to do.
TEST_F(IndexCommand, EveryStageRunsOnTheCachedModelsAndASecondRunChangesNothing) {
  auto spoken = util::run_process({"espeak-ng", "-w", (scratch / "speech.wav").string(),
                                   "Hello there. This is a test of the scanner. Goodbye now."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
  ingest::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=4", "-i",
                               (scratch / "speech.wav").string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                               (media / "ep1.mkv").string()});
  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "completed: 1 file scanned in 'Season 1' (0 with errors)\n") << r.err;
  auto ep = at(media / "ep1.mkv");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->status, "indexed");
  auto d = db();
  auto before = d.session([&](index::Connection& c) { return index::stage_states(c, ep->id); });
  for (const char* stage : {"probe", "transcribe", "visual", "frames"}) {
    ASSERT_TRUE(before.count(stage)) << stage;
    EXPECT_EQ(before.at(stage).status, "done") << stage << ": " << before.at(stage).detail.value_or("");
  }
  EXPECT_EQ(before.at("transcribe").detail->rfind("whisper.cpp:tiny; ", 0), 0u) << *before.at("transcribe").detail;
  EXPECT_EQ(before.at("visual").detail->find("siglip2-b16-256") != std::string::npos, true);
  // The shots' captions get meaning vectors from the text search model as they are made, so
  // meaning search reaches them (on this platform they are the only shot descriptions).
  ASSERT_TRUE(before.count("captions"));
  EXPECT_EQ(before.at("captions").status, "done") << before.at("captions").detail.value_or("");
  const auto captions = d.session([&](index::Connection& c) {
    return c.query("SELECT caption, caption_vec IS NOT NULL, vec_model FROM shots WHERE asset_id = ? AND caption "
                   "IS NOT NULL AND caption != ''",
                   {ep->id});
  });
  ASSERT_FALSE(captions.empty());
  for (const auto& row : captions) {
    EXPECT_EQ(row.integer(size_t{1}), 1) << row.text(size_t{0});
    EXPECT_EQ(row.opt_text(size_t{2}), std::optional<std::string>("e5-small-multilingual-q8")) << row.text(size_t{0});
  }

  // The stand-in speech model hears no lines, so the steps after it have nothing to work on.
  for (const char* stage : {"unloop", "loudness", "voices"}) {
    ASSERT_TRUE(before.count(stage)) << stage;
    EXPECT_EQ(before.at(stage).status, "skipped") << stage;
    EXPECT_NE(before.at(stage).version, 0) << stage << " is built";
  }

  r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(logged.empty());  // the run did log, just none of these
  EXPECT_EQ(logged.find("Transcribing"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Finding shots"), std::string::npos) << logged;
  auto after = d.session([&](index::Connection& c) { return index::stage_states(c, ep->id); });
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [stage, row] : before) {
    EXPECT_EQ(after.at(stage).status, row.status) << stage;
    EXPECT_EQ(after.at(stage).detail, row.detail) << stage;
  }
}

// Meaning search reaches the captions a scan makes: on a stand-in captioner that reads a dark
// keyframe as "the night sky" and a bright one as "dog sitting with his people", and a
// stand-in text model whose vectors follow the content words two texts share, a paraphrase of
// either caption finds that caption's shot, by its description, and not the other one.
TEST_F(IndexCommand, AParaphraseOfACaptionFindsItsShot) {
  namespace te = models::text_embed;
  const fs::path stand_ins = ingest::testing::fixtures() / "models";
  ingest::testing::seed_file(data / "models", te::REPO, te::REVISION, te::FILES().at("model"),
                             stand_ins / "text_embed" / "words_model.onnx");
  ingest::testing::seed_file(data / "models", te::REPO, te::REVISION, te::FILES().at("tokenizer"),
                             stand_ins / "text_embed" / "words_tokenizer.json");
  ingest::testing::seed_file(data / "models", models::florence::REPO, models::florence::REVISION,
                             models::florence::FILES().at("decoder"), stand_ins / "florence" / "decoder_two_scenes.onnx");
  // Two shots: two seconds of black, then two of white.
  ingest::testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=160x90:rate=10:duration=2", "-f", "lavfi",
                               "-i", "color=c=white:size=160x90:rate=10:duration=2", "-filter_complex",
                               "[0][1]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "mpeg4", (media / "ep1.mkv").string()});
  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto ep = at(media / "ep1.mkv");
  ASSERT_TRUE(ep);
  auto d = db();
  const auto shots = d.session([&](index::Connection& c) {
    return c.query("SELECT start_sec, caption, caption_vec IS NOT NULL AS has_vec, vec_model FROM shots "
                   "WHERE asset_id = ? ORDER BY idx",
                   {ep->id});
  });
  ASSERT_EQ(shots.size(), 2u) << r.err;
  const std::pair<double, const char*> made[] = {{0.0, "the night sky"}, {2.0, "dog sitting with his people"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(shots[i].real("start_sec"), made[i].first);
    EXPECT_EQ(shots[i].opt_text("caption"), std::optional<std::string>(made[i].second));
    EXPECT_EQ(shots[i].integer("has_vec"), 1) << made[i].second;
    EXPECT_EQ(shots[i].opt_text("vec_model"), std::optional<std::string>("e5-small-multilingual-q8"));
  }

  // The picture half that reads queries goes, and no hub answers: the picture search is left
  // out, so what a search finds here it finds by meaning.
  fs::remove(models::HubClient::cache_path(data / "models", models::siglip::REPO,
                                           models::siglip::FILES().at("text"), models::siglip::REVISION));
  env["RK_HUB_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(reelkit::testing::free_port());
  const std::string file = fs::canonical(media / "ep1.mkv").string();
  struct Case {
    const char* query;
    const char* found;  // the one result's kind and times, and its text; none: no results
  };
  const Case cases[] = {
      {"people sitting beside their dog", "description     2.00-4.00s|dog sitting with his people"},
      {"a sky at night", "description     0.00-2.00s|the night sky"},
      {"stars in the night sky", "description     0.00-2.00s|the night sky"},
      // A word in common is not enough when the rest differs.
      {"a dog", nullptr},
      // No word in common with either caption.
      {"a red car on the street", nullptr},
  };
  for (const auto& c : cases) {
    auto s = util::run_process({AGENT, "search", c.query}, {.timeout_s = 240, .env_set = env});
    ASSERT_EQ(s.exit_code, 0) << c.query << "\n" << s.err;
    EXPECT_NE(s.err.find("left out: picture search"), std::string::npos) << s.err;
    std::string expected = "no results\n";
    if (c.found) {
      const std::string found = c.found;
      const size_t bar = found.find('|');
      expected = found.substr(0, bar) + "  " + file + "\n          " + found.substr(bar + 1) + "\n";
    }
    EXPECT_EQ(s.out, expected) << c.query;
  }
}

// Without the models and without a hub to fetch them from, each model is asked for once: its
// steps fail with one sentence naming it, the files read partial and the job says what was
// missing. A step that does not apply to a file (pictures of a sound file) is skipped as
// always, whatever its model's download did.
TEST_F(IndexCommand, AModelThatCannotBeDownloadedFailsItsStepsWithOneSentence) {
  fs::remove_all(data / "models");
  env["RK_HUB_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(reelkit::testing::free_port());
  ingest::testing::make_plain(media / "a.mp4", 300, 1);
  ingest::testing::make_plain(media / "b.mp4", 500, 1);
  ingest::testing::make_wav(media / "c.wav", 700);
  auto r = index(media);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "completed: 3 files scanned in 'Season 1' (3 with errors)") << r.out;
  const std::string speech = "couldn't download the speech model (ggml-tiny-q8_0.bin): no network connection";
  const std::string pictures = "couldn't download the picture search model (vision_model_fp16.onnx): no network connection";
  size_t warned = 0;
  for (size_t at = logged.find("reelkit.ingest.stages.models: couldn't download"); at != std::string::npos;
       at = logged.find("reelkit.ingest.stages.models: couldn't download", at + 1))
    ++warned;
  EXPECT_EQ(warned, 2u) << logged;  // once per model, not once per file
  // And the command's own output says each sentence once, not once per file.
  for (const std::string* sentence : {&speech, &pictures}) {
    size_t said = 0;
    for (size_t at = r.out.find(*sentence); at != std::string::npos; at = r.out.find(*sentence, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << r.out;
  }
  auto d = db();
  for (const auto& a : assets()) {
    EXPECT_EQ(a.status, "partial") << a.path;
    auto steps = d.session([&](index::Connection& c) { return index::stage_states(c, a.id); });
    EXPECT_EQ(steps.at("transcribe").status, "error");
    EXPECT_EQ(steps.at("transcribe").detail, speech);
    if (fs::path(a.path).extension() == ".wav") {
      EXPECT_EQ(steps.at("visual").status, "skipped") << steps.at("visual").detail.value_or("");
      EXPECT_EQ(steps.at("visual").detail, std::optional<std::string>("no video"));
      for (const auto& [stage, step] : steps) {
        if (stage == "transcribe") continue;
        EXPECT_NE(step.status, "error") << stage << ": " << step.detail.value_or("");
      }
    } else {
      EXPECT_EQ(steps.at("visual").detail, pictures);
    }
  }
  auto jobs = d.session([](index::Connection& c) { return index::list_jobs(c); });
  ASSERT_EQ(jobs.size(), 1u);
  // The dialogue and picture lanes run side by side, so either may have failed first.
  const std::string detail = jobs[0].detail.value_or("");
  EXPECT_TRUE(detail == speech + "; " + pictures || detail == pictures + "; " + speech) << detail;
}

// What holds the data folder, as its lock file's record says and as the system shows it.
std::optional<util::json> lock_record(const fs::path& data) { return util::read_json_file(data / "agent.lock"); }

// Writes a holder's record over the lock file's, as a holder does (in place, padded).
void write_record(const fs::path& data, const std::string& record) {
  int fd = ::open((data / "agent.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string text = record;
  text.resize(255, ' ');
  text += '\n';
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Waits until the lock file names `pid` in `phase` (the agent's own record once it holds the
// folder), or `process` ends; the bound only keeps a broken build from hanging.
bool wait_for_record(const fs::path& data, util::ChildProcess& process, const std::string& phase) {
  for (int i = 0; i < 18000; ++i) {
    auto rec = lock_record(data);
    if (rec && rec->value("pid", int64_t{0}) == process.pid() && rec->value("phase", std::string()) == phase)
      return true;
    if (process.poll()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Quitting the app leaves its agent serving: the refusal names the process holding the data
// folder and how to end it, but only a reelkit-agent that the system shows holding this folder's
// lock. The lock file's record alone never gets a process named: it may name pid 1, a program
// that has nothing to do with the agent, or an ended agent whose id another program has now.
TEST_F(IndexCommand, RefusedWhileTheDataFolderIsHeldNamingOnlyItsAgent) {
  fs::create_directories(data);
  const std::string held_by_another =
      "another program, not a reelkit-agent, has locked the data folder " + data.string() +
      " (its file agent.lock); end that program, then index again";
  util::ChildProcess sleeping({"sleep", "100000"}, {});
  util::ChildProcess ended({"true"}, {});
  ASSERT_TRUE(ended.wait(60));
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string record;  // what the lock file says; empty: nothing
  };
  const Case cases[] = {
      {"no record", ""},
      {"a record naming pid 1", "{\"pid\": 1, \"phase\": \"serving\"}"},
      {"a record naming a sleeping program", "{\"pid\": " + std::to_string(sleeping.pid()) + ", \"phase\": \"serving\"}"},
      {"a record naming an ended process", "{\"pid\": " + std::to_string(ended.pid()) + ", \"phase\": \"serving\"}"},
      {"a record naming its holder, no agent", "{\"pid\": " + me + ", \"phase\": \"indexing\"}"},
  };
  for (const auto& c : cases) {
    // This test program holds the lock: a program that is not an agent.
    int fd = ::open((data / "agent.lock").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(fd, c.record.data(), c.record.size()), static_cast<ssize_t>(c.record.size()));
    auto busy = index(media);
    EXPECT_EQ(busy.exit_code, 1) << c.name;
    EXPECT_EQ(busy.err, held_by_another + "\n") << c.name;
    EXPECT_EQ(busy.err.find("kill"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(data / "index.db")) << c.name;
    ::close(fd);
  }
  sleeping.stop(5);

  // A real agent serving the folder: named, whatever its lock file says meanwhile.
  {
    util::ChildProcess::Options o;
    o.env_set = env;
    o.env_set["RK_PORT"] = std::to_string(reelkit::testing::free_port());
    o.env_set["RK_WATCHDOG"] = "0";
    util::ChildProcess agent({AGENT, "serve"}, o);
    ASSERT_TRUE(wait_for_record(data, agent, "serving")) << "the agent did not start";
    const std::string pid = std::to_string(agent.pid());
    const std::string named = "an agent is already running on " + data.string() + " (reelkit-agent, process " + pid +
                              "); add the folder in the app, or stop the agent first: it keeps running after the "
                              "app quits, so end it with: kill " + pid + "\n";
    for (const std::string& record : std::vector<std::string>{"", "{\"pid\": 1, \"phase\": \"indexing\"}"}) {
      if (!record.empty()) write_record(data, record);
      auto busy = index(media);
      EXPECT_EQ(busy.exit_code, 1) << record;
      EXPECT_EQ(busy.err, named) << record;
    }
    agent.stop(60);
  }

  // Another index run, held up in its scan by a probe that does not end.
  {
    const fs::path stuck = scratch / "stuck-ffprobe";
    reelkit::testing::write_text(stuck, "#!/bin/sh\nexec sleep 100000\n");
    fs::permissions(stuck, fs::perms::owner_all);
    const fs::path other = scratch / "Season 2";
    fs::create_directories(other);
    ingest::testing::make_plain(other / "a.mp4", 300, 1);
    util::ChildProcess::Options o;
    o.env_set = env;
    o.env_set["RK_FFPROBE_PATH"] = stuck.string();
    util::ChildProcess first({AGENT, "index", other.string()}, o);
    ASSERT_TRUE(wait_for_record(data, first, "indexing")) << "the first index run did not start";
    const std::string pid = std::to_string(first.pid());
    auto busy = index(media);
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "another index run (reelkit-agent, process " + pid + ") is scanning with " + data.string() +
                            "; wait for it to end, or end it with: kill " + pid + "\n");
    first.stop(60);
  }

  auto free = index(media);
  EXPECT_EQ(free.exit_code, 0) << free.err;
}

}  // namespace
}  // namespace reelkit::ingest
