// Editor copies: the plan from a stream list, where the copy goes, the ffmpeg command, and real
// copies made from files ffmpeg generates (streams copied, FLAC to AAC, a failing encoder
// passed over, the length check, the source never changed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "reelkit/ingest/convert.h"
#include "reelkit/media/encoders.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/process.h"
#include "reelkit/util/work_children.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

// Covers two layers: functions that turn stream lists and paths into a plan, a target path and an
// argument list, and whole runs of make_copy on real media. The first layer gets its streams from
// small builders, the second from probe; in both, plan decides what is copied, converted or
// dropped, and the later calls carry that out. Which encoders have failed is remembered between
// calls, so the fixture for the real runs resets it around each test. Shell scripts in place of
// ffmpeg force a failing encoder, a run that hangs and a copy that is too short.
Stream video(std::string codec, std::string pix = "yuv420p", int index = 0) {
  Stream s;
  s.index = index;
  s.kind = "video";
  s.codec = std::move(codec);
  s.pix_fmt = std::move(pix);
  return s;
}
// The default index 1 follows the default 0 of the video builder, so the two together describe a
// plain two-stream file.
Stream audio(std::string codec, std::string lang = "", bool def = false, int index = 1, int channels = 2) {
  Stream s;
  s.index = index;
  s.kind = "audio";
  s.codec = std::move(codec);
  s.language = std::move(lang);
  s.is_default = def;
  s.channels = channels;
  return s;
}
// Index and language have no defaults, because the tests tell kept subtitles apart by index and
// name their files by language.
Stream sub(std::string codec, std::string lang, int index) {
  Stream s;
  s.index = index;
  s.kind = "subtitle";
  s.codec = std::move(codec);
  s.language = std::move(lang);
  return s;
}

TEST(CopyPlan, ReasonsAndFlagsTable) {
  struct Case {
    std::string file;
    std::vector<Stream> streams;
    bool needed;
    std::string reason;
    bool encode;
  };
  // Reasons are joined in the order container, video, audio, and the extension is matched without
  // regard to case. Only the video decides on encoding: ac3 sound needs a copy but leaves the
  // picture alone. A file without video needs no copy even as .mkv, and an empty pixel format
  // leaves two spaces in "av1  video".
  const Case cases[] = {
      {"a.MKV", {video("h264"), audio("aac")}, true, ".mkv files don't open in Premiere", false},
      {"a.mp4", {video("h264"), audio("aac")}, false, "opens in Premiere as it is", false},
      {"a.mp4", {video("h264", "yuv420p10le")}, true, "h264 yuv420p10le video", true},
      {"a.mp4", {video("hevc", "yuv420p")}, true, "hevc yuv420p video", true},
      {"a.mp4", {video("prores", "yuv422p10le")}, false, "opens in Premiere as it is", false},
      {"a.webm", {video("vp9"), audio("opus")}, true,
       ".webm files don't open in Premiere; vp9 yuv420p video; opus audio", true},
      {"a.mp4", {video("h264"), audio("ac3")}, true, "ac3 audio", false},
      {"a.mov", {video("hevc")}, false, "opens in Premiere as it is", false},
      {"a.mkv", {audio("flac")}, false, "no video", false},
      {"a.mp4", {video("av1", "")}, true, "av1  video", true},
  };
  for (const auto& c : cases) {
    Plan p = plan(c.file, c.streams);
    EXPECT_EQ(p.needed, c.needed) << c.file << " " << c.reason;
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.encode_video, c.encode) << c.reason;
    // A plan that needs no copy carries no streams, so there is nothing in it to act on by
    // mistake.
    if (!p.needed) {
      EXPECT_FALSE(p.video);
      EXPECT_TRUE(p.audio.empty());
    }
  }
  Plan ac3 = plan("a.mp4", {video("h264"), audio("ac3")});
  ASSERT_EQ(ac3.audio.size(), 1u);
  // The second half of the pair says that the stream has to become AAC.
  EXPECT_TRUE(ac3.audio[0].second);
  // Judges by the extension alone, in either case. A file merely named "mkv" has no extension and
  // so gives false.
  EXPECT_TRUE(may_need_copy("/x/a.M4V"));
  EXPECT_FALSE(may_need_copy("/x/a.mov"));
  EXPECT_FALSE(may_need_copy("/x/mkv"));
  EXPECT_FALSE(video_ok(video("h264", "yuv444p")));
  EXPECT_TRUE(video_ok(video("h264", "yuvj420p")));
}

