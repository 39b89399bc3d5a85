/*
 * Tests the dialogue stages one at a time, from transcription and loop repair to loudness and
 * exchanges, against a temporary index database. A test puts lines in with add_line or has a
 * scripted engine supply them, runs one stage, and reads the rows back. The real transcriber and
 * ffmpeg are in the path, while the speech engine, embedder and translator are fakes. The stages
 * work through a database object of their own, so the fixture commits its writes before a stage
 * starts. Counters and lists in the fixture record checkpoints, progress texts and space requests,
 * which show how a stage went about its work.
 */
#include "reelkit/ingest/stages/dialogue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/loudness.h"
#include "reelkit/settings/storage.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/errors.h"
#include "reelkit/util/process.h"
#include "tests/repo/repo_fixture.h"
#include "tests/stages/scan_media.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
using models::Transcript;
using models::TranscriptSegment;
using ingest::testing::run_ffmpeg;

// Words are optional: a segment without them ends up with a NULL words_json.
TranscriptSegment seg(double s, double e, const std::string& text, std::vector<models::Word> words = {}) {
  TranscriptSegment t;
  t.start_sec = s;
  t.end_sec = e;
  t.text = text;
  t.words = std::move(words);
  return t;
}

// The speech engine's stand-in: answers each run with the script's transcript and records the
// audio it was given (which must exist while it runs).
struct Script {
  // Guards runs and audio_existed, which the engine writes while it runs; the tests read them
  // after the stage has returned.
  std::mutex mutex;
  std::function<Transcript(const fs::path& audio, const models::ProgressFn&)> answer;
  std::vector<std::string> runs;
  std::vector<bool> audio_existed;
};

class StandInEngine : public speech::SpeechEngine {
 public:
  explicit StandInEngine(Script* s) : s_(s) {}
  Transcript run(const fs::path& audio, const std::optional<std::string>&, const models::ProgressFn& progress,
                 bool) override {
    {
      // The lock covers the notes alone. The answer runs outside it, so it may report progress or
      // throw without holding the mutex.
      std::lock_guard g(s_->mutex);
      s_->runs.push_back(audio.filename().string());
      s_->audio_existed.push_back(fs::exists(audio));
    }
    return s_->answer(audio, progress);
  }

 private:
  Script* s_;
};

// A vector seeded by the text's hash: equal texts give equal vectors; counts calls.
class HashEmbedder : public PassageEmbedder {
 public:
  explicit HashEmbedder(std::string id = "hash-384") : id_(std::move(id)) {}
  std::string model_id() const override { return id_; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    calls.push_back(texts.size());
    seen.insert(seen.end(), texts.begin(), texts.end());
    models::Matrix m;
    // extra_rows makes the result longer than the input, to provoke the check on the row count.
    m.rows = texts.size() + static_cast<size_t>(extra_rows);
    m.cols = 384;
    m.data.resize(m.rows * m.cols);
    for (size_t r = 0; r < m.rows; ++r) {
      // Rows past the texts get the vector of an empty text, so texts[r] is not read out of range.
      auto v = vector_of(r < texts.size() ? texts[r] : "");
      std::copy(v.begin(), v.end(), m.row(r));
    }
    return m;
  }
  // Static, so a test can work out the vector it expects from the text alone.
  static std::vector<float> vector_of(const std::string& text) {
    uint64_t h = std::hash<std::string>{}(text);
    std::vector<float> v(384);
    double norm = 0;
    for (auto& x : v) {
      h = h * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift leaves 31 bits, so the signed value cannot be negative and x falls between 0 and
      // 0.999.
      x = static_cast<float>(static_cast<int64_t>(h >> 33) % 1000) / 1000.0f;
      norm += x * x;
    }
    // Dividing by the root of the summed squares gives the vector length 1.
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }
  // One entry per call, holding its number of texts: this is how the tests see the batch sizes.
  std::vector<size_t> calls;
  std::vector<std::string> seen;
  int extra_rows = 0;

 private:
  std::string id_;
};

// Returns one entry per line, in order. The two texts of an entry differ on purpose: the first is
// stored as the line, the second is the one embedded. "(empty)" plays a line for which the model
// gives nothing.
class TagTranslator : public LineTranslator {
 public:
  std::string model_id() const override { return "tag-translator"; }
  std::vector<Translation> translate(const std::vector<std::string>& lines, const std::string& target) override {
    std::vector<Translation> out;
    for (const auto& l : lines) {
      if (l == "(empty)") out.push_back({"", ""});
      else out.push_back({"[" + target + "] " + l, "searched " + l});
    }
    return out;
  }
};

// Must agree with the file SetUp builds: the index is the position in the container, where the
// video is 0, so English is 1 and Japanese 2. The stages learn of the streams from this JSON, so a
// test can change them without another media file.
const std::string AUDIO_JA_EN =
    R"({"audio": [{"index": 1, "codec": "flac", "channels": 1, "layout": "mono", "sample_rate": 16000, "language": "eng", "title": null, "default": false}, )"
    R"({"index": 2, "codec": "flac", "channels": 1, "layout": "mono", "sample_rate": 16000, "language": "jpn", "title": null, "default": true}], "subtitle": []})";

