/*
 * Checks how subtitle text becomes timed cues, from raw bytes up to whole media files. The plain
 * tests cover the steps in isolation: decoding bytes to UTF-8, reading SRT blocks, turning time
 * fields into seconds and taking a language from a file name. The SubtitleFiles fixture then runs
 * extract_subtitles on real files, with ffmpeg behind a shell wrapper that logs its runs, so the
 * tests can check how often it was started as well as what came back. Problems with single tracks
 * are expected as notes beside the tracks that did work, not as exceptions.
 */
#include "reelkit/media/subtitles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "reelkit/util/text.h"
#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
using mediatest::write_file;
namespace fs = std::filesystem;
using namespace std::string_literals;

// One SRT text and the exact cues it must give. Times are compared as exact doubles.
struct SrtCase {
  const char* name;
  std::string text;
  std::vector<Cue> cues;
};

// Broken input never fails as a whole: a block that can't be read gives no cue. Blocks end only at
// a blank line, so in "no blank line between cues" the second number and timing line become text
// of the first cue. A fourth fraction digit spoils the first stamp, because the arrow must come
// next, but after the second stamp it is ignored like any other trailing text. An end before the
// start is passed on as it stands.
TEST(SrtReader, Cases) {
  const std::vector<SrtCase> cases = {
      {"empty", "", {}},
      {"white space only", " \n\t\n ", {}},
      {"one block", "1\n00:00:01,000 --> 00:00:02,500\nHello\n", {{1.0, 2.5, "Hello"}}},
      {"point and short fractions", "00:00:01.5 --> 00:00:02.25\nHi", {{1.5, 2.25, "Hi"}}},
      {"blank line with spaces and many blanks",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n   \n\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
       {{1, 2, "A"}, {3, 4, "B"}}},
      {"CR LF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
       {{1, 2, "A"}, {3, 4, "B"}}},
      {"lone CR line ends", "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB\r",
       {{1, 2, "A"}, {3, 4, "B"}}},
      {"markup", "00:00:01,000 --> 00:00:02,000\n<i>Hi</i> {\\an8}there", {{1, 2, "Hi there"}}},
      {"unclosed markers stay", "00:00:01,000 --> 00:00:02,000\na < b {c", {{1, 2, "a < b {c"}}},
      {"forced breaks and joined lines", "00:00:01,000 --> 00:00:02,000\none\\Ntwo\n  three  ",
       {{1, 2, "one two three"}}},
      {"timing line last", "1\n00:00:01,000 --> 00:00:02,000", {}},
      {"markup only", "00:00:01,000 --> 00:00:02,000\n<b></b>{\\pos(1,2)}", {}},
      {"settings after the stamps", "00:00:01,000 --> 00:00:02,000 X1:100 X2:200\nX", {{1, 2, "X"}}},
      {"no blank line between cues",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB",
       {{1, 2, "A 2 00:00:03,000 --> 00:00:04,000 B"}}},
      {"four fraction digits first", "00:00:01,0000 --> 00:00:02,000\nX", {}},
      {"four fraction digits second", "00:00:01,000 --> 00:00:02,0005\nX", {{1, 2, "X"}}},
      {"long hours", "100:00:00,000 --> 100:00:01,000\nX", {{360000, 360001, "X"}}},
      {"end before start", "00:00:05,000 --> 00:00:01,000\nX", {{5, 1, "X"}}},
      {"byte-order marks anywhere", "\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nA\xEF\xBB\xBF" "B",
       {{1, 2, "AB"}}},
      {"other arrow", "00:00:01,000 -> 00:00:02,000\nX", {}},
      {"no hour field", "00:01,000 --> 00:02,000\nX", {}},
      {"number line ignored, search not anchored", "7\nxx 00:00:01,000-->00:00:02,000 yy\nX", {{1, 2, "X"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt(c.text), c.cues) << c.name;
}

TEST(SrtReader, Seconds) {
  // The last field is a decimal fraction, not a count of milliseconds: "5" is 0.5 and "05" is
  // 0.05. Minutes and seconds may exceed 59, so 0:75:90 gives 75 * 60 + 90 = 4590. The long hours
  // sit on the edge of a signed 64-bit integer: 2562047788015215 * 3600 still fits, one hour more
  // does not. The last row is too large even before multiplying.
  const std::vector<std::pair<std::vector<std::string>, std::optional<double>>> cases = {
      {{"0", "0", "1", "5"}, 1.5},
      {{"0", "0", "1", "05"}, 1.05},
      {{"0", "0", "1", "500"}, 1.5},
      {{"0", "0", "1", "050"}, 1.05},
      {{"00", "75", "90", "000"}, 4590.0},
      {{"1", "02", "03", "4"}, 3723.4},
      {{"2562047788015215", "00", "00", "000"}, 2562047788015215.0 * 3600},
      {{"2562047788015216", "00", "00", "000"}, std::nullopt},  // hours * 3600 overflows
      {{"99999999999999999", "00", "00", "000"}, std::nullopt},
      {{"9999999999999999999999", "00", "00", "000"}, std::nullopt},
  };
  for (const auto& [f, want] : cases) {
    auto got = _secs(f[0], f[1], f[2], f[3]);
    // Stops here on a mismatch, since the comparison below reads through got and must not do so
    // when it is empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << f[0];
    if (want) {
      EXPECT_DOUBLE_EQ(*got, *want) << f[0];
    }
  }
  // An out-of-range time drops its cue, never gives a negative or wrapped time.
  auto cues = parse_srt(
      "1\n00:00:01,000 --> 99999999999999999:00:00,000\nHuge\n\n2\n00:00:02,000 --> 00:00:03,000\nKept\n");
  // Only the block with the impossible end time is lost; the one after it is still read.
  EXPECT_EQ(cues, (std::vector<Cue>{{2, 3, "Kept"}}));
}

// Writes the low byte of each unit first, so U+3053 becomes 53 30. Characters beyond U+FFFF are
// already two units in a u16string and need no special step. No byte-order mark is added; tests
// that want one put it in front.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
// The same with the high byte first: U+3053 becomes 30 53.
std::string utf16be(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

TEST(SubtitleDecoding, Table) {
  // The Japanese text has few zero bytes of its own, and the emoji needs a surrogate pair, which
  // must come out as one four-byte UTF-8 character and not as two halves.
  const std::u16string jp = u"1\r\n00:00:01,000 --> 00:00:02,000\r\n\u3053\u3093\u306b\u3061\u306f \U0001F600\r\n";
  const std::string jp8 = "1\r\n00:00:01,000 --> 00:00:02,000\r\n\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF \xF0\x9F\x98\x80\r\n";
  // The two windows-1252 rows differ by one byte, because only an even length could pass for
  // UTF-16. Byte 0x81 has no meaning in windows-1252 and becomes U+FFFD. A stray NUL must not turn
  // valid UTF-8 into UTF-16. In the last row one byte follows the mark, which is half a unit, so
  // the mark itself is read as ordinary windows-1252 letters.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"ascii", "Hello\n", "Hello\n"},
      {"utf-8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"utf-8 with mark", "\xEF\xBB\xBF" "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"utf-16 le mark", "\xFF\xFE" + utf16le(jp), jp8},
      {"utf-16 be mark", "\xFE\xFF" + utf16be(jp), jp8},
      {"utf-16 le without mark", utf16le(jp), jp8},
      {"utf-16 be without mark", utf16be(jp), jp8},
      {"windows-1252, even length", "Caf\xE9 ol\xE9\r\n", "Caf\xC3\xA9 ol\xC3\xA9\r\n"},
      {"windows-1252, odd length", "Caf\xE9 ol\xE9\n", "Caf\xC3\xA9 ol\xC3\xA9\n"},
      {"windows-1252 specials", std::string("\x80\x81\x9F", 3), "\xE2\x82\xAC\xEF\xBF\xBD\xC5\xB8"},
      {"utf-8 with a stray NUL", std::string("00:00:01,000 --> 00:00:02,000\nab\0cd\n", 36),
       std::string("00:00:01,000 --> 00:00:02,000\nab\0cd\n", 36)},
      {"mark with broken body falls through", std::string("\xFF\xFE\x00", 3), "\xC3\xBF\xC3\xBE\x00"s},
  };
  for (const auto& [name, raw, text] : cases) EXPECT_EQ(_decode(raw), text) << name;
}

// ffmpeg through a wrapper that logs each run (and can refuse the one-pass run), so tests
// can count and steer the runs.
class SubtitleFiles : public ::testing::Test {
 protected:
  // Runs before each test, and each test has its own fixture object and temporary folder, so the
  // log starts empty and run counts don't carry over.
  void SetUp() override {
    log = dir / "runs.log";
    wrapper = dir / "ffmpeg-wrapper";
    // Each run appends its arguments as one line. With FAIL_ONE_PASS set, a command containing -y
    // is refused with a known message; that option marks the run that reads all tracks at once.
    // The final exec replaces the shell, so ffmpeg's own output and exit code reach the caller
    // unchanged.
    write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                            "'\nif [ -n \"$FAIL_ONE_PASS\" ]; then case \" $* \" in *\" -y \"*) echo 'one pass refused' >&2; exit 1;; esac; fi\n"
                            "exec ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
  }
  // One line in the log is one run, which holds as long as no argument contains a line break.
  int runs() {
    std::string text = mediatest::read_all(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Builds a two-second clip with a video, two text tracks and one bitmap track. The order of the
  // -map options fixes the stream numbers: video 0, a.srt 1, b.srt 2, c.sup 3.
  fs::path make_mkv(const std::string& name) {
    write_file(dir / "a.srt", "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:01,500\nWorld\n");
    write_file(dir / "b.srt", "1\n00:00:00,200 --> 00:00:00,900\nSign\n");
    mediatest::write_pgs(dir / "c.sup");
    fs::path mkv = dir / "media" / name;
    fs::create_directories(mkv.parent_path());
    mediatest::make_media({"-f", "lavfi", "-i", "testsrc=d=2:s=64x48:r=25", "-i", (dir / "a.srt").string(), "-i",
                           (dir / "b.srt").string(), "-i", (dir / "c.sup").string(), "-map", "0", "-map", "1",
                           "-map", "2", "-map", "3", "-c:v", "mpeg4", "-c:s:0", "srt", "-c:s:1", "srt",
                           "-c:s:2", "copy", mkv.string()});
    return mkv;
  }
  // Written by hand to match make_mkv, since nothing here probes the file. If the -map order
  // changes there, the numbers here must change with it.
  std::vector<SubtitleStream> streams() {
    return {{1, "subrip", "eng", std::nullopt, true, false},
            {2, "subrip", std::nullopt, "Signs", false, false},
            {3, "hdmv_pgs_subtitle", std::nullopt, std::nullopt, false, false}};
  }
  // Looks for a leftover temporary folder by its "subs-" prefix. The iterator throws when work
  // itself doesn't exist, so call this only after something has created it.
  bool any_work_folder(const fs::path& work) {
    for (const auto& e : fs::directory_iterator(work))
      if (e.path().filename().string().rfind("subs-", 0) == 0) return true;
    return false;
  }
  TempDir dir;
  fs::path log, wrapper;
};

TEST_F(SubtitleFiles, OnePassReadsAllTextTracks) {
  fs::path mkv = make_mkv("two texts.mkv");
  fs::path work = dir / "cache";
  auto [tracks, notes] = extract_subtitles(mkv, streams(), wrapper.string(), work);
  // Two text tracks but one run: with a work folder, both are written in a single pass over the
  // file.
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(any_work_folder(work));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].label, "stream 1 (eng)");
  EXPECT_EQ(tracks[0].language, "eng");
  EXPECT_EQ(tracks[0].cues, (std::vector<Cue>{{0.5, 1.0, "Hello"}, {1.0, 1.5, "World"}}));
  EXPECT_EQ(tracks[1].label, "stream 2 Signs");
  EXPECT_EQ(tracks[1].cues, (std::vector<Cue>{{0.2, 0.9, "Sign"}}));
  // The bitmap track costs no run; its codec name alone is enough to skip it with a note.
  EXPECT_EQ(notes, std::vector<std::string>{"stream 3: bitmap subtitles (hdmv_pgs_subtitle) need OCR; skipped"});
  // The option limits ffmpeg to local files, so a media file that refers to a network address
  // can't make it connect. It must stand before -i, because ffmpeg applies options to the input
  // that follows them.
  EXPECT_NE(mediatest::read_all(log).find("-protocol_whitelist file -i"), std::string::npos);
}

TEST_F(SubtitleFiles, OneRunPerTrackWithoutWorkFolderOrAfterFailure) {
  fs::path mkv = make_mkv("clip.mkv");
  auto [tracks, notes] = extract_subtitles(mkv, streams(), wrapper.string());
  // Without a work folder there is nowhere to put several outputs, so each of the two text tracks
  // gets its own run.
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(tracks.size(), 2u);

  ::setenv("FAIL_ONE_PASS", "1", 1);
  fs::path work = dir / "cache";
  auto [tracks2, notes2] = extract_subtitles(mkv, streams(), wrapper.string(), work);
  ::unsetenv("FAIL_ONE_PASS");
  // Two runs from the first call, then the refused pass and one run for each of the two text
  // tracks: 5 in all.
  EXPECT_EQ(runs(), 2 + 3);
  EXPECT_FALSE(any_work_folder(work));
  ASSERT_EQ(tracks2.size(), 2u);
  EXPECT_EQ(tracks2[1].cues.size(), 1u);
  ASSERT_EQ(notes2.size(), 2u);
  // What the wrapper wrote to standard error appears in the note, so the cause of the slower way
  // is not lost.
  EXPECT_EQ(notes2[1], "reading all tracks at once failed (one pass refused); one at a time");

  // One text track with a work folder: read on its own, no work folder.
  auto one = streams();
  // Leaves only stream 1. A single track gains nothing from a shared pass, so this adds one run to
  // the 5 before.
  one.resize(1);
  extract_subtitles(mkv, one, wrapper.string(), work);
  EXPECT_EQ(runs(), 6);
}

TEST_F(SubtitleFiles, FailingTracksAndBitmapNotes) {
  fs::path media = dir / "media" / "x.mkv";
  write_file(media, "not media");
  // A stream without a codec name can't be taken for text, so it is treated as bitmap and shown as
  // None.
  std::vector<SubtitleStream> s = {{2, "ass", "eng", "Signs", false, false}, {5, std::nullopt, {}, {}, false, false}};
  auto [tracks, notes] = extract_subtitles(media, s, "/nowhere/ffmpeg", dir / "cache");
  EXPECT_TRUE(tracks.empty());
  // The bitmap note comes first although stream 5 is listed second: skipped streams are noted
  // before any track is read. A program that can't be started gives a note for the track and not
  // an exception.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "stream 5: bitmap subtitles (None) need OCR; skipped",
                       "stream 2: '/nowhere/ffmpeg' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH."}));
  // With no streams and no subtitle files beside the clip there is nothing to run, so the bad
  // program path goes unnoticed.
  auto [none_tracks, none_notes] = extract_subtitles(media, {}, "/nowhere/ffmpeg");
  EXPECT_TRUE(none_tracks.empty());
  EXPECT_TRUE(none_notes.empty());
}

