/*
 * Checks how one audio stream and channel are chosen from a media file, how levels are read from
 * ffmpeg's log, and how the choice is extracted as 16 kHz mono. The choice tests run no process:
 * streams are built by hand and levels come from a table that also notes which streams were asked
 * for, so a case can check both the answer and whether measuring was needed. The last test runs
 * ffmpeg and ffprobe for real, measuring and extracting from one generated file.
 */
#include "reelkit/ingest/audio.h"

#include <gtest/gtest.h>

#include <map>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using media::AudioStream;
using media::WavTrack;

// The defaults describe an untitled stereo stream that is not the default one, so a case spells
// out only what its rule looks at.
AudioStream st(long long index, std::optional<std::string> lang, bool def = false, long long channels = 2,
               std::optional<std::string> title = std::nullopt, std::optional<std::string> layout = std::nullopt) {
  AudioStream s;
  s.index = index;
  s.language = std::move(lang);
  s.default_ = def;
  s.channels = channels;
  s.title = std::move(title);
  s.layout = std::move(layout);
  return s;
}

// Levels per stream index; records which streams were measured.
struct Levels {
  std::map<long long, std::vector<double>> by_stream;
  // In call order with repeats kept, so a stream measured twice shows up twice.
  std::vector<long long> asked;
  // The returned function holds a pointer to this object, which must stay alive and in place for
  // as long as the function is used.
  LoudnessFn fn() {
    return [this](long long i) {
      asked.push_back(i);
      // A stream with no entry gets an empty list here, not an error; an unplanned measurement is
      // seen only through `asked`.
      return by_stream[i];
    };
  }
};

TEST(NameScore, Table) {
  // A name made only of separators scores 0, like no name at all. Words can combine: "Boom" gives
  // 2 and "Stereo Mix" 4, but "Boom Mix" lands between them at 3.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0},  {"", 0},         {" _-. ", 0},     {"Mix L", 4},     {"Stereo Mix", 4},
      {"Main", 4},        {"PGM", 4},      {"Mono Boom", 4}, {"Boom Mix", 3},  {"Boom", 2},
      {"Shotgun", 2},     {"Dialogue", 2}, {"DX 1", 2},      {"Lav 1", 0},     {"monologue", 4},
      {"Sub-Mix", 3}};
  for (const auto& [name, score] : cases) EXPECT_EQ(name_score(name), score) << name.value_or("<none>");
}

// Three-letter and two-letter codes of one language match, whatever their case, including the
// bibliographic form "ger" for "de". An empty or absent tag matches nothing, so an untagged stream
// does not count as English.
TEST(SameTag, Table) {
  EXPECT_TRUE(same_tag("jpn", "ja"));
  EXPECT_TRUE(same_tag("eng", "en"));
  EXPECT_TRUE(same_tag("EN", "en"));
  EXPECT_TRUE(same_tag("ger", "de"));
  EXPECT_FALSE(same_tag("fre", "en"));
  EXPECT_FALSE(same_tag("", "en"));
  EXPECT_FALSE(same_tag(std::nullopt, "en"));
}

struct ChoiceCase {
  std::string name;
  std::vector<AudioStream> streams;
  std::vector<WavTrack> tracks;
  // Left empty, this also claims that the rule needs no measurement: the loop then checks that no
  // stream was asked for.
  std::map<long long, std::vector<double>> levels;
  std::string prefer;
  // The stream's own index, not its position in `streams`.
  long long stream;
  // Null means no single channel is picked; extraction then mixes them all down.
  std::optional<long long> channel;
  std::string reason;
};