TEST(CopyPlan, AudioChoiceAndLanguages) {
  // Reduces the choice to the index of the first chosen stream, with -1 when nothing was chosen.
  auto pick = [](std::vector<Stream> a, std::string lang, std::string pref) {
    auto out = chosen_audio(a, lang, pref);
    return out.empty() ? -1 : out[0].index;
  };
  // Japanese original plus an English dub.
  std::vector<Stream> dual = {audio("aac", "eng", true, 1), audio("aac", "jpn", false, 2)};
  // The English track is the default, yet "original" with English as the search language takes the
  // Japanese one; "dub" takes the English one.
  EXPECT_EQ(pick(dual, "en", "original"), 2);
  EXPECT_EQ(pick(dual, "en", "dub"), 1);
  EXPECT_EQ(pick(dual, "ja", "original"), 1);
  EXPECT_EQ(pick({audio("aac", "jpn", false, 1), audio("aac", "eng", false, 2)}, "ja", "original"), 1);
  // With the language equal on both tracks the default flag decides; in the next case neither has
  // it, and the first track wins.
  EXPECT_EQ(pick({audio("aac", "eng", false, 1), audio("aac", "eng", true, 2)}, "en", "original"), 2);
  EXPECT_EQ(pick({audio("aac", "eng", false, 1), audio("aac", "ENG", false, 2)}, "en", "dub"), 1);
  EXPECT_EQ(pick({}, "en", "original"), -1);
  // An empty tag and "und" match no language. Three-letter tags match their two-letter codes in
  // either case, and "ger" counts as German as well.
  EXPECT_FALSE(same_language("", "en"));
  EXPECT_TRUE(same_language("JPN", "ja"));
  EXPECT_FALSE(same_language("und", "en"));
  EXPECT_TRUE(same_language("ger", "de"));
  // Subtitles: search language and the audio languages, text codecs only.
  Plan p = plan("a.mkv", {video("h264"), audio("aac", "jpn", true, 1), audio("aac", "eng", false, 2),
                          sub("subrip", "eng", 3), sub("ass", "jpn", 4), sub("subrip", "", 5), sub("subrip", "fre", 6),
                          sub("hdmv_pgs_subtitle", "eng", 7)});
  // Streams 3 and 4 match the English and Japanese sound, and 5 stays although it has no tag.
  // Stream 6 is dropped for its language and 7 because PGS subtitles are pictures, not text.
  std::vector<int> kept;
  for (const auto& s : p.subtitles) kept.push_back(s.index);
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
}

TEST(CopyPath, PlacesBesideTheLibraryOrInTheChosenFolder) {
  // The folders below the library root are kept, and only the root's own name gets the suffix.
  EXPECT_EQ(copy_path("/Shows/Show A/Season 1/ep01.mkv", "/Shows/Show A", std::nullopt),
            fs::path("/Shows/Show A (MP4)/Season 1/ep01.mp4"));
  EXPECT_EQ(copy_path("/Shows/Show A/Season 1/ep01.mkv", "/Shows/Show A/", std::nullopt),
            fs::path("/Shows/Show A (MP4)/Season 1/ep01.mp4"));
  // In a chosen folder the library's name is kept without the suffix, since the copies already lie
  // apart from the originals.
  EXPECT_EQ(copy_path("/Shows/Show A/Season 1/ep01.mkv", "/Shows/Show A", fs::path("/Copies")),
            fs::path("/Copies/Show A/Season 1/ep01.mp4"));
  // The root directory has no name to add a suffix to, so a fixed folder name takes its place.
  EXPECT_EQ(copy_path("/Season 1/ep01.mkv", "/", std::nullopt), fs::path("/MP4 copies/Season 1/ep01.mp4"));
  // A file outside the library has no path relative to it, so only its file name is kept.
  EXPECT_EQ(copy_path("/Other/x.mkv", "/Shows/Show A", std::nullopt), fs::path("/Shows/Show A (MP4)/x.mp4"));
  // When the library has no real folder, the folder that holds the file serves as the root.
  EXPECT_EQ(copy_path("/A/B/x.mkv", "(individual videos)", std::nullopt), fs::path("/A/B (MP4)/x.mp4"));
  EXPECT_EQ(copy_path("/A/B/x.mkv", "", std::nullopt), fs::path("/A/B (MP4)/x.mp4"));
  // Only the last extension is replaced, so the ".final" in the name stays.
  EXPECT_EQ(copy_path("/L/ep01.final.mkv", "/L", std::nullopt), fs::path("/L (MP4)/ep01.final.mp4"));
  EXPECT_EQ(copy_path("/L/ep01.mp4", "/L", std::nullopt), fs::path("/L (MP4)/ep01.mp4"));
}