TEST_F(SubtitleFiles, SidecarFiles) {
  fs::path folder = dir / "show";
  fs::path media = folder / "clip.mkv";
  write_file(media, "x");
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  write_file(folder / "clip.srt", srt);
  // Differs from clip.mkv in case and is stored as UTF-16, so it checks both the loose name match
  // and the decoding of a file from disk.
  write_file(folder / "Clip.EN.srt", "\xFF\xFE" + utf16le(u"1\n00:00:01,000 --> 00:00:02,000\nHi\n"));
  write_file(folder / "clip.eng.vtt", "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nThere\n");
  // Must not match: after the clip's name a dot has to follow. The same rule leaves out
  // clip-en.srt, while clip.mp4 fails on its extension and sub/clip.srt because subfolders aren't
  // searched.
  write_file(folder / "clip2.srt", srt);
  write_file(folder / "clip-en.srt", srt);
  write_file(folder / "clip.mp4", "x");
  write_file(folder / "sub" / "clip.srt", srt);
  fs::create_directory(folder / "clip.fr.srt");  // a folder, not a file

  auto found = find_sidecars(media);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  // The order is by bytes, so the capital C comes before the small ones. The track checks below
  // rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"Clip.EN.srt", "clip.eng.vtt", "clip.srt"}));

  auto [tracks, notes] = extract_subtitles(media, {}, "ffmpeg");
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].label, "Clip.EN.srt");
  EXPECT_EQ(tracks[0].language, "en");
  EXPECT_EQ(tracks[0].cues, (std::vector<Cue>{{1, 2, "Hi"}}));
  EXPECT_EQ(tracks[1].language, "eng");
  EXPECT_EQ(tracks[1].cues, (std::vector<Cue>{{3, 4, "There"}}));
  EXPECT_EQ(tracks[2].language, std::nullopt);

  // A file added between two calls is found by the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The short pause before this gives the folder a clearly later change time. A listing remembered
  // by that time could otherwise miss a file added within the same clock tick.
  write_file(folder / "clip.de.srt", srt);
  EXPECT_EQ(find_sidecars(media).size(), 4u);
}

