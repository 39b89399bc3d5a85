// The dialogue stages inside a real scan: the runner with the real probe stages, the audio
// prepared ahead on its prefetch thread, a stand-in speech engine behind the real transcriber,
// over generated media (a dual-audio video with a Japanese default stream, its byte copy, a 5.1
// track, a mono tone and a spoken espeak-ng track).
#include <gtest/gtest.h>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/process.h"
#include "tests/stages/scan_media.h"
#include "tests/support/support.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
using ingest::testing::run_ffmpeg;

// Gives the same two lines for whatever audio it gets and notes the file name of each run. The
// list belongs to the test and must outlive the transcriber that holds the engine.
class OneAnswerEngine : public speech::SpeechEngine {
 public:
  explicit OneAnswerEngine(std::vector<std::string>* runs) : runs_(runs) {}
  models::Transcript run(const fs::path& audio, const std::optional<std::string>&, const models::ProgressFn& progress,
                         bool) override {
    runs_->push_back(audio.filename().string());
    // The callback may be empty, and calling an empty std::function throws.
    if (progress) progress(1.0);
    // 0.456 is there to show the rounding: it is stored as 0.46. The second line has no words, so
    // its words_json must be NULL.
    models::TranscriptSegment a{0.1, 0.9, "Hello there.", {{"Hello", 0.1, 0.456}, {"there.", 0.5, 0.9}}};
    models::TranscriptSegment b{1.0, 1.8, "Bye.", {}};
    return models::Transcript(std::string("ja"), {a, b});
  }

 private:
  std::vector<std::string>* runs_;
};

class NullEmbedder : public PassageEmbedder {
 public:
  std::string model_id() const override { return "stand-in-384"; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    models::Matrix m;
    m.rows = texts.size();
    m.cols = 384;
    m.data.assign(m.rows * m.cols, 0.0f);
    // A single 1 per row gives vectors of length 1; the modulo keeps the column in range past 384
    // texts.
    for (size_t r = 0; r < m.rows; ++r) m.row(r)[r % 384] = 1.0f;
    return m;
  }
};