// Spaces inside an argument look the same as those between arguments, so checks on exact positions
// use the vector instead.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CopyCommand, ArgumentGroupsInOrder) {
  Plan p = plan("/s/ep.mkv", {video("hevc", "yuv420p", 0), audio("flac", "jpn", true, 1, 6),
                              sub("subrip", "jpn", 2), sub("subrip", "eng", 3), sub("ass", "eng", 4)},
                "en", "original");
  p.encode_video = false;  // a copied HEVC gets the hvc1 tag
  // The video goes to the .part file, while the subtitle files take their names from the final
  // path in the last argument. Six channels give 384k. The one Japanese subtitle gets no number;
  // the two English ones carry their places in the subtitle list, 2 and 3.
  const std::string got = joined(command("/s/ep.mkv", "/c/ep01.part.mp4", p, "ffmpeg", nullptr, fs::path("/c/ep01.mp4")));
  EXPECT_EQ(got,
            "ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file -i /s/ep.mkv -map 0:0 -map 0:1 "
            "-map_metadata 0 -map_chapters 0 -sn -dn -c:v copy -tag:v hvc1 -c:a:0 aac -b:a:0 384k "
            "-metadata:s:a:0 language=jpn -f mp4 /c/ep01.part.mp4 -map 0:2 -c:s srt /c/ep01.jpn.srt "
            "-map 0:3 -c:s srt /c/ep01.eng.2.srt -map 0:4 -c:s srt /c/ep01.eng.3.srt");
  p.encode_video = true;
  // Takes the last entry of the encoder list, which is MJPEG here. With a real encode the hvc1 tag
  // must be gone, as it belongs to copied HEVC only.
  const media::Encoder& mj = media::CLIP.back();
  const std::string enc = joined(command("/s/ep.mkv", "/c/x.mp4", p, "ffmpeg", &mj));
  EXPECT_NE(enc.find("-c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a:0"), std::string::npos) << enc;
  EXPECT_EQ(enc.find("hvc1"), std::string::npos);
  EXPECT_EQ(enc.find("pcm_s16le"), std::string::npos);
  // The first argument is the number among the output's audio streams, not the index in the
  // source.
  EXPECT_EQ(audio_args(0, audio("aac"), false), (std::vector<std::string>{"-c:a:0", "copy"}));
  // A channel count of 0 gets the same 192k as stereo would, so an unknown count does not break
  // the command.
  EXPECT_EQ(audio_args(1, audio("flac", "", false, 1, 0), true),
            (std::vector<std::string>{"-c:a:1", "aac", "-b:a:1", "192k"}));
  Plan two = plan("/s/e.mkv", {video("h264"), audio("aac"), sub("subrip", "", 2), sub("subrip", "", 3)});
  const std::string untagged = joined(command("/s/e.mkv", "/c/e.mp4", two, "ffmpeg"));
  // Without a language the number alone keeps the two subtitle files apart.
  EXPECT_NE(untagged.find("/c/e.1.srt"), std::string::npos);
  EXPECT_NE(untagged.find("/c/e.2.srt"), std::string::npos);
  EXPECT_EQ(untagged.find("-metadata"), std::string::npos);
  Plan none = plan("/s/e.mkv", {video("h264"), audio("aac")});
  auto plain = command("/s/e.mkv", "/c/e.mp4", none, "ffmpeg");
  // With no subtitle outputs after it, the copy's path comes last, directly behind "-f mp4".
  EXPECT_EQ(plain[plain.size() - 3], "-f");
  EXPECT_EQ(plain.back(), "/c/e.mp4");
  // The language becomes part of the subtitle's file name, so one with path separators is refused.
  // It is also given as the search language, so that plan keeps the stream and command is the one
  // that throws.
  Plan evil = plan("/s/e.mkv", {video("h264"), sub("subrip", "../../x", 2)}, "../../x");
  EXPECT_THROW(command("/s/e.mkv", "/c/e.mp4", evil, "ffmpeg"), std::invalid_argument);
}