TEST_F(SubtitleFiles, SidecarLimitsAndFailures) {
  fs::path folder = dir / "big";
  fs::path media = folder / "ep.mkv";
  write_file(media, "x");
  // Makes a file of a given size by extending an empty one, so no data has to be written. The
  // added part reads as zero bytes.
  auto sized = [&](const std::string& name, off_t size) {
    write_file(folder / name, "");
    ASSERT_EQ(::truncate((folder / name).c_str(), size), 0);
  };
  // Exactly the limit is still read and one byte more is not, so the limit itself belongs to the
  // allowed sizes.
  sized("ep.a.srt", MAX_SIDECAR_BYTES);
  sized("ep.b.srt", MAX_SIDECAR_BYTES + 1);
  write_file(folder / "ep.c.SRT", "00:00:01,000 --> 00:00:02,000\nUpper\n");
  write_file(folder / "ep.d.ass", "not an ass file");
  // ffmpeg is never needed for .srt files, whatever the case of the extension.
  auto [tracks, notes] = extract_subtitles(media, {}, "/nowhere/ffmpeg");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].label, "ep.a.srt");
  // A readable file without any cue still counts as a track, so an empty list must not be taken
  // for a failure.
  EXPECT_TRUE(tracks[0].cues.empty());
  EXPECT_EQ(tracks[1].cues, (std::vector<Cue>{{1, 2, "Upper"}}));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "ep.b.srt: too large; skipped");
  EXPECT_EQ(notes[1], "ep.d.ass: '/nowhere/ffmpeg' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH.");

  auto [t2, n2] = extract_subtitles(media, {}, "ffmpeg");
  ASSERT_EQ(n2.size(), 2u);
  // Here the real ffmpeg runs and its wording varies between versions, so only the file name in
  // front, and that some reason follows it, are checked.
  EXPECT_EQ(n2[1].rfind("ep.d.ass: ", 0), 0u);
  EXPECT_GT(n2[1].size(), std::string("ep.d.ass: ").size());
}

