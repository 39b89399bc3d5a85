// The tools' words and the file system's errors, each read as one plain sentence.
#include "reelkit/media/reasons.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

namespace fs = std::filesystem;
using mediatest::TempDir;
using mediatest::write_file;

// With kNotMedia this forms a pair: the tool's complaint can be the same for both, and the file's
// own first bytes decide which sentence the user reads.
const std::string kDamaged = "the file is damaged or incomplete";
const std::string kNotMedia = "it isn't a video or sound file Tavelin can read";

// Each row feeds raw tool output, and sometimes the input's path, to plain_reason and compares the
// whole sentence. Where a path is given the file really exists, because its contents take part in
// the choice.
TEST(PlainReason, ToolTexts) {
  TempDir dir;
  // What the files are decides how a demuxer's failure reads.
  write_file(dir / "notes.mp4", "this is a text file, named like a video\n");
  // The explicit length 24 keeps the NUL bytes, which would otherwise end the string at once. The
  // literal is split after \x18 because the f of ftyp is itself a hex digit and would be swallowed
  // by the escape. The header is whole but no moov box follows, as in a recording that was cut
  // off.
  write_file(dir / "cut.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(500, 'x'));
  // The four bytes that open every Matroska file, then almost nothing: enough to recognise the
  // kind of file, not enough to play it.
  write_file(dir / "cut.mkv", std::string("\x1a\x45\xdf\xa3\x01\x00", 6));
  write_file(dir / "song.mp3", std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(300, '\x55'));
  // Nothing but zeros carries no signature, so the same "Invalid data" that means damage for
  // cut.mp4 must read as kNotMedia here.
  write_file(dir / "zeros.wav", std::string(4096, '\0'));
  // The address after the @ differs from run to run and means nothing to a user. These prefixes
  // are here so the loop below can check that none of it gets through.
  const std::string moov = "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e9452761c0] moov atom not found\n";
  const std::string ebml = "[matroska,webm @ 0x555c0c54bd40] EBML header parsing failed\n";
  const std::string invalid = ": Invalid data found when processing input";
  // An empty path means the caller names no input, so there are no bytes to look at. The "no path
  // given" row shows that a demuxer failure then reads as damage, not as a wrong kind of file.
  struct Case {
    const char* name;
    std::string text;
    std::string path;
    std::string plain;
  };
  // Most rows match a known phrase. The last two pin the ends of the range: the missing-program
  // message already is a sentence and comes back unchanged, while unknown words give a general one
  // that points to the log.
  const std::vector<Case> cases = {
      {"text named .mp4", moov + (dir / "notes.mp4").string() + invalid, (dir / "notes.mp4").string(), kNotMedia},
      {"mp4 cut short", moov + (dir / "cut.mp4").string() + invalid, (dir / "cut.mp4").string(), kDamaged},
      {"mkv cut short", ebml + (dir / "cut.mkv").string() + invalid, (dir / "cut.mkv").string(), kDamaged},
      {"no path given", moov, "", kDamaged},
      {"a reserved gap", "x.wav: Invalid data found when processing input", (dir / "zeros.wav").string(), kNotMedia},
      {"broken mp3", "[mp3 @ 0x55b20c8ed5c0] Failed to read frame size: Could not seek to 1026.", (dir / "song.mp3").string(),
       kDamaged},
      {"no sound stream",
       "Stream map '0:a:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.", "",
       "there is no sound at that point in the file"},
      {"full disk on write",
       "[wav @ 0x5581] Error writing trailer\nav_interleaved_write_frame(): No space left on device\nError "
       "writing trailer of x.wav: No space left on device",
       "", "the disk is full"},
      {"output folder is a file", "/m/afile/x.wav: Not a directory", "", "part of that folder path is a file, not a folder"},
      {"output folder gone", "/m/gone/x.wav: No such file or directory", "",
       "it isn't there (moved, deleted, or on a drive that isn't connected)"},
      {"no permission", "/m/x.wav: Permission denied", "", "Tavelin isn't allowed to use that file or folder"},
      {"a pipe named like a video", "/m/swapped.mkv: not a regular file", "",
       "it's not a regular file but a pipe or a device"},
      {"probe took too long", "ffprobe timed out after 60s", "",
       "reading it took too long (a slow or sleeping drive, or a badly damaged file)"},
      {"program missing", "'ffprobe' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH.", "",
       "'ffprobe' not found. Install ffmpeg or set RK_FFMPEG_PATH / RK_FFPROBE_PATH."},
      {"words never seen", "[hevc @ 0x1] something new went wrong", "",
       "ffmpeg couldn't process it (the agent's log has the details)"},
  };
  for (const auto& c : cases) {
    const std::string plain = plain_reason(c.text, c.path);
    EXPECT_EQ(plain, c.plain) << c.name;
    // Checked apart from the comparison above so that a leaked address is named as such, even if
    // someone edits an expected sentence to match.
    EXPECT_EQ(plain.find(" @ 0x"), std::string::npos) << c.name;
  }
}

// A file may be called anything: only the tool's own words decide, not the names and paths it
// prints around them, whether or not the caller names the input.
TEST(PlainReason, NamesInTheTextAreNotRead) {
  TempDir dir;
  // The name holds the very words the system prints for a refusal. A plain search of the whole
  // text would find them and blame permissions for what is a damaged file.
  const fs::path denied = dir / "Permission denied.mp4";
  write_file(denied, std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(500, 'x'));
  const fs::path quota = dir / "Disk quota exceeded.wav";
  // Four bytes are enough here, since the row that uses this file fails with "Invalid argument",
  // for which neither the damaged nor the not-media sentence is expected.
  write_file(quota, "RIFF");
  const std::string moov = "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e9452761c0] moov atom not found\n";
  const std::string gone = "it isn't there (moved, deleted, or on a drive that isn't connected)";
  const std::string unknown = "ffmpeg couldn't process it (the agent's log has the details)";
  struct Case {
    const char* name;
    std::string text;
    std::string path;
    std::string plain;
  };
  // The rows put misleading words in each place a name can appear: before the reason, inside
  // quotes, after the tool's words, and in a folder. For "/m/Take: Permission denied.mp4: Invalid
  // data found when processing input" only the part after the last colon is the reason, so cutting
  // at the first colon would give the wrong answer. The rows starting "a real" guard the other
  // side: stripping names must not strip the true reason.
  const std::vector<Case> cases = {
      {"a damaged file named like a refusal", moov + denied.string() + ": Invalid data found when processing input",
       denied.string(), kDamaged},
      {"the same without the path given", moov + denied.string() + ": Invalid data found when processing input", "",
       kDamaged},
      {"a missing file named like a full disk", "/m/No space left on device.wav: No such file or directory", "", gone},
      {"a folder named like a read-only drive", "/m/Read-only file system/x.mkv: Permission denied", "",
       "Tavelin isn't allowed to use that file or folder"},
      {"a name that holds a colon", "/m/Take: Permission denied.mp4: Invalid data found when processing input", "",
       kDamaged},
      {"a name like a time-out", "/m/timed out after 5 takes.mkv: End of file", "", kDamaged},
      {"a quoted output name", "Output #0, mp4, to '/cache/Corrupt take.mp4':\n[mp4 @ 0x1] something new went wrong", "",
       unknown},
      {"a quoted input name", "Input #0, matroska,webm, from 'Corrupt take.mkv':\n[hevc @ 0x1] something new went wrong",
       "", unknown},
      {"a path after the tool's words", "[image2 @ 0x1] Could not open file : /cache/Permission denied.jpg", "", unknown},
      {"the input's name after the tool's words",
       "Error writing trailer of Disk quota exceeded.wav: Invalid argument", quota.string(),
       "ffmpeg couldn't process it (the agent's log has the details)"},
      {"a real refusal still reads", "/m/Corrupt take.mov: Permission denied", "",
       "Tavelin isn't allowed to use that file or folder"},
      {"a real full disk still reads", "Error writing trailer of /m/Corrupt take.wav: No space left on device", "",
       "the disk is full"},
      {"SQLite's full disk", "database or disk is full", "", "the disk is full"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_reason(c.text, c.path), c.plain) << c.name;
}

// A failed run reads as the program's words would; this system's own sentence stays as it is.
TEST(PlainReason, FailedRuns) {
  // The error is stored whole because the overload under test takes an FFmpegError, not text. A
  // second constructor argument holds the program's output; with one argument there is none, and
  // the message must come back word for word.
  struct Case {
    const char* name;
    FFmpegError error;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"the program's words", FFmpegError("No space left on device", "[wav @ 0x1] No space left on device"),
       "the disk is full"},
      {"our own sentence", FFmpegError("there is no picture or sound at that point of the file; it may be damaged"),
       "there is no picture or sound at that point of the file; it may be damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_reason(c.error), c.plain) << c.name;
  // What the runner itself raises carries what the program said.
  try {
    // The shell stands in for ffmpeg: it writes a known line to standard error and exits with 1,
    // so the test covers the way from a child's output into the exception without needing a broken
    // media file.
    run({"sh", "-c", "echo '[mp3 @ 0x55b20c8ed5c0] Failed to read frame size: Could not seek to 1026.' >&2; exit 1"}, 10);
    // FAIL records the failure and returns from the test without throwing, so the catch below
    // can't hide it.
    FAIL() << "a failing run passed";
  } catch (const FFmpegError& e) {
    EXPECT_EQ(plain_reason(e), "the file is damaged or incomplete");
  }
}

// These errors come as codes, not text, so the sentence is chosen by number. Two codes may share
// one: a full disk and a used-up quota both read as "the disk is full".
TEST(PlainReason, FileSystemErrors) {
  struct Case {
    int code;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {ENOSPC, "the disk is full"},
      {EDQUOT, "the disk is full"},
      {ENOTDIR, "part of that folder path is a file, not a folder"},
      {EACCES, "Tavelin isn't allowed to use that file or folder"},
      {EROFS, "that drive is read-only"},
      {EFBIG, "the file would be larger than that drive allows"},
      {EEXIST, "something of that name is already there"},
      {ENOTEMPTY, "directory not empty"},  // no sentence of ours: the system's own, lower-cased
  };
  for (const auto& c : cases) {
    // The two categories are different objects even though they use the same errno numbers on
    // Linux. std::filesystem reports through the system category, other code often through the
    // generic one, and both must give the same sentence.
    EXPECT_EQ(plain_reason(std::error_code(c.code, std::generic_category())), c.plain) << c.code;
    EXPECT_EQ(plain_reason(std::error_code(c.code, std::system_category())), c.plain) << c.code;
  }
  // What the export route meets: a folder to make under a path that runs through a file.
  TempDir dir;
  write_file(dir / "afile", "x");
  std::error_code ec;
  // The error_code overload reports the failure in ec instead of throwing. "afile" is a regular
  // file, so making "sub" under it fails with ENOTDIR.
  fs::create_directories(dir / "afile" / "sub", ec);
  EXPECT_EQ(plain_reason(ec), "part of that folder path is a file, not a folder");
}

// The content decides and the extension counts for nothing: plain text in text.mp4 is refused, as
// are an empty file and one full of zeros.
TEST(LooksLikeMedia, Headers) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string head;
    bool media;
  };
  // A transport stream has no header, only a 0x47 sync byte at the start of each 188-byte packet.
  // Setting bytes 0 and 188 gives two in step, and 400 bytes leave room for both packets.
  std::string ts(400, '\xff');
  ts[0] = ts[188] = '\x47';
  // Heads that contain NUL bytes need the length argument, or they would be cut at the first NUL.
  // The bare "fLaC" has none and needs no length. The a.mp3 row starts directly with a frame,
  // without an ID3 tag.
  const std::vector<Case> cases = {
      {"a.mp4", std::string("\0\0\0\x18" "ftypisom", 12), true},
      {"a.mov", std::string("\0\0\0\x08" "wide", 8), true},
      {"a.mkv", std::string("\x1a\x45\xdf\xa3", 4), true},
      {"a.wav", std::string("RIFF\x24\0\0\0WAVE", 12), true},
      {"a.aiff", std::string("FORM\0\0\0\0AIFF", 12), true},
      {"a.flac", "fLaC", true},
      {"a.mp3", std::string("\xff\xfb\x90\x64", 4), true},
      {"a.ts", ts, true},
      {"a.mxf", std::string("\x06\x0e\x2b\x34\x02\x05", 6), true},
      {"text.mp4", "hello, this is text", false},
      {"empty.mkv", "", false},
      {"zeros.wav", std::string(512, '\0'), false},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.head);
    EXPECT_EQ(looks_like_media(dir / c.name), c.media) << c.name;
  }
  // A file that can't be opened gives false and no exception, so callers may ask about a path
  // before knowing that it exists.
  EXPECT_FALSE(looks_like_media(dir / "missing.mp4"));
}

}  // namespace
}  // namespace reelkit::media
