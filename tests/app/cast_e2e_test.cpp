// End to end: a real `serve` pointed at the AniList stand-in. Over HTTP the user searches a
// show, picks it for a library (the cast arrives in the background and a character the user
// named gets its cast entry), lists the library's shows and the files whose show can't be told,
// and unpicks it; with the stand-in gone the search answers 502. A second run has stored
// portraits: the pick's cast update names a face group from them, the files of unknown show get
// guesses from their dialogue, and "who is this?" and naming from the cast work over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/fs.h"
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

  util::write_file_atomic(data / "covers" / "7.jpg", std::string("\xff\xd8\xff cover"));
  auto [status, found] = agent.call("GET", "/api/shows/search?q=%20harbor%20");
  ASSERT_EQ(status, 200) << found;
  ASSERT_EQ(found.size(), 1u);
  // The cover goes to the panel inline, from the copy kept in storage.
  EXPECT_EQ(found[0], json({{"id", 7}, {"title", "Harbor"}, {"other_titles", json::array({"Minato", "Port Story"})},
                            {"year", 2019}, {"format", nullptr}, {"episodes", nullptr},
                            {"cover", "data:image/jpeg;base64,/9j/IGNvdmVy"}}));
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

// A pick whose cast fetch stalls (the stand-in holds every request until the test ends) keeps
// neither searches nor the agent's stop waiting: a second pick queued behind it gives up, and
// the agent ends by itself long before the client's 20 s stall limit would free either fetch.
TEST(CastE2E, AStalledCastFetchHoldsUpNeitherSearchesNorTheStop) {
  FakeAniList fake;
  FakeAniList::Entry harbor;
  harbor.characters = {character_edge(1, "Oren Talvik")};
  fake.add_entry(7, harbor);
  fake.add_entry(8, harbor);
  for (int i = 0; i < 8; ++i) fake.push_fault({.hold = true});

  Scratch data("rk-cast-stall");
  ServedAgent agent(data.root(), {{"RK_ANILIST_URL", fake.url()}});
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.accept_terms());
  const std::string lib = util::uuid4();
  {
    index::Database db(data / "index.db");
    db.session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'anime', '/media/anime')", {lib});
    });
  }
  ASSERT_EQ(agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 7}, {"title", "Harbor"}}).first, 202);
  ASSERT_TRUE(fake.wait_held(1));
  ASSERT_EQ(agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 8}, {"title", "Bay"}}).first, 202);
  // A search answers (with whatever the models this agent lacks make it say) while the fetch waits.
  const auto search = agent.call("GET", "/api/search?q=harbor");
  EXPECT_NE(search.first, 0) << search.second;
  EXPECT_EQ(agent.call("GET", "/health").first, 200);
  EXPECT_TRUE(agent.stop_within(15.0));
  const std::string log = read_text(data / "logs" / "agent.log");
  EXPECT_THAT(log, HasSubstr("cast of Harbor (AniList 7) left unfinished: the agent is stopping"));
  EXPECT_THAT(log, HasSubstr("cast of Bay (AniList 8) not fetched: the agent is stopping"));
}

// Unit vectors of 8 values: `a` along axis 0 and the rest along `side`.
std::string vec16(float a, int side) {
  std::vector<float> v(8, 0.0f);
  v[0] = a;
  v[side] = std::sqrt(1.0f - a * a);
  return util::to_float16_bytes(v);
}

