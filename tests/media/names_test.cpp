/*
 * Checks what parse_episode() reads from file names: the show, an optional season and the episode
 * number, or nothing at all. The main test is a table built with ep() and none(), compared as
 * whole records, with describe() printing what was got on a mismatch. Smaller tests cover
 * malformed text, hashing of the records and the title tidying of _clean().
 */
#include "reelkit/media/names.h"

#include <gtest/gtest.h>

#include <unordered_set>


namespace reelkit::media {
namespace {

struct EpisodeCase {
  std::string name;
  std::optional<EpisodeInfo> expected;
};

// The episode is a double because half episodes such as 5.5 exist; an empty season means that the
// name gives none, which differs from season 0.
EpisodeCase ep(std::string name, std::string show, std::optional<int> season, double episode) {
  return {std::move(name), EpisodeInfo{std::move(show), season, episode}};
}
EpisodeCase none(std::string name) { return {std::move(name), std::nullopt}; }

// Used only in failure messages; std::to_string prints six decimals, so episode 5.5 shows as
// 5.500000.
std::string describe(const std::optional<EpisodeInfo>& e) {
  if (!e) return "none";
  return "show='" + e->show + "' season=" + (e->season ? std::to_string(*e->season) : "none") +
         " episode=" + (e->episode ? std::to_string(*e->episode) : "none");
}

TEST(EpisodeNames, ReleaseStyles) {
  const std::optional<int> no;
  // Many rows come in near pairs that fix a boundary. "12.5" is an episode but "05.25" is not;
  // "[38v2]" is accepted but "[05V2]" is not, though "- 05V2" is. In "Some Show - 07.5" the ".5"
  // goes as if it were the extension, leaving 7. A season phrase is cut out of the title, so
  // "Season 2 Part 2" leaves "Part 2", but with S01E05 the text before it stays, "3rd Season" and
  // "[Group]" included. With two numbers, as in "Show - 2 - 05", the first wins.
  const std::vector<EpisodeCase> cases = {
      ep("[Group] Some Show - 05 (1080p) [ABCD1234].mkv", "Some Show", no, 5),
      ep("[Group] Some Show - Second Arc - 03 [1080p][Multiple Subtitle].mkv", "Some Show - Second Arc", no, 3),
      ep("Some.Show.S02E14.1080p.WEB.H264-GROUP.mkv", "Some Show", 2, 14),
      ep("some.show.s01e05.720p.mkv", "some show", 1, 5),
      ep("Some Show - S01E07 - Title.mkv", "Some Show", 1, 7),
      ep("Show.S01E05E06.mkv", "Show", 1, 5),
      ep("Show S01E05.5.mkv", "Show", 1, 5.5),
      ep("Show 1080p S01E05.mkv", "Show", 1, 5),
      ep("[Group] Show S01E05 [1080p].mkv", "[Group] Show", 1, 5),
      ep("Some Show 3rd Season S01E05.mkv", "Some Show 3rd Season", 1, 5),
      none("S01E05.mkv"),
      ep("[Group] Some Show III - 08v2 [BD 1080p].mkv", "Some Show III", no, 8),
      ep("Show - 05V2.mkv", "Show", no, 5),
      ep("Some Show 2nd Season 03.mkv", "Some Show", 2, 3),
      ep("Some Show Season 2 - 05.mkv", "Some Show", 2, 5),
      ep("Some Show S2 - 05.mkv", "Some Show", 2, 5),
      ep("Some Show - 2nd Season - 05.mkv", "Some Show", 2, 5),
      ep("Some Show Season 2 Part 2 - 05.mkv", "Some Show Part 2", 2, 5),
      ep("Season 2 - 05.mkv", "", 2, 5),
      ep("[Group] Some Show [38][1080p][x265].mp4", "Some Show", no, 38),
      ep("[Group] Some Show [38v2][1080p].mkv", "Some Show", no, 38),
      ep("[Group] Show [01-12].mkv", "Show", no, 1),
      none("Some Show [2019].mkv"),
      none("[Group] Show [2019][05].mkv"),
      ep("Some Show (2019) - 05.mkv", "Some Show", no, 5),
      ep("Some Show 2019.mkv", "Some Show", no, 2019),
      none("[05] Show.mkv"),
      none("Show (05).mkv"),
      none("Show {05}.mkv"),
      none("[Group] Show [05V2].mkv"),
      ep("Some Show - 12.5 [1080p].mkv", "Some Show", no, 12.5),
      none("Show - 05.25.mkv"),
      none("Show - 12345.mkv"),
      ep("Some Show Episode 5.mkv", "Some Show", no, 5),
      ep("Some Show Ep5.mkv", "Some Show", no, 5),
      ep("Some Show E05.mkv", "Some Show", no, 5),
      ep("Some Show Ep. 5.mkv", "Some Show Ep", no, 5),
      ep("Show - 2 - 05.mkv", "Show", no, 2),
      ep("Some Show - 05 - 06.mkv", "Some Show", no, 5),
      ep("Show.Name.05.mkv", "Show Name", no, 5),
      ep("Show_Name_05.mkv", "Show Name", no, 5),
      none("Show_Name_05_1080p.mkv"),
      none("Show.Name.720p.05.mkv"),
      ep("Mr. Show - 05.mkv", "Mr Show", no, 5),
      ep("Show_Name - 05.mkv", "Show Name", no, 5),
      none("Show -05.mkv"),
      ep("Show- 05.mkv", "Show", no, 5),
      none("86 - 05.mkv"),
      none("C0001.MP4"),
      none("DSC_0001.JPG"),
      none("GX010123.MP4"),
      none("clip01.mov"),
      none("A001C002_230101_R1AB.mov"),
      none("20230101_123456.mp4"),
      ep("Some Show - 07.5", "Some Show", no, 7),
      ep("Show Name - 05", "Show Name", no, 5),
      ep("Show - \xEF\xBC\x95.mkv", "Show", no, 5),  // a full-width digit
      none(""),
  };
  // Stops the test before the loop when a row is added or lost, so this number must change
  // together with the table.
  ASSERT_EQ(cases.size(), 58u);
  for (const auto& c : cases) {
    auto got = parse_episode(c.name);
    EXPECT_EQ(got, c.expected) << c.name << " gave " << describe(got);
  }
}

TEST(EpisodeNames, NeverThrowsOnOddText) {
  // Covers invalid UTF-8, names of punctuation alone, 5,000 brackets that never close and a line
  // break inside the title. Only the absence of an exception is checked here, not the result.
  for (const std::string& name : {std::string("\xFF\xFE bad bytes - 05.mkv"), std::string("...."), std::string("-"),
                                 std::string(5000, '['), std::string("Show\n - 05.mkv")}) {
    EXPECT_NO_THROW(parse_episode(name)) << name;
  }
  // An invalid byte in the title must not keep the number after it from being read.
  EXPECT_EQ(parse_episode("\xFF Show - 05.mkv")->episode, 5.0);
}

TEST(EpisodeNames, RecordsAreHashable) {
  // The first two names differ only in their extension, which the record does not hold, so they
  // must be equal and hash alike. Three inserts therefore leave two entries, episodes 5 and 6.
  std::unordered_set<EpisodeInfo> set;
  set.insert(*parse_episode("Show - 05.mkv"));
  set.insert(*parse_episode("Show - 05.mp4"));
  set.insert(*parse_episode("Show - 06.mp4"));
  EXPECT_EQ(set.size(), 2u);
}

TEST(EpisodeNames, CleanTidiesTitles) {
  // Dots and underscores turn into spaces, a run of them becomes one space ("A__.B" gives "A B"),
  // and hyphens and spaces at either end go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Some.Show_Name", "Some Show Name"}, {" - Show  Name - ", "Show Name"}, {"A__.B", "A B"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_clean(in), out) << in;
}

}  // namespace
}  // namespace reelkit::media
