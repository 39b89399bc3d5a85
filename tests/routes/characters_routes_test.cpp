// The character routes without sockets and without a relearner, so a correction places the
// waiting faces at once on the request's own connection.
#include <gtest/gtest.h>

#include "reelkit/api/routes/areas.h"
#include "reelkit/util/float16.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

class CharacterRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    f.state.settings.storage_dir = f.scratch / "data";
    api::Router root;
    api::Router api_router("/api");
    api_router.include(api::routes::characters_router(f.state));
    root.include(api_router);
    f.app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
    f.state.db->session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('lib', 'lib', '/m')");
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('a', 'lib', '/m/a.mkv', 'a', 1)");
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES ('s', 'a', 0, 0, 1, 0, 't')");
      c.execute("INSERT INTO characters (id, name, source, renamed) VALUES ('mira', 'Mira', 'user', 1)");
      for (int i = 0; i < 3; ++i) {
        std::vector<float> v(8, 0.0f);
        v[0] = 1.0f;
        v[7] = 0.02f * i;
        c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id, "
                  "assigned_by) VALUES (?, 's', 'a', 0, 0, 64, 64, 0.9, 'x.jpg', ?, ?, ?)",
                  {"f" + std::to_string(i), index::Blob{util::to_float16_bytes(v)},
                   i < 2 ? index::Value(std::string("mira")) : index::Value(index::Null{}),
                   i < 2 ? index::Value(std::string("user")) : index::Value(index::Null{})});
      }
    });
  }
  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = f.call(method, target, body.is_null() ? "" : body.dump());
    return {r.status, RouteFixture::parsed(r)};
  }
  std::optional<std::string> char_of(const std::string& face) {
    return f.state.db->session([&](index::Connection& c) {
      return c.query_one("SELECT character_id FROM faces WHERE id = ?", {face})->opt_text(0);
    });
  }
  RouteFixture f;
};

TEST_F(CharacterRoutes, RefusalsNameWhatIsMissing) {
  struct Case {
    const char* method;
    const char* target;
    json body;
    int status;
    const char* detail;
  };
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
  EXPECT_EQ(call("POST", "/api/faces/move", {{"face_ids", json::array()}}).first, 422);
  EXPECT_EQ(call("PATCH", "/api/characters/mira", {{"name", ""}}).first, 422);
  EXPECT_EQ(call("GET", "/api/characters/mira/faces?limit=x").first, 422);
}

TEST_F(CharacterRoutes, WithoutARelearnerACorrectionPlacesWaitingFacesAtOnce) {
  EXPECT_FALSE(char_of("f2"));
  auto [status, answer] = call("PATCH", "/api/characters/mira", {{"name", "Mira"}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["merged"], false);
  EXPECT_EQ(char_of("f2"), "mira");
  // A split into a new character ignores an unknown character id and answers the new one.
  auto [moved, body] = call("POST", "/api/faces/move", {{"face_ids", {"f0", "ghost"}}, {"character_id", "nope"},
                                                        {"new", true}});
  ASSERT_EQ(moved, 200) << body;
  const std::string fresh = body["character_id"];
  EXPECT_EQ(char_of("f0"), fresh);
  auto listed = call("GET", "/api/characters");
  ASSERT_EQ(listed.first, 200);
  ASSERT_EQ(listed.second.size(), 2u);
  EXPECT_EQ(listed.second[1]["name"], "Unknown character 1");
  EXPECT_EQ(listed.second[1]["needs_name"], true);
  EXPECT_EQ(listed.second[0]["samples"][0]["thumb"], nullptr);
}

}  // namespace
}  // namespace reelkit::testing
