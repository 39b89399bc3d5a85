#include "reelkit/media/probe.h"

#include <gtest/gtest.h>

#include "reelkit/media/ffmpeg.h"
#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using util::json;
using mediatest::TempDir;
namespace fs = std::filesystem;

ProbeResult parse(const std::string& text) { return parse_ffprobe(json::parse(text)); }

std::string unreadable_of(const std::string& text) {
  try {
    parse(text);
  } catch (const ProbeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ProbeRate, WorkedValues) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"30000/1001", 29.97}, {"24000/1001", 23.976}, {"25/1", 25.0}, {"25", 25.0},
      {"25/", 25.0},         {"29.97", 29.97},       {"0/1", 0.0},   {"-25/1", -25.0},
      {"1/0", std::nullopt}, {"/25", std::nullopt},  {"abc", std::nullopt},
      {"1/2/3", std::nullopt}, {"0/0", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"0x10/1", std::nullopt}};
  for (const auto& [rate, expected] : cases) EXPECT_EQ(_parse_rate(rate), expected) << rate.value_or("<none>");
}

TEST(ProbeLanguage, CleanedTag) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"language", " JPN "}}, "jpn"}, {{{"language", "EN"}}, "en"},     {{{"language", "UND"}}, std::nullopt},
      {{{"language", "Unknown"}}, std::nullopt}, {{{"language", ""}}, std::nullopt}, {json::object(), std::nullopt}};
  for (const auto& [tags, expected] : cases) EXPECT_EQ(_lang(tags), expected) << tags.dump();
}

TEST(ProbeParse, VideoStreamChoiceAndFallbacks) {
  // Cover art never counts as the picture; the second video stream gives rate, size and
  // the fall-back duration.
  auto r = parse(R"({"streams": [
      {"index": 0, "codec_type": "video", "disposition": {"attached_pic": 1}, "width": 600, "height": 600,
       "avg_frame_rate": "90000/1", "duration": "99"},
      {"index": 1, "codec_type": "video", "width": 1920, "height": 1080, "avg_frame_rate": "24000/1001",
       "duration": "12.5"}], "format": {}})");
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  EXPECT_EQ(r.fps, 23.976);
  EXPECT_EQ(r.duration_sec, 12.5);
  EXPECT_TRUE(r.has_video());
  EXPECT_FALSE(r.has_audio());

  auto art_only = parse(R"({"streams": [
      {"index": 0, "codec_type": "audio", "channels": 2, "sample_rate": "44100"},
      {"index": 1, "codec_type": "video", "disposition": {"attached_pic": 1}, "width": 500}],
      "format": {"duration": "3.000000"}})");
  EXPECT_FALSE(art_only.has_video());
  EXPECT_EQ(art_only.fps, std::nullopt);
  EXPECT_EQ(art_only.width, std::nullopt);
  EXPECT_EQ(art_only.duration_sec, 3.0);

  auto zero_avg = parse(R"({"streams": [{"index": 0, "codec_type": "video", "avg_frame_rate": "0/0",
      "r_frame_rate": "24/1"}]})");
  EXPECT_EQ(zero_avg.fps, std::nullopt);
  EXPECT_FALSE(zero_avg.has_video());  // no width although a video stream exists
  EXPECT_EQ(zero_avg.duration_sec, std::nullopt);

  auto r_rate = parse(R"({"streams": [{"index": 0, "codec_type": "video", "r_frame_rate": "25/1", "width": 8}]})");
  EXPECT_EQ(r_rate.fps, 25.0);

  auto empty = parse("{}");
  EXPECT_TRUE(empty.audio_streams.empty());
  EXPECT_TRUE(empty.subtitle_streams.empty());
  EXPECT_EQ(empty.tc_start, std::nullopt);
  EXPECT_EQ(empty.creation_time, std::nullopt);
}

TEST(ProbeParse, TimecodeAndCreationTime) {
  struct Case {
    const char* name;
    const char* report;
    std::optional<std::string> tc, created;
  };
  const std::vector<Case> cases = {
      {"format wins", R"({"format": {"tags": {"timecode": "01:00:00:00", "creation_time": "2024-01-02T03:04:05Z"}},
          "streams": [{"index": 0, "codec_type": "video", "tags": {"timecode": "10:00:00:00"}}]})",
       "01:00:00:00", "2024-01-02T03:04:05Z"},
      {"data stream counts", R"({"format": {"tags": {"com.apple.quicktime.creationdate": "2023-05-06"}},
          "streams": [{"index": 0, "codec_type": "audio", "tags": {"timecode": ""}},
                      {"index": 1, "codec_type": "data", "tags": {"timecode": "00:59:58;00"}}]})",
       "00:59:58;00", "2023-05-06"},
      {"stream tags never give creation time", R"({"streams": [{"index": 0, "codec_type": "video",
          "tags": {"creation_time": "2020"}}]})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse(c.report);
    EXPECT_EQ(r.tc_start, c.tc) << c.name;
    EXPECT_EQ(r.creation_time, c.created) << c.name;
  }
}