TEST_F(SubtitleFiles, SidecarLabelsAreValidUtf8) {
  fs::path folder = dir / "bytes";
  // The byte FF never occurs in UTF-8, yet Linux allows it in file names. The match with the
  // subtitle files must work on the raw bytes, while the label has to be made valid.
  fs::path media = folder / "cl\xFFip.mkv";
  write_file(media, "x");
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  write_file(folder / "cl\xFFip.fr.srt", srt);
  // E9 80 is the start of a three-byte character with its last byte missing. Both bytes together
  // become a single U+FFFD, and such a tag gives no language.
  write_file(folder / "cl\xFFip.\xE9\x80.srt", srt);
  auto [tracks, notes] = extract_subtitles(media, {}, "/nowhere/ffmpeg");
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(tracks.size(), 2u);
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& t : tracks) {
    EXPECT_TRUE(util::is_valid_utf8(t.label)) << t.label;
    got.emplace_back(t.label, t.language);
  }
  // Sorted here so that the comparison doesn't depend on the order in which names with invalid
  // bytes are found.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                     {"cl\xEF\xBF\xBDip.fr.srt", "fr"}, {"cl\xEF\xBF\xBDip.\xEF\xBF\xBD.srt", std::nullopt}}));
}

TEST(SidecarLanguage, Tags) {
  // A language tag is two or three letters, given back in lower case. That leaves out English (too
  // long), pt-BR (a hyphen), 720p and 1 (digits) and x with a raised two, which is not a letter,
  // while the accented tag passes. Empty parts between double dots are skipped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"clip.en.forced.srt", "en"}, {"clip.English.srt", std::nullopt}, {"clip.pt-BR.srt", std::nullopt},
      {"clip.720p.srt", std::nullopt}, {"clip.1.srt", std::nullopt}, {"Clip.EN.srt", "en"},
      {"clip.eng.vtt", "eng"}, {"clip.srt", std::nullopt}, {"clip..fr..srt", "fr"},
      {"clip.x\xC2\xB2.srt", std::nullopt}, {"clip.\xC3\xA9s.srt", "\xC3\xA9s"}};
  // None of these files has to exist: the language comes from the two names alone.
  for (const auto& [name, lang] : cases) EXPECT_EQ(_sidecar_language("/m/clip.mkv", "/m/" + name), lang) << name;
}

}  // namespace
}  // namespace reelkit::media
