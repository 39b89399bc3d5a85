/*
 * Runs the voices stage against a real index database and checks what it writes to `voices`,
 * `utterances` and the job's detail. The fixture builds an asset, its stored stream list, a job
 * and a cached model; a test then adds lines and calls `run()`, which commits them and starts the
 * stage on a database connection of its own. Tests swap the hooks in `services` to supply
 * synthetic samples or record which audio stream was asked for. The last two tests need no
 * fixture: they cover stage registration and the parsing of the stored stream list.
 */
#include "reelkit/ingest/stages/voices.h"

#include <gtest/gtest.h>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/models/hashes.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/process.h"
#include "tests/repo/repo_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
// Goes into both the cache path and the model source in `SetUp`; the two must agree for the copied
// file to be found as this revision.
const std::string REV = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";

fs::path speaker_fixture() { return fs::path(RK_SOURCE_DIR) / "tests/fixtures/models/voices" / models::voices::FILE; }

// A 12 s file with a video stream and one audio stream (index 1) whose pitch changes every
// 3 s, a library, a job and the speaker stand-in in a hub cache.
class VoicesStageTest : public index::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    models::set_ort_library_path(fs::path(RK_BINARY_DIR) / "deps" / "libonnxruntime.so.1");
    lib = library("lib").id;
    media = (dir() / "lib" / "ep1.mkv").string();
    // Made once per test process and removed when it ends: ctest runs every test in a process
    // of its own.
    struct Made {
      std::string path;
      // The `error_code` overload keeps a failed removal from throwing out of a destructor while
      // the process ends.
      ~Made() {
        std::error_code ec;
        fs::remove(path, ec);
      }
    };
    static const Made made = [] {
      auto p = fs::temp_directory_path() / ("rk-voices-" + util::uuid4() + ".mkv");
      // `floor(t/3)` steps through 0, 1, 2, 3, so the tone is 200, 300, 400 and then 500 Hz. The
      // two `-map` options put video at index 0 and audio at index 1, the index stored in the
      // stream list below.
      auto r = util::run_process(
          {"ffmpeg",  "-nostdin", "-v",   "error",
           "-f",      "lavfi",    "-i",   "color=c=black:s=32x32:d=12",
           "-f",      "lavfi",    "-i",   "aevalsrc='0.4*sin(2*PI*(200+100*floor(t/3))*t)':d=12:s=16000",
           "-map",    "0",        "-map", "1",
           "-c:v",    "mpeg4",    "-c:a", "pcm_s16le",
           p.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Returned as a temporary, so it is built directly in `made`. A separate copy would delete
      // the file in its destructor before the first test could use it.
      return Made{p.string()};
    }();
    fs::copy_file(made.path, media);
    asset_id = asset(lib, media);
    set_streams(
        R"({"audio": [{"index": 1, "codec": "pcm_s16le", "channels": 1, "layout": "mono", "sample_rate": 16000, "language": null, "title": null, "default": true}], "subtitle": []})");
    job = index::create_job(conn(), lib, "index").id;
    auto cache = dir() / "models";
    auto dst = models::HubClient::cache_path(cache, models::voices::REPO, models::voices::FILE, REV);
    fs::create_directories(dst.parent_path());
    fs::copy_file(speaker_fixture(), dst);
    // The hash is taken from the fixture itself, under the same repo and file name as the cached
    // copy. The entry outlives the fixture object, so `TearDown` takes it out again.
    models::testing::register_sha256(models::voices::REPO, models::voices::FILE,
                                     util::sha256_file_hex(speaker_fixture()));
    models::ModelHooks hooks;
    hooks.source = models::ModelSource{models::voices::REPO, REV};
    auto model = std::make_shared<models::VoiceModel>(cache, hooks);
    // The lambda holds the shared pointer, so repeated runs within one test use the same model
    // object whatever settings they pass.
    services.voice_model = [model](const Settings&) { return model; };
  }
  void TearDown() override {
    models::testing::forget_sha256(models::voices::REPO, models::voices::FILE);
    RepoTest::TearDown();
  }
  // `nullopt` stores SQL NULL, which is a different case from a JSON object with an empty audio
  // list.
  void set_streams(const std::optional<std::string>& json) {
    conn().execute("UPDATE media_assets SET streams_json = ? WHERE id = ?",
                   {json ? index::Value(*json) : index::Value(index::Null{}), asset_id});
  }
  // Each row starts with the voice 'old:9', so a null voice after a run shows that the stage
  // cleared it and not merely that nothing was written.
  std::string line(double s, double e, const std::string& source = "transcript") {
    std::string id = "u" + std::to_string(++n);
    conn().execute(
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, voice) VALUES "
        "(?, ?, ?, ?, 'x', ?, 'old:9')",
        {id, asset_id, s, e, source});
    return id;
  }
  std::string run() {
    conn().commit();  // the test's own writes, so the stage's connections see them
    index::Database db(dir() / "index.db");
    StageContext ctx;
    ctx.job_id = job;
    ctx.stage = "voices";
    // Read afresh on each run, so a change made through `set_streams` between two runs reaches the
    // stage.
    ctx.asset = *index::get_asset(conn(), asset_id);
    ctx.db = &db;
    ctx.settings = &settings;
    return run_voices(ctx, services);
  }
  // The line must exist: the row is dereferenced unchecked. `nullopt` therefore means a null
  // voice, not a missing line.
  std::optional<std::string> voice_of(const std::string& line_id) {
    return conn().query_one("SELECT voice FROM utterances WHERE id = ?", {line_id})->opt_text(0);
  }
  // Gives the skip reason, or an empty string when the stage ran to its end. Other exceptions pass
  // through and fail the test.
  std::string skipped() {
    try {
      run();
    } catch (const StageSkipped& e) {
      return e.what();
    }
    return "";
  }

  std::string lib, media, asset_id, job;
  int n = 0;
  Settings settings;
  // `SetUp` fills in just `voice_model`. Tests set `read_audio` or `choose_audio` before `run()`
  // when they want to replace the stage's own behaviour.
  VoicesServices services;
};