TEST(ProbeParse, AudioAndSubtitleStreams) {
  auto r = parse(R"({"streams": [
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "channel_layout": "stereo",
       "sample_rate": "48000", "channels": 2, "tags": {"handler_name": "SoundHandler"},
       "disposition": {"default": 1}},
      {"index": 2, "codec_type": "audio", "channels": 0, "tags": {"language": "jpn", "title": "Commentary"}},
      {"index": 3, "codec_type": "subtitle", "codec_name": "subrip",
       "tags": {"handler_name": "SubtitleHandler", "language": "eng"}, "disposition": {"forced": 1, "default": 0}},
      {"index": 4, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle"},
      {"index": 5, "codec_type": "subtitle"},
      {"index": 6, "codec_type": "attachment", "codec_name": "ttf"}]})");
  ASSERT_EQ(r.audio_streams.size(), 2u);
  const AudioStream expected_a0{1, "aac", 2, "stereo", 48000, std::nullopt, "SoundHandler", true};
  const AudioStream expected_a1{2, std::nullopt, 1, std::nullopt, std::nullopt, "jpn", "Commentary", false};
  EXPECT_EQ(r.audio_streams[0], expected_a0);
  EXPECT_EQ(r.audio_streams[1], expected_a1);
  ASSERT_EQ(r.subtitle_streams.size(), 3u);
  const SubtitleStream expected_s0{3, "subrip", "eng", std::nullopt, false, true};
  EXPECT_EQ(r.subtitle_streams[0], expected_s0);
  EXPECT_TRUE(r.subtitle_streams[0].is_text());
  EXPECT_FALSE(r.subtitle_streams[1].is_text());
  EXPECT_FALSE(r.subtitle_streams[2].is_text());
  for (const char* codec : TEXT_SUBTITLE_CODECS) {
    SubtitleStream s;
    s.codec = codec;
    EXPECT_TRUE(s.is_text()) << codec;
  }
  SubtitleStream upper;
  upper.codec = "SUBRIP";
  EXPECT_FALSE(upper.is_text());
}

TEST(ProbeParse, UnreadableOutput) {
  const std::string prefix = "unreadable ffprobe output: ";
  EXPECT_EQ(unreadable_of(R"({"streams": [{"codec_type": "audio"}]})"), prefix + "'index'");
  EXPECT_EQ(unreadable_of(R"({"streams": [{"codec_type": "subtitle"}]})"), prefix + "'index'");
  for (const char* bad : {R"({"format": {"duration": "N/A"}})",
                          R"({"streams": [{"index": 0, "codec_type": "audio", "channels": "two"}]})",
                          R"({"streams": [{"index": 0, "codec_type": "audio", "sample_rate": "48k"}]})"}) {
    EXPECT_EQ(unreadable_of(bad).rfind(prefix, 0), 0u) << bad;
  }
  // Numbers beyond 64 bits are refused, never wrapped (the conversion would be undefined).
  for (const char* bad : {R"({"streams": [{"index": 1e300, "codec_type": "audio"}]})",
                          R"({"streams": [{"index": -1e19, "codec_type": "subtitle"}]})",
                          R"({"streams": [{"index": 18446744073709551615, "codec_type": "audio"}]})",
                          R"({"streams": [{"index": 0, "codec_type": "audio", "sample_rate": 9.3e18}]})",
                          R"({"streams": [{"codec_type": "video", "width": 1e19, "height": 2}]})"}) {
    EXPECT_EQ(unreadable_of(bad).rfind(prefix + "number out of range: ", 0), 0u) << bad;
  }
  EXPECT_EQ(unreadable_of(R"({"streams": [{"index": 9.2e18, "codec_type": "audio"}]})"), "(no error)");
  // A video stream without an index is fine: only audio and subtitle records need one.
  EXPECT_EQ(unreadable_of(R"({"streams": [{"codec_type": "video", "width": 2}]})"), "(no error)");
}

TEST(ProbeStreamsJson, ExactText) {
  ProbeResult r;
  EXPECT_EQ(r.streams_json(), R"({"audio": [], "subtitle": []})");
  r.audio_streams.push_back({1, "aac", 2, "stereo", 48000, "eng", "Caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"", true});
  r.subtitle_streams.push_back({3, "subrip", std::nullopt, std::nullopt, false, true});
  EXPECT_EQ(r.streams_json(),
            R"({"audio": [{"index": 1, "codec": "aac", "channels": 2, "layout": "stereo", "sample_rate": 48000, )"
            R"("language": "eng", "title": "Caf\u00e9 \ud83d\ude00 \"q\"", "default": true}], )"
            R"("subtitle": [{"index": 3, "codec": "subrip", "language": null, "title": null, "default": false, )"
            R"("forced": true}]})");
}