// Holds what a stage is given: settings, services, one asset with a real media file, and the
// database behind the context. The service lambdas read the members when they are called, so a
// test can swap embedder, translator or whisper after SetUp and the next run uses the new one.
class DialogueTest : public index::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    settings.data_dir = dir() / "data";
    settings.storage_dir = dir() / "data";
    settings.model_idle_unload_sec = 0;
    lib = library("lib").id;
    job = index::create_job(conn(), lib, "index").id;
    // 6 s: a video stream, an English stream (constant tone) first and a Japanese one (loud for
    // 2 s, then quiet) second, the Japanese one flagged default.
    media = dir() / "lib" / "dual.mkv";
    // A function-local static: ffmpeg encodes the file once per process and each test works on a
    // copy, which it may also delete.
    static const fs::path made = [] {
      // The random name keeps test processes that run side by side off each other's file.
      auto p = fs::temp_directory_path() / ("rk-dialogue-" + util::uuid4() + ".mkv");
      // The commas inside if() and lt() are escaped because ffmpeg would take a bare comma for the
      // end of the filter.
      run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=6", "-f", "lavfi", "-i",
                  "aevalsrc=0.3*sin(300*2*PI*t):d=6:s=16000", "-f", "lavfi", "-i",
                  "aevalsrc=if(lt(t\\,2)\\,0.5\\,0.05)*sin(440*2*PI*t):d=6:s=16000", "-map", "0", "-map", "1",
                  "-map", "2", "-c:v", "mpeg4", "-c:a", "flac", "-metadata:s:a:0", "language=eng",
                  "-metadata:s:a:1", "language=jpn", "-disposition:a:0", "0", "-disposition:a:1", "default",
                  p.string()});
      // atexit takes a plain function, so the lambda cannot capture p and the path goes into a
      // static. It is built before the handler is registered, so the handler runs before it is
      // destroyed.
      static fs::path keep;
      keep = p;
      std::atexit([] {
        std::error_code ec;
        fs::remove(keep, ec);
      });
      return p;
    }();
    fs::copy_file(made, media);
    asset_id = asset(lib, media.string(), "fp-dual");
    set_streams(AUDIO_JA_EN);
    // No probe stage runs here, so the duration is set by hand; the space request is worked out
    // from it.
    conn().execute("UPDATE media_assets SET duration_sec = 6 WHERE id = ?", {asset_id});
    whisper = std::make_shared<speech::WhisperTranscriber>(settings, plan, std::nullopt, false, transcriber_options());
    // Counting the asks lets a test prove that a stage gave up before it wanted a model.
    services.transcriber = [this](const StageContext&) {
      ++transcriber_asks;
      return std::static_pointer_cast<models::Transcriber>(whisper);
    };
    services.text_embedder = [this](const StageContext&) { return embedder; };
    services.translator = [this](const StageContext&) { return translator; };
    services.stop_llama = [this] { ++llama_stops; };
    // Notes the request and lets it pass; the text ends in the byte count the stage worked out.
    services.ensure_free = [this](const fs::path&, int64_t need, double, const std::string& what) {
      space_asks.push_back(what + " " + std::to_string(need));
    };
    script.answer = [](const fs::path&, const models::ProgressFn&) {
      // The word times have four decimals to show the rounding on storing, and the second line has
      // no words at all.
      return Transcript(std::string("ja"),
                        {seg(0.2, 1.8, "こんにちは", {{"こんにちは", 0.2049, 1.7951}}), seg(2.2, 3.8, "Bye.")});
    };
  }

  // Returned by value, so a test can change one part, such as the factory, and build its own
  // transcriber with the rest as it is.
  speech::TranscriberOptions transcriber_options() {
    speech::TranscriberOptions o;
    o.factory = [this](const speech::EnginePlan&, const fs::path&, double) -> std::unique_ptr<speech::SpeechEngine> {
      return std::make_unique<StandInEngine>(&script);
    };
    o.hardware = [] { return Hardware{4, 8.0, false, false}; };
    o.ensure_free = [](const fs::path&, int64_t, double, const std::string&) {};
    return o;
  }

  // Writes NULL for nullopt, the state of a file that was not probed. An empty id means the
  // fixture's own asset, here and in the helpers below that take one.
  void set_streams(const std::optional<std::string>& json, const std::string& id = "") {
    conn().execute("UPDATE media_assets SET streams_json = ? WHERE id = ?",
                   {json ? index::Value(*json) : index::Value(index::Null{}), id.empty() ? asset_id : id});
  }

  StageContext context(const std::string& stage, const std::string& id = "") {
    // The stage reads through another connection, which sees committed rows only, so pending
    // writes are committed before it opens.
    conn().commit();
    StageContext ctx;
    ctx.job_id = job;
    ctx.stage = stage;
    // The context keeps the row as it is now: later changes to the database do not reach
    // ctx.asset. The row has to exist, as the result is dereferenced.
    ctx.asset = *index::get_asset(conn(), id.empty() ? asset_id : id);
    conn().commit();
    // The fixture has room for one Database, and emplace destroys the one before it, so work with
    // the newest context.
    db.emplace(dir() / "index.db");
    ctx.db = &*db;
    ctx.settings = &settings;
    ctx.on_checkpoint = [this] {
      ++checkpoints;
      // 0 switches stopping off. Otherwise the checkpoint with that number throws, and so do those
      // after it. The counter goes on across runs, so a test that counts again resets it itself.
      if (cancel_at && checkpoints >= cancel_at) throw JobCancelled("stopped");
    };
    ctx.on_detail = [this](const std::string& d) { details.push_back(d); };
    return ctx;
  }

  // Calls the stage function directly, without a runner, so a test that needs a finished step
  // calls set_stage itself. An unknown name returns an empty text. The commit at the end is not
  // reached when the stage throws.
  std::string run(const std::string& stage, const std::string& id = "") {
    auto ctx = context(stage, id);
    std::string out;
    if (stage == "transcribe") out = stage_transcribe(ctx, services);
    else if (stage == "unloop") out = stage_unloop(ctx, services);
    else if (stage == "semantic") out = stage_semantic(ctx, services);
    else if (stage == "translate") out = stage_translate(ctx, services);
    else if (stage == "loudness") out = stage_loudness(ctx, services);
    else if (stage == "exchanges") out = stage_exchanges(ctx, services);
    conn().commit();
    return out;
  }

  // Turns a skip into its reason. Other exceptions pass through, so a stage that fails is not
  // mistaken for one that skips.
  std::string skip_reason(const std::string& stage, const std::string& id = "") {
    try {
      run(stage, id);
    } catch (const StageSkipped& s) {
      conn().commit();
      return s.reason();
    }
    return "<not skipped>";
  }

  std::vector<index::LineRow> transcript(const std::string& id = "") {
    auto rows = index::transcript_lines(conn(), id.empty() ? asset_id : id);
    // Committing after a read as well leaves no transaction open on this connection when the next
    // stage starts on its own.
    conn().commit();
    return rows;
  }

  std::vector<fs::path> leftover_wavs() {
    std::vector<fs::path> out;
    // The cache directory may not exist yet, and iterating over a missing one throws.
    if (!fs::exists(settings.cache_dir())) return out;
    for (const auto& e : fs::directory_iterator(settings.cache_dir()))
      if (e.path().filename().string().rfind("asr-", 0) == 0) out.push_back(e.path());
    return out;
  }

  std::string add_line(double s, double e, const std::string& text, const std::string& source = "transcript",
                       const std::optional<std::string>& lang = "ja") {
    // The ids run u1, u2 and so on, so they stay distinct within a test.
    std::string id = "u" + std::to_string(++n);
    conn().execute(
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, asset_id, s, e, text, source, lang ? index::Value(*lang) : index::Value(index::Null{})});
    return id;
  }

  Settings settings;
  const speech::EnginePlan plan{"whisper.cpp", "cpu", "small", 4, "q8_0", 1, 8, 1};
  std::string lib, job, asset_id;
  fs::path media;
  Script script;
  // Declared after script and so destroyed before it: the engines it makes keep a pointer to the
  // script.
  std::shared_ptr<speech::WhisperTranscriber> whisper;
  std::shared_ptr<HashEmbedder> embedder = std::make_shared<HashEmbedder>();
  std::shared_ptr<TagTranslator> translator = std::make_shared<TagTranslator>();
  DialogueServices services;
  std::optional<index::Database> db;
  std::vector<std::string> details, space_asks;
  int checkpoints = 0, cancel_at = 0, transcriber_asks = 0, llama_stops = 0, n = 0;
};

