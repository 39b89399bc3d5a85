// The shared helpers: fingerprints, merge chains, unnamed-group names, show keys, name forms,
// one person's rows, and whether a face may be named without the user.
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

// Pins down the small helpers that other people code builds on, mostly with tables of inputs and
// expected results. The plain tests call pure functions on fingerprints, name forms, naming rules
// and paths; the PeopleTest ones first write character rows, because merge chains, free numbers
// and the rows of one person depend on what the index holds. Many cases are edges: empty or
// missing values, loops, unknown ids, hidden rows and repeated ids.
TEST(Fingerprint, DecodesOnlyWholeNonZeroVectorsOfTheAskedSize) {
  const std::string good = f16(person(2, 0.5f));
  auto v = _vec(good, D);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), D);
  // Tighter than half-float rounding allows, so the vector has to be brought to length 1 after
  // decoding.
  EXPECT_NEAR(v->norm(), 1.0f, 1e-6);
  struct Case {
    const char* name;
    std::optional<std::string> blob;
    std::optional<int> dim;
  };
  // Each row breaks one condition. Three bytes cannot hold whole 2-byte values, and an all-zero
  // vector has no direction to scale to length 1.
  const Case none[] = {{"other length", good, 4},
                       {"empty", std::string(), D},
                       {"absent", std::nullopt, D},
                       {"all zero", f16(std::vector<float>(D, 0.0f)), D},
                       {"odd length, no size", std::string("abc"), std::nullopt}};
  for (const auto& c : none) EXPECT_FALSE(_vec(c.blob, c.dim)) << c.name;
  EXPECT_TRUE(_vec(good, std::nullopt));
}

TEST_F(PeopleTest, ResolveFollowsChainsEndsLoopsAndKeepsUnknownIds) {
  const auto c = character("C");
  const auto b = character("B", "cluster", 0, 1, std::nullopt, c);
  const auto a = character("A", "cluster", 0, 1, std::nullopt, b);
  EXPECT_EQ(_resolve(conn(), a), c);
  EXPECT_EQ(_resolve(conn(), "no-such-row"), "no-such-row");
  const auto x = character("X");
  const auto y = character("Y", "cluster", 0, 1, std::nullopt, x);
  // Closes the loop x to y to x. It takes an update because y needs x's id when it is created.
  conn().execute("UPDATE characters SET merged_into = ? WHERE id = ?", {y, x});
  // The walk must stop when it meets a row again; here it ends on the row it began with.
  EXPECT_EQ(_resolve(conn(), x), x);
}

TEST_F(PeopleTest, UnknownNameTakesTheLowestNumberLiveRowsLeaveFree) {
  character("Unknown character 1");
  character("Unknown character 3");
  const auto target = character("Target");
  character("Unknown character 2", "cluster", 0, 1, std::nullopt, target);  // merged: does not block
  character("unknown character 2");                                         // other case: does not block
  // 1 and 3 are taken by live rows, so 2 is the lowest free number.
  EXPECT_EQ(_unknown_name(conn()), "Unknown character 2");
  character("Unknown character 2", "cluster", 0, 1);  // hidden but live: blocks
  // With 1, 2 and 3 now blocked the next is 4.
  EXPECT_EQ(_unknown_name(conn()), "Unknown character 4");
}

TEST(NameForms, ShowKeysAndRomanisationTolerantForms) {
  // Keys keep only a to z and digits after case folding: "ß" becomes "ss", but "é" is dropped, not
  // turned into "e". A title with no such characters gives an empty key, so an empty key cannot
  // tell two shows apart.
  const std::pair<const char*, const char*> keys[] = {
      {"Example Show: Part 2", "exampleshowpart2"}, {"Straße", "strasse"}, {"東京", ""}, {"Café Tales", "caftales"}};
  for (const auto& [in, out] : keys) EXPECT_EQ(_show_key(in), out) << in;
  // Long vowels shrink in one pass from left to right. In "Souu" the "ou" becomes "o" and the last
  // "u" stays, giving "sou"; a second pass would give "so". Likewise "ooo" ends as "oo".
  const std::pair<const char*, const char*> norms[] = {{"Kouta", "kota"}, {"Yuuna", "yuna"}, {"Oonami", "onami"},
                                                       {"Shii-na", "shina"}, {"Souu", "sou"}, {"ooo", "oo"},
                                                       {"Ryōko", "ryko"}};
  for (const auto& [in, out] : norms) EXPECT_EQ(_norm(in), out) << in;
}

