/*
 * Runs transcribe_file inside the test with replaced tools, then runs the built agent as a child
 * process for the parts that need real files and ffmpeg. The fixture's tools hand back fixed
 * probe, choice and extraction results and a transcriber that notes what it was given in the
 * fixture's seen_. After the call returns, a test compares the exit status, the two output streams
 * and those notes. The notes live in the fixture because the transcriber belongs to the code under
 * test, so a test has no hold on it.
 */
#include "reelkit/app/transcribe_command.h"

#include <gtest/gtest.h>

#include "reelkit/models/hub.h"

#include <sstream>

#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "tests/support/support.h"

namespace reelkit::cli {
namespace {

namespace fs = std::filesystem;
using models::Transcript;
using models::TranscriptSegment;

// What the transcriber was asked for and what it saw on disk at that moment.
struct Seen {
  std::optional<std::string> model;
  fs::path wav;
  // Taken while transcribe runs. The wav is deleted before transcribe_file returns, so a check
  // made afterwards could not tell that it had been there.
  bool wav_existed = false;
  bool closed = false;
  std::optional<std::string> language;
};

class StandIn : public CommandTranscriber {
 public:
  // The Seen is not owned and must outlive this object.
  StandIn(Seen* seen, std::function<Transcript()> result) : seen_(seen), result_(std::move(result)) {}
  // Puts the model name the factory received into the printed header, so "tiny" shows as
  // whisper.cpp:tiny, and "?" would show that no name arrived.
  std::string model_id() const override { return "whisper.cpp:" + seen_->model.value_or("?"); }
  std::string device() const override { return "cpu"; }
  int threads() const override { return 6; }
  // Notes everything before calling result_, because result_ may throw and the failure test still
  // reads wav and wav_existed afterwards.
  Transcript transcribe(const fs::path& wav, const std::optional<std::string>& language) override {
    seen_->wav = wav;
    seen_->wav_existed = fs::exists(wav);
    seen_->language = language;
    return result_();
  }
  void close() override { seen_->closed = true; }

