/*
 * Checks what is taken out of private text and how a report is put together from the result. The
 * Scrub tests call scrub and split_log_lines directly with fixed input and expected output. The
 * ReportTest tests share a scratch folder, a hardware record and a log path: a test writes the log
 * or hands in lines, calls report, and reads the members of the returned JSON. The two halves meet
 * where a name learned from a log path must also vanish from the other members.
 */
#include "reelkit/account/scrub.h"

#include <gtest/gtest.h>

#include "reelkit/account/platform_info.h"
#include "reelkit/util/text.h"
#include "tests/support/support.h"

namespace reelkit::account {
namespace {

using reelkit::testing::Scratch;
using reelkit::testing::write_text;

// The folder under a home path gives the name, and the same name is then replaced elsewhere in the
// text whatever its letter case, even inside a word: mikael loses its first four letters because
// the path names mika. The two-letter name Al is replaced in its path but stays in the words after
// it.
TEST(Scrub, TableOfRealLookingText) {
  // Both parts have 30 characters and are joined with a dot in the token row; the second mixes
  // letters with digits. The row with 23 and 23 pins a size that must stay untouched.
  const std::string tok_a(30, 'a'), tok_b = std::string(15, 'B') + std::string(15, '7');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"nothing private", "scan stopped at 40%", "scan stopped at 40%"},
      {"windows footage path, name elsewhere in other case, e-mail",
       R"(Failed on C:\Users\Anna Berg\Videos\Show S01E02.mkv; ANNA BERG here, mail anna.berg+x@mail-host.example.com)",
       "Failed on <video file .mkv>; <user> here, mail <email>"},
      {"short name stays outside home paths", R"(open C:\Users\Al\notes.txt by Al)", R"(open C:\Users\<user>\notes.txt by Al)"},
      {"capital extension", R"(D:\Footage\clip.MP4 failed)", "<video file .mp4> failed"},
      {"extension running into a digit", R"(D:\Footage\clip.mkv2)", R"(D:\Footage\clip.mkv2)"},
      {"network share", R"(read \\nas01\media\Shows\ep 1.mov ok)", "read <video file .mov> ok"},
      {"linux home wav, name elsewhere", "/home/jdoe/rec/take 3.wav by jdoe (JDoe)", "<video file .wav> by <user> (<user>)"},
      {"mac home folder, name inside a word", "/Users/mika/Library/x.log and mikael", "/Users/<user>/Library/x.log and <user>el"},
      {"home path with forward slashes and drive", "c:/users/Petra/AppData/Local/Reelkit/logs/agent.log",
       "c:/users/<user>/AppData/Local/Reelkit/logs/agent.log"},
      {"two-part token of 30 and 30", "token " + tok_a + "." + tok_b + " end", "token <token> end"},
      {"two-part token of 23 stays", "t " + std::string(23, 'x') + "." + std::string(23, 'y'),
       "t " + std::string(23, 'x') + "." + std::string(23, 'y')},
      {"e-mail with unicode letters", "write to j\u00f6rg@b\u00fccher.example", "write to <email>"},
      {"quoted path ends at the quote", R"(file "E:\Anime\ep01.mkv" gone)", R"(file "<video file .mkv>" gone)"},
      {"bare file names from the log", "subtitles of ep01.mp4: 2 tracks; (Take_2.WAV) done",
       "subtitles of <video file .mp4>: 2 tracks; (<video file .wav>) done"},
      {"a bare name's last word", "MP4 copy of Harbour Show 03.mkv: failed", "MP4 copy of Harbour Show <video file .mkv>: failed"},
      {"no name before the dot, or not a media extension", "kept .mkv and notes.txt and v1.mkv2",
       "kept .mkv and notes.txt and v1.mkv2"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so the row's name has to say which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.name;
}

TEST(Scrub, SplitLinesLikePython) {
  // The literal is broken after \x0b and \x0c because a hex escape takes in every hex digit that
  // follows, and e and f are hex digits. CR LF counts as one break; as two it would put an empty
  // string between b and c.
  EXPECT_EQ(split_log_lines("a\nb\r\nc\rd\x0b" "e\x0c" "f\x1cg"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // An empty line in the middle is kept, while the break at the very end adds no empty last line.
  EXPECT_EQ(split_log_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_log_lines("x\u2028y\u0085z"), (std::vector<std::string>{"x", "y", "z"}));
  // The two bytes that can't begin a character get a replacement character each; the cut-off start
  // of a three-byte character gets one for both its bytes.
  EXPECT_EQ(split_log_lines("bad \xff\xfe byte\n\xe2\x82"), (std::vector<std::string>{"bad \uFFFD\uFFFD byte", "\uFFFD"}));
  EXPECT_TRUE(split_log_lines("").empty());
}

class ReportTest : public ::testing::Test {
 protected:
  Scratch dir;
  // 15.5 has an exact binary form, so the report's value can be compared with plain equality.
  json hw = {{"cpu_cores", 8}, {"ram_gb", 15.5}, {"gpus", json::array({"Card One", "Card Two"})}};
  // Must stay below dir: members are initialised in the order they are declared, and this one
  // reads dir. It is a path and nothing more; a test that needs the log writes it first.
  std::filesystem::path log = dir / "agent.log";
};

TEST_F(ReportTest, MembersInOrderWithEverythingScrubbed) {
  write_text(log, "line one /home/kim/x.mkv\nsecond kim@example.com\n");
  json r = report("  It broke on C:\\Users\\Lee Ray\\a.mp4  ", "0.5.0", hw, log, true, "scan");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // Compares the order as well as the names. A JSON type that sorts its keys would put
  // agent_version first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "app_version", "agent_version", "os", "cpu", "ram_gb", "gpu",
                                            "log_tail", "area"}));
  EXPECT_EQ(r["text"], "It broke on <video file .mp4>");
  EXPECT_EQ(r["app_version"], "0.5.0");
  EXPECT_EQ(r["agent_version"], "0.5.0");
  EXPECT_EQ(r["os"], os_description());
  // The processor differs from machine to machine, so the expected text is built from the same
  // description, with the plain word CPU where that is empty.
  std::string cpu = cpu_description().empty() ? "CPU" : cpu_description();
  EXPECT_EQ(r["cpu"], scrub(cpu + ", 8 threads"));
  EXPECT_EQ(r["ram_gb"], 15.5);
  EXPECT_EQ(r["gpu"], "Card One, Card Two");
  EXPECT_EQ(r["log_tail"], "line one <video file .mkv>\nsecond <email>");
  EXPECT_EQ(r["area"], "scan");
}

// The home path in the first line is the one place that shows Robin Lee to be a user's name. Text
// and card name are cleaned with it although neither holds a path.
TEST_F(ReportTest, ANameFoundInOnePartLeavesEveryPart) {
  std::vector<std::string> lines = {"opened /home/Robin Lee/notes.txt", "robin lee pressed stop", "mail robin@example.com"};
  json r = report("Robin Lee here", "v", {{"gpus", {"Robin Lee's card"}}}, log, true, "other", lines);
  EXPECT_EQ(r["log_tail"], "opened /home/<user>/notes.txt\n<user> pressed stop\nmail <email>");
  EXPECT_EQ(r["text"], "<user> here");
  EXPECT_EQ(r["gpu"], "<user>'s card");
  // Without the log the name is not known, so the text keeps it.
  EXPECT_EQ(report("Robin Lee here", "v", hw, log, false, "other", lines)["text"], "Robin Lee here");
  // Names can also be handed in, which replaces them in a text without any path.
  EXPECT_EQ(scrub("Robin Lee here", {"Robin Lee"}), "<user> here");
}

TEST_F(ReportTest, LogChoiceAndLimits) {
  std::string text;
  for (int i = 1; i <= 500; ++i) text += "log line " + std::to_string(i) + "\n";
  write_text(log, text);
  json r = report("x", "v", hw, log, true);
  std::string tail = r["log_tail"];
  EXPECT_EQ(tail.substr(0, 13), "log line 301\n");
  EXPECT_EQ(tail.substr(tail.size() - 12), "log line 500");
  // Given lines don't override the switch: with the log turned off the tail is empty, not null.
  EXPECT_EQ(report("x", "v", hw, log, false, "other", std::vector<std::string>{"given"})["log_tail"], "");
  EXPECT_EQ(report("x", "v", hw, log, true, "other", std::vector<std::string>{"a /home/zed/q.mov", "b"})["log_tail"],
            "a <video file .mov>\nb");
  EXPECT_EQ(report("x", "v", hw, dir / "missing.log", true)["log_tail"], "");

  // A long log keeps its last 30000 characters; a long text its first 5000, after scrubbing.
  std::vector<std::string> many(400, std::string(100, 'z') + "\u00e9");
  // 400 lines of 101 characters and 399 breaks make 40799, past the limit. Cut to their last 200
  // like the log file, they would make 20399 and never reach it.
  std::string long_tail = report("x", "v", hw, log, true, "other", many)["log_tail"];
  EXPECT_EQ(util::char_count(long_tail), REPORT_LOG_MAX);
  // The path has 6020 characters. Cut to 5000 before scrubbing, it would lose the extension that
  // marks it as a video file.
  std::string what = "/home/someone/" + std::string(6000, 'w') + "/f.mkv";
  std::string cut = report(what, "v", hw, log, false)["text"];
  EXPECT_EQ(util::char_count(cut), 17u);  // the whole path became one placeholder
  EXPECT_EQ(util::char_count(report(std::string(6000, 'q'), "v", hw, log, false)["text"].get<std::string>()), 5000u);
}

TEST_F(ReportTest, UnknownHardwareAndAreas) {
  // The area is matched by exact letter case, so SCAN falls back to other.
  json r = report("", "v", json::object(), log, false, "SCAN");
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["ram_gb"], nullptr);
  EXPECT_EQ(r["gpu"], nullptr);
  EXPECT_NE(r["cpu"].get<std::string>().find(", ? threads"), std::string::npos);
  EXPECT_EQ(r["area"], "other");
  // An empty list of cards reads the same as no list: null, not an empty string.
  EXPECT_EQ(report("", "v", {{"gpus", json::array()}}, log, false, "bogus")["gpu"], nullptr);
  for (const auto& area : REPORT_AREAS) EXPECT_EQ(report("", "v", hw, log, false, area)["area"], area);
}

}  // namespace
}  // namespace reelkit::account