// ---- transcription ------------------------------------------------------------------------

TEST_F(DialogueTest, TranscribesTheOriginalLanguageStreamAndStoresWordTimes) {
  // Both streams are tagged and their languages differ, which is why the detail speaks of the
  // original language of several.
  const std::string detail = run("transcribe");
  EXPECT_EQ(detail, "whisper.cpp:small; original language of several; 2 segments; language ja");
  auto lines = transcript();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "こんにちは");
  EXPECT_EQ(lines[0].language, std::optional<std::string>("ja"));
  EXPECT_EQ(lines[0].track, std::nullopt);
  // 0.2049 becomes 0.2 and 1.7951 becomes 1.8: the times are stored with two decimals.
  EXPECT_EQ(lines[0].words_json, std::optional<std::string>("[[\"こんにちは\", 0.2, 1.8]]"));
  EXPECT_EQ(lines[1].words_json, std::nullopt);
  EXPECT_EQ(text("SELECT language FROM media_assets WHERE id = ?", {asset_id}), std::optional<std::string>("ja"));
  // The wav is named after the asset. It has to be there while the engine runs and be gone once
  // the stage has returned.
  ASSERT_EQ(script.runs, std::vector<std::string>{"asr-" + asset_id + ".wav"});
  EXPECT_TRUE(script.audio_existed[0]);
  EXPECT_TRUE(leftover_wavs().empty());
  // 6 s of 16 kHz 16-bit audio plus 5 %.
  EXPECT_EQ(space_asks, std::vector<std::string>{"transcribing dual.mkv 201600"});
}

TEST_F(DialogueTest, ExtractedAudioIsTheChosenStreamAt16kMono) {
  DialogueServices s = services;
  auto ctx = context("transcribe");
  // Called on its own, the preparation leaves the wav to its caller, hence the remove at the end.
  // In a full run the transcribe stage deletes it.
  auto prep = prepare_transcription(ctx, s);
  ASSERT_TRUE(prep->wav && prep->choice);
  // The index counts all streams of the container, so the second audio stream is 2, not 1.
  EXPECT_EQ(prep->choice->stream_index, 2);
  EXPECT_EQ(prep->choice->language, std::optional<std::string>("jpn"));
  auto probe = util::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,codec_name",
                                  "-of", "csv=p=0", prep->wav->string()});
  // ffprobe prints the fields in its own order, not in the order they were asked for.
  EXPECT_EQ(probe.out, "pcm_s16le,16000,1\n");
  fs::remove(*prep->wav);
}

TEST_F(DialogueTest, AByteCopyReusesTheTranscript) {
  run("transcribe");
  // The reuse relies on a file with the same fingerprint whose transcribe step is marked done, and
  // run() does not mark it.
  index::set_stage(conn(), asset_id, "transcribe", 1, "done", "x", std::nullopt);
  auto copy_path = dir() / "lib" / "copy.mkv";
  fs::copy_file(media, copy_path);
  auto copy = asset(lib, copy_path.string(), "fp-dual");
  set_streams(AUDIO_JA_EN, copy);
  EXPECT_EQ(run("transcribe", copy), "reused the transcript of an identical file");
  EXPECT_EQ(transcript(copy).size(), 2u);
  EXPECT_EQ(text("SELECT language FROM media_assets WHERE id = ?", {copy}), std::optional<std::string>("ja"));
  // Still one engine run: the second file got its lines from the first.
  EXPECT_EQ(script.runs.size(), 1u);
  EXPECT_TRUE(leftover_wavs().empty());
}

TEST_F(DialogueTest, ATwinThatFinishedDuringPreparationIsStillReusedAndTheWavDeleted) {
  auto ctx = context("transcribe");
  auto prep = prepare_transcription(ctx, services);
  ASSERT_TRUE(prep->wav && fs::exists(*prep->wav));
  // The twin finishes while this file's audio waits.
  auto twin = asset(lib, (dir() / "lib" / "twin.mkv").string(), "fp-dual");
  // The twin consists of rows alone, with no file on disk: fingerprint, finished step and lines
  // are enough for a reuse.
  index::set_stage(conn(), twin, "transcribe", 1, "done", "x", std::nullopt);
  conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language) VALUES "
                 "('t1', ?, 0, 1, 'Hi', 'transcript', 'en')", {twin});
  conn().commit();
  ctx.on_prepared = [prep] { return prep; };
  // A twin is looked for again when the step starts, although the preparation found none. The
  // waiting wav then has no use and is deleted.
  EXPECT_EQ(stage_transcribe(ctx, services), "reused the transcript of an identical file");
  EXPECT_FALSE(fs::exists(*prep->wav));
  EXPECT_TRUE(script.runs.empty());
}

TEST_F(DialogueTest, PreparationSkips) {
  settings.transcribe = false;
  EXPECT_EQ(skip_reason("transcribe"), "transcription disabled");
  settings.transcribe = true;
  set_streams(std::nullopt);
  EXPECT_EQ(skip_reason("transcribe"), "no audio");
  set_streams(AUDIO_JA_EN);
  // The context has to be made while the row still exists. Deleting it afterwards plays a file
  // that is removed while its step waits.
  auto ctx = context("transcribe");
  conn().execute("DELETE FROM media_assets WHERE id = ?", {asset_id});
  conn().commit();
  // The inner catch checks the reason and throws on, so that EXPECT_THROW still sees the
  // exception.
  EXPECT_THROW(
      {
        try {
          prepare_transcription(ctx, services);
        } catch (const StageSkipped& s) {
          EXPECT_STREQ(s.reason(), "file removed");
          throw;
        }
      },
      StageSkipped);
  EXPECT_TRUE(script.runs.empty());
}

