// The probe and subtitles stages on media made with ffmpeg, and their pure choices as tables.
#include "reelkit/ingest/stages/probe.h"

#include <gtest/gtest.h>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/ingest/stages/subtitles.h"
#include "tests/stages/scan_media.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
using ingest::testing::make_clip;
using ingest::testing::make_plain;
using ingest::testing::make_wav;

// Runs the stages directly, without a runner, against a real database in a scratch folder. A test
// creates a row with `context`, runs a stage on it, then calls `refresh` to see what was stored.
struct StageTest : ::testing::Test {
  reelkit::testing::Scratch scratch{"rk-stages"};
  Settings settings;
  std::unique_ptr<index::Database> db;
  index::Library lib;
  fs::path root;

  void SetUp() override {
    settings.data_dir = scratch / "data";
    fs::create_directories(settings.data_dir);
    db = std::make_unique<index::Database>(settings.db_path());
    root = scratch / "media";
    fs::create_directories(root);
    lib = db->session([&](index::Connection& c) { return index::create_library(c, root); });
    // The root is taken back from the stored library, so the file paths the tests build start with
    // the same spelling the library holds.
    root = lib.root_path;
  }
  StageContext context(const fs::path& file, const std::string& stage) {
    auto id = db->session([&](index::Connection& c) {
      // The fingerprint is made from the path, so two different files never look like copies of
      // each other here, whatever their content.
      return index::upsert_asset(c, lib.id, {file.string(), 1, "fp-" + file.string()}).first;
    });
    return refresh(id, stage);
  }
  // Reads the row again for an asset that already exists. A context holds its own copy of the row,
  // so the subtitles stage needs one made after `stage_probe` has stored the streams.
  StageContext refresh(const std::string& id, const std::string& stage) {
    StageContext ctx;
    ctx.job_id = "job";
    ctx.stage = stage;
    ctx.asset = *db->session([&](index::Connection& c) { return index::get_asset(c, id); });
    ctx.db = db.get();
    ctx.settings = &settings;
    return ctx;
  }
  std::vector<index::Utterance> lines(const std::string& id) {
    return db->session([&](index::Connection& c) { return index::utterances_of(c, id); });
  }
};

TEST_F(StageTest, ProbeStoresFactsStreamsAndEpisode) {
  make_clip(root / "Show.Name.S01E02.1080p.mkv", root);
  auto ctx = context(root / "Show.Name.S01E02.1080p.mkv", "probe");
  EXPECT_EQ(stage_probe(ctx), "video; 2 audio, 2 subtitle streams");
  auto a = refresh(ctx.asset.id, "probe").asset;
  EXPECT_EQ(a.kind, "video");
  EXPECT_EQ(a.status, "probed");
  EXPECT_EQ(a.width, 96);
  ASSERT_TRUE(a.duration_sec);
  // The length is compared loosely because a container's reported duration needn't be exactly the
  // 2 seconds of the clip.
  EXPECT_NEAR(*a.duration_sec, 2.0, 0.2);
  // These come from the file name alone: "Show.Name.S01E02.1080p.mkv" gives the show with its dots
  // turned to spaces, season 1 and episode 2. The "1080p" part must not reach the show or the
  // search text.
  EXPECT_EQ(a.show, "Show Name");
  EXPECT_EQ(a.season, 1);
  EXPECT_EQ(a.episode, 2.0);
  EXPECT_EQ(a.search_text, "Show Name");
  auto streams = _streams(a);
  EXPECT_EQ(streams["audio"].size(), 2u);
  ASSERT_EQ(streams["subtitle"].size(), 2u);
  EXPECT_EQ(streams["subtitle"][0]["language"], "eng");
}