TEST(ChooseAudio, Rules) {
  // Some rows rest on their numbers. In "ixml best out of range" the name "Mix" belongs to channel
  // 5 of a 4-channel stream, so names are given up and channel 1 wins by its -10 dB, not by being
  // called "Boom". In "5.0 loudest" channel 3 at -20 beats channel 2 at -30, as that layout gets
  // no centre rule. In "empty levels count -120" the unmeasurable stream loses even to -119. Equal
  // levels go to the lower index.
  const std::vector<ChoiceCase> cases = {
      {"mono", {st(0, std::nullopt, false, 1)}, {}, {}, "original", 0, std::nullopt, "downmix"},
      {"stereo", {st(1, "eng", true, 2)}, {}, {}, "original", 1, std::nullopt, "downmix"},
      {"jpn original", {st(1, "jpn", true), st(2, "eng")}, {}, {}, "original", 1, std::nullopt,
       "original language of several"},
      {"jpn not default still original", {st(1, "eng", true), st(2, "jpn")}, {}, {}, "original", 2, std::nullopt,
       "original language of several"},
      {"jpn dub", {st(1, "jpn", true), st(2, "eng")}, {}, {}, "dub", 2, std::nullopt,
       "dub (search language) of several languages"},
      {"eng fre original", {st(1, "eng", true), st(2, "fre")}, {}, {}, "original", 1, std::nullopt,
       "default stream of several languages"},
      {"eng fre dub", {st(1, "eng"), st(2, "fre", true)}, {}, {}, "dub", 1, std::nullopt,
       "dub (search language) of several languages"},
      {"asian default wins", {st(1, "jpn"), st(2, "kor", true), st(3, "eng")}, {}, {}, "original", 2, std::nullopt,
       "original language of several"},
      {"asian first wins", {st(1, "jpn"), st(2, "kor"), st(3, "eng")}, {}, {}, "original", 1, std::nullopt,
       "original language of several"},
      {"dub without search language", {st(1, "jpn"), st(2, "fre", true)}, {}, {}, "dub", 2, std::nullopt,
       "default stream of several languages"},
      {"dub none default first", {st(1, "jpn"), st(2, "fre")}, {}, {}, "dub", 1, std::nullopt,
       "default stream of several languages"},
      {"eng eng is one language", {st(1, "eng", false, 2, "Boom"), st(2, "eng", false, 2, "Mix")}, {}, {},
       "original", 2, std::nullopt, "track named 'Mix'"},
      {"eng en are two", {st(1, "eng", true), st(2, "en")}, {}, {}, "original", 1, std::nullopt,
       "default stream of several languages"},
      {"loudest stream", {st(1, std::nullopt, false, 1, "Lav 1"), st(2, std::nullopt, false, 1, "Lav 2")}, {},
       {{1, {-30.0}}, {2, {-20.0}}}, "original", 2, std::nullopt, "loudest of several streams"},
      {"empty levels count -120", {st(1, std::nullopt, false, 1), st(2, std::nullopt, false, 1)}, {},
       {{1, {}}, {2, {-119.0}}}, "original", 2, std::nullopt, "loudest of several streams"},
      {"equal levels first", {st(1, std::nullopt, false, 1), st(2, std::nullopt, false, 1)}, {},
       {{1, {-20.0}}, {2, {-20.0}}}, "original", 1, std::nullopt, "loudest of several streams"},
      {"ixml mix", {st(0, std::nullopt, false, 8)}, {{0, "Mix L", ""}, {2, "Boom", ""}}, {}, "original", 0, 0,
       "iXML track 'Mix L'"},
      {"ixml best out of range", {st(0, std::nullopt, false, 4)}, {{5, "Mix", ""}, {1, "Boom", ""}},
       {{0, {-30.0, -10.0, -20.0, -40.0}}}, "original", 0, 1, "loudest channel"},
      {"ixml two channels downmix", {st(0, std::nullopt, false, 2)}, {{0, "Mix L", ""}}, {}, "original", 0,
       std::nullopt, "downmix"},
      {"5.1(side)", {st(0, "eng", false, 6, std::nullopt, "5.1(side)")}, {}, {}, "original", 0, 2,
       "centre channel"},
      {"5.0 loudest", {st(0, std::nullopt, false, 5, std::nullopt, "5.0")}, {}, {{0, {-50, -40, -30, -20, -45}}},
       "original", 0, 3, "loudest channel"},
      {"ties first", {st(0, std::nullopt, false, 4)}, {}, {{0, {-30.0, -18.5, -18.5, -40.0}}}, "original", 0, 1,
       "loudest channel"},
      {"no levels", {st(0, std::nullopt, false, 4)}, {}, {{0, {}}}, "original", 0, std::nullopt,
       "downmix (levels unavailable)"},
  };
  for (const auto& c : cases) {
    Levels lv;
    lv.by_stream = c.levels;
    // The search language is "en" in every case, so an English stream is what "dub" looks for.
    auto got = choose_audio(c.streams, c.tracks, lv.fn(), c.prefer, "en");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->stream_index, c.stream) << c.name;
    EXPECT_EQ(got->channel, c.channel) << c.name;
    EXPECT_EQ(got->reason, c.reason) << c.name;
    if (c.levels.empty()) {
      EXPECT_TRUE(lv.asked.empty()) << c.name << ": measured without need";
    }
  }
}

