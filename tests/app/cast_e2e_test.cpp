// End to end: a real `serve` pointed at the AniList stand-in. Over HTTP the user searches a
// show, picks it for a library (the cast arrives in the background and a character the user
// named gets its cast entry), lists the library's shows and the files whose show can't be told,
// and unpicks it; with the stand-in gone the search answers 502.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "tests/fakes/fake_anilist.h"
#include "tests/support/served.h"

namespace reelkit::testing {
namespace {

using util::json;
using ::testing::HasSubstr;

TEST(CastE2E, SearchPickListUnknownAndUnpick) {
  FakeAniList fake;
  fake.add_search("harbor", json::array({{{"id", 7},
                                          {"title", {{"romaji", "Minato"}, {"english", "Harbor"}}},
                                          {"synonyms", json::array({"Port Story"})},
                                          {"seasonYear", 2019},
                                          {"coverImage", {{"medium", "https://s4.anilist.co/c/7.jpg"}}}}}));
  FakeAniList::Entry first, second;
  first.relations = json::array({relation("SEQUEL", 8)});
  first.characters = {character_edge(1, "Oren Talvik", "MAIN", json::array({"Ori"})), character_edge(2, "Lisa Corren", "SUPPORTING")};
  second.characters = {character_edge(1, "Oren Talvik"), character_edge(3, "Tam Vey")};
  fake.add_entry(7, first);
  fake.add_entry(8, second);
  FakeAniList::Entry other;
  other.characters = {character_edge(9, "Bel Ardent")};
  fake.add_entry(70, other);

  Scratch data("rk-cast-e2e");
  ServedAgent agent(data.root(), {{"RK_ANILIST_URL", fake.url()}});
  ASSERT_TRUE(agent.ready());

  const std::string lib = util::uuid4(), ori = util::uuid4();
  {
    index::Database db(data / "index.db");
    db.session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'anime', '/media/anime')", {lib});
      for (const char* path : {"/media/anime/Harbor/ep1.mkv", "/media/anime/misc/clip a.mkv", "/media/anime/misc/clip b.mkv",
                               "/media/anime/top.mkv"})
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
                  "VALUES (?, ?, ?, ?, 1, 'video')",
                  {util::uuid4(), lib, std::string(path), util::uuid4()});
      c.execute("INSERT INTO characters (id, name, source, renamed) VALUES (?, 'Ori', 'cluster', 1)", {ori});
    });
  }

  auto [status, found] = agent.call("GET", "/api/shows/search?q=%20harbor%20");
  ASSERT_EQ(status, 200) << found;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], json({{"id", 7}, {"title", "Harbor"}, {"other_titles", json::array({"Minato", "Port Story"})},
                            {"year", 2019}, {"format", nullptr}, {"episodes", nullptr},
                            {"cover", "https://s4.anilist.co/c/7.jpg"}}));
  EXPECT_EQ(agent.call("GET", "/api/shows/search?q=%20%20").second, json::array());
  EXPECT_EQ(agent.call("GET", "/api/shows/search").first, 422);

  EXPECT_EQ(agent.call("POST", "/api/libraries/nope/shows", {{"anilist_id", 7}, {"title", "Harbor"}}).first, 404);
  EXPECT_EQ(agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 0}, {"title", "Harbor"}}).first, 422);
  auto picked = agent.call("POST", "/api/libraries/" + lib + "/shows",
                           {{"anilist_id", 7}, {"title", "Harbor"}, {"other_titles", json::array({"Minato"})}});
  EXPECT_EQ(picked, (std::pair<int, json>{202, {{"fetching", true}}}));

  json shows;
  for (int i = 0; i < 600; ++i) {
    shows = agent.call("GET", "/api/libraries/" + lib + "/shows").second;
    if (shows.is_array() && !shows.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(shows, json::array({{{"id", "anilist:7"}, {"title", "Harbor"}, {"confirmed", 1}, {"cast_size", 3},
                                 {"portraits", 0}}}));
  {
    index::Database db(data / "index.db");
    db.session([&](index::Connection& c) {
      EXPECT_EQ(c.query_one("SELECT cast_id FROM characters WHERE id = ?", {ori})->text(0), "anilist:1");
      EXPECT_EQ(c.query_one("SELECT entries FROM cast_shows")->text(0), "[7, 8]");
    });
  }

  // One show: nothing to ask. A second picked show makes the files without a title unknown.
  EXPECT_EQ(agent.call("GET", "/api/libraries/" + lib + "/unknown-shows").second["groups"], json::array());
  agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 70}, {"title", "Bellwood"}});
  json unknown;
  for (int i = 0; i < 600; ++i) {
    unknown = agent.call("GET", "/api/libraries/" + lib + "/unknown-shows").second;
    if (unknown["shows"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(unknown["shows"].size(), 2u);
  ASSERT_EQ(unknown["groups"].size(), 2u) << unknown;
  EXPECT_EQ(unknown["groups"][0]["folder"], "misc");
  EXPECT_EQ(unknown["groups"][0]["files"].size(), 2u);
  EXPECT_EQ(unknown["groups"][1]["folder"], "");
  EXPECT_EQ(agent.call("GET", "/api/libraries/nope/unknown-shows").first, 404);

  EXPECT_EQ(agent.call("DELETE", "/api/libraries/" + lib + "/shows/anilist:70").second, json({{"ok", true}}));
  EXPECT_EQ(agent.call("GET", "/api/libraries/" + lib + "/shows").second.size(), 1u);
  EXPECT_EQ(agent.call("GET", "/api/libraries/nope/shows").second, json::array());

  fake.stop();
  auto [down, detail] = agent.call("GET", "/api/shows/search?q=harbor");
  EXPECT_EQ(down, 502);
  EXPECT_THAT(detail["detail"].get<std::string>(), HasSubstr("couldn't reach AniList: "));
}

}  // namespace
}  // namespace reelkit::testing
