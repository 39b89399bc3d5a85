#include "reelkit/speech/whisper_cpp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "reelkit/models/hub.h"
#include "tests/speech/speech_test_util.h"
#include "tests/support/support.h"

namespace reelkit::speech {
namespace {

namespace fs = std::filesystem;
using util::json;
using V = std::vector<std::string>;

// The 4 becomes -t and the final 2 becomes -p in the expected arguments. The device and the
// compute type don't appear there at all.
const EnginePlan PLAN{"whisper.cpp", "vulkan", "large-v3-turbo", 4, "q8_0", 1, 8, 2};

// The whole list is compared, order included, so a new or moved option has to be entered here as
// well. Just two places vary: the value after -l, where a missing and an empty language both give
// auto, and the pair -mc 0 at the end when context is off.
TEST(WhisperCppArgsTest, ExactListPerOption) {
  const V head = {"/b/whisper-cli", "-m", "/m/model.bin", "-f", "/a/x.wav", "-l"};
  // The path after -of has no extension, because the program adds .json itself.
  const V middle = {"-oj", "-ojf", "-of", "/a/whisper-1/out", "-t", "4", "-p", "2", "-bs", "1", "-bo", "1",
                    "--vad", "-vm", "/m/vad.bin", "-vsd", "700", "-vp", "300", "-vt", "0.35", "-pp", "-np"};
  struct Case {
    const char* name;
    std::optional<std::string> language;
    bool context;
    std::string lang_arg;
    V tail;
  };
  const std::vector<Case> cases = {
      {"no language", std::nullopt, true, "auto", {}},
      {"empty language", std::string(), true, "auto", {}},
      {"japanese", std::string("ja"), true, "ja", {}},
      {"no context", std::string("en"), false, "en", {"-mc", "0"}},
  };
  for (const Case& c : cases) {
    V want = head;
    want.push_back(c.lang_arg);
    want.insert(want.end(), middle.begin(), middle.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(whisper_cpp_args("/b/whisper-cli", "/m/model.bin", "/a/x.wav", c.language, "/a/whisper-1/out", PLAN,
                               "/m/vad.bin", c.context),
              want)
        << c.name;
  }
}

// Builds a token as the program writes it, with offsets in milliseconds. Passing nullopt leaves p
// out altogether, which is not the same as a probability of zero.
json token(const std::string& text, int from, int to, std::optional<double> p = 0.5) {
  json t = {{"text", text}, {"offsets", {{"from", from}, {"to", to}}}};
  if (p) t["p"] = *p;
  return t;
}

json segment(int from, int to, const std::string& text, json tokens) {
  return {{"offsets", {{"from", from}, {"to", to}}}, {"text", text}, {"tokens", std::move(tokens)}};
}

TEST(ParseWhisperCppTest, WordsTimesAndScores) {
  json data = {{"result", {{"language", "en"}}},
               {"transcription",
                json::array({segment(12000, 15000, " Hello world",
                                     json::array({token("[_BEG_]", 0, 0, 0.9), token(" Hel", 2500, 2700, 0.5),
                                                  token("lo", 2700, 3000, 0.25), token(" world", 3100, 3600, std::nullopt),
                                                  token("<|endoftext|>", 3600, 3600, 0.1), token("", 3600, 3600),
                                                  token("[_TT_150]", 3600, 3600, 0.9)}))})}};
  Transcript t = parse_whisper_cpp(data);
  EXPECT_EQ(t.language, std::optional<std::string>("en"));
  ASSERT_EQ(t.segments.size(), 1u);
  const auto& s = t.segments[0];
  // Cut into sentences, the line spans its words.
  EXPECT_DOUBLE_EQ(s.start_sec, 12.0);
  // The segment itself ends at 15.0 s, but the last word ends at 3.6 + 9.5 = 13.1 s, and the line
  // follows the word.
  EXPECT_DOUBLE_EQ(s.end_sec, 13.1);
  EXPECT_EQ(s.text, "Hello world");
  ASSERT_EQ(s.words.size(), 2u);
  // Shifted by 12.0 - 2.5 = 9.5 s: the gap that voice detection cut out.
  EXPECT_EQ(s.words[0].text, "Hello");
  EXPECT_DOUBLE_EQ(s.words[0].start_sec, 12.0);
  EXPECT_DOUBLE_EQ(s.words[0].end_sec, 12.5);
  EXPECT_EQ(s.words[1].text, "world");
  EXPECT_DOUBLE_EQ(s.words[1].start_sec, 12.6);
  EXPECT_DOUBLE_EQ(s.words[1].end_sec, 13.1);
  ASSERT_TRUE(s.avg_logprob);
  // The mean of the two real tokens that have a probability, about -1.04. " world" has none and
  // doesn't count towards the divisor.
  EXPECT_NEAR(*s.avg_logprob, (std::log(0.5) + std::log(0.25)) / 2, 1e-12);
  EXPECT_FALSE(s.no_speech_prob);
  ASSERT_TRUE(s.compression_ratio);
  // Eleven bytes of text against a zlib stream of 19: 2 of header, 13 of data and 4 of checksum.
  EXPECT_DOUBLE_EQ(*s.compression_ratio, 11.0 / 19.0);
}

TEST(ParseWhisperCppTest, EdgeCases) {
  // An object without a transcription is an empty result and not an error, unlike a segment
  // without offsets at the end of this test.
  EXPECT_TRUE(parse_whisper_cpp(json::object()).segments.empty());
  EXPECT_FALSE(parse_whisper_cpp(json::object()).language);

  // Clamping into the segment; a word whose end falls before its start ends at its start.
  json clamp = {{"transcription", json::array({segment(1000, 2000, "ab",
                                                       json::array({token(" a", 500, 800), token(" b", 1900, 5000)}))})}};
  // The first token starts at 0.5 s and the segment at 1.0 s, so the words move by 0.5 s. The line
  // is copied out, since the transcript it comes from is a temporary.
  auto s = parse_whisper_cpp(clamp).segments.at(0);
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_DOUBLE_EQ(s.words[0].start_sec, 1.0);
  EXPECT_DOUBLE_EQ(s.words[1].start_sec, 2.0);  // 1.9 + 0.5 shifted, clamped to the end
  EXPECT_DOUBLE_EQ(s.words[1].end_sec, 2.0);

  // CJK tokens make a word each; "。" is glued to the one before.
  json ja = {{"transcription", json::array({segment(0, 3000, "今日は。",
                                                    json::array({token("今", 0, 100), token("日", 100, 200),
                                                                 token("は", 200, 300), token("。", 300, 400)}))})}};
  auto j = parse_whisper_cpp(ja).segments;
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> words;
  for (const auto& w : j[0].words) words.push_back(w.text);
  // Japanese has no spaces to mark words, so the leading-space rule alone would make a single word
  // of the whole line.
  EXPECT_EQ(words, (V{"今", "日", "は。"}));
  EXPECT_EQ(j[0].text, "今日は。");

  // Tiny probabilities count as 1e-6; zero or missing ones are left out; none at all: none.
  json probs = {{"transcription", json::array({segment(0, 1000, "x", json::array({token(" x", 0, 100, 1e-7),
                                                                                  token("y", 100, 200, 0.0)}))})}};
  // 1e-7 is raised to 1e-6, which gives about -13.8; the limit keeps one very unlikely token from
  // dragging the mean down further.
  EXPECT_NEAR(*parse_whisper_cpp(probs).segments.at(0).avg_logprob, std::log(1e-6), 1e-12);
  json nop = {{"transcription", json::array({segment(0, 1000, "x", json::array({token(" x", 0, 100, std::nullopt)}))})}};
  EXPECT_FALSE(parse_whisper_cpp(nop).segments.at(0).avg_logprob);
  json empty_text = {{"transcription", json::array({segment(0, 1000, "  ", json::array())})}};
  // The blank line itself stays in the result, or at(0) would throw; it merely has no ratio.
  EXPECT_FALSE(parse_whisper_cpp(empty_text).segments.at(0).compression_ratio);

  // Long segments are cut into sentences with the program's own spacing.
  json two = {{"transcription", json::array({segment(0, 4000, " Go now. Wait",
                                                     json::array({token(" Go", 0, 300), token(" now.", 300, 600),
                                                                  token(" Wait", 700, 1000)}))})}};
  // The full stop in " now." ends the first line. Its leading space is trimmed, while the space
  // between the words is kept.
  auto lines = parse_whisper_cpp(two).segments;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Go now.");
  EXPECT_EQ(lines[1].text, "Wait");

  json no_offsets = {{"transcription", json::array({json{{"text", "x"}}})}};
  // Half-formed output has to raise an error; a default time of zero would put the line in the
  // wrong place unnoticed.
  EXPECT_THROW(parse_whisper_cpp(no_offsets), json::exception);
}

TEST(CompressionRatioTest, ZlibStreamAtTheDefaultLevel) {
  // Three bytes become 11: 2 of header, 5 of data and 4 of checksum. Short texts therefore score
  // below 1, and the long run of one letter below scores high.
  EXPECT_DOUBLE_EQ(*compression_ratio("abc"), 3.0 / 11.0);
  EXPECT_FALSE(compression_ratio(""));
  EXPECT_GT(*compression_ratio(std::string(200, 'a')), 2.4);
}

// Compared as text, "b1000" would sort before "b999"; as numbers 999 is less than 1000. Leading
// zeros don't matter (05 is less than 6), a version that is the start of another is the lesser
// one, and equal versions are not less.
TEST(VersionLessTest, DigitRunsCompareAsNumbers) {
  EXPECT_TRUE(version_less("b999", "b1000"));
  EXPECT_FALSE(version_less("b1000", "b999"));
  EXPECT_TRUE(version_less("v1.9", "v1.10"));
  EXPECT_TRUE(version_less("v1.7", "v1.7.1"));
  EXPECT_TRUE(version_less("b5000", "b5000-vulkan"));
  EXPECT_FALSE(version_less("b5000", "b5000"));
  EXPECT_TRUE(version_less("b05", "b6"));
}

// ---- the engine with the stand-in program --------------------------------------------------

class FakeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::fake_whisper_cli())) << testing::fake_whisper_cli();
    testing::write_wav(dir_ / "in.wav", std::vector<int16_t>(1600, 0));
    reelkit::testing::write_text(dir_ / "vad.bin", "");
  }
  // An engine whose "model file" is the stand-in's script.
  WhisperCppEngine engine(json script, double stall = STALL_SEC) {
    script["args_log"] = (dir_ / "args.txt").string();
    reelkit::testing::write_text(dir_ / "script.json", script.dump());
    WhisperCppOptions o;
    o.program = testing::fake_whisper_cli();
    o.stall_sec = stall;
    // The callback holds this, so the engine must not outlive the fixture.
    o.fetch = [this](const PinnedFile& pinned, const std::string&, const std::string&, const std::string&) {
      return pinned.name == VAD_FILE.name ? dir_ / "vad.bin" : dir_ / "script.json";
    };
    return WhisperCppEngine(PLAN, dir_ / "models", 1.0, o);
  }
  // Counts the working folders left beside in.wav. It must give 0 after a failed run as well as
  // after a good one.
  size_t leftovers() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.root()))
      if (e.path().filename().string().rfind("whisper-", 0) == 0) ++n;
    return n;
  }
  reelkit::testing::Scratch dir_{"rk-whispercpp"};
};