TEST(CopySource, TheRecordReadsBackOnlyWhenWhole) {
  const CopySource src = copy_source("/Shows/Show A/ep01.mkv", "0123456789abcdef0123456789abcdef");
  // The key has a fixed length of 32 characters, however long the path is.
  EXPECT_EQ(src.file.size(), 32u);
  // The extension counts towards the key: ep01.mkv and ep01.webm would both become ep01.mp4, and
  // the record has to tell them apart.
  EXPECT_NE(src, copy_source("/Shows/Show A/ep01.webm", src.content));
  EXPECT_NE(src, copy_source("/Shows/Show A/ep01.mkv", "ffffffffffffffffffffffffffffffff"));
  const std::string tag = source_tag(src);
  const std::string key = src.file;
  struct Row {
    std::string what, text;
    std::optional<CopySource> want;
  };
  // An empty fingerprint is accepted as long as its label is there. The cut at 40 characters
  // leaves the 26 of the opening words and 14 of the key's 32, so that text is rejected as a whole
  // rather than read in part.
  const std::vector<Row> rows = {
      {"the record", tag, src},
      {"no content fingerprint", "Reelkit editor copy; file " + key + "; content ", CopySource{key, ""}},
      {"a comment of the source's own", "Ripped by someone", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short", tag.substr(0, 40), std::nullopt},
      {"a key that is not hex", "Reelkit editor copy; file " + std::string(32, 'z') + "; content x", std::nullopt},
      {"a key too short", "Reelkit editor copy; file abc; content x", std::nullopt},
      {"no content part", "Reelkit editor copy; file " + key, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(read_source_tag(r.text), r.want) << r.what;
  // The record comes after the source's own tags and only with a source.
  Plan p = plan("/s/e.mkv", {video("h264"), audio("aac")});
  auto with = command("/s/e.mkv", "/c/e.part.mp4", p, "ffmpeg", nullptr, fs::path("/c/e.mp4"), src);
  const std::string got = joined(with);
  EXPECT_NE(got.find("-map_metadata 0"), std::string::npos);
  EXPECT_LT(got.find("-map_metadata 0"), got.find("-metadata comment=" + tag)) << got;
  // The record goes in ahead of the output format, so the last three arguments keep their places.
  EXPECT_EQ(with[with.size() - 3], "-f");
  EXPECT_EQ(with.back(), "/c/e.part.mp4");
  EXPECT_EQ(joined(command("/s/e.mkv", "/c/e.mp4", p, "ffmpeg")).find("comment="), std::string::npos);
  // The first 8 characters of the key go behind the whole stem, and a number such as 3 follows in
  // parentheses when one is given.
  EXPECT_EQ(distinct_copy_path("/c/Season 1/ep01.mp4", src), fs::path("/c/Season 1/ep01 [" + key.substr(0, 8) + "].mp4"));
  EXPECT_EQ(distinct_copy_path("/c/ep01.final.mp4", src, 3), fs::path("/c/ep01.final [" + key.substr(0, 8) + "] (3).mp4"));
}

// --- real copies -------------------------------------------------------------------------------

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 120;
  auto r = util::run_process(cmd, o);
  // A failed ASSERT leaves only this helper. The calling test goes on without its file, so this
  // first message, with ffmpeg's error text, is the one to read.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string read_all(const fs::path& p) {
  // Opened as binary so that two reads compare byte for byte. A file that can't be opened gives an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RealCopy : public ::testing::Test {
 protected:
  // An encoder marked as failed by an earlier test would otherwise be missing from this one's
  // candidates.
  void SetUp() override { media::detail::reset_encoders(); }
  void TearDown() override { media::detail::reset_encoders(); }
  // GoogleTest builds a new fixture for each test, so each one works in a scratch folder of its
  // own.
  testing::Scratch dir{"rk-convert"};
};

TEST_F(RealCopy, MkvWithFlacBecomesMp4WithAacAndTheSourceStaysUnchanged) {
  const fs::path src = dir.root() / "lib" / "Ep 01.mkv";
  fs::create_directories(src.parent_path());
  const fs::path srt = dir.root() / "s.srt";
  testing::write_text(srt, "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n");
  make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
              "sine=frequency=300:duration=4", "-i", srt.string(), "-map", "0", "-map", "1", "-map", "2", "-c:v",
              "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac", "-c:s", "srt", "-metadata:s:a:0", "language=jpn",
              "-metadata:s:s:0", "language=eng", src.string()});
  ::chmod(src.c_str(), 0444);  // the source is only read
  const std::string before = read_all(src);
  const auto streams = probe(src);
  Plan p = plan(src, streams);
  ASSERT_TRUE(p.needed);
  EXPECT_EQ(p.reason, ".mkv files don't open in Premiere; flac audio");
  // The parent folder acts as the library, so the copy lands in "lib (MP4)" next to "lib".
  const fs::path dst = copy_path(src, src.parent_path(), std::nullopt);
  EXPECT_EQ(make_copy(src, dst, p), "video copied as it is; flac audio to AAC");
  auto out = probe(dst);
  // Picture and sound only: the subtitle is written to its own .srt beside the copy, not into it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].codec, "h264");
  EXPECT_EQ(out[1].codec, "aac");
  EXPECT_EQ(out[1].language, "jpn");
  // The tolerance is needed because sound and picture end on whole packets and frames, not exactly
  // at 4 s.
  EXPECT_NEAR(duration_of(dst, "ffprobe"), 4.0, 0.2);
  EXPECT_TRUE(fs::exists(dst.parent_path() / "Ep 01.eng.srt"));
  EXPECT_FALSE(fs::exists(dst.parent_path() / "Ep 01.part.mp4"));
  EXPECT_EQ(read_all(src), before);
}