// Real files made by ffmpeg's generators, read by the real ffprobe.
class ProbeFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ProbeFiles, MatroskaWithTwoAudioAndTwoSubtitleTracks) {
  mediatest::write_file(dir / "a.srt", "1\n00:00:00,500 --> 00:00:01,000\nHello\n");
  mediatest::write_file(dir / "b.srt", "1\n00:00:00,200 --> 00:00:00,900\nHallo\n");
  fs::path mkv = dir / "two tracks.mkv";
  mediatest::make_media({"-f", "lavfi", "-i", "testsrc=d=2:s=64x48:r=25", "-f", "lavfi", "-i",
                       "sine=d=2:sample_rate=48000", "-f", "lavfi", "-i", "sine=d=2:f=880:sample_rate=22050",
                       "-i", (dir / "a.srt").string(), "-i", (dir / "b.srt").string(), "-map", "0", "-map",
                       "1", "-map", "2", "-map", "3", "-map", "4", "-c:v", "mpeg4", "-c:a", "aac",
                       "-ac:a:1", "2", "-c:s", "srt", "-metadata:s:a:0", "title=Main", "-metadata:s:a:1",
                       "language=jpn", "-metadata:s:s:0", "language=eng", "-metadata:s:s:1",
                       "title=Signs", "-disposition:a:0", "default", "-disposition:a:1", "0",
                       "-disposition:s:0", "0", "-disposition:s:1", "forced", mkv.string()});
  ProbeResult r = probe(mkv.string());
  ASSERT_TRUE(r.duration_sec.has_value());
  EXPECT_NEAR(*r.duration_sec, 2.0, 0.1);
  EXPECT_EQ(r.fps, 25.0);
  EXPECT_EQ(r.width, 64);
  EXPECT_EQ(r.height, 48);
  EXPECT_EQ(r.streams_json(),
            R"({"audio": [{"index": 1, "codec": "aac", "channels": 1, "layout": "mono", "sample_rate": 48000, )"
            R"("language": null, "title": "Main", "default": true}, )"
            R"({"index": 2, "codec": "aac", "channels": 2, "layout": "stereo", "sample_rate": 22050, )"
            R"("language": "jpn", "title": null, "default": false}], )"
            R"("subtitle": [{"index": 3, "codec": "subrip", "language": "eng", "title": null, "default": false, "forced": false}, )"
            R"({"index": 4, "codec": "subrip", "language": null, "title": "Signs", "default": false, "forced": true}]})");
}

TEST_F(ProbeFiles, Mp3WithCoverArtHasNoVideo) {
  fs::path cover = dir / "cover.png";
  mediatest::make_media({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", cover.string()});
  fs::path mp3 = dir / "song.mp3";
  mediatest::make_media({"-f", "lavfi", "-i", "sine=d=1", "-i", cover.string(), "-map", "0", "-map", "1",
                       "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                       "-id3v2_version", "3", mp3.string()});
  ProbeResult r = probe(mp3.string());
  EXPECT_FALSE(r.has_video());
  EXPECT_EQ(r.fps, std::nullopt);
  EXPECT_EQ(r.width, std::nullopt);
  ASSERT_EQ(r.audio_streams.size(), 1u);
  EXPECT_EQ(r.audio_streams[0].codec, "mp3");
  ASSERT_TRUE(r.duration_sec.has_value());
  EXPECT_NEAR(*r.duration_sec, 1.0, 0.1);
}

TEST_F(ProbeFiles, QuickTimeTimecode) {
  fs::path mov = dir / "tc.mov";
  mediatest::make_media({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=30000/1001", "-c:v", "mpeg4",
                       "-timecode", "01:00:00;00", mov.string()});
  ProbeResult r = probe(mov.string());
  EXPECT_EQ(r.tc_start, "01:00:00;00");
  EXPECT_EQ(r.fps, 29.97);
  EXPECT_TRUE(r.has_video());
  EXPECT_FALSE(r.has_audio());
}

TEST_F(ProbeFiles, Failures) {
  fs::path junk = dir / "junk.mkv";
  mediatest::write_file(junk, "this is not a media file");
  try {
    probe(junk.string());
    FAIL();
  } catch (const ProbeError& e) {
    // ffprobe's own error text (only errors are printed).
    EXPECT_NE(std::string(e.what()).find("Invalid data"), std::string::npos) << e.what();
  }
  try {
    probe(junk.string(), "/nowhere/ffprobe");
    FAIL();
  } catch (const ProbeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'/nowhere/ffprobe' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH.");
  }
  // A program that exits 0 without output.
  try {
    probe(junk.string(), "true");
    FAIL();
  } catch (const ProbeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unreadable ffprobe output: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace reelkit::media
