// End to end: a real `serve` on a scratch data folder whose index holds faces grouped by a
// first scan. Over HTTP the user renames a group, merges another into it, puts one face on
// nobody, splits one into a new character and answers two "To check" offers. The relearner then
// places a new waiting face by the user's example, and the library-wide steps of a rescan
// (rematch, tidying, grouping, offers) run over the index; every correction is still there.
// Eigen comes before httplib.h, whose <resolv.h> defines a macro named like an Eigen parameter.
#include "reelkit/people/characters.h"

#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "reelkit/app/character_work.h"
#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

struct Client {
  int port = 0;
  std::string token;
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    httplib::Headers headers{{"X-RK-Token", token}};
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result r = method == "GET"     ? c.Get(path, headers)
                        : method == "POST"  ? c.Post(path, headers, text, "application/json")
                        : method == "PUT"   ? c.Put(path, headers, text, "application/json")
                                            : c.Patch(path, headers, text, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? json(nullptr) : json::parse(r->body)};
  }
};

std::string f16(int axis, float spread = 0.0f, int side = 7) {
  std::vector<float> v(8, 0.0f);
  v[axis] = 1.0f;
  v[side] += spread;
  float n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return util::to_float16_bytes(v);
}

class Index {
 public:
  explicit Index(fs::path path) : path_(std::move(path)) {}
  template <class F>
  auto with(F&& f) {
    index::Database db(path_);
    return db.session(std::forward<F>(f));
  }
  std::optional<std::string> char_of(const std::string& face) {
    return with([&](index::Connection& c) {
      return c.query_one("SELECT character_id FROM faces WHERE id = ?", {face})->opt_text(0);
    });
  }
  std::optional<std::string> by_of(const std::string& face) {
    return with([&](index::Connection& c) {
      return c.query_one("SELECT assigned_by FROM faces WHERE id = ?", {face})->opt_text(0);
    });
  }

 private:
  fs::path path_;
};

struct Stop {
  util::ChildProcess* child;
  ~Stop() {
    if (child->pid() > 0) kill(child->pid(), SIGTERM);
    child->wait(20);
  }
};