TEST(CastE2E, CastUpdateNamesFromPortraitsAndWhoIsThis) {
  FakeAniList fake;
  FakeAniList::Entry harbor, bell;
  harbor.characters = {character_edge(1, "Oren Talvik", "MAIN"), character_edge(2, "Lisa Corren", "MAIN")};
  bell.characters = {character_edge(9, "Bel Ardent")};
  fake.add_entry(7, harbor);
  fake.add_entry(70, bell);

  Scratch data("rk-cast-who");
  ServedAgent agent(data.root(), {{"RK_ANILIST_URL", fake.url()}});
  ASSERT_TRUE(agent.ready());
  const std::string lib = util::uuid4(), clear = util::uuid4(), unsure = util::uuid4();
  const std::string oren_face = vec16(1.0f, 1);
  {
    index::Database db(data / "index.db");
    db.session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'anime', '/media/anime')", {lib});
      // The show was fetched once before (for another library): its portraits are stored.
      c.execute("INSERT INTO cast_shows (id, title) VALUES ('anilist:7', 'Harbor')");
      c.execute("INSERT INTO cast_members (id, show_id, name, role, portrait, portrait_vec) VALUES "
                "('anilist:1', 'anilist:7', 'Oren Talvik', 'MAIN', 'anilist_1.jpg', ?), "
                "('anilist:2', 'anilist:7', 'Lisa Corren', 'MAIN', 'anilist_2.jpg', ?)",
                {index::Blob{vec16(1.0f, 1)}, index::Blob{vec16(0.0f, 1)}});
      std::map<std::string, std::string> assets;
      for (const char* path : {"/media/anime/Harbor/ep1.mkv", "/media/anime/misc/a.mkv", "/media/anime/misc/b.mkv",
                               "/media/anime/lines.mkv"}) {
        assets[path] = util::uuid4();
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
                  "VALUES (?, ?, ?, ?, 1, 'video')",
                  {assets[path], lib, std::string(path), util::uuid4()});
      }
      const std::string ep1 = assets["/media/anime/Harbor/ep1.mkv"];
      // One group clearly Oren; one halfway between Oren and Lisa.
      for (const auto& [gid, name, fp] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {clear, "Unknown character 1", oren_face}, {unsure, "Unknown character 2", vec16(0.7071f, 1)}}) {
        c.execute("INSERT INTO characters (id, name, source) VALUES (?, ?, 'cluster')", {gid, name});
        for (int i = 0; i < 3; ++i) {
          const std::string shot = util::uuid4();
          c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                    "VALUES (?, ?, ?, ?, ?, ?, 't.jpg')",
                    {shot, ep1, int64_t(i), double(i), double(i + 1), double(i)});
          c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, "
                    "character_id, assigned_by) VALUES (?, ?, ?, 0, 0, 64, 64, 0.9, 'f.jpg', ?, ?, 'cluster')",
                    {util::uuid4(), shot, ep1, index::Blob{fp}, gid});
        }
      }
      const std::vector<std::pair<std::string, std::string>> lines = {
          {"/media/anime/lines.mkv", "so Bel came, and Bel went, then Oren, then Oren"},
          {"/media/anime/misc/a.mkv", "hey Bel, look"},
          {"/media/anime/misc/b.mkv", "hey Oren, look"}};
      for (const auto& [path, text] : lines)
        c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                  {util::uuid4(), assets[path], text});
    });
  }
  util::write_file_atomic(data / "cast" / "anilist_1.jpg", std::string("\xff\xd8\xff portrait"));

  ASSERT_EQ(agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 7}, {"title", "Harbor"}}).first, 202);
  const auto named = [&] {
    index::Database db(data / "index.db");
    return db.session([&](index::Connection& c) {
      return c.query_one("SELECT name || '|' || source || '|' || ifnull(cast_id, '') FROM characters WHERE id = ?",
                         {clear})
          ->text(0);
    });
  };
  std::string clear_now;
  for (int i = 0; i < 600 && (clear_now = named()) != "Oren Talvik|cast|anilist:1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(clear_now, "Oren Talvik|cast|anilist:1");

  // Who is the unsure group? Both, about equally; Oren is taken by the clear group.
  auto [status, who] = agent.call("GET", "/api/characters/" + unsure + "/who");
  ASSERT_EQ(status, 200) << who;
  ASSERT_EQ(who.size(), 2u) << who;
  std::map<std::string, json> by_id;
  for (const auto& s : who) by_id[s["cast_id"].get<std::string>()] = s;
  EXPECT_NEAR(by_id["anilist:1"]["similarity"].get<double>(), 0.707, 0.002);
  EXPECT_EQ(by_id["anilist:1"]["taken"], true);
  EXPECT_EQ(by_id["anilist:1"]["portrait"], "data:image/jpeg;base64,/9j/IHBvcnRyYWl0");
  EXPECT_EQ(by_id["anilist:2"]["taken"], false);
  EXPECT_EQ(by_id["anilist:2"]["portrait"], nullptr);  // its file is not in the cast folder
  EXPECT_EQ(agent.call("GET", "/api/characters/nope/who").first, 404);

  EXPECT_EQ(agent.call("POST", "/api/characters/" + unsure + "/name-as", {{"cast_id", "anilist:404"}}),
            (std::pair<int, json>{404, {{"detail", "cast member not found"}}}));
  EXPECT_EQ(agent.call("POST", "/api/characters/" + unsure + "/name-as", {{"cast_id", ""}}).first, 422);
  EXPECT_EQ(agent.call("POST", "/api/characters/nope/name-as", {{"cast_id", "anilist:2"}}).first, 404);
  auto [ok, row] = agent.call("POST", "/api/characters/" + unsure + "/name-as", {{"cast_id", "anilist:2"}});
  ASSERT_EQ(ok, 200) << row;
  EXPECT_EQ(row["id"], unsure);
  EXPECT_EQ(row["name"], "Lisa Corren");
  EXPECT_EQ(row["cast_id"], "anilist:2");
  EXPECT_EQ(row["merged"], false);
  // Naming another group after a member someone holds merges it into the holder.
  auto [merged_status, merged] = agent.call("POST", "/api/characters/" + unsure + "/name-as", {{"cast_id", "anilist:1"}});
  ASSERT_EQ(merged_status, 200) << merged;
  EXPECT_EQ(merged["id"], clear);
  EXPECT_EQ(merged["merged"], true);

  // A second show: files named for neither get guesses from what they say.
  ASSERT_EQ(agent.call("POST", "/api/libraries/" + lib + "/shows", {{"anilist_id", 70}, {"title", "Bellwood"}}).first,
            202);
  json unknown;
  for (int i = 0; i < 600; ++i) {
    unknown = agent.call("GET", "/api/libraries/" + lib + "/unknown-shows").second;
    if (unknown["shows"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(unknown["groups"].size(), 2u) << unknown;
  EXPECT_EQ(unknown["groups"][0]["folder"], "");
  EXPECT_EQ(unknown["groups"][0]["guess"], "Harbor");  // one Bel, one Oren: the show tied first
  const json misc = unknown["groups"][1];
  EXPECT_EQ(misc["folder"], "misc");
  EXPECT_EQ(misc["files"], json::array({{{"path", "/media/anime/misc/a.mkv"}, {"guess", "Bellwood"}},
                                        {{"path", "/media/anime/misc/b.mkv"}, {"guess", "Harbor"}}}));
  EXPECT_EQ(misc["mixed"], true);
}

}  // namespace
}  // namespace reelkit::testing