TEST_F(DialogueTest, SubtitlesInAWantedLanguageSkipTranscription) {
  struct Case {
    std::string name;
    int lines;
    std::optional<std::string> lang;
    std::optional<std::string> track;
    std::optional<double> duration;
    bool rule_on;
    std::string want;
  };
  // Four lines a minute are enough: 96 lines in 24 minutes are exactly 4, 95 are 3.96. The
  // language must be known and be a wanted one or that of the chosen stream. A track named for
  // signs and songs does not count, however many lines it has.
  const std::vector<Case> cases = {
      {"96 eng lines in 24 min", 96, "eng", std::nullopt, 1440, true, "subtitles in 'eng' already indexed"},
      {"95 lines too few", 95, "eng", std::nullopt, 1440, true, "<not skipped>"},
      {"signs and songs", 500, "eng", "Signs & Songs", 1440, true, "<not skipped>"},
      {"no language", 500, std::nullopt, std::nullopt, 1440, true, "<not skipped>"},
      {"chosen stream's language", 96, "ja", std::nullopt, 1440, true, "subtitles in 'ja' already indexed"},
      {"unknown duration counts a minute", 4, "en", std::nullopt, std::nullopt, true,
       "subtitles in 'en' already indexed"},
      {"rule off", 500, "eng", std::nullopt, 1440, false, "<not skipped>"},
  };
  for (const auto& c : cases) {
    // The cases share one asset, so the lines of the case before are removed first.
    conn().execute("DELETE FROM utterances WHERE asset_id = ?", {asset_id});
    for (int i = 0; i < c.lines; ++i)
      conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language, track) "
                     "VALUES (?, ?, ?, ?, 'x', 'subtitle', ?, ?)",
                     {"s" + std::to_string(i), asset_id, double(i), double(i) + 0.5,
                      c.lang ? index::Value(*c.lang) : index::Value(index::Null{}),
                      c.track ? index::Value(*c.track) : index::Value(index::Null{})});
    conn().execute("UPDATE media_assets SET duration_sec = ? WHERE id = ?",
                   {c.duration ? index::Value(*c.duration) : index::Value(index::Null{}), asset_id});
    settings.skip_transcribe_if_subtitles = c.rule_on;
    std::string got;
    try {
      auto ctx = context("transcribe");
      auto prep = prepare_transcription(ctx, services);
      got = "<not skipped>";
      // A preparation that was not skipped has extracted audio, and no stage follows here to
      // delete it.
      if (prep->wav) fs::remove(*prep->wav);
    } catch (const StageSkipped& s) {
      got = s.reason();
    }
    conn().commit();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // 1440 s * 16000 samples * 2 bytes * 1.05 = 48384000.
  EXPECT_EQ(space_asks.back(), "transcribing dual.mkv 48384000");  // 24 minutes
  conn().execute("UPDATE media_assets SET duration_sec = NULL WHERE id = ?", {asset_id});
  auto ctx = context("transcribe");
  fs::remove(*prepare_transcription(ctx, services)->wav);
  // An hour is assumed: 3600 * 32000 * 1.05 = 120960000, whereas the subtitle rule takes a missing
  // duration for one minute. That rule is still off from the last case, so the stored subtitles
  // cause no skip here.
  EXPECT_EQ(space_asks.back(), "transcribing dual.mkv 120960000");  // unknown duration
}

