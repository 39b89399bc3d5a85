// The character routes without sockets and without a relearner, so a correction places the
// waiting faces at once on the request's own connection.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "reelkit/api/routes/areas.h"
#include "reelkit/util/float16.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

// Fixture for tests that start from one library, asset and shot, and a character "mira" who owns
// faces f0 and f1, while f2 belongs to nobody. GoogleTest builds a new object for each test, so
// rows changed by one test don't reach the next.
class CharacterRoutes : public ::testing::Test {
 protected:
  // The routers are nested from the inside out, characters under /api and /api under the root,
  // because the root is moved into the app at the end and can't be extended through this variable
  // afterwards.
  void SetUp() override {
    f.state.settings.storage_dir = f.scratch / "data";
    api::Router root;
    api::Router api_router("/api");
    api_router.include(api::routes::characters_router(f.state));
    root.include(api_router);
    f.app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
    // Rows go in from parent to child, since each names ids inserted before it: the shot needs
    // asset "a", and the faces need shot "s" and "mira".
    f.state.db->session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('lib', 'lib', '/m')");
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('a', 'lib', '/m/a.mkv', 'a', 1)");
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES ('s', 'a', 0, 0, 1, 0, 't')");
      c.execute("INSERT INTO characters (id, name, source, renamed) VALUES ('mira', 'Mira', 'user', 1)");
      for (int i = 0; i < 3; ++i) {
        // The three fingerprints point almost the same way: the last number is 0, 0.02 and 0.04
        // for f0, f1 and f2. The cosine between f0 and f2 is about 0.9992, so f2 is a clear match
        // for mira's faces. Widening the step could leave f2 unplaced and break the relearning
        // test.
        std::vector<float> v(8, 0.0f);
        v[0] = 1.0f;
        v[7] = 0.02f * i;
        // For i = 0 and 1 the owner is "mira" and the assigner "user"; for i = 2 both are NULL,
        // which is what makes f2 a waiting face.
        c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id, "
                  "assigned_by) VALUES (?, 's', 'a', 0, 0, 64, 64, 0.9, 'x.jpg', ?, ?, ?)",
                  {"f" + std::to_string(i), index::Blob{util::to_float16_bytes(v)},
                   i < 2 ? index::Value(std::string("mira")) : index::Value(index::Null{}),
                   i < 2 ? index::Value(std::string("user")) : index::Value(index::Null{})});
      }
    });
  }
  // A null body is sent as an empty string, not as the JSON text "null". To send an empty object,
  // pass json::object(), which dumps as "{}".
  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = f.call(method, target, body.is_null() ? "" : body.dump());
    return {r.status, RouteFixture::parsed(r)};
  }
  // Empty when the face has no character. The row is dereferenced directly, so the face id must
  // exist.
  std::optional<std::string> char_of(const std::string& face) {
    return f.state.db->session([&](index::Connection& c) {
      return c.query_one("SELECT character_id FROM faces WHERE id = ?", {face})->opt_text(0);
    });
  }
  RouteFixture f;
};

// The title of a picked show passes the names rule before anything is fetched: an invisible
// character or a title that shows nothing is refused with 422; a good title goes on to the
// library check.
TEST(CastRoutes, APickedShowsTitleFollowsTheNamesRule) {
  // This test builds its own app because CharacterRoutes mounts only the character routes. No
  // library is inserted, so a title that passes the rule still ends at 404.
  RouteFixture f;
  api::Router root;
  api::Router api_router("/api");
  api_router.include(api::routes::cast_router(f.state));
  root.include(api_router);
  f.app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  const std::pair<std::string, int> cases[] = {
      {"Kira\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7\xf3\xa0\x81\xae", 422},
      {"\xe2\x80\xae" "Kira", 422},
      {"\xe3\x85\xa4", 422},
      {"Ki\xc2\xadra", 422},
      {"Maria-sama ga Miteru", 404},
  };
  for (const auto& [title, status] : cases) {
    auto r = f.call("POST", "/api/libraries/nope/shows", json{{"anilist_id", 7}, {"title", title}}.dump());
    EXPECT_EQ(r.status, status) << title << ": " << r.body;
    // The detail is checked because a bare 404 could also come from a path that no route matches.
    if (status == 404) {
      EXPECT_EQ(RouteFixture::parsed(r)["detail"], "library not found");
    }
  }
}