TEST(DialogueScan, IndexesSpeechOfGeneratedMedia) {
  reelkit::testing::Scratch scratch("rk-dialogue-scan");
  const fs::path media = scratch / "media";
  fs::create_directories(media);
  // The container has video at 0, Japanese at 1 and English at 2. Two tagged languages are what
  // gives the step its detail "original language of several".
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=2", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
              "-f", "lavfi", "-i", "sine=frequency=500:duration=2", "-map", "0", "-map", "1", "-map", "2", "-c:v",
              "mpeg4", "-c:a", "aac", "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
              "-disposition:a:0", "default", "-disposition:a:1", "0", (media / "dual.mkv").string()});
  // Copied, not encoded again, as a transcript is reused for identical content. The space in the
  // name sorts before the dot, which puts the copy first in path order.
  fs::copy_file(media / "dual.mkv", media / "dual copy.mkv");
  // The 5.1 layout has a centre channel, the case in which the detail reads "centre channel"
  // instead of "downmix".
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:duration=2", "-af", "aformat=channel_layouts=5.1(side)",
              "-c:a", "flac", (media / "surround.mkv").string()});
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "1", (media / "mono.wav").string()});
  // Needs espeak-ng on the machine: the test cannot go on without it.
  auto spoken = util::run_process({"espeak-ng", "-w", (media / "spoken.wav").string(), "Hello there. Goodbye now."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;

  Settings settings;
  settings.data_dir = scratch / "data";
  settings.model_idle_unload_sec = 0;
  settings.keep_awake_while_scanning = false;
  settings.low_priority = false;
  index::Database db(settings.db_path());
  const std::string lib = db.session([&](index::Connection& c) { return index::create_library(c, media).id; });

  std::vector<std::string> runs;
  speech::TranscriberOptions topts;
  // The real transcriber gets its engine from this factory, so the scan runs the transcriber's own
  // code around a fixed answer.
  topts.factory = [&runs](const speech::EnginePlan&, const fs::path&, double) {
    return std::make_unique<OneAnswerEngine>(&runs);
  };
  // Fixed values, so the run does not depend on the hardware of the machine it runs on.
  topts.hardware = [] { return Hardware{4, 8.0, false, false}; };
  auto whisper = std::make_shared<speech::WhisperTranscriber>(
      settings, speech::EnginePlan{"whisper.cpp", "cpu", "small", 4, "q8_0", 1, 8, 1}, std::nullopt, false, topts);
  DialogueServices services;
  // Each ask returns the one shared transcriber, so the runs of all files land in the same list.
  services.transcriber = [whisper](const StageContext&) { return whisper; };
  services.text_embedder = [](const StageContext&) { return std::make_shared<NullEmbedder>(); };
  // Free space is not under test here; the empty check keeps a nearly full disk from failing the
  // step.
  services.ensure_free = [](const fs::path&, int64_t, double, const std::string&) {};
  auto registry = std::make_shared<StageRegistry>();
  add_probe_stages(*registry);
  add_dialogue_stages(*registry, services);
  RunnerOptions options;
  options.stages = registry;
  options.keep_awake = [](bool) { return false; };
  options.ensure_free = [](const fs::path&, double, const std::string&) {};
  auto runner = std::make_unique<IngestRunner>(db, settings, options);
  index::Job job = runner->run_index_sync(lib);
  runner->shutdown();
  // The job completes although the files end up partial: a failed step counts against its file,
  // not against the job.
  ASSERT_EQ(job.status, "completed") << job.error.value_or("");

  auto step = [&](const std::string& name, const std::string& stage) -> std::string {
    return db.session([&](index::Connection& c) {
      auto row = c.query_one(
          "SELECT s.status, s.detail FROM asset_stages s JOIN media_assets a ON a.id = s.asset_id "
          "WHERE a.path = ? AND s.stage = ?",
          {(media / name).string(), stage});
      if (!row) return std::string("(none)");
      std::string d = row->text("detail");
      // Cuts a bracketed ending off the detail. Without one, rfind returns npos and substr keeps
      // the whole text.
      return row->text("status") + ": " + d.substr(0, d.rfind(" ["));
    });
  };
  const std::string dual = step("dual.mkv", "transcribe");
  const std::string copy = step("dual copy.mkv", "transcribe");
  const std::string transcribed = "done: whisper.cpp:small; original language of several; 2 segments; language ja";
  const std::string reused = "done: reused the transcript of an identical file";
  // Files are scanned in path order: the copy comes first and the original reuses its lines.
  EXPECT_EQ(copy, transcribed);
  EXPECT_EQ(dual, reused);
  EXPECT_EQ(step("surround.mkv", "transcribe"),
            "done: whisper.cpp:small; centre channel; 2 segments; language ja");
  EXPECT_EQ(step("mono.wav", "transcribe"), "done: whisper.cpp:small; downmix; 2 segments; language ja");
  EXPECT_EQ(step("spoken.wav", "transcribe"), "done: whisper.cpp:small; downmix; 2 segments; language ja");
  EXPECT_EQ(runs.size(), 4u);  // the byte copy was not transcribed
  EXPECT_EQ(step("mono.wav", "unloop"), "skipped: no loops");
  EXPECT_EQ(step("mono.wav", "semantic"), "done: 2 lines, 0 descriptions; stand-in-384");
  // Just the start is compared, as the number of loud lines depends on the synthesised voice.
  EXPECT_EQ(step("spoken.wav", "loudness").rfind("done: 2 lines, ", 0), 0u) << step("spoken.wav", "loudness");

  // These lines belong to the file that was not transcribed itself, so they show that text,
  // language and word times are carried over with a reuse. A failed ASSERT in here leaves the
  // lambda, not the test.
  db.session([&](index::Connection& c) {
    auto rows = c.query(
        "SELECT u.text, u.language, u.words_json FROM utterances u JOIN media_assets a ON a.id = u.asset_id "
        "WHERE a.path = ? AND u.source = 'transcript' ORDER BY u.start_sec",
        {(media / "dual.mkv").string()});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("text"), "Hello there.");
    EXPECT_EQ(rows[0].text("language"), "ja");
    EXPECT_EQ(rows[0].text("words_json"), "[[\"Hello\", 0.1, 0.46], [\"there.\", 0.5, 0.9]]");
    EXPECT_TRUE(rows[1].is_null("words_json"));
    // All five files take the language of their lines, the one with the reused transcript
    // included.
    EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM media_assets WHERE language = 'ja'")->integer(0), 5);
    // The picture and voice stages are not in this scan's registry: their steps fail (the files
    // read partial), and nothing else does.
    auto files = c.query("SELECT path, status, error FROM media_assets");
    ASSERT_EQ(files.size(), 5u);
    for (const auto& f : files) {
      EXPECT_EQ(f.text("status"), "partial") << f.text("path");
      const std::string error = f.text("error");
      size_t start = 0;
      // Walks the parts separated by "; ". For "a; b" the first end is 1 and start moves to 3;
      // then find returns npos, min turns it into the length 4, and start becomes 6, which ends
      // the loop.
      while (start < error.size()) {
        size_t end = std::min(error.find("; ", start), error.size());
        const std::string part = error.substr(start, end - start);
        EXPECT_TRUE(part == "visual: not in this build" || part == "frames: not in this build" ||
                    part == "voices: not in this build")
            << f.text("path") << ": " << part;
        start = end + 2;
      }
    }
  });
  std::vector<std::string> left;
  // directory_iterator throws on a missing directory, hence the check before it.
  if (fs::exists(settings.cache_dir()))
    for (const auto& e : fs::directory_iterator(settings.cache_dir()))
      if (e.path().filename().string().rfind("asr-", 0) == 0) left.push_back(e.path().filename().string());
  // The message is evaluated on failure only, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace reelkit::ingest::stages