TEST_F(StageTest, ProbeOfAudioAndOfAnUnreadableFile) {
  make_wav(root / "tone.WAV");
  auto ctx = context(root / "tone.WAV", "probe");
  EXPECT_EQ(stage_probe(ctx), "audio; 1 audio, 0 subtitle streams");
  auto a = refresh(ctx.asset.id, "probe").asset;
  EXPECT_EQ(a.kind, "audio");
  // "tone" has no season and episode pattern, so the show and the search text stay null instead of
  // holding a guess.
  EXPECT_FALSE(a.show);
  EXPECT_FALSE(a.search_text);
  EXPECT_FALSE(a.meta_json);  // a plain WAV carries no recorder metadata

  reelkit::testing::write_text(root / "notes.mkv", "this is not a video\n");
  auto bad = context(root / "notes.mkv", "probe");
  // A try block is used where `EXPECT_THROW` would check only the type, because the message is
  // part of what is tested. It names the file without its folder.
  try {
    stage_probe(bad);
    FAIL() << "a text file probed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "notes.mkv: it isn't a video or sound file Tavelin can read");
  }
  EXPECT_EQ(refresh(bad.asset.id, "probe").asset.status, "discovered");  // nothing stored

  // An MP4 whose content after the header is junk: the user reads that it is damaged, in plain
  // words, not the demuxer's reason with its context and memory address.
  std::string junk("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
  junk += std::string(4000, '\x5a');
  reelkit::testing::write_text(root / "broken.mp4", junk);
  auto broken = context(root / "broken.mp4", "probe");
  try {
    stage_probe(broken);
    FAIL() << "a broken MP4 probed";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // `rfind` from position 0 can match only at the start, so a result of 0 means the message
    // opens with the file name. The narrower checks come before the exact one so that a failure
    // shows which rule was broken: the name, the address or the single line.
    EXPECT_EQ(text.rfind("broken.mp4: ", 0), 0u) << text;
    EXPECT_EQ(text.find(" @ 0x"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text, "broken.mp4: the file is damaged or incomplete");
  }
}

TEST_F(StageTest, StreamsOfARowNeverProbed) {
  index::Asset a;
  auto s = _streams(a);
  EXPECT_EQ(s.dump(), R"({"audio":[],"subtitle":[]})");
  // Editing the returned object must not affect the next call: each call has to build its own
  // empty lists, not hand out a shared default.
  s["audio"].push_back(1);
  EXPECT_TRUE(_streams(a)["audio"].empty());
}

TEST_F(StageTest, SubtitlesFromTracksAndSidecars) {
  make_clip(root / "clip.mkv", root);
  auto ctx = context(root / "clip.mkv", "probe");
  stage_probe(ctx);
  auto sub = refresh(ctx.asset.id, "subtitles");
  // English search language, untagged audio: only the English track is read.
  EXPECT_EQ(stage_subtitles(sub), "2 cues from 1 track(s)");
  auto got = lines(ctx.asset.id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Hello there");
  EXPECT_EQ(got[0].source, "subtitle");
  EXPECT_EQ(got[0].language, "eng");

  // The same result from a sidecar: the file has the video's stem plus a language tag,
  // "plain.en.srt" beside "plain.mp4", and it counts as a track in the summary.
  make_plain(root / "plain.mp4");
  reelkit::testing::write_text(root / "plain.en.srt", ingest::testing::kSrtEn);
  auto p = context(root / "plain.mp4", "probe");
  stage_probe(p);
  auto ps = refresh(p.asset.id, "subtitles");
  EXPECT_EQ(stage_subtitles(ps), "2 cues from 1 track(s)");
  EXPECT_EQ(lines(p.asset.id).at(0).text, "Hello there");

  make_plain(root / "bare.mp4");
  auto b = context(root / "bare.mp4", "probe");
  stage_probe(b);
  auto bs = refresh(b.asset.id, "subtitles");
  // With neither a track nor a sidecar the stage throws `StageSkipped`, which is kept apart from a
  // failure. Any other exception type would escape this handler and fail the test.
  try {
    stage_subtitles(bs);
    FAIL();
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.reason(), "no subtitles");
  }
}

media::SubtitleStream stream(long long index, std::optional<std::string> lang) {
  media::SubtitleStream s;
  s.index = index;
  s.codec = "subrip";
  s.language = lang;
  return s;
}

TEST(SubtitleChoice, UsefulSubtitles) {
  std::vector<media::SubtitleStream> many;
  const std::vector<std::optional<std::string>> langs = {"eng", "fre", "jpn", "ger", std::nullopt, "spa", "en-US"};
  // Each stream's index equals its place in `langs`, so the expected numbers below can be read
  // straight off that list.
  for (size_t i = 0; i < langs.size(); ++i) many.push_back(stream(static_cast<long long>(i), langs[i]));
  auto idx = [](const std::vector<media::SubtitleStream>& v) {
    std::vector<long long> out;
    for (auto& s : v) out.push_back(s.index);
    return out;
  };
  // Japanese audio with English search keeps eng (0), jpn (2), the untagged track (4) and en-US
  // (6), which counts as English despite its region. French, German and Spanish are left out.
  EXPECT_EQ(idx(useful_subtitles(many, {"jpn"}, "en")), (std::vector<long long>{0, 2, 4, 6}));
  // Audio with a missing or empty language tag adds no language of its own, so jpn (2) drops out
  // while the untagged track (4) stays.
  EXPECT_EQ(idx(useful_subtitles(many, {std::nullopt, ""}, "en")), (std::vector<long long>{0, 4, 6}));
  std::vector<media::SubtitleStream> foreign = {stream(0, "fre"), stream(1, "ger")};
  // When no track matches either language, all of them are returned, so a file with only foreign
  // subtitles still yields lines.
  EXPECT_EQ(idx(useful_subtitles(foreign, {"jpn"}, "en")), (std::vector<long long>{0, 1}));
}

TEST(SubtitleChoice, DialogueTrackTest) {
  struct Case {
    std::optional<std::string> label;
    long long cues;
    double minutes;
    bool want;
  };
  // The first pair sits on the threshold: 96 cues in 24 minutes is 4 a minute and passes, 95 is
  // about 3.96 and doesn't. The refused labels have 500 cues, far above that rate, so there the
  // label alone decides, in upper or lower case. A label such as "stream 3 eng Full" does no harm,
  // and 200 cues in 24 minutes is about 8 a minute.
  const std::vector<Case> cases = {
      {std::nullopt, 96, 24.0, true},         {std::nullopt, 95, 24.0, false},
      {"Signs & Songs", 500, 24.0, false},    {"FORCED", 500, 24.0, false},
      {"Commentary", 500, 24.0, false},       {"Designer cut", 500, 24.0, false},
      {"movie.en.forced.srt", 500, 1.0, false}, {"stream 3 eng Full", 200, 24.0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dialogue_track(c.label, c.cues, c.minutes), c.want) << c.label.value_or("-");
}

TEST(SubtitleChoice, SameLanguage) {
  struct Case {
    const char* tag;
    const char* code;
    bool want;
  };
  // Languages with two three-letter codes must match under both, so "GER" and "deu" are each "de",
  // and letter case is ignored. Cantonese, "yue", counts as "zh". An empty tag matches nothing, so
  // callers have to treat untagged tracks separately.
  for (const Case& c : std::vector<Case>{{"jpn", "ja", true}, {"GER", "de", true}, {"deu", "de", true},
                                         {"eng", "en", true}, {"en", "en", true}, {"fre", "de", false},
                                         {"", "en", false}, {"yue", "zh", true}, {"rum", "ro", true},
                                         {"por", "es", false}})
    EXPECT_EQ(_same_language(c.tag, c.code), c.want) << c.tag << " " << c.code;
}

}  // namespace
}  // namespace reelkit::ingest::stages