TEST(CharactersEndToEnd, CorrectionsSurviveRelearningAndARescan) {
  Scratch scratch;
  const fs::path data = scratch / "data";
  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()},
               {"RK_PORT", std::to_string(free_port())},
               {"RK_WATCHDOG", "0"},
               {"RK_LOW_PRIORITY", "0"}};
  util::ChildProcess agent({AGENT, "serve"}, o);
  Stop stop{&agent};
  std::optional<Client> api;
  for (int i = 0; i < 1500 && !api; ++i) {
    auto file = util::read_json_file(data / "agent.json");
    if (file && file->contains("token")) {
      Client c{(*file)["port"].get<int>(), (*file)["token"].get<std::string>()};
      if (c.call("GET", "/api/characters").first == 200) api = c;
    }
    if (!api) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(api);

  // A library as a first scan leaves it: file A shows persons 0 and 1, file B person 0 again,
  // file C two more people; the first scan's library-wide step grouped them.
  Index idx(data / "index.db");
  const std::string lib = util::uuid4();
  std::map<std::string, std::vector<std::string>> faces;  // "A0", "A1", "B0", "C3", "C4"
  std::map<std::string, std::string> assets;
  idx.with([&](index::Connection& c) {
    c.execute("INSERT INTO libraries (id, name, root_path, show_label) VALUES (?, 'lib', '/media/lib', 'Harbor Tales')",
              {lib});
    for (const char* file : {"A", "B", "C"}) {
      const std::string a = util::uuid4(), s = util::uuid4();
      assets[file] = a;
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) VALUES (?, ?, ?, ?, 1, "
                "'video')",
                {a, lib, std::string("/media/lib/") + file + ".mkv", "fp-" + a});
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES "
                "(?, ?, 0, 0, 1, 0, 't.jpg')",
                {s, a});
      std::vector<int> people = file == std::string("A") ? std::vector<int>{0, 1}
                                : file == std::string("B") ? std::vector<int>{0}
                                                           : std::vector<int>{3, 4};
      for (int p : people)
        for (int i = 0; i < 3; ++i) {
          const std::string f = util::uuid4();
          faces[file + std::to_string(p)].push_back(f);
          c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint) VALUES "
                    "(?, ?, ?, 0, 0, 64, 64, 0.9, 'x.jpg', ?)",
                    {f, s, a, index::Blob{f16(p, 0.03f * i)}});
        }
    }
    auto stats = people::assign_characters(c, lib, true, true, true);
    EXPECT_EQ(stats.grouped, 15);
  });
  auto group_of = [&](const std::string& key) { return *idx.char_of(faces[key][0]); };
  const std::string mira = group_of("A0"), other = group_of("A1"), again = group_of("B0");
  const std::string c3 = group_of("C3"), c4 = group_of("C4");
  auto [listed_status, listed] = api->call("GET", "/api/characters");
  ASSERT_EQ(listed_status, 200);
  EXPECT_EQ(listed.size(), 5u);

  // The corrections, over HTTP.
  auto renamed = api->call("PATCH", "/api/characters/" + mira, {{"name", " Mira "}});
  ASSERT_EQ(renamed.first, 200) << renamed.second;
  EXPECT_EQ(renamed.second["name"], "Mira");
  EXPECT_EQ(renamed.second["merged"], false);
  ASSERT_EQ(api->call("POST", "/api/characters/" + again + "/merge", {{"into", mira}}).first, 200);
  ASSERT_EQ(api->call("PUT", "/api/faces/" + faces["A1"][0], {{"character_id", nullptr}}).first, 200);
  auto split = api->call("POST", "/api/faces/move", {{"face_ids", {faces["A1"][1]}}, {"new", true}, {"new_name", "Kai"}});
  ASSERT_EQ(split.first, 200) << split.second;
  const std::string kai = split.second["character_id"];
  idx.with([&](index::Connection& c) {
    c.execute("INSERT INTO join_offers (group_id, character_id, likeness) VALUES (?, ?, 0.95), (?, ?, 0.93)",
              {c3, mira, c4, mira});
  });
  auto queue = api->call("GET", "/api/offers?character_id=" + mira);
  ASSERT_EQ(queue.first, 200) << queue.second;
  EXPECT_EQ(queue.second["total"], 2);
  EXPECT_EQ(queue.second["items"][0]["group_id"], c3);
  EXPECT_EQ(queue.second["items"][0]["faces"], 3);
  auto answered = api->call("POST", "/api/offers",
                            {{"answers", {{{"group_id", c3}, {"answer", "yes"}}, {{"group_id", c4}, {"answer", "no"}}}}});
  ASSERT_EQ(answered.first, 200) << answered.second;
  EXPECT_EQ(answered.second.dump(), R"({"joined":1,"declined":1,"named":0})");

  // A new face of person 0 arrives in file B; the relearner places it by the user's example.
  const std::string arrived = util::uuid4();
  idx.with([&](index::Connection& c) {
    c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint) "
              "SELECT ?, id, asset_id, 0, 0, 64, 64, 0.9, 'x.jpg', ? FROM shots WHERE asset_id = ?",
              {arrived, index::Blob{f16(0, 0.01f)}, assets["B"]});
  });
  ASSERT_EQ(api->call("PATCH", "/api/characters/" + kai, json::object()).first, 200);  // any correction relearns
  for (int i = 0; i < 3000 && !idx.char_of(arrived); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(idx.char_of(arrived), mira);
  EXPECT_EQ(idx.by_of(arrived), "match");

  // A rescan's library-wide steps: rematch, tidying, grouping and the offer pass.
  idx.with([&](index::Connection& c) {
    app::CharacterWork work;
    work.assign_characters(c, lib, /*rematch=*/true, /*tidy=*/true, /*group=*/true);
  });
  auto [status, cards] = api->call("GET", "/api/characters");
  ASSERT_EQ(status, 200);
  std::map<std::string, json> by_id;
  for (const auto& card : cards) by_id[card["id"]] = card;
  ASSERT_TRUE(by_id.count(mira)) << cards.dump();
  EXPECT_EQ(by_id[mira]["name"], "Mira");
  EXPECT_EQ(by_id[mira]["renamed"], 1);
  EXPECT_EQ(by_id[mira]["faces"], 3 + 3 + 3 + 1);  // its own, the merged group, the joined offer, the match
  EXPECT_EQ(by_id[mira]["needs_name"], false);
  EXPECT_FALSE(by_id.count(again));
  EXPECT_FALSE(by_id.count(c3));
  EXPECT_EQ(by_id[kai]["name"], "Kai");
  // The split-off face taught the rescan: the last face of its dissolved old group joined it.
  EXPECT_EQ(by_id[kai]["faces"], 2);
  EXPECT_FALSE(by_id.count(other));
  EXPECT_EQ(idx.char_of(faces["A1"][2]), kai);
  EXPECT_EQ(idx.char_of(faces["A1"][0]), std::nullopt);
  EXPECT_EQ(idx.by_of(faces["A1"][0]), "user");
  EXPECT_EQ(idx.char_of(faces["A1"][1]), kai);
  EXPECT_EQ(idx.char_of(arrived), mira);
  idx.with([&](index::Connection& c) {
    EXPECT_EQ(c.query_one("SELECT state FROM join_offers WHERE group_id = ?", {c4})->text(0), "declined");
  });
  auto after = api->call("GET", "/api/offers");
  EXPECT_EQ(after.second["total"], 0);
  auto merged_faces = api->call("GET", "/api/characters/" + again + "/faces?limit=500");
  ASSERT_EQ(merged_faces.first, 200);
  EXPECT_EQ(merged_faces.second.size(), 0u);  // its faces moved; a merged row's own page is empty
  auto mira_faces = api->call("GET", "/api/characters/" + mira + "/faces?limit=3&offset=-5");
  ASSERT_EQ(mira_faces.first, 200);
  EXPECT_EQ(mira_faces.second.size(), 3u);
  EXPECT_EQ(api->call("GET", "/api/characters/nope/faces").second["detail"], "character not found");
  EXPECT_EQ(api->call("GET", "/api/characters?include_hidden=maybe").first, 422);
}

}  // namespace
}  // namespace reelkit::testing