TEST_F(DialogueTest, ExtractionFailureLeavesNoWav) {
  fs::remove(media);
  try {
    run("transcribe");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The rest of the message depends on ffmpeg, so just its start is compared.
    EXPECT_EQ(std::string(e.what()).rfind("audio extraction failed: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(leftover_wavs().empty());
}

// A speech model that cannot be had fails the step before any audio is extracted for it, with
// the model's own sentence (the one the transcription itself would have met), and leaves the
// earlier transcript alone, so the step is due again at the next scan. Two ways of knowing: the
// audio prepared ahead asks whether the model is known to be missing (without loading it), and
// the step preparing its own audio loads the model first. ffmpeg is a stand-in that notes every
// start, or one that cannot start at all: neither is ever reached.
TEST_F(DialogueTest, AMissingSpeechModelFailsBeforeAnyAudioIsExtracted) {
  const std::string known = "couldn't download the speech model (ggml-small-q8_0.bin): no network connection";
  const std::string unloadable = "whisper.cpp isn't installed";
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  const fs::path noted = bin / "started";
  const fs::path counting = bin / "ffmpeg";
  // The script leaves a trace and then hands over to the real ffmpeg, so at the end of the test
  // the same script can extract audio properly.
  std::ofstream(counting) << "#!/bin/sh\necho started >> '" << noted.string() << "'\nexec ffmpeg \"$@\"\n";
  ::chmod(counting.c_str(), 0755);
  struct Case {
    std::string name;
    bool ahead;       // the prefetch thread prepares (else the step prepares its own audio)
    bool known;       // the download memory knows the model is missing
    std::string ffmpeg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"prepared ahead, known missing", true, true, counting.string(), known},
      {"prepared ahead, known missing, no ffmpeg", true, true, "/nowhere/ffmpeg", known},
      {"the step's own audio, known missing", false, true, counting.string(), known},
      {"the step's own audio, the model does not load", false, false, counting.string(), unloadable},
      {"the step's own audio, the model does not load, no ffmpeg", false, false, "/nowhere/ffmpeg", unloadable},
  };
  add_line(0, 1, "earlier line");
  for (const auto& c : cases) {
    auto o = transcriber_options();
    // The factory throws in all cases. Where the missing model is already known, getting that
    // message and not this one shows that the question comes before the loading.
    o.factory = [&](const speech::EnginePlan&, const fs::path&, double) -> std::unique_ptr<speech::SpeechEngine> {
      throw std::runtime_error(unloadable);
    };
    whisper = std::make_shared<speech::WhisperTranscriber>(settings, plan, std::nullopt, false, o);
    DialogueServices s = services;
    // The check reports a missing model by throwing. Left unset, it has nothing to report, and it
    // is the loading that fails.
    if (c.known) s.speech_known_missing = [&] { throw Error(ErrorKind::unavailable, known); };
    settings.ffmpeg_path = c.ffmpeg;
    // The stages are taken from a registry, as in a scan, so preparation and step run with the
    // services bound at registration.
    StageRegistry registry;
    add_dialogue_stages(registry, s);
    std::string got = "(no error)";
    try {
      auto ctx = context("transcribe");
      if (c.ahead) {
        auto prep = registry.prepare()(ctx);  // as the runner's prefetch thread calls it
        // Hands the prepared audio to the step. If the preparation throws, this line is not
        // reached and the step is not called.
        ctx.on_prepared = [prep] { return prep; };
      }
      (*registry.find("transcribe"))(ctx);
    } catch (const std::exception& e) {
      got = e.what();
    }
    conn().commit();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(fs::exists(noted)) << c.name << ": ffmpeg was started";
    EXPECT_TRUE(leftover_wavs().empty()) << c.name;
    EXPECT_TRUE(script.runs.empty()) << c.name;
    ASSERT_EQ(transcript().size(), 1u) << c.name;
    EXPECT_EQ(transcript()[0].text, "earlier line") << c.name;
  }
  // With the model there, the same stand-in extracts and the file is transcribed.
  whisper = std::make_shared<speech::WhisperTranscriber>(settings, plan, std::nullopt, false, transcriber_options());
  settings.ffmpeg_path = counting.string();
  EXPECT_EQ(run("transcribe"), "whisper.cpp:small; original language of several; 2 segments; language ja");
  EXPECT_TRUE(fs::exists(noted));
}

TEST_F(DialogueTest, ProgressIsThrottledAndAStopKeepsTheOldTranscript) {
  add_line(0, 1, "old line");
  double now = 100.0;
  // The test owns the clock: it moves on one second after each report, so the four reports come at
  // 100, 101, 102 and 103.
  services.clock = [&] { return now; };
  script.answer = [&](const fs::path&, const models::ProgressFn& progress) {
    for (double f : {0.1, 0.2, 0.3, 0.42}) {
      progress(f);
      now += 1.0;
    }
    return Transcript(std::string("en"), {seg(0, 1, "new line")});
  };
  run("transcribe");
  // 10% is shown at 100 s, the reports at 101 and 102 come too soon after it, and 42% at 103 is
  // far enough away to be shown.
  EXPECT_EQ(details, (std::vector<std::string>{"Transcribing dual.mkv (10%)", "Transcribing dual.mkv (42%)"}));
  // Each of the four reports is a checkpoint, shown or not, so a stop does not have to wait for
  // the next visible one.
  EXPECT_EQ(checkpoints, 4);

  // The counter still stands at 4; without the reset the first report would already stop the run
  // instead of the second.
  checkpoints = 0;
  cancel_at = 2;
  EXPECT_THROW(run("transcribe"), JobCancelled);
  auto lines = transcript();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "new line");
  EXPECT_TRUE(leftover_wavs().empty());
}

TEST_F(DialogueTest, EmptyTranscriptClearsLinesAndShowsUnknownLanguage) {
  add_line(0, 1, "old");
  // No language and no segments is a valid answer, not an error: the old lines are replaced by
  // none, and the detail shows a question mark.
  script.answer = [](const fs::path&, const models::ProgressFn&) { return Transcript(std::nullopt, {}); };
  EXPECT_EQ(run("transcribe"), "whisper.cpp:small; original language of several; 0 segments; language ?");
  EXPECT_TRUE(transcript().empty());
}

// A whole-file run that loops: the stretch is transcribed again from a slice when the slice's
// run works; when it fails, the lines are stored as recognised, loop included, for the loop
// repair step to try again (repeats dropped would hide the loop and lose the lines).
TEST_F(DialogueTest, ATranscriptWhoseLoopCannotBeRedoneKeepsItsLinesForLoopRepair) {
  bool slices_fail = true;
  script.answer = [&](const fs::path& audio, const models::ProgressFn&) -> Transcript {
    // The whole-file run is known by the name of its wav; other audio is a slice cut out for the
    // loop.
    if (audio.filename() != "asr-" + asset_id + ".wav") {
      if (slices_fail) throw std::runtime_error("slice failed");
      return Transcript(std::string("ja"), {seg(0.5, 1.5, "Once.")});
    }
    std::vector<TranscriptSegment> segs = {seg(0.0, 0.9, "Before.")};
    // Five equal lines half a second apart, from 1.0 to 3.4 s. With one line before and one after,
    // that makes 7.
    for (int i = 0; i < 5; ++i) segs.push_back(seg(1.0 + i * 0.5, 1.4 + i * 0.5, "Again!"));
    segs.push_back(seg(5.0, 5.8, "After."));
    return Transcript(std::string("ja"), segs);
  };
  EXPECT_EQ(run("transcribe"), "whisper.cpp:small; original language of several; 7 segments; language ja");
  EXPECT_EQ(transcript().size(), 7u);
  slices_fail = false;
  // The five repeats give way to the one line of the slice: 1 + 1 + 1 = 3.
  EXPECT_EQ(run("transcribe"), "whisper.cpp:small; original language of several; 3 segments; language ja");
  auto lines = transcript();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "Once.");
  EXPECT_TRUE(leftover_wavs().empty());
}

// ---- loop repair --------------------------------------------------------------------------

TEST_F(DialogueTest, LoopRepairSkipsWithoutLoopsBeforeAnyAudioOrModel) {
  EXPECT_EQ(skip_reason("unloop"), "no loops");
  add_line(0, 1, "a");
  add_line(1, 2, "b");
  EXPECT_EQ(skip_reason("unloop"), "no loops");
  // The stage looks at the stored lines first, and two different lines are no loop, so neither the
  // transcriber nor the engine is asked for.
  EXPECT_EQ(transcriber_asks, 0);
  EXPECT_TRUE(script.runs.empty());
}

// Offers whole-file transcription alone, the case in which loop repair has to skip.
class PlainTranscriber : public models::Transcriber {
 public:
  std::string model_id() const override { return "plain:x"; }
  Transcript transcribe(const fs::path&, const std::optional<std::string>&, const models::ProgressFn&) override {
    return Transcript(std::nullopt, {});
  }
};