 private:
  Seen* seen_;
  std::function<Transcript()> result_;
};

class TranscribeCommandTest : public ::testing::Test {
 protected:
  // Builds the replaced tools. A duration of nullopt means the probe found none, and audio = false
  // gives a probe result without streams. The transcriber factory captures this, so the tools must
  // not be used after the fixture is gone.
  TranscribeTools tools(std::optional<double> duration, std::function<Transcript()> result, bool audio = true) {
    TranscribeTools t;
    t.probe = [duration, audio](const fs::path&, const Settings&) {
      media::ProbeResult p;
      p.duration_sec = duration;
      if (audio) p.audio_streams.push_back(media::AudioStream{1, "aac", 2});
      return p;
    };
    // An empty answer stands for a file without sound. Otherwise the stream number 1 and the text
    // here are what the first printed line is expected to show.
    t.choose = [](const fs::path&, const media::ProbeResult& p, const Settings&) -> std::optional<ChosenAudio> {
      if (p.audio_streams.empty()) return std::nullopt;
      return ChosenAudio{1, 0, "loudest channel"};
    };
    // Four bytes are enough, since the transcriber only looks at whether the file exists.
    t.extract = [](const fs::path&, const ChosenAudio&, const fs::path& dest, const Settings&) {
      testing::write_text(dest, "RIFF");
    };
    // The model is noted when the factory runs, which is how NoAudioStreams can tell that it never
    // ran.
    t.transcriber = [this, result](const Settings&, const std::optional<std::string>& model) {
      seen_.model = model;
      return std::make_unique<StandIn>(&seen_, result);
    };
    return t;
  }
  // The scratch folder is the data folder, so a preferences.json written to dir_ is the one the
  // command reads.
  Settings settings() {
    Settings s;
    s.data_dir = dir_.root();
    s.low_priority = false;
    return s;
  }
  testing::Scratch dir_{"rk-transcribe-cmd"};
  Seen seen_;
  std::ostringstream out_, err_;
};

// The times exercise the column format: 1.0 is padded to seven characters as "   1.00", and
// 1234.567 rounds to 1234.57, which fills the same width.
Transcript two_lines() {
  TranscriptSegment a;
  a.start_sec = 1.0;
  a.end_sec = 2.5;
  a.text = "Hello.";
  TranscriptSegment b;
  b.start_sec = 1234.567;
  b.end_sec = 1240.0;
  b.text = "Goodbye.";
  return Transcript(std::string("ja"), {a, b});
}

TEST_F(TranscribeCommandTest, PrintsTheAudioTimedLinesLanguageAndSpeed) {
  Settings s = settings();
  s.whisper_language = "ja";
  int rc = transcribe_file({dir_ / "clip.mkv", std::string("tiny"), false}, s, tools(600.0, two_lines), out_, err_);
  EXPECT_EQ(rc, 0);
  std::istringstream lines(out_.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Stops here on a wrong count, because the checks below index got[0] to got[3].
  ASSERT_EQ(got.size(), 4u) << out_.str();
  EXPECT_EQ(got[0], "audio: stream 1, loudest channel; model: whisper.cpp:tiny on cpu (6 threads)");
  EXPECT_EQ(got[1], "[   1.00 -    2.50] Hello.");
  EXPECT_EQ(got[2], "[1234.57 - 1240.00] Goodbye.");
  // Elapsed time differs from run to run, so only its shape is checked. The "x real time" part
  // appears because the probe gave a duration, 600 s.
  EXPECT_TRUE(util::Regex(R"(language ja; \d+\.\ds \(includes model load\), \d+\.\dx real time)").fullmatch(got[3]))
      << got[3];
  EXPECT_EQ(seen_.model, std::optional<std::string>("tiny"));
  // This is the language passed in from the settings. The "ja" in the printed line is checked
  // apart from it, through got[3].
  EXPECT_EQ(seen_.language, std::optional<std::string>("ja"));
  EXPECT_EQ(seen_.wav.filename(), "a.wav");
  EXPECT_TRUE(seen_.wav_existed);
  EXPECT_FALSE(fs::exists(seen_.wav));
  // The wav's own temporary folder must go too, not just the file in it.
  EXPECT_FALSE(fs::exists(seen_.wav.parent_path()));
  EXPECT_TRUE(seen_.closed);
  EXPECT_TRUE(err_.str().empty());
}

TEST_F(TranscribeCommandTest, NoDurationNoLanguageAndThePreferenceModel) {
  testing::write_text(dir_ / "preferences.json", R"({"whisper_model": "base"})");
  auto none = [] { return Transcript(std::nullopt, {}); };
  EXPECT_EQ(transcribe_file({dir_ / "clip.wav", std::nullopt, false}, settings(), tools(std::nullopt, none), out_, err_),
            0);
  std::string text = out_.str();
  EXPECT_NE(text.find("model: whisper.cpp:base on cpu"), std::string::npos) << text;
  // The \z allows nothing after the language line, so an unknown duration must leave out the speed
  // altogether.
  EXPECT_TRUE(util::Regex(R"(\nlanguage None; \d+\.\ds \(includes model load\)\n\z)").search(text)) << text;
  out_.str("");
  EXPECT_EQ(transcribe_file({dir_ / "clip.wav", std::string(), false}, settings(), tools(0.0, none), out_, err_), 0);
  EXPECT_NE(out_.str().find("model: whisper.cpp:base"), std::string::npos);  // empty --model: the preference
  EXPECT_EQ(out_.str().find("real time"), std::string::npos);                 // a zero duration gives no speed
}

TEST_F(TranscribeCommandTest, NoAudioStreams) {
  EXPECT_EQ(transcribe_file({dir_ / "silent.mp4", std::nullopt, false}, settings(), tools(10.0, two_lines, false),
                            out_, err_),
            1);
  // Exact text on the error stream and nothing on the other: the "audio:" header must not be
  // printed before the choice has succeeded.
  EXPECT_EQ(err_.str(), "no audio streams\n");
  EXPECT_TRUE(out_.str().empty());
  EXPECT_FALSE(seen_.model.has_value());  // nothing built
}

// A transcription that fails for a reason a user can act on ends with its one sentence and
// status 1; the extracted audio is gone either way.
TEST_F(TranscribeCommandTest, AFailedTranscriptionSaysWhyAndLeavesNoAudioBehind) {
  struct Case {
    std::function<Transcript()> fail;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {[]() -> Transcript { throw std::runtime_error("CTranslate2 is not in this build"); },
            "CTranslate2 is not in this build\n"},
           {[]() -> Transcript {
              // The long first text must not reach the user. The expected sentence is put together
              // from the other two arguments, the file name and the short reason.
              throw models::HubError("couldn't download x: Could not resolve host: huggingface.co",
                                     "ggml-base-q8_0.bin", "no network connection");
            },
            "couldn't download the speech model (ggml-base-q8_0.bin): no network connection\n"}}) {
    // Both streams belong to the fixture and gather text across rounds, while the comparison below
    // is exact.
    out_.str("");
    err_.str("");
    EXPECT_EQ(transcribe_file({dir_ / "clip.wav", std::nullopt, false}, settings(), tools(5.0, c.fail), out_, err_), 1);
    EXPECT_EQ(err_.str(), c.said);
    EXPECT_TRUE(seen_.wav_existed);
    EXPECT_FALSE(fs::exists(seen_.wav.parent_path()));
  }
  // A fault of the program itself is not turned into a sentence.
  auto fault = []() -> Transcript { throw std::logic_error("bad state"); };
  // The first case, a runtime_error, became a sentence with status 1; a logic_error has to pass
  // through to the caller.
  EXPECT_THROW(transcribe_file({dir_ / "clip.wav", std::nullopt, false}, settings(), tools(5.0, fault), out_, err_),
               std::logic_error);
}

// The command on the real program: usage errors, a file without sound, a file that is no media.
TEST(TranscribeCommandLine, RefusesFoldersAndReportsFilesWithoutSound) {
  const std::string agent = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";
  testing::Scratch s("rk-transcribe-cli");
  std::map<std::string, std::string> env = {{"RK_DATA_DIR", s.root().string()}, {"RK_LOW_PRIORITY", "0"}};
  // A folder or a missing path is a usage error, status 2. A file that exists but can't be
  // transcribed gives status 1, as the later runs show.
  EXPECT_EQ(util::run_process({agent, "transcribe", s.root().string()}, {.timeout_s = 30, .env_set = env}).exit_code, 2);
  EXPECT_EQ(util::run_process({agent, "transcribe", (s / "missing.wav").string()}, {.timeout_s = 30, .env_set = env})
                .exit_code,
            2);
  auto help = util::run_process({agent, "transcribe", "--help"}, {.timeout_s = 30, .env_set = env});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Transcribe one media file and print the result with timings (doesn't touch the index)."),
            std::string::npos);

  // One second of test picture with no audio input, so the file has a video stream only.
  auto made = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5",
                                 (s / "silent.mp4").string()},
                                {.timeout_s = 60});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto silent = util::run_process({agent, "transcribe", (s / "silent.mp4").string()}, {.timeout_s = 60, .env_set = env});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_TRUE(silent.out.empty()) << silent.out;
  EXPECT_NE(silent.err.find("no audio streams"), std::string::npos) << silent.err;

  // The dialogue layer's audio choice decides, and the line naming it comes first.
  auto tone = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:d=2", "-ac", "2",
                                 (s / "tone.wav").string()},
                                {.timeout_s = 60});
  ASSERT_EQ(tone.exit_code, 0) << tone.err;
  auto run = util::run_process({agent, "transcribe", (s / "tone.wav").string()}, {.timeout_s = 120, .env_set = env});
  // Only the start of the output is compared, with the model name left open and the exit status
  // unchecked, so this holds whether or not the transcription itself succeeds.
  EXPECT_EQ(run.out.rfind("audio: stream 0, downmix; model: ", 0), 0u) << run.out << run.err;

  testing::write_text(s / "notes.txt", "not media at all");
  auto text = util::run_process({agent, "transcribe", (s / "notes.txt").string()}, {.timeout_s = 60, .env_set = env});
  // The file exists, so this is status 1 and not a usage error. The wording of the complaint is
  // left open.
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(text.out.empty()) << text.out;
  EXPECT_FALSE(text.err.empty());
}

}  // namespace
}  // namespace reelkit::cli