TEST_F(CharacterRoutes, RefusalsNameWhatIsMissing) {
  struct Case {
    const char* method;
    const char* target;
    json body;
    int status;
    const char* detail;
  };
  // The ids are chosen so that one thing is missing per request. A null character_id is accepted
  // as a value, so the unknown face is what gets reported, while an empty string is treated as an
  // id that matches nobody.
  const Case cases[] = {
      {"PATCH", "/api/characters/nope", json::object(), 404, "character not found"},
      {"POST", "/api/characters/mira/merge", {{"into", "nope"}}, 404, "character not found"},
      {"PUT", "/api/faces/nope", {{"character_id", nullptr}}, 404, "face not found"},
      {"PUT", "/api/faces/f0", {{"character_id", ""}}, 404, "character not found"},
      {"POST", "/api/faces/move", {{"face_ids", {"x", "y"}}}, 404, "faces not found"},
      {"POST", "/api/faces/move", {{"face_ids", {"f0"}}, {"character_id", "nope"}}, 404, "character not found"},
      {"GET", "/api/offers?character_id=nope", nullptr, 404, "character not found"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer["detail"], c.detail) << c.method << " " << c.target;
  }
  // Malformed input gets 422 rather than 404: an empty face list differs from a list of unknown
  // ids, which the table above expects as "faces not found".
  EXPECT_EQ(call("POST", "/api/faces/move", {{"face_ids", json::array()}}).first, 422);
  EXPECT_EQ(call("PATCH", "/api/characters/mira", {{"name", ""}}).first, 422);
  EXPECT_EQ(call("GET", "/api/characters/mira/faces?limit=x").first, 422);
}

TEST_F(CharacterRoutes, WithoutARelearnerACorrectionPlacesWaitingFacesAtOnce) {
  EXPECT_FALSE(char_of("f2"));
  // The name sent is the one mira already has, so this shows that even a rename that changes
  // nothing counts as a correction and triggers the placing of f2.
  auto [status, answer] = call("PATCH", "/api/characters/mira", {{"name", "Mira"}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["merged"], false);
  EXPECT_EQ(char_of("f2"), "mira");
  // A split into a new character ignores an unknown character id and answers the new one.
  auto [moved, body] = call("POST", "/api/faces/move", {{"face_ids", {"f0", "ghost"}}, {"character_id", "nope"},
                                                        {"new", true}});
  // One known face is enough: "ghost" is skipped and f0 still moves. Only a list with no known
  // face at all is refused.
  ASSERT_EQ(moved, 200) << body;
  const std::string fresh = body["character_id"];
  EXPECT_EQ(char_of("f0"), fresh);
  auto listed = call("GET", "/api/characters");
  ASSERT_EQ(listed.first, 200);
  // Exactly two entries prove that the split made one character. The new one is listed after mira,
  // with a placeholder name and needs_name set.
  ASSERT_EQ(listed.second.size(), 2u);
  EXPECT_EQ(listed.second[1]["name"], "Unknown character 1");
  EXPECT_EQ(listed.second[1]["needs_name"], true);
  EXPECT_EQ(listed.second[0]["samples"][0]["thumb"], nullptr);
}

// Two characters, each with one face of its own, for the merge cases.
void add_pair(RouteFixture& f, const std::string& a, const std::string& b) {
  // Relies on shot "s" and asset "a" from SetUp. These faces carry no fingerprint, unlike f0 to
  // f2. For id "pa" the character is called "Name pa" and its face is "face-pa"; the tests depend
  // on both patterns.
  f.state.db->session([&](index::Connection& c) {
    for (const auto& id : {a, b}) {
      c.execute("INSERT INTO characters (id, name, source, renamed) VALUES (?, ?, 'user', 1)", {id, "Name " + id});
      c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, character_id, assigned_by) "
                "VALUES (?, 's', 'a', 0, 0, 64, 64, 0.9, 'x.jpg', ?, 'user')",
                {"face-" + id, id});
    }
  });
}

// An empty merged_into means the character is still live; otherwise it holds the id of the
// character that took it over.
struct CharState {
  std::optional<std::string> merged_into;
  int64_t hidden = 0;
};

// The character must exist, because the row is read without a check for an empty result.
CharState state_of(RouteFixture& f, const std::string& id) {
  return f.state.db->session([&](index::Connection& c) {
    auto r = c.query_one("SELECT merged_into, hidden FROM characters WHERE id = ?", {id});
    return CharState{r->opt_text("merged_into"), r->integer("hidden")};
  });
}