// A stand-in ffmpeg whose listing names h264_nvenc first (as Debian's does, with no card here)
// and which passes every other run to the real ffmpeg; the real NVENC run fails.
TEST_F(RealCopy, FailingEncoderIsPassedOverAndMarked) {
  const fs::path src = dir.root() / "hi.mp4";
  // H.264 in an .mp4 would pass as it is; the 4:2:2 pixel format alone forces the encode.
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
              "yuv422p", src.string()});
  Plan p = plan(src, probe(src));
  ASSERT_TRUE(p.encode_video);
  const fs::path ff = dir.root() / "ffmpeg";
  // The script answers the listing itself when its second argument is "-encoders" and hands other
  // calls on unchanged.
  testing::write_text(ff, "#!/bin/sh\nif [ \"$2\" = \"-encoders\" ]; then printf ' V....D h264_nvenc x\\n V....D libx264 x\\n'; exit 0; fi\n"
                          "exec ffmpeg \"$@\"\n");
  fs::permissions(ff, fs::perms::owner_all);
  const fs::path dst = dir.root() / "out" / "hi.mp4";
  EXPECT_EQ(make_copy(src, dst, p, ff.string()), "re-encoded video (libx264); audio copied");
  // Asked again after the copy, the list has lost the encoder that failed, so a later copy does
  // not try it again.
  auto names = media::candidates(ff.string(), media::CLIP);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "libx264");
  EXPECT_EQ(probe(dst)[0].pix_fmt, "yuv420p");
}