// Seven lines with a loop of five in the middle. The neighbours have languages of their own, so a
// test can see whether a repair rewrites lines outside the stretch. The caller passes the insert
// function, as add_line is a protected member that a free function cannot call.
void add_loop(DialogueTest&, std::function<std::string(double, double, const std::string&,
                                                    const std::optional<std::string>&)> add) {
  add(0.0, 0.9, "Before.", "en");
  for (int i = 0; i < 5; ++i) add(1.0 + i * 0.5, 1.4 + i * 0.5, "Again!", "ja");
  add(5.0, 5.8, "After.", "fr");
}

TEST_F(DialogueTest, LoopRepairRedoesTheStretchAndKeepsEachLinesLanguage) {
  add_loop(*this, [this](double s, double e, const std::string& t, const std::optional<std::string>& l) {
    return add_line(s, e, t, "transcript", l);
  });
  // Marks a line outside the loop, whose vector has to survive the repair.
  conn().execute("UPDATE utterances SET vec = x'0102', vec_model = 'm', track = 'T' WHERE text = 'Before.'");
  script.answer = [](const fs::path&, const models::ProgressFn&) {
    return Transcript(std::string("ja"), {seg(1.1, 2.0, "Fixed one."), seg(2.5, 3.5, "Fixed two.")});
  };
  // Five repeats go and two new lines come: 7 - 5 + 2 = 4.
  EXPECT_EQ(run("unloop"), "1 stretches transcribed again; 7 -> 4 lines");
  auto lines = transcript();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "Before.");
  EXPECT_EQ(lines[0].language, std::optional<std::string>("en"));
  // The repair stores the lines without a track, so the T set above is gone, while text, language
  // and vector are kept.
  EXPECT_EQ(lines[0].track, std::nullopt);
  EXPECT_EQ(lines[1].text, "Fixed one.");
  EXPECT_EQ(lines[1].language, std::optional<std::string>("ja"));
  EXPECT_EQ(lines[3].text, "After.");
  EXPECT_EQ(lines[3].language, std::optional<std::string>("fr"));
  // An unchanged line keeps its meaning vector.
  EXPECT_EQ(text("SELECT vec_model FROM utterances WHERE text = 'Before.'"), std::optional<std::string>("m"));
  EXPECT_TRUE(leftover_wavs().empty());
  // One slice for one stretch: the lines around it are not transcribed again.
  EXPECT_EQ(script.runs.size(), 1u);
}

TEST_F(DialogueTest, ALoopRepairThatFailsKeepsEveryLineAndStaysDue) {
  add_loop(*this, [this](double s, double e, const std::string& t, const std::optional<std::string>& l) {
    return add_line(s, e, t, "transcript", l);
  });
  script.answer = [](const fs::path&, const models::ProgressFn&) -> Transcript {
    throw std::runtime_error("engine broke");
  };
  // The engine's error ends the step before any line is replaced.
  EXPECT_THROW(run("unloop"), std::runtime_error);
  EXPECT_EQ(transcript().size(), 7u);  // repeats not dropped: the loop is still there to repair
  EXPECT_TRUE(leftover_wavs().empty());
}

TEST_F(DialogueTest, LoopRepairSkips) {
  add_loop(*this, [this](double s, double e, const std::string& t, const std::optional<std::string>& l) {
    return add_line(s, e, t, "transcript", l);
  });
  DialogueServices plain = services;
  plain.transcriber = [](const StageContext&) { return std::make_shared<PlainTranscriber>(); };
  auto ctx = context("unloop");
  try {
    // Called directly with the altered copy of the services, as run() passes the fixture's own.
    stage_unloop(ctx, plain);
    FAIL();
  } catch (const StageSkipped& s) {
    EXPECT_STREQ(s.reason(), "this speech engine can't redo part of a file");
  }
  conn().commit();
  auto twin = asset(lib, (dir() / "lib" / "twin.mkv").string(), "fp-dual");
  // From here on a finished twin exists. Its transcript takes precedence over a repair of this
  // file's lines, so the step skips and the seven lines stay as they are.
  index::set_stage(conn(), twin, "transcribe", 1, "done", "x", std::nullopt);
  EXPECT_EQ(skip_reason("unloop"), "an identical file's transcript is used");
  EXPECT_EQ(transcript().size(), 7u);
}

// ---- meaning vectors ----------------------------------------------------------------------

TEST_F(DialogueTest, MeaningVectorsInBatchesAsHalfPrecisionRows) {
  EXPECT_EQ(skip_reason("semantic"), "no text");
  // One more than a batch holds, so the lines need a second call.
  for (int i = 0; i < 257; ++i) add_line(i, i + 0.5, "line " + std::to_string(i));
  conn().execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, caption) VALUES ('s1', ?, 0, 0, 1, 0.5, 't', 'a cat')",
                 {asset_id});
  conn().execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES ('s2', ?, 1, 1, 2, 1.5, 't')", {asset_id});
  EXPECT_EQ(run("semantic"), "257 lines, 1 descriptions; hash-384");
  // 256 lines, the one left over, then the caption by itself: lines and captions do not share a
  // batch. Each of the three batches has its checkpoint.
  EXPECT_EQ(embedder->calls, (std::vector<size_t>{256, 1, 1}));
  EXPECT_EQ(checkpoints, 3);
  // 384 values of 2 bytes each make 768.
  EXPECT_EQ(count("SELECT COUNT(*) FROM utterances WHERE length(vec) = 768 AND vec_model = 'hash-384'"), 257);
  auto v = conn().query_one("SELECT vec FROM utterances WHERE text = 'line 7'")->blob("vec");
  auto want = HashEmbedder::vector_of("line 7");
  EXPECT_EQ(v, util::to_float16_bytes(want));
  EXPECT_EQ(text("SELECT vec_model FROM shots WHERE id = 's1'"), std::optional<std::string>("hash-384"));
  // A shot without a caption has no text to embed and is not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE id = 's2' AND caption_vec IS NULL"), 1);
  conn().commit();
  // Run again (as after a stop that came once the last batch was stored, before the step was
  // recorded): the texts have their vectors, and the step says so instead of "no text".
  EXPECT_EQ(run("semantic"), "257 lines, 1 descriptions already embedded; hash-384");
  // Another model makes every text due again.
  embedder = std::make_shared<HashEmbedder>("other");
  EXPECT_EQ(run("semantic"), "257 lines, 1 descriptions; other");
}