TEST_F(CharacterRoutes, MergesThatWouldLoseACharacterAreRefused) {
  add_pair(f, "pa", "pb");
  auto [self_status, self] = call("POST", "/api/characters/pa/merge", {{"into", "pa"}});
  EXPECT_EQ(self_status, 409);
  EXPECT_EQ(self["detail"], "A character can't be merged into itself.");
  // A refusal must also leave the row as it was, so the state is read back as well as the status.
  EXPECT_FALSE(state_of(f, "pa").merged_into);

  auto [first, row] = call("POST", "/api/characters/pb/merge", {{"into", "pa"}});
  ASSERT_EQ(first, 200) << row;
  EXPECT_EQ(state_of(f, "pb").merged_into, "pa");
  // Back the other way: pa would point at pb, which points at pa, and both would be hidden.
  auto [back, refusal] = call("POST", "/api/characters/pa/merge", {{"into", "pb"}});
  EXPECT_EQ(back, 409);
  EXPECT_EQ(refusal["detail"], "\"Name pb\" is already merged into this character; merging it back would hide both.");
  EXPECT_FALSE(state_of(f, "pa").merged_into);
  EXPECT_EQ(state_of(f, "pa").hidden, 0);
  // The face moved with the first merge and must stay with pa after the refused one.
  EXPECT_EQ(char_of("face-pb"), "pa");
  // Further down a chain too: pc into pb ends at pa; pa into pc would close a loop of three.
  f.state.db->session([&](index::Connection& c) {
    c.execute("INSERT INTO characters (id, name, source, renamed) VALUES ('pc', 'Name pc', 'user', 1)");
  });
  ASSERT_EQ(call("POST", "/api/characters/pc/merge", {{"into", "pb"}}).first, 200);
  // The target pb is already merged, so the merge follows it and stores the live end of the chain:
  // pc points at pa, not at pb.
  EXPECT_EQ(state_of(f, "pc").merged_into, "pa");
  EXPECT_EQ(call("POST", "/api/characters/pa/merge", {{"into", "pc"}}).first, 409);
  EXPECT_FALSE(state_of(f, "pa").merged_into);
}

// Opposite merges sent at the same moment: one wins, the other is refused, and the winner
// stays live and visible with both faces. Before the reads and writes shared one lock, each
// request saw the other character still live and both ended merged into each other.
TEST_F(CharacterRoutes, OppositeMergesAtOnceLeaveOneLiveCharacter) {
  // One round may happen to run the two requests one after the other, so the race is repeated,
  // with new ids each time to keep earlier merges out of it.
  constexpr int ROUNDS = 50;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    add_pair(f, a, b);
    // Holds both threads until each has arrived, so that thread start-up time doesn't separate the
    // requests.
    std::barrier start(2);
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    int status[2] = {0, 0};
    std::thread one([&] {
      start.arrive_and_wait();
      status[0] = call("POST", "/api/characters/" + a + "/merge", {{"into", b}}).first;
    });
    std::thread two([&] {
      start.arrive_and_wait();
      status[1] = call("POST", "/api/characters/" + b + "/merge", {{"into", a}}).first;
    });
    one.join();
    two.join();
    // Either request may win, so the pair is compared by smallest and largest: 200 and 409 in
    // whichever order.
    EXPECT_EQ(std::min(status[0], status[1]), 200) << "round " << i;
    EXPECT_EQ(std::max(status[0], status[1]), 409) << "round " << i;
    const CharState sa = state_of(f, a), sb = state_of(f, b);
    // Fatal, because the choice of the live character below means nothing if both or neither were
    // merged.
    ASSERT_NE(bool(sa.merged_into), bool(sb.merged_into)) << "round " << i << ": exactly one is merged";
    const std::string live = sa.merged_into ? b : a;
    EXPECT_EQ(state_of(f, live).hidden, 0) << "round " << i;
    EXPECT_EQ(char_of("face-" + a), live) << "round " << i;
    EXPECT_EQ(char_of("face-" + b), live) << "round " << i;
  }
}

TEST_F(CharacterRoutes, NamesAreTrimmedAndRefusedWhenBlankOrHoldingControls) {
  auto [renamed, row] = call("PATCH", "/api/characters/mira", {{"name", "  Mira Vale  "}});
  ASSERT_EQ(renamed, 200) << row;
  EXPECT_EQ(row["name"], "Mira Vale");
  // The last literal is split because a hex escape takes in every hex digit that follows, and the
  // "a" of "arim" would be read as part of it.
  for (const char* bad : {"   ", "Mi\r\nra", "\xe2\x80\xae" "arim"}) {
    EXPECT_EQ(call("PATCH", "/api/characters/mira", {{"name", bad}}).first, 422) << bad;
    // Mira is the only character here, so index 0 is hers; the trimmed name must survive each
    // refusal.
    EXPECT_EQ(call("GET", "/api/characters").second[0]["name"], "Mira Vale") << bad;
  }
}

}  // namespace
}  // namespace reelkit::testing