TEST_F(PeopleTest, PersonRowsJoinNamesAlikeAndCastEntriesToTheFirstGivenId) {
  const auto x = character("Vazo", "tag");
  const auto y = character("VAZO", "user", 1);
  const auto z = character("vazo", "cluster", 1, 1);  // hidden rows count
  const auto other = character("Lena", "user", 1);
  // Ties Lena to the VAZO row through a shared cast entry, though their names differ.
  conn().execute("UPDATE characters SET cast_id = 'm1' WHERE id IN (?, ?)", {other, y});
  // The first id given stands for the person, so y and the hidden z map to x; repeating x adds
  // nothing.
  auto rows = person_rows(conn(), {x, y, x});
  std::map<std::string, std::string> m(rows.begin(), rows.end());
  EXPECT_EQ(m.at(x), x);
  EXPECT_EQ(m.at(y), x);
  EXPECT_EQ(m.at(z), x);
  // Y is not expanded on its own: its cast entry's other row is not drawn in.
  EXPECT_FALSE(m.count(other));
  auto alone = person_rows(conn(), {"ghost"});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].second, "ghost");
  // Asked for directly, y is the starting row, so its cast entry now draws Lena in.
  auto by_cast = person_rows(conn(), {y});
  std::map<std::string, std::string> c(by_cast.begin(), by_cast.end());
  EXPECT_EQ(c.at(other), y);
}

TEST(NamingRules, LiveActionFilesAndShotsAreNeverNamedAutomatically) {
  struct Case {
    std::optional<std::string> footage, tags;
    bool may;
  };
  // Either input can forbid naming: "live" footage alone, or a photo tag even on drawn footage.
  // Tags are split at commas, trimmed and compared whole, so "realistic lighting" and "Realistic"
  // do not block. Absent values do not block either.
  const Case cases[] = {{std::nullopt, std::nullopt, true},       {std::string("drawn"), std::nullopt, true},
                        {std::string("3d"), std::string("1girl, smile"), true},
                        {std::string("live"), std::nullopt, false},
                        {std::nullopt, std::string("smile , photorealistic"), false},
                        {std::string("drawn"), std::string("photo (medium)"), false},
                        {std::nullopt, std::string("realistic lighting"), true},
                        {std::string("drawn"), std::string("Realistic, solo"), true},
                        {std::string("3d"), std::string(" photorealistic "), false},
                        {std::string("drawn"), std::string("1girl, photo (medium), outdoors"), false},
                        {std::string("drawn"), std::string(""), true}};
  for (const auto& c : cases)
    EXPECT_EQ(may_name_automatically(c.footage, c.tags), c.may) << c.footage.value_or("-") << "|" << c.tags.value_or("-");
}

TEST(SourceFolders, SeriesAndFolderRules) {
  // A season folder is passed over, so all seasons of a show share one source.
  EXPECT_EQ(source_folder("/lib/Show/Season 1/a.mkv", std::string("/lib")), "/lib/Show");
  // A file directly in the library root has no show folder, so the series name read from the file
  // name stands in, in brackets to set it apart from a real folder.
  EXPECT_EQ(source_folder("/lib/Night.Train.S01E02.mkv", std::string("/lib")), "/lib/[night train]");
  EXPECT_EQ(source_folder("/elsewhere/x.mkv", std::string("/lib")), "/elsewhere");
  // "(files)" is not a path that holds the file, so its own parent folder is used.
  EXPECT_EQ(source_folder("/one/by/one.mkv", std::string("(files)")), "/one/by");
  // Bracketed parts and the episode number go, dots become spaces and the rest is lowered.
  EXPECT_EQ(series_of("[Group] Night.Train - 01 [1080p].mkv"), "night train");
}

}  // namespace
}  // namespace reelkit::people::testing