// A copy killed from outside (here by its scan job's stop) says nothing of its encoder: none
// is marked, no other is tried, and the answer says the run was ended.
TEST_F(RealCopy, ACopyEndedFromOutsideMarksNoEncoder) {
  const fs::path src = dir.root() / "hi.mp4";
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
              "yuv422p", src.string()});
  Plan p = plan(src, probe(src));
  ASSERT_TRUE(p.encode_video);
  const fs::path ff = dir.root() / "ffmpeg", held = dir.root() / "held";
  // The marker file is written under another name and then moved, so it appears complete. The exec
  // lets the sleep take over the script's process, so ending that child ends the sleep as well.
  testing::write_text(ff, "#!/bin/sh\nif [ \"$2\" = \"-encoders\" ]; then printf ' V....D h264_nvenc x\\n V....D libx264 x\\n'; exit 0; fi\n"
                          "echo $$ > '" + held.string() + ".tmp' && mv '" + held.string() + ".tmp' '" + held.string() +
                          "' && exec sleep 100000\n");
  fs::permissions(ff, fs::perms::owner_all);
  const fs::path dst = dir.root() / "out" / "hi.mp4";
  // Holds a text no failure produces, so a copy that returns normally also fails the check. The
  // thread writes it and the test reads it only after the join.
  std::string error = "no error";
  std::thread copying([&] {
    // Children started in this scope belong to "job-copy", the name by which the test ends them
    // from its own thread.
    util::WorkOwner owner("job-copy");
    try {
      make_copy(src, dst, p, ff.string());
    } catch (const media::FFmpegError& e) {
      error = e.what();
    }
  });
  for (int i = 0; i < 12000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Remembered here and asserted only after the join, because leaving the test with the thread
  // unjoined would terminate the whole program.
  const bool started = fs::exists(held);
  if (started) util::end_owner_children("job-copy");
  copying.join();
  util::release_owner("job-copy");
  ASSERT_TRUE(started);
  EXPECT_EQ(error, "ffmpeg was ended before the MP4 copy of hi.mp4 was made");
  // Both encoders are still candidates, unlike after a real encoder failure, which leaves one.
  EXPECT_EQ(media::candidates(ff.string(), media::CLIP).size(), 2u);
  EXPECT_FALSE(fs::exists(dir.root() / "out" / "hi.part.mp4"));
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(RealCopy, TheCopyRecordsItsSourceInPlaceOfTheSourcesComment) {
  const fs::path src = dir.root() / "ep01.mkv";
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac", "-metadata", "comment=Ripped by someone",
              src.string()});
  Plan p = plan(src, probe(src));
  const CopySource from = copy_source(src.string(), "0123456789abcdef0123456789abcdef");
  const fs::path dst = dir.root() / "out" / "ep01.mp4";
  make_copy(src, dst, p, "ffmpeg", "ffprobe", 600.0, from);
  const CopyFacts facts = probe_copy(dst);
  // The source had a comment of its own, so an equal record shows that it was replaced and not
  // merely added to.
  EXPECT_EQ(facts.source, from);
  EXPECT_EQ(facts.streams.size(), 2u);
  // A copy made without a source, and the source itself, record none.
  const fs::path plain = dir.root() / "out" / "plain.mp4";
  make_copy(src, plain, p);
  // Here the source's own comment may be carried over, but it does not have the record's form and
  // so reads back as no source.
  EXPECT_EQ(probe_copy(plain).source, std::nullopt);
  EXPECT_EQ(probe_copy(src).source, std::nullopt);
}

TEST_F(RealCopy, ShortCopyFailsTheLengthCheckAndLeavesNoFile) {
  const fs::path src = dir.root() / "a.mkv";
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              src.string()});
  // A stand-in that cuts the copy to 2 seconds.
  const fs::path ff = dir.root() / "ffmpeg";
  // The limit stands ahead of the input, so ffmpeg reads only 2 of the 5 seconds and still ends
  // without an error. Only the length check can notice.
  testing::write_text(ff, "#!/bin/sh\nexec ffmpeg -t 2 \"$@\"\n");
  fs::permissions(ff, fs::perms::owner_all);
  const fs::path dst = dir.root() / "out" / "a.mp4";
  // An earlier copy at the target must survive the failure, since the new one is written to the
  // .part file first.
  testing::write_text(dst, "old copy");
  Plan p = plan(src, probe(src));
  try {
    make_copy(src, dst, p, ff.string());
    FAIL() << "no error";
  } catch (const media::FFmpegError& e) {
    // Cut streams end on a packet, so the copy is 2.0 or 2.1 s.
    const std::string m = e.what();
    // A search backwards from position 0 can match only at the start, so this tests the beginning
    // of the message.
    EXPECT_EQ(m.rfind("the copy is 2.", 0), 0u) << m;
    const std::string tail = " s long, the original 5.0 s";
    // The sizes are unsigned, so a shorter message would make the subtraction below wrap round.
    ASSERT_GT(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
  }
  EXPECT_FALSE(fs::exists(dir.root() / "out" / "a.part.mp4"));
  EXPECT_EQ(read_all(dst), "old copy");
  // A copy that would land on its own original is refused before anything runs.
  EXPECT_THROW(make_copy(src, src, p), media::FFmpegError);
}

}  // namespace
}  // namespace reelkit::ingest