TEST_F(DialogueTest, MeaningVectorsStopBetweenBatchesKeepingStoredOnes) {
  for (int i = 0; i < 600; ++i) add_line(i, i + 0.5, "l" + std::to_string(i));
  // The batches are 256, 256 and 88. The third checkpoint throws before the last one is stored,
  // which leaves 2 * 256 = 512.
  cancel_at = 3;
  EXPECT_THROW(run("semantic"), JobCancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM utterances WHERE vec IS NOT NULL"), 512);
  cancel_at = 0;
  // 600 - 512 = 88: lines that have a vector of this model are not embedded again, so a stopped
  // step picks up where it was.
  EXPECT_EQ(run("semantic"), "88 lines, 0 descriptions; hash-384");
  // One row more than there are texts: the stage must refuse such a matrix with an exception.
  embedder->extra_rows = 1;
  conn().execute("UPDATE utterances SET vec = NULL");
  EXPECT_THROW(run("semantic"), std::invalid_argument);
}

// ---- translation --------------------------------------------------------------------------

TEST_F(DialogueTest, TranslationStoresTaggedLinesWithVectorsOfTheSearchedText) {
  add_line(1, 2, "こんにちは", "transcript", "ja");
  add_line(3, 4, "(empty)", "transcript", "ja");
  add_line(5, 6, "Hello", "transcript", "en-US");
  add_line(7, 8, "字幕", "subtitle", "ja");
  // The two Japanese transcript lines count. The en-US line is already in the target language, and
  // the subtitle line does not come from the transcript. The line with the empty answer is counted
  // but not stored, so one row follows.
  EXPECT_EQ(run("translate"), "2 lines into en; tag-translator");
  EXPECT_EQ(llama_stops, 1);
  auto rows = conn().query("SELECT start_sec, end_sec, text, language, vec, vec_model, track, words_json FROM "
                           "utterances WHERE source = 'translation'");
  conn().commit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].real("start_sec"), 1.0);
  EXPECT_EQ(rows[0].real("end_sec"), 2.0);
  EXPECT_EQ(rows[0].text("text"), "[en] こんにちは");
  EXPECT_EQ(rows[0].text("language"), "en");
  // The searched text is embedded, not the stored one, and in the same step, so the translation
  // does not wait for a semantic run to get its vector.
  EXPECT_EQ(rows[0].blob("vec"), util::to_float16_bytes(HashEmbedder::vector_of("searched こんにちは")));
  EXPECT_EQ(rows[0].text("vec_model"), "hash-384");
  EXPECT_TRUE(rows[0].is_null("track") && rows[0].is_null("words_json"));
  // Again: replaced, not added.
  run("translate");
  EXPECT_EQ(count("SELECT COUNT(*) FROM utterances WHERE source = 'translation'"), 1);
}

TEST_F(DialogueTest, TranslationSkipsAndStops) {
  // The language is compared without regard to case, and a line without a language is not taken
  // for a foreign one.
  add_line(1, 2, "Hello", "transcript", "EN");
  add_line(2, 3, "Untagged", "transcript", std::nullopt);
  EXPECT_EQ(skip_reason("translate"), "no speech in other languages than 'en'");
  add_line(3, 4, "やあ", "transcript", "ja");
  cancel_at = 1;
  // The stop at the first checkpoint comes before a translation is stored.
  EXPECT_THROW(run("translate"), JobCancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM utterances WHERE source = 'translation'"), 0);
}

// ---- loudness -----------------------------------------------------------------------------

// The Japanese stream (the second audio stream) is the one transcribed: its loud first line
// must come out at least 6 dB above its quiet second line. The first (English) stream is one
// steady tone, on which both lines would measure the same.
TEST_F(DialogueTest, LoudnessIsMeasuredOnTheTranscribedStream) {
  auto loud = add_line(0.2, 1.8, "loud");
  auto quiet = add_line(2.2, 3.8, "quiet");
  // The Japanese tone falls from 0.5 to 0.05 at 2 s, between the two lines. A factor of ten is 20
  // dB, well over the 6 dB asked for below.
  EXPECT_EQ(run("loudness"), "2 lines, 1 loud");
  auto l = conn().query_one("SELECT loudness FROM utterances WHERE id = ?", {loud})->real(0);
  auto q = conn().query_one("SELECT loudness FROM utterances WHERE id = ?", {quiet})->real(0);
  conn().commit();
  EXPECT_GE(l - q, 6.0);
  // With the preference "dub" the English stream is the transcribed one: both lines alike.
  conn().execute("UPDATE libraries SET audio_pref = 'dub' WHERE id = ?", {lib});
  // The stream is chosen anew from the library's preference, and a second run overwrites the
  // stored levels.
  EXPECT_EQ(run("loudness"), "2 lines, 0 loud");
  l = conn().query_one("SELECT loudness FROM utterances WHERE id = ?", {loud})->real(0);
  q = conn().query_one("SELECT loudness FROM utterances WHERE id = ?", {quiet})->real(0);
  conn().commit();
  EXPECT_NEAR(l - q, 0.0, 0.5);
}

TEST_F(DialogueTest, LoudnessSkipsAndFailures) {
  EXPECT_EQ(skip_reason("loudness"), "no dialogue");
  add_line(10, 11, "past the end");
  // The audio ends at 6 s. A line beyond it still counts but has nothing to measure, so its
  // loudness stays NULL and the step does not fail.
  EXPECT_EQ(run("loudness"), "1 lines, 0 loud");
  EXPECT_EQ(count("SELECT COUNT(*) FROM utterances WHERE loudness IS NULL"), 1);
  // A file probed without audio is skipped, whereas a missing file with audio listed, as further
  // down, is an error.
  set_streams(R"({"audio": [], "subtitle": []})");
  EXPECT_EQ(skip_reason("loudness"), "no audio");
  set_streams(AUDIO_JA_EN);
  fs::remove(media);
  try {
    run("loudness");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("audio decoding failed: ", 0), 0u) << e.what();
  }
}