TEST(ChooseAudio, EmptyAndLanguageAsStored) {
  Levels lv;
  EXPECT_FALSE(choose_audio({}, {}, lv.fn()));
  auto c = choose_audio({st(3, "jpn", true), st(4, "eng")}, {}, lv.fn());
  // The tag is returned as the file has it, not shortened to "ja".
  EXPECT_EQ(c->language, std::optional<std::string>("jpn"));
  // Each stream is measured once, only when the rule needs it.
  choose_audio({st(1, std::nullopt, false, 1), st(2, std::nullopt, false, 1)}, {}, lv.fn());
  // The three calls share one `lv`, so this also shows that the empty list and the two-language
  // file were decided without measuring.
  EXPECT_EQ(lv.asked, (std::vector<long long>{1, 2}));
}

TEST(ChooseAudio, LoudnessFailurePassesOut) {
  // An error while measuring must reach the caller. It differs from an empty list of levels, which
  // falls back to a downmix.
  LoudnessFn fail = [](long long) -> std::vector<double> { throw media::FFmpegError("boom"); };
  EXPECT_THROW(choose_audio({st(1, std::nullopt), st(2, std::nullopt)}, {}, fail), media::FFmpegError);
}

TEST(MeasureRms, ParsesAstatsOutput) {
  const std::string err =
      "[Parsed_astats_0 @ 0x1] Channel: 1\n[Parsed_astats_0 @ 0x1] DC offset: 0.0\n"
      "[Parsed_astats_0 @ 0x1] RMS level dB: -20.5\n[Parsed_astats_0 @ 0x1] Channel: 2\n"
      "[Parsed_astats_0 @ 0x1] RMS level dB: -inf\n";
  // Silence is logged as -inf and becomes -120, a finite floor that can be compared with other
  // levels. The values keep channel order, and the DC offset line is not taken for a level.
  EXPECT_EQ(parse_rms(err), (std::vector<double>{-20.5, -120.0}));
  EXPECT_TRUE(parse_rms("nothing here").empty());
}

TEST(ExtractForAsr, Arguments) {
  // Stream 3 becomes "0:3", the stream of that index in the first input, and channel 0 becomes the
  // pan filter's c0=c0.
  AudioChoice c{3, 0, "centre", std::nullopt};
  auto args = extract_args("/m/a.mkv", c, "/c/asr-x.wav", "ff");
  const std::vector<std::string> want = {"ff", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                         "-protocol_whitelist", "file", "-i", "/m/a.mkv", "-map", "0:3", "-vn",
                                         "-sn", "-dn", "-af", "pan=mono|c0=c0", "-ac", "1", "-ar", "16000",
                                         "-c:a", "pcm_s16le", "/c/asr-x.wav"};
  EXPECT_EQ(args, want);
  c.channel = std::nullopt;
  args = extract_args("/m/a.mkv", c, "/c/asr-x.wav", "ff");
  // Without a channel the filter must go: a pan would keep one channel where a mix of all is
  // wanted.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-af"), 0);
}

// Real ffmpeg: a 6-channel file whose third channel is loud is measured per channel and its
// centre channel extracted as 16 kHz mono.
TEST(ExtractForAsr, RealFfmpegMeasuresAndExtracts) {
  reelkit::testing::Scratch dir("rk-audio");
  const fs::path src = dir / "six.wav";
  // Six expressions split by "|" make channels 0 to 5. The third is 50 times the amplitude of its
  // neighbours, about 34 dB, which leaves room over the 20 dB asked below; the fifth is pure
  // silence. The 44100 Hz rate makes the extraction resample.
  auto r = util::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "aevalsrc=0.01*sin(440*2*PI*t)|0.01*sin(440*2*PI*t)|0.5*sin(440*2*PI*t)|"
                              "0.01*sin(440*2*PI*t)|0|0.01*sin(440*2*PI*t):d=1:s=44100",
                              src.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto levels = measure_rms(src, 0);
  ASSERT_EQ(levels.size(), 6u);
  EXPECT_GT(levels[2], levels[0] + 20);
  EXPECT_EQ(levels[4], -120.0);
  const fs::path out = dir / "asr-1.wav";
  EXPECT_EQ(extract_for_asr(src, AudioChoice{0, 2, "x", std::nullopt}, out), out);
  auto probe = util::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,codec_name",
                                  "-of", "csv=p=0", out.string()});
  // ffprobe prints the fields in its own order, not in the order they were requested.
  EXPECT_EQ(probe.out, "pcm_s16le,16000,1\n");
  EXPECT_THROW(extract_for_asr(dir / "missing.mkv", AudioChoice{0, std::nullopt, "x", std::nullopt}, out),
               media::FFmpegError);
}

}  // namespace
}  // namespace reelkit::ingest
