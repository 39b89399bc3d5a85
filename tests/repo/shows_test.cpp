#include <gtest/gtest.h>

#include <algorithm>

#include "tests/repo/repo_fixture.h"

namespace reelkit::index::testing {
namespace {

class Shows : public RepoTest {
 protected:
  // A library whose files carry the given shows, one file per show; returns its id.
  std::string library_of(const std::string& name, const std::vector<std::optional<std::string>>& shows) {
    auto lib = library(name);
    for (size_t i = 0; i < shows.size(); ++i) {
      auto id = asset(lib.id, "/" + name + "/" + std::to_string(i) + ".mkv");
      set_episode_info(conn(), id, shows[i], std::nullopt, std::nullopt);
    }
    return lib.id;
  }
  std::vector<std::optional<std::string>> shows_of(const std::string& lib_id) {
    std::vector<std::optional<std::string>> out;
    for (const auto& a : list_assets(conn(), lib_id)) out.push_back(a.show);
    return out;
  }
};

TEST_F(Shows, GroupSeriesTable) {
  using S = std::optional<std::string>;
  struct Case {
    std::vector<S> shows;
    std::vector<S> after;
    int64_t changed;
  };
  const Case cases[] = {
      {{"X", "X Y", "X Y Z"}, {"X", "X", "X"}, 2},
      {{"X", "XY"}, {"X", "XY"}, 0},
      {{"X", "x y"}, {"X", "X"}, 1},
      {{"X Y"}, {"X Y"}, 0},
      {{"Stra\xC3\x9F" "e", "STRASSE Film"}, {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"}, 1},
      {{std::nullopt, "N", "N 2"}, {std::nullopt, "N", "N"}, 1},
      // Folded, three sharp s and " x" read "ssssss x", yet a base must be shorter than its show.
      {{"ssssss", "\xC3\x9F\xC3\x9F\xC3\x9F x"}, {"ssssss", "\xC3\x9F\xC3\x9F\xC3\x9F x"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto lib = library_of("case" + std::to_string(n++), c.shows);
    conn().execute("UPDATE media_assets SET show_label = 'kept' WHERE library_id = ?", {lib});
    EXPECT_EQ(group_series(conn(), lib), c.changed) << n;
    EXPECT_EQ(shows_of(lib), c.after) << n;
    EXPECT_EQ(group_series(conn(), lib), 0) << "a second run changes nothing, case " << n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE library_id = ? AND show_label = 'kept'",
                    {lib}),
              static_cast<int64_t>(c.shows.size()));
  }
}

TEST_F(Shows, GroupSeriesStaysInsideEachLibraryAndCoversAllWithoutId) {
  auto one = library_of("one", {"Base"});
  auto two = library_of("two", {"Base Arc"});
  auto three = library_of("three", {"Q", "Q R"});
  EXPECT_EQ(group_series(conn(), std::string("")), 1);
  EXPECT_EQ(shows_of(two), (std::vector<std::optional<std::string>>{"Base Arc"}));
  EXPECT_EQ(shows_of(three), (std::vector<std::optional<std::string>>{"Q", "Q"}));
  (void)one;
}

TEST_F(Shows, FillMissingShowsReadsNamesAgain) {
  auto lib = library("L");
  auto named = asset(lib.id, "C:\\Media\\Show X - 01.mkv");
  auto labelled = asset(lib.id, "/m/Show X Film - 02.mkv");
  auto unreadable = asset(lib.id, "/m/holiday.mkv");
  auto has_show = asset(lib.id, "/m/Other - 03.mkv");
  conn().execute("UPDATE media_assets SET show_label = 'Label', search_text = 'scene 4' WHERE id = ?",
                 {labelled});
  set_episode_info(conn(), has_show, std::string("Kept"), std::nullopt, std::nullopt);
  std::vector<std::string> asked;
  EpisodeReader reader = [&](const std::string& name) -> std::optional<EpisodeFields> {
    asked.push_back(name);
    auto dash = name.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    return EpisodeFields{name.substr(0, dash), int64_t{1}, std::stod(name.substr(dash + 3))};
  };
  EXPECT_EQ(fill_missing_shows(conn(), reader), 2);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Show X - 01.mkv", "Show X Film - 02.mkv", "holiday.mkv"}));
  auto a = get_asset(conn(), named);
  EXPECT_EQ(a->show, "Show X");
  EXPECT_EQ(a->season, 1);
  EXPECT_EQ(a->episode, 1.0);
  EXPECT_EQ(a->search_text, "Show X");
  // Read again despite its label, then grouped under the series.
  auto b = get_asset(conn(), labelled);
  EXPECT_EQ(b->show, "Show X");
  EXPECT_EQ(b->search_text, "scene 4 Show X Film");
  EXPECT_EQ(b->show_label, "Label");
  EXPECT_FALSE(get_asset(conn(), unreadable)->show);
  EXPECT_FALSE(get_asset(conn(), unreadable)->search_text);
  EXPECT_EQ(get_asset(conn(), has_show)->show, "Kept");
}

// The filling runs beside scans and routes: what another writer commits between its read of a
// file and its write is kept, and the show is still filled from what the file is now.
TEST_F(Shows, FillMissingShowsKeepsWhatOthersWroteMeanwhile) {
  auto lib = library("L");
  auto first = asset(lib.id, "/m/First - 01.mkv");
  auto retexted = asset(lib.id, "/m/Texted - 02.mkv");
  auto shown = asset(lib.id, "/m/Scanned - 03.mkv");
  auto renamed = asset(lib.id, "/m/Old Name - 04.mkv");
  conn().commit();
  Connection other = connect(dir() / "index.db");
  bool written = false;
  EpisodeReader reader = [&](const std::string& name) -> std::optional<EpisodeFields> {
    if (!written) {
      // A scan's writes, committed after the filling read these rows.
      written = true;
      other.execute("UPDATE media_assets SET search_text = 'new words' WHERE id = ?", {retexted});
      other.execute("UPDATE media_assets SET show = 'From Scan', search_text = 'scan text' WHERE id = ?", {shown});
      other.execute("UPDATE media_assets SET path = '/m/New Name - 04.mkv' WHERE id = ?", {renamed});
      other.commit();
    }
    auto dash = name.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    return EpisodeFields{name.substr(0, dash), std::nullopt, std::stod(name.substr(dash + 3))};
  };
  EXPECT_EQ(fill_missing_shows(conn(), reader), 3);
  struct Case {
    std::string id;
    std::optional<std::string> show, text;
  };
  const Case cases[] = {
      {first, "First", "First"},
      {retexted, "Texted", "new words Texted"},
      {shown, "From Scan", "scan text"},
      {renamed, "New Name", "New Name"},
  };
  for (const auto& c : cases) {
    auto a = get_asset(conn(), c.id);
    EXPECT_EQ(a->show, c.show) << c.id;
    EXPECT_EQ(a->search_text, c.text) << c.id;
  }
}

// A stop is asked between chunks of files: what was filled stays, the rest waits for the next
// filling.
TEST_F(Shows, FillMissingShowsStopsBetweenChunks) {
  auto lib = library("L");
  for (int i = 0; i < 1200; ++i) asset(lib.id, "/m/Long Show - " + std::to_string(i) + ".mkv");
  conn().commit();
  int names = 0;
  EpisodeReader reader = [&](const std::string& name) -> std::optional<EpisodeFields> {
    ++names;
    return EpisodeFields{name.substr(0, name.find(" - ")), std::nullopt, std::nullopt};
  };
  const int64_t first = fill_missing_shows(conn(), reader, [&] { return names > 0; });
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 1200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE show = 'Long Show'"), first);
  EXPECT_EQ(fill_missing_shows(conn(), reader), 1200 - first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE show IS NULL"), 0);
}

TEST_F(Shows, ListShowsGroupsByShownName) {
  auto lib = library("L");
  auto other = library("O");
  struct File {
    std::string lib;
    std::optional<std::string> show;
    std::optional<int64_t> season;
    std::optional<std::string> label;
  };
  const File files[] = {
      {lib.id, "beta", 1, std::nullopt},   {lib.id, "beta", 3, std::nullopt},
      {lib.id, "Beta", std::nullopt, std::nullopt}, {lib.id, "gamma", 2, "Alpha"},
      {lib.id, std::nullopt, 1, std::nullopt},      {other.id, "Zed", 1, std::nullopt},
  };
  int i = 0;
  for (const auto& f : files) {
    auto id = asset(f.lib, "/f/" + std::to_string(i++));
    set_episode_info(conn(), id, f.show, f.season, std::nullopt);
    if (f.label) conn().execute("UPDATE media_assets SET show_label = ? WHERE id = ?", {*f.label, id});
  }
  auto rows = list_shows(conn(), lib.id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].show, "Alpha");
  EXPECT_EQ(rows[0].episodes, 1);
  EXPECT_EQ(rows[0].first_season, 2);
  // "Beta" and "beta" are two rows; A-to-Z case is ignored for the order.
  std::set<std::string> betas{rows[1].show, rows[2].show};
  EXPECT_EQ(betas, (std::set<std::string>{"Beta", "beta"}));
  for (const auto& r : rows) {
    if (r.show == "beta") {
      EXPECT_EQ(r.episodes, 2);
      EXPECT_EQ(r.first_season, 1);
      EXPECT_EQ(r.last_season, 3);
    } else if (r.show == "Beta") {
      EXPECT_FALSE(r.first_season);
      EXPECT_FALSE(r.last_season);
    }
  }
  EXPECT_EQ(list_shows(conn()).size(), 4u);
  EXPECT_TRUE(list_shows(conn(), std::string("")).empty());
}

}  // namespace
}  // namespace reelkit::index::testing