TEST_F(VoicesStageTest, StoresGroupsCentresAndLineVoices) {
  auto a = line(0.5, 2.5);
  auto b = line(3.0, 4.0);  // exactly 1.0 s
  auto c = line(6.2, 8.0, "subtitle");
  auto d = line(9.0, 9.99);  // 0.99 s: no voice
  auto t = line(10.0, 11.5, "translation");
  auto detail = run();
  auto groups = count("SELECT count(*) FROM voices WHERE asset_id = ?", {asset_id});
  ASSERT_GE(groups, 1);
  EXPECT_EQ(detail, "3 lines, " + std::to_string(groups) + " voices, 0 tied to a character");
  for (const auto& id : {a, b, c}) {
    auto v = voice_of(id);
    ASSERT_TRUE(v) << id;
    // `rfind` with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(v->rfind(asset_id + ":", 0), 0u);
  }
  EXPECT_EQ(voice_of(d), std::nullopt);
  EXPECT_EQ(voice_of(t), std::nullopt);
  for (const auto& r :
       conn().query("SELECT id, lines, centre, model FROM voices WHERE asset_id = ? ORDER BY id", {asset_id})) {
    EXPECT_EQ(r.blob("centre").size(), 384u);
    EXPECT_EQ(r.text("model"), "campplus-zh-en-common-advanced");
    // The stored line count must equal the number of utterances that point at the group, which
    // ties the two tables together.
    EXPECT_EQ(r.integer("lines"), count("SELECT count(*) FROM utterances WHERE voice = ?", {r.text("id")}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM voices WHERE id = ?", {asset_id + ":0"}), 1);
  EXPECT_EQ(text("SELECT detail FROM jobs WHERE id = ?", {job}), std::to_string(groups) + " voices in ep1.mkv");

  // A second run replaces the first: numbering restarts and no row of the first run is left.
  conn().execute("UPDATE voices SET id = 'stale' WHERE id = ?", {asset_id + ":0"});
  run();
  EXPECT_EQ(count("SELECT count(*) FROM voices WHERE id = 'stale'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM voices WHERE asset_id = ?", {asset_id}), groups);
  EXPECT_EQ(voice_of(a)->substr(asset_id.size()), ":0");
}

TEST_F(VoicesStageTest, AllLinesOfOneVoiceMakeOneGroup) {
  // The same second of noise over and over: lines of whole seconds sound exactly alike.
  std::vector<long long> streams_read;
  services.read_audio = [&](const std::string&, long long stream, const std::string&) {
    streams_read.push_back(stream);
    std::vector<float> second(16000);
    uint32_t x = 12345;
    for (auto& v : second) {
      x = x * 1664525u + 1013904223u;
      // The shifted value lies in 0 to 65535, so samples run from 0 to 7999/32768, about 0.24. The
      // fixed seed gives the same noise on every run.
      v = float(int32_t(x >> 16) % 8000) / 32768.0f;
    }
    std::vector<float> audio;
    for (int i = 0; i < 12; ++i) audio.insert(audio.end(), second.begin(), second.end());
    return audio;
  };
  line(0.0, 1.0);
  line(1.0, 2.0);
  line(5.0, 6.0);
  run();
  // One entry for three lines: the audio is read once per run, not once per line.
  EXPECT_EQ(streams_read, std::vector<long long>{1});
  auto r = conn().query_one("SELECT id, lines FROM voices WHERE asset_id = ?", {asset_id});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text("id"), asset_id + ":0");
  EXPECT_EQ(r->integer("lines"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM voices WHERE asset_id = ?", {asset_id}), 1);
}

TEST_F(VoicesStageTest, SkipsAndTheirOrder) {
  line(0.0, 1.0);
  line(2.0, 3.0);
  // Each lasts 0.4 s. With the translation left out too, two lines count here.
  for (int i = 0; i < 5; ++i) line(4.0 + i * 0.5, 4.4 + i * 0.5);  // short lines do not count
  line(5.0, 7.0, "translation");
  set_streams(std::nullopt);
  EXPECT_EQ(skipped(), "too few lines");  // counted before the streams are looked at
  // The third line of a second or more gets past the count check, so the null stream list now
  // decides.
  line(8.0, 9.5);
  EXPECT_EQ(skipped(), "no audio");
  set_streams(R"({"audio": [], "subtitle": []})");
  EXPECT_EQ(skipped(), "no audio");
  EXPECT_EQ(count("SELECT count(*) FROM voices"), 0);
}

TEST_F(VoicesStageTest, AFailingLinkRollsBackToThePreviousRun) {
  auto a = line(0.5, 2.5);
  line(3.0, 4.0);
  line(6.2, 8.0);
  run();
  auto before = count("SELECT count(*) FROM voices WHERE asset_id = ?", {asset_id});
  auto voice_before = voice_of(a);
  // 99 is a mark that three lines could not produce, so finding it later proves these are the
  // first run's rows.
  conn().execute("UPDATE voices SET lines = 99 WHERE asset_id = ?", {asset_id});
  // `run()` commits this rename before the stage starts, so the stage's own connection meets the
  // missing table too.
  conn().execute("ALTER TABLE faces RENAME TO faces_away");
  EXPECT_THROW(run(), std::exception);
  conn().execute("ALTER TABLE faces_away RENAME TO faces");
  EXPECT_EQ(count("SELECT count(*) FROM voices WHERE asset_id = ? AND lines = 99", {asset_id}), before);
  EXPECT_EQ(voice_of(a), voice_before);
}

TEST_F(VoicesStageTest, TheChoiceGetsTheLibraryPreferenceAndTheSearchLanguage) {
  line(0.0, 1.0);
  line(1.0, 2.0);
  line(5.0, 6.0);
  set_streams(R"({"audio": [{"index": 1, "language": "jpn"}, {"index": 4, "language": "eng"}], "subtitle": []})");
  std::vector<std::string> asked;
  std::vector<long long> read;
  services.choose_audio = [&](const std::vector<media::AudioStream>& streams, const std::string& prefer,
                              const std::string& lang) {
    asked.push_back(prefer + "/" + lang + "/" + std::to_string(streams.size()));
    // Picks index 4, which the media file does not have; seeing 4 in `read` shows that the choice
    // is passed on unchanged.
    return streams.back().index;
  };
  services.read_audio = [&](const std::string&, long long stream, const std::string& ffmpeg) {
    read.push_back(stream);
    EXPECT_EQ(ffmpeg, "ffmpeg");
    // Eight seconds at 16000 samples a second, enough to cover the last line, which ends at 6.0 s.
    return std::vector<float>(16000 * 8, 0.0f);
  };
  settings.search_language = "de";
  // An empty preference must reach the chooser as "original", as the first expected entry shows.
  conn().execute("UPDATE libraries SET audio_pref = '' WHERE id = ?", {lib});
  run();
  conn().execute("UPDATE libraries SET audio_pref = 'dub' WHERE id = ?", {lib});
  run();
  EXPECT_EQ(asked, (std::vector<std::string>{"original/de/2", "dub/de/2"}));
  EXPECT_EQ(read, (std::vector<long long>{4, 4}));
}

TEST_F(VoicesStageTest, WithoutAChooserTheDialogueAudioChoiceDecides) {
  line(0.0, 1.0);
  line(1.0, 2.0);
  line(5.0, 6.0);
  // Stream 1 is marked default, yet the first run must read 4: the preference outweighs the
  // default flag.
  set_streams(
      R"({"audio": [{"index": 1, "language": "eng", "default": true}, {"index": 4, "language": "jpn"}], "subtitle": []})");
  std::vector<long long> read;
  services.read_audio = [&](const std::string&, long long stream, const std::string&) {
    read.push_back(stream);
    return std::vector<float>(16000 * 8, 0.0f);
  };
  run();  // "original": the Japanese stream beside the search language
  conn().execute("UPDATE libraries SET audio_pref = 'dub' WHERE id = ?", {lib});
  run();  // "dub": the stream in the search language
  EXPECT_EQ(read, (std::vector<long long>{4, 1}));
}

TEST(VoicesRegistry, RegistersTheStage) {
  StageRegistry registry;
  add_voices_stage(registry);
  EXPECT_TRUE(registry.has("voices"));
  // The name is already taken in this registry, so adding the stage twice is an error, not a
  // silent replacement.
  EXPECT_THROW(add_voices_stage(registry), std::invalid_argument);
}

TEST(VoicesStreams, StoredAudioStreams) {
  EXPECT_TRUE(stored_audio_streams(std::nullopt).empty());
  EXPECT_TRUE(stored_audio_streams("").empty());
  // The second entry has nothing but an index: absent fields stay empty and do not cause the
  // stream to be dropped.
  auto s = stored_audio_streams(
      R"({"audio": [{"index": 2, "codec": "aac", "channels": 6, "layout": "5.1", "sample_rate": 48000, "language": "jpn", "title": "Main", "default": false}, {"index": 3}], "subtitle": []})");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].index, 2);
  EXPECT_EQ(s[0].language, std::optional<std::string>("jpn"));
  EXPECT_EQ(s[0].channels, 6);
  EXPECT_EQ(s[1].index, 3);
  EXPECT_EQ(s[1].codec, std::nullopt);
}

}  // namespace
}  // namespace reelkit::ingest::stages
