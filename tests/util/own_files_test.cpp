// The agent's own files: whatever stands at one of their names instead of a regular file of its
// own (a FIFO, a link, a device, a folder, a huge file) is never waited on, never read or written
// through, and is set aside with a sentence in the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/notices.h"
#include "tests/support/log_capture.h"
#include "tests/support/odd_files.h"
#include "tests/support/support.h"

namespace reelkit::util {
namespace {

using testing::Odd;
using testing::odd_cases;
using testing::OddFile;

// What a writer in place meets: every odd thing, and a hard link that shares the file with the
// user's copy of it (a data folder restored with `cp -al`).
std::vector<testing::OddCase> in_place_cases() {
  // The hard link is added here and not in odd_cases because it is a regular file, told apart by
  // its link count. Reading it, or putting another file at its name, leaves the other name's
  // content alone; writing into it changes both.
  std::vector<testing::OddCase> cases = odd_cases();
  cases.push_back({"a hard link to another file", Odd::hard_link});
  return cases;
}

// True if one captured line contains `part`, so a test can check a piece of a sentence without
// fixing the rest of it.
bool mentions(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(OwnFiles, ReadingRefusesWhatIsNoFileOfItsOwnAndSetsItAside) {
  for (const auto& c : odd_cases()) {
    testing::Scratch dir;
    // The capture has to stand before the read, since the sentence is logged during it.
    testing::LogCapture log("reelkit.util.fs");
    OddFile odd(dir / "data" / "terms.json", c.kind, dir / "elsewhere");
    // An empty result alone does not say why nothing was read. The checks below tell a refusal
    // from a read that hung on the FIFO first, or one that touched the file behind a link.
    EXPECT_EQ(read_json_file(odd.path()), std::nullopt) << c.name;
    EXPECT_FALSE(odd.waited_on()) << c.name;
    EXPECT_TRUE(odd.set_aside()) << c.name;
    EXPECT_TRUE(odd.victim_unchanged()) << c.name;
    struct stat st {};
    // lstat looks at the name itself. With stat, a link whose target is gone would look like a
    // free name and the check would pass wrongly.
    EXPECT_NE(::lstat(odd.path().c_str(), &st), 0) << c.name;
    // Stops at "was a" because the words after it depend on the kind of thing found.
    EXPECT_TRUE(mentions(log.texts(), "terms.json was a")) << c.name;
    EXPECT_TRUE(mentions(log.texts(), "set aside as terms.json.refused")) << c.name;
  }
}

TEST(OwnFiles, ASecondRefusedFileKeepsTheFirstOneSetAside) {
  testing::Scratch dir;
  OddFile first(dir / "running.json", Odd::folder, dir / "v");
  EXPECT_EQ(read_own_file(first.path(), 100), std::nullopt);
  ASSERT_TRUE(first.set_aside());
  // Works only because the folder has been moved away: create_symlink throws if the name is still
  // taken.
  fs::create_symlink("/dev/zero", dir / "running.json");
  auto second = set_aside(dir / "running.json");
  ASSERT_TRUE(second);
  // rfind with position 0 can match only at the start, which makes this a "starts with" test. The
  // number after the dash is left open here.
  EXPECT_EQ(second->to.filename().string().rfind("running.json.refused-", 0), 0u) << second->to;
  EXPECT_TRUE(fs::is_directory(dir / "running.json.refused"));
  // The link itself was moved and not what it points to; is_symlink does not follow it.
  EXPECT_TRUE(fs::is_symlink(second->to));
}

TEST(OwnFiles, AReaderBesideTheOwnerLeavesARefusedFileWhereItIs) {
  testing::Scratch dir;
  OddFile odd(dir / "agent.json", Odd::link_to_file, dir / "v");
  // With leave_refused the read still refuses the link, but moves nothing: the name belongs to
  // another process, and setting it aside is left to that one.
  EXPECT_EQ(read_own_file(odd.path(), STATE_FILE_MAX_BYTES, /*leave_refused=*/true), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(odd.path()));
  EXPECT_FALSE(odd.set_aside());
}

TEST(OwnFiles, PartsAreTheFirstOrLastBytesOfARegularFileOnly) {
  testing::Scratch dir;
  testing::write_text(dir / "agent.log", "0123456789");
  EXPECT_EQ(read_own_file_part(dir / "agent.log", 4, FilePart::first), "0123");
  EXPECT_EQ(read_own_file_part(dir / "agent.log", 4, FilePart::last), "6789");
  // Asking for more than there is gives the whole file: 40 bytes back from the end of 10 would
  // start at -30, so the start has to be held at 0.
  EXPECT_EQ(read_own_file_part(dir / "agent.log", 40, FilePart::last), "0123456789");
  for (const auto& c : odd_cases()) {
    if (c.kind == Odd::huge) continue;  // a regular file: its part is read
    testing::Scratch d;
    OddFile odd(d / "faults.txt", c.kind, d / "v");
    EXPECT_EQ(read_own_file_part(odd.path(), 64, FilePart::last), std::nullopt) << c.name;
    EXPECT_FALSE(odd.waited_on()) << c.name;
    EXPECT_TRUE(odd.set_aside()) << c.name;
    EXPECT_TRUE(odd.victim_unchanged()) << c.name;
  }
  testing::Scratch d;
  OddFile huge(d / "agent.log", Odd::huge, d / "v");
  // The length is given explicitly because a string made from the literal "\0\0\0" would end at
  // its first zero and be empty.
  EXPECT_EQ(read_own_file_part(huge.path(), 3, FilePart::last), std::string(3, '\0'));
}

TEST(OwnFiles, WritesReplaceWhatIsAtTheNameAndNeverWriteThrough) {
  for (const auto& c : odd_cases()) {
    // Both ways of writing must behave alike: with a temporary name of the function's own
    // choosing, and with one given by the caller.
    for (bool via : {false, true}) {
      testing::Scratch dir;
      OddFile odd(dir / "launch.json", c.kind, dir / "v");
      if (via)
        write_file_atomic_via(odd.path(), dir / "launch.tmp", "{}");
      else
        write_file_atomic(odd.path(), "{}");
      // A rename replaces a link or a FIFO at the name but cannot put a file over a folder, so the
      // folder has to be out of the way before the new file can take its place.
      EXPECT_TRUE(odd.regular_now()) << c.name << (via ? " (via)" : "");
      EXPECT_EQ(testing::read_text(odd.path()), "{}") << c.name;
      EXPECT_FALSE(odd.waited_on()) << c.name;
      EXPECT_TRUE(odd.victim_unchanged()) << c.name;
    }
  }
}

TEST(OwnFiles, TheCallersTemporaryNameIsNeverWrittenThrough) {
  // The hard link counts here because the temporary file is itself opened and written: truncating
  // one left at agent.tmp would empty the other name's file too.
  for (const auto& c : in_place_cases()) {
    testing::Scratch dir;
    OddFile odd(dir / "agent.tmp", c.kind, dir / "v");
    write_file_atomic_via(dir / "agent.json", odd.path(), "{\"port\": 1}", 0600);
    EXPECT_EQ(testing::read_text(dir / "agent.json"), "{\"port\": 1}") << c.name;
    EXPECT_FALSE(odd.waited_on()) << c.name;
    EXPECT_TRUE(odd.victim_unchanged()) << c.name;
  }
}

TEST(OwnFiles, AFailedWriteIsASentenceNamingTheFile) {
  testing::Scratch dir;
  // A regular file used as a folder makes the open fail with ENOTDIR, for root as well, which a
  // folder without write permission would not do.
  testing::write_text(dir / "data", "a file where a folder should be");
  try {
    write_file_atomic_via(dir / "running.json", dir / "data" / "running.tmp", "{}");
    ADD_FAILURE() << "wrote below a file";
  } catch (const OwnFileError& e) {
    // The sentence names the temporary file, not running.json, because that is the path that could
    // not be opened.
    EXPECT_EQ(std::string(e.what()), "cannot write " + (dir / "data" / "running.tmp").string() + ": Not a directory");
  }
}

TEST(OwnFiles, AppendingOpensOnlyARegularFileOfItsOwn) {
  for (const auto& c : in_place_cases()) {
    testing::Scratch dir;
    OddFile odd(dir / "logs" / "faults.txt", c.kind, dir / "v");
    // Stays empty unless the call moved something away, which is how the caller learns of it.
    std::optional<SetAside> aside;
    // The descriptor belongs to the caller, who closes it.
    const int fd = open_own_append(odd.path(), &aside);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_FALSE(odd.waited_on()) << c.name;
    EXPECT_TRUE(odd.victim_unchanged()) << c.name;
    if (c.kind == Odd::huge) {
      EXPECT_FALSE(aside) << c.name;  // a regular file: appended to
    } else {
      EXPECT_TRUE(aside && odd.set_aside()) << c.name;
      // Exactly "x" means the line went to a fresh file; appended to the hard link, it would
      // follow the old content.
      EXPECT_EQ(testing::read_text(odd.path()), "x") << c.name;
    }
  }
}

TEST(OwnFiles, TheLogIsNeverWrittenThroughOrWaitedOn) {
  // Standard error points to /dev/null while the log is set up and used, and the duplicate kept
  // here puts it back at the end.
  const int saved_err = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  ::close(devnull);
  for (Odd kind : {Odd::fifo, Odd::link_to_file, Odd::folder, Odd::hard_link}) {
    testing::Scratch dir;
    OddFile odd(dir / "logs" / "agent.log", kind, dir / "v");
    setup_logging(false, odd.path());
    get_logger("reelkit.test")->info("first line");
    // Lines have to reach the file before it is read below.
    flush_logs();
    // Setting logging up again without a path lets go of the log file before `dir` goes out of
    // scope.
    setup_logging(false);
    EXPECT_FALSE(odd.waited_on());
    EXPECT_TRUE(odd.victim_unchanged());
    EXPECT_TRUE(odd.set_aside());
    const std::string text = testing::read_text(odd.path());
    EXPECT_NE(text.find("WARNING reelkit.util.log: " + odd.path().string() + " was a"), std::string::npos) << text;
    // The fresh log's first line says what became of the old one.
    const size_t said = text.find("set aside as agent.log.refused.\n");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_LT(said, text.find("first line")) << text;
  }
  ::dup2(saved_err, 2);
  ::close(saved_err);
}

// Something put back at a name at every start would leave one more copy each time: the newest
// few are kept, older ones that hold nothing of their own go (said in the sentence), and a copy
// that holds data stays whatever its age.
TEST(OwnFiles, SetAsideKeepsTheNewestCopiesOfAName) {
  for (Odd kind : {Odd::fifo, Odd::link_to_file, Odd::hard_link}) {
    testing::Scratch dir;
    // Notices are kept for the whole process, so without this the count of 6 below would be wrong
    // from the second kind on.
    clear_notices();
    fs::create_directories(dir / "data" / "running.json" / "inside");  // a folder that holds something
    ASSERT_TRUE(set_aside(dir / "data" / "running.json"));
    std::optional<SetAside> last;
    // The folder has taken running.json.refused, so the five rounds get -2 to -6. The fourth (-5)
    // pushes out -2 and the fifth (-6) pushes out -3, leaving -4, -5 and -6 beside the folder. The
    // new number follows the highest one present: -2 is free again by the last round, yet is not
    // reused.
    for (int start = 0; start < 5; ++start) {
      OddFile odd(dir / "data" / "running.json", kind, dir / ("v" + std::to_string(start)));
      last = set_aside(odd.path());
      ASSERT_TRUE(last);
      EXPECT_TRUE(odd.victim_unchanged());
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "data")) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order. Sorting as text matches the numbers only while they
    // have one digit: "-10" would come before "-4".
    std::sort(names.begin(), names.end());
    const std::vector<std::string> kept = {"running.json.refused", "running.json.refused-4", "running.json.refused-5",
                                           "running.json.refused-6"};
    EXPECT_EQ(names, kept) << static_cast<int>(kind);
    EXPECT_TRUE(fs::is_directory(dir / "data" / "running.json.refused" / "inside"));
    EXPECT_EQ(last->to, dir / "data" / "running.json.refused-6");
    // Lists what this one call removed; -2 went in the round before and is not repeated.
    ASSERT_EQ(last->removed, std::vector<fs::path>{dir / "data" / "running.json.refused-3"});
    const std::string said = last->sentence();
    EXPECT_NE(said.find("it is set aside as running.json.refused-6, and running.json.refused-3, set aside before, is "
                        "removed (the newest 3 are kept)."),
              std::string::npos)
        << said;
    // The panel hears of each.
    EXPECT_EQ(notices().back(), said);
    // One for the folder and one for each of the five rounds.
    EXPECT_EQ(notices().size(), 6u);
  }
  clear_notices();
}

// A backup that links the log while the agent runs (or another program's start that set it
// aside for that): the next line goes to a file of its own at the name.
TEST(OwnFiles, ALogLinkedWhileItIsWrittenIsNotWrittenThrough) {
  const int saved_err = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  ::close(devnull);
  testing::Scratch dir;
  const fs::path log = dir / "logs" / "agent.log";
  setup_logging(false, log);
  get_logger("reelkit.test")->info("before the backup");
  flush_logs();
  fs::create_directories(dir / "backup");
  // Both names now lead to the same file, and the logger still has it open: without a look at the
  // link count before the next line, that line would land in the backup too.
  fs::create_hard_link(log, dir / "backup" / "agent.log");
  // Taken after the flush and before the next line, so it holds just what the backup had when it
  // was linked.
  const std::string backed_up = testing::read_text(dir / "backup" / "agent.log");
  get_logger("reelkit.test")->info("after the backup");
  flush_logs();
  setup_logging(false);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  EXPECT_EQ(testing::read_text(dir / "backup" / "agent.log"), backed_up);
  const std::string text = testing::read_text(log);
  EXPECT_NE(text.find("after the backup"), std::string::npos) << text;
  EXPECT_NE(text.find("set aside as agent.log.refused."), std::string::npos) << text;
}

TEST(OwnFiles, OutputTheUserNamesFollowsLinksButRefusesFifosAndDevices) {
  testing::Scratch dir;
  testing::write_text(dir / "mine.json", "old");
  fs::create_symlink(dir / "mine.json", dir / "out.json");
  // Unlike write_file_atomic, which replaces a link, this writes to the file the link leads to and
  // leaves the link in place, since the user chose the name.
  write_output_file(dir / "out.json", "new");
  EXPECT_EQ(testing::read_text(dir / "mine.json"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "out.json"));

  testing::FifoGuard fifo(dir / "pipe", "");
  // Opening a FIFO for writing waits until someone reads from it, so it has to be refused before
  // such an open; the next check shows that nobody had to release it.
  EXPECT_THROW(write_output_file(dir / "pipe", "x"), OwnFileError);
  EXPECT_FALSE(fifo.released);
  try {
    write_output_file("/dev/null", "x");
    ADD_FAILURE() << "wrote to a device";
  } catch (const OwnFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write /dev/null: it is a device, not a file; name a file to write to");
  }
  // A name with nothing at it is simply created.
  write_output_file(dir / "new.json", "fresh");
  EXPECT_EQ(testing::read_text(dir / "new.json"), "fresh");
}

}  // namespace
}  // namespace reelkit::util