TEST_F(FakeProgramTest, ReadsProgressAndTheJsonOutput) {
  json out = {{"result", {{"language", "de"}}},
              {"transcription", json::array({segment(0, 1000, " Hallo.", json::array({token(" Hallo.", 0, 900)}))})}};
  // Progress lines come with and without spaces and with text in front. The line without a
  // percentage is passed over, and 150 % is cut to 1.0, so four lines give three calls.
  auto e = engine({{"stderr", V{"whisper_print_progress_callback: progress =   5%", "progress=50%",
                                "nothing here", "progress = 150%"}},
                   {"output", out}});
  std::vector<double> seen;
  Transcript t = e.run(dir_ / "in.wav", std::string("de"), [&](double f) { seen.push_back(f); }, false);
  EXPECT_EQ(seen, (std::vector<double>{0.05, 0.5, 1.0}));
  EXPECT_EQ(t.language, std::optional<std::string>("de"));
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_EQ(t.segments[0].text, "Hallo.");
  V args;
  std::istringstream log(reelkit::testing::read_text(dir_ / "args.txt"));
  for (std::string l; std::getline(log, l);) args.push_back(l);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[args.size() - 2], "-mc");
  EXPECT_EQ(args.back(), "0");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(FakeProgramTest, FailuresOfTheProgramAreWhisperCppFailed) {
  struct Case {
    const char* name;
    json script;
    std::string message_start;
    std::string message_has;
  };
  const std::vector<Case> cases = {
      {"exit 1", {{"stderr", V{"loading", "error: failed to initialize whisper context"}}, {"exit", 1}},
       "whisper.cpp failed (1): ", "loading\nerror: failed to initialize whisper context"},
      {"exit 0 without output", {{"stderr", V{"done?"}}}, "whisper.cpp failed (0): ", "done?"},
      {"crash mid-file", {{"stderr", V{"progress = 10%"}}, {"crash", true}}, "whisper.cpp failed (134): ",
       "progress = 10%"},
  };
  for (const Case& c : cases) {
    auto e = engine(c.script);
    try {
      e.run(dir_ / "in.wav", std::nullopt, nullptr);
      ADD_FAILURE() << c.name;
    } catch (const WhisperCppFailed& err) {
      std::string m = err.what();
      EXPECT_EQ(m.rfind(c.message_start, 0), 0u) << c.name << ": " << m;
      EXPECT_NE(m.find(c.message_has), std::string::npos) << c.name << ": " << m;
    }
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

TEST_F(FakeProgramTest, GarbledOutputIsTheReadersErrorNotAProgramFailure) {
  auto e = engine({{"output", "{not json"}});
  // The parser's own exception gets through. As it isn't a WhisperCppFailed, the transcriber would
  // not start its CPU fall-back for it.
  EXPECT_THROW(e.run(dir_ / "in.wav", std::nullopt, nullptr), json::parse_error);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(FakeProgramTest, LastTwentyLinesAndAtMost1500Characters) {
  V lines;
  for (int i = 0; i < 30; ++i) lines.push_back("line " + std::to_string(i) + std::string(100, 'x'));
  auto e = engine({{"stderr", lines}, {"exit", 2}});
  try {
    e.run(dir_ / "in.wav", std::nullopt, nullptr);
    FAIL();
  } catch (const WhisperCppFailed& err) {
    std::string m = err.what();
    // The prefix is taken off first, because the limit applies to the quoted output alone.
    std::string tail = m.substr(std::string("whisper.cpp failed (2): ").size());
    EXPECT_EQ(tail.size(), 1500u);
    EXPECT_EQ(m.find("line 9x"), std::string::npos);
    EXPECT_NE(m.find("line 29"), std::string::npos);
  }
}

TEST_F(FakeProgramTest, StallIsKilledAndReported) {
  // Prints one line and then goes silent. The short limit keeps the test quick, and 0.4 s appears
  // as 0 in the message because it is given in whole seconds.
  auto e = engine({{"stderr", V{"progress = 1%"}}, {"stall", true}}, /*stall=*/0.4);
  try {
    e.run(dir_ / "in.wav", std::nullopt, nullptr);
    FAIL();
  } catch (const WhisperCppFailed& err) {
    EXPECT_STREQ(err.what(), "whisper.cpp stopped responding for 0 s");
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(FakeProgramTest, AnErrorFromProgressStopsTheRunAndPassesUnchanged) {
  // A type of its own proves that the very exception thrown by the callback arrives, not a
  // runtime_error made from its text.
  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
  };
  // The script hangs after its progress line, so the run can't end by itself. With the default
  // stall limit in force, it is the exception that has to stop the program.
  auto e = engine({{"stderr", V{"progress = 5%"}}, {"stall", true}});
  EXPECT_THROW(e.run(dir_ / "in.wav", std::nullopt, [](double) { throw Cancelled(); }), Cancelled);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(FakeProgramTest, MissingProgramAndNoInstall) {
  WhisperCppOptions o;
  o.program = dir_ / "no-such-program";
  o.fetch = [this](const PinnedFile&, const std::string&, const std::string&, const std::string&) {
    return dir_ / "script.json";
  };
  // Making the engine with a bad path succeeds; the error appears at run, and as a
  // WhisperCppFailed it can lead to the CPU fall-back.
  WhisperCppEngine e(PLAN, dir_ / "models", 1.0, o);
  try {
    e.run(dir_ / "in.wav", std::nullopt, nullptr);
    FAIL();
  } catch (const WhisperCppFailed& err) {
    EXPECT_EQ(std::string(err.what()).rfind("whisper.cpp didn't start: ", 0), 0u) << err.what();
  }
}

TEST(PinnedFileTest, RefusesUnpinnedFilesBeforeAnyNetworkUse) {
  reelkit::testing::Scratch dir("rk-pinned");
  try {
    pinned_file(dir.root(), "org/repo", "", PinnedFile{"f.bin", "", 1}, "the tiny speech model", 1.0);
    FAIL();
  } catch (const std::runtime_error& e) {
    // Looks for the part that names repository and file, so the wording around it may change.
    EXPECT_NE(std::string(e.what()).find("no checksum known for org/repo/f.bin"), std::string::npos) << e.what();
  }
}

TEST(PinnedFileTest, CachedCopyIsUsedWithoutCheck) {
  reelkit::testing::Scratch dir("rk-pinned");
  const std::string rev(40, 'a');
  // Asks the hub client for the path, so the test follows the cache layout without spelling it
  // out. The parent folders must be made before the file can be written.
  fs::path cached = models::HubClient::cache_path(dir.root(), "org/repo", "f.bin", rev);
  fs::create_directories(cached.parent_path());
  reelkit::testing::write_text(cached, "whatever: a cached file is not hashed again");
  // The text in the cached file can't match the pinned size of 1, yet its path is returned:
  // finding the file in the cache is enough.
  EXPECT_EQ(pinned_file(dir.root(), "org/repo", rev, PinnedFile{"f.bin", std::string(64, '0'), 1}, "x", 1e9),
            cached);
}

}  // namespace
}  // namespace reelkit::speech