// The levels read ahead are those the step would decode itself, and the step measures with
// them without decoding again (ffmpeg is gone by then). Nothing is read for a file the step
// would not decode.
TEST_F(DialogueTest, LoudnessLevelsReadAheadServeTheStep) {
  struct Case {
    std::string name;
    std::optional<std::string> streams;
    bool lines;
    bool read;
  };
  const std::vector<Case> cases = {
      {"no line yet", AUDIO_JA_EN, false, false},
      {"no audio stream", R"({"audio": [], "subtitle": []})", true, false},
      {"never probed", std::nullopt, true, false},
      {"lines and audio", AUDIO_JA_EN, true, true},
  };
  for (const auto& c : cases) {
    conn().execute("DELETE FROM utterances WHERE asset_id = ?", {asset_id});
    if (c.lines) {
      add_line(0.2, 1.8, "loud");
      add_line(2.2, 3.8, "quiet");
    }
    set_streams(c.streams);
    // Set for each case, as a case that reads levels leaves a path behind that cannot be started.
    settings.ffmpeg_path = "ffmpeg";
    auto ctx = context("loudness");
    // A null result means that nothing was read, and the cast keeps a null pointer null.
    auto read = std::dynamic_pointer_cast<LevelsRead>(read_levels_ahead(ctx, services));
    EXPECT_EQ(read != nullptr, c.read) << c.name;
    if (!read) continue;
    // The Japanese stream, the transcribed one: second among the audio streams.
    EXPECT_EQ(read->position, 1) << c.name;
    // The position counts audio streams from 0, unlike the stream index, which is 2 for the same
    // stream.
    EXPECT_EQ(read->levels, decode_levels(media, "ffmpeg", 1)) << c.name;
    // With no ffmpeg to start, the step can succeed only with the levels handed over.
    settings.ffmpeg_path = "/nowhere/ffmpeg";
    auto step = context("loudness");
    step.on_prepared = [read] { return read; };
    EXPECT_EQ(stage_loudness(step, services), "2 lines, 1 loud") << c.name;
    conn().commit();
  }
}

// ---- exchanges ----------------------------------------------------------------------------

TEST_F(DialogueTest, ExchangesAreEmbeddedAndStored) {
  auto a = add_line(0, 1, "Go!", "transcript");
  auto b = add_line(1.5, 2, " Now. ", "transcript");
  EXPECT_EQ(run("exchanges"), "1 exchanges; hash-384");
  auto row = conn().query_one("SELECT start_sec, end_sec, text, line_ids, vec, vec_model FROM dialogue_windows");
  conn().commit();
  ASSERT_TRUE(row);
  // The lines are trimmed and joined by one space, so " Now. " loses its own spaces.
  EXPECT_EQ(row->text("text"), "Go! Now.");
  // The ids are kept as a JSON list in line order, which ties the exchange to its lines.
  EXPECT_EQ(row->text("line_ids"), "[\"" + a + "\", \"" + b + "\"]");
  EXPECT_EQ(row->blob("vec").size(), 768u);
  EXPECT_EQ(row->text("vec_model"), "hash-384");
  EXPECT_EQ(checkpoints, 1);
  conn().execute("DELETE FROM utterances WHERE id = ?", {b});
  // With b gone one line is left, and a single line makes no exchange.
  EXPECT_EQ(skip_reason("exchanges"), "no dialogue");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dialogue_windows"), 1);  // a skip leaves them
}

TEST_F(DialogueTest, ExchangesBatchBy256) {
  for (int i = 0; i < 602; ++i) add_line(i, i + 0.5, "x");
  // Two fewer than the lines: a window of three lines moved on by one fits 602 - 3 + 1 = 600
  // times.
  EXPECT_EQ(run("exchanges"), "600 exchanges; hash-384");
  // 256 + 256 + 88 = 600, with a checkpoint for each batch.
  EXPECT_EQ(embedder->calls, (std::vector<size_t>{256, 256, 88}));
  EXPECT_EQ(checkpoints, 3);
}

// ---- registration -------------------------------------------------------------------------

TEST(DialogueRegistration, StagesFollowTheServicesGiven) {
  StageRegistry bare;
  add_dialogue_stages(bare);
  // Stages that need an embedder or a translator are not registered without one. The names come
  // back in alphabetical order here, not in the order the steps depend on each other.
  EXPECT_EQ(bare.names(), (std::vector<std::string>{"loudness", "transcribe", "unloop"}));
  EXPECT_TRUE(bare.prepare());
  EXPECT_EQ(bare.read_ahead_stage(), "loudness");
  EXPECT_TRUE(bare.read_ahead());
  StageRegistry full;
  DialogueServices s;
  s.text_embedder = [](const StageContext&) { return std::make_shared<HashEmbedder>(); };
  s.translator = [](const StageContext&) { return std::make_shared<TagTranslator>(); };
  add_dialogue_stages(full, s);
  EXPECT_EQ(full.names(), (std::vector<std::string>{"exchanges", "loudness", "semantic", "transcribe", "translate",
                                                    "unloop"}));
}

TEST(VoiceStream, TheTranscribedStreamWithoutMeasuring) {
  media::AudioStream eng, jpn, untagged;
  eng.index = 1;
  eng.language = "eng";
  eng.default_ = true;
  jpn.index = 2;
  jpn.language = "jpn";
  untagged.index = 3;
  // English is the default stream, yet "original" takes the Japanese one; "dub" takes the stream
  // in the language given. The result is the stream index, not a position in the list.
  EXPECT_EQ(voice_stream({eng, jpn}, "original", "en"), 2);
  EXPECT_EQ(voice_stream({eng, jpn}, "dub", "en"), 1);
  // Two unnamed streams would need levels: none are measured, the first stands.
  media::AudioStream other = untagged;
  other.index = 4;
  EXPECT_EQ(voice_stream({untagged, other}, "original", "en"), 3);
  // Without streams there is no index to return, so a caller has to check for audio first.
  EXPECT_THROW(voice_stream({}, "original", "en"), std::invalid_argument);
}

TEST(WordsJson, Form) {
  EXPECT_EQ(words_json({}), std::nullopt);
  // 0.125 is a tie and goes to the even digit, 0.12. 1.005 has no exact double and lies just
  // below, so it becomes 1.0. Whole numbers keep one decimal, and the text stays UTF-8 instead of
  // being escaped.
  EXPECT_EQ(words_json({{"Ça", 0.125, 1.0}, {"va", 1.005, 2.333333}}),
            std::optional<std::string>("[[\"Ça\", 0.12, 1.0], [\"va\", 1.0, 2.33]]"));
}

}  // namespace
}  // namespace reelkit::ingest::stages
