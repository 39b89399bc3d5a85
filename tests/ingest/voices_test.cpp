#include "reelkit/ingest/voices.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/repo/repo_fixture.h"

namespace reelkit::ingest::voices {
namespace {

using Vec = std::vector<float>;

Vec unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (float& x : v) x = float(x / std::sqrt(s));
  return v;
}

TEST(VoiceGroups, EmptyAndSingle) {
  auto none = group({});
  EXPECT_TRUE(none.labels.empty());
  EXPECT_TRUE(none.centres.empty());
  auto one = group({unit({1, 2, 2})});
  EXPECT_EQ(one.labels, std::vector<int>{0});
  ASSERT_EQ(one.centres.size(), 1u);
  EXPECT_EQ(one.centres[0], unit({1, 2, 2}));
}

TEST(VoiceGroups, JoinThresholdIsInclusive) {
  // cos = 0.5 exactly (in float the second row is rounded; the join compares what it gets).
  Vec a = {1, 0};
  Vec at = {0.5f, float(std::sqrt(0.75))};
  double sim = double(a[0]) * at[0] + double(a[1]) * at[1];
  EXPECT_EQ(group({a, at}, sim).labels, (std::vector<int>{0, 0}));
  EXPECT_EQ(group({a, at}, std::nextafter(sim, 1.0)).labels, (std::vector<int>{0, 1}));
}

TEST(VoiceGroups, TiesGoToTheOlderGroupAndCentresAreMeansOfAllMembers) {
  // Groups 0 (x), 1 (y), 2 (-x), 3 (-y)... a row equally like groups 1 and 3 is impossible with
  // unit vectors on a line, so use three axes: g0 = z, g1 = x, g2 = -z, g3 = y.
  std::vector<Vec> rows = {{0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, unit({1, 1, 0})};
  auto g = group(rows, 0.5);
  EXPECT_EQ(g.labels, (std::vector<int>{0, 1, 2, 3, 1}));

  Vec a = unit({1, 0.2f, 0}), b = unit({1, -0.1f, 0.1f}), c = unit({1, 0.3f, 0.3f});
  auto h = group({a, b, c}, 0.5);
  EXPECT_EQ(h.labels, (std::vector<int>{0, 0, 0}));
  Vec sum = {a[0] + b[0] + c[0], a[1] + b[1] + c[1], a[2] + b[2] + c[2]};
  auto expect = unit(sum);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.centres[0][i], expect[i], 1e-6);
}

TEST(VoiceGroups, EarlierLabelsStayWhenTheCentreMoves) {
  // b joins a's group, moving the centre away from a; c is far from a but near the new centre.
  Vec a = {1, 0}, b = unit({0.6f, 0.8f}), c = {0, 1};
  auto g = group({a, b, c}, 0.4);
  EXPECT_EQ(g.labels, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(g.centres.size(), 1u);
  EXPECT_EQ(group({a, c}, 0.4).labels, (std::vector<int>{0, 1}));
}

// A file with lines, voice groups, shots, faces and characters, built row by row.
class LinkTest : public index::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    lib = library("lib").id;
    file = asset(lib, (dir() / "lib" / "ep1.mkv").string());
  }
  std::string character(const std::string& name, const std::string& source = "tag", int hidden = 0, int renamed = 0,
                        std::optional<std::string> merged = std::nullopt) {
    std::string id = "c" + std::to_string(++n_chars);
    conn().execute(
        "INSERT INTO characters (id, name, source, hidden, renamed, merged_into) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {id, name, source, int64_t(hidden), int64_t(renamed),
         merged ? index::Value(*merged) : index::Value(index::Null{})});
    return id;
  }
  std::string voice(int n, const std::string& asset_id = "") {
    std::string a = asset_id.empty() ? file : asset_id;
    std::string id = a + ":" + std::to_string(n);
    conn().execute("INSERT INTO voices (id, asset_id, lines, model) VALUES (?, ?, 0, 'm')", {id, a});
    return id;
  }
  void line(double start, double end, const std::optional<std::string>& v, const std::string& asset_id = "") {
    std::string id = "u" + std::to_string(++n_lines);
    conn().execute(
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, voice) VALUES (?, ?, ?, ?, 'x', ?)",
        {id, asset_id.empty() ? file : asset_id, start, end, v ? index::Value(*v) : index::Value(index::Null{})});
  }
  // A shot [start, end) with a face of each given character.
  void shot(double start, double end, const std::vector<std::string>& chars) {
    std::string id = "s" + std::to_string(++n_shots);
    conn().execute(
        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
        "VALUES (?, ?, ?, ?, ?, ?, 't.jpg')",
        {id, file, int64_t(n_shots), start, end, start});
    for (const auto& c : chars)
      conn().execute(
          "INSERT INTO faces (id, shot_id, asset_id, score, crop_path, character_id) VALUES "
          "(?, ?, ?, 0.9, 'x.jpg', ?)",
          {"f" + std::to_string(++n_faces), id, file, c});
  }
  std::pair<std::optional<std::string>, std::optional<double>> tie(const std::string& v) {
    auto r = conn().query_one("SELECT character_id, confidence FROM voices WHERE id = ?", {v});
    return {r->opt_text("character_id"), r->opt_real("confidence")};
  }

  std::string lib, file;
  int n_chars = 0, n_lines = 0, n_shots = 0, n_faces = 0;
};

// Lines 0..n-1 each a second long at 10 s steps; `on(i)` says who is on screen during line i.
TEST_F(LinkTest, TiesByShareAndLift) {
  auto alice = character("alice");
  auto bob = character("bob");
  auto v0 = voice(0), v1 = voice(1);
  // Voice 0: 10 lines, Alice on screen during 3 of them (frac 0.3 exactly), Bob during all.
  // Voice 1: 10 lines, nobody but Bob.
  for (int i = 0; i < 20; ++i) {
    double s = 10.0 * i;
    line(s, s + 1, i < 10 ? v0 : v1);
    std::vector<std::string> who = {bob};
    if (i < 3) who.push_back(alice);
    shot(s, s + 1, who);
  }
  EXPECT_EQ(link_voices(conn(), file), 1);
  // Alice: frac 0.3, share 3/20 -> lift 2.0, score 0.6. Bob is on screen always: lift 1.0.
  EXPECT_EQ(tie(v0), std::make_pair(std::optional<std::string>(alice), std::optional<double>(0.6)));
  EXPECT_EQ(tie(v1).first, std::nullopt);
}

TEST_F(LinkTest, SevenLinesNeverTieAndAnOldTieIsCleared) {
  auto alice = character("alice");
  auto v0 = voice(0), v1 = voice(1);
  conn().execute("UPDATE voices SET character_id = ?, confidence = 0.9 WHERE id = ?", {alice, v0});
  for (int i = 0; i < 7; ++i) line(10.0 * i, 10.0 * i + 1, v0);
  for (int i = 7; i < 30; ++i) line(10.0 * i, 10.0 * i + 1, v1);
  for (int i = 0; i < 7; ++i) shot(10.0 * i, 10.0 * i + 1, {alice});
  EXPECT_EQ(link_voices(conn(), file), 0);
  EXPECT_EQ(tie(v0), std::make_pair(std::optional<std::string>(), std::optional<double>()));
  // With an eighth line the group is tied: frac 1, lift 31/8, confidence 3.875 (above 1).
  line(300, 301, v0);
  shot(300, 301, {alice});
  EXPECT_EQ(link_voices(conn(), file), 1);
  EXPECT_EQ(tie(v0).second, std::optional<double>(3.875));
}

TEST_F(LinkTest, TheHigherScoreWinsOverTheHigherShare) {
  auto alice = character("alice");
  auto bob = character("bob");
  auto v0 = voice(0), v1 = voice(1);
  // Voice 0 has 10 lines: Alice in 8 of them, Bob in 4. Elsewhere Alice is in 10 more lines.
  for (int i = 0; i < 30; ++i) {
    double s = 10.0 * i;
    line(s, s + 1, i < 10 ? v0 : v1);
    std::vector<std::string> who;
    if (i < 8 || (i >= 10 && i < 20)) who.push_back(alice);
    if (i < 4) who.push_back(bob);
    shot(s, s + 1, who);
  }
  // Alice: frac 0.8, share 18/30 -> lift 1.333, score 1.067. Bob: frac 0.4, lift 3, score 1.2.
  EXPECT_EQ(link_voices(conn(), file), 1);
  EXPECT_EQ(tie(v0).first, bob);
  EXPECT_EQ(tie(v0).second, std::optional<double>(1.2));
}

TEST_F(LinkTest, OnlyNamedVisibleFacesInStrictlyOverlappingShotsCount) {
  auto plain = character("face 3", "cluster");
  auto named = character("hero", "cluster", 0, 1);
  auto hidden = character("ghost", "tag", 1);
  auto target = character("zed", "tag");
  auto merged = character("old", "tag", 0, 0, target);
  auto v0 = voice(0);
  for (int i = 0; i < 8; ++i) line(10.0 * i + 1, 10.0 * i + 2, v0);
  for (int i = 8; i < 40; ++i) line(10.0 * i + 1, 10.0 * i + 2, std::nullopt);  // unvoiced
  for (int i = 0; i < 8; ++i) {
    shot(10.0 * i, 10.0 * i + 1, {target});      // ends as the line starts: no overlap
    shot(10.0 * i + 2, 10.0 * i + 3, {target});  // starts as it ends: no overlap
    shot(10.0 * i + 1.5, 10.0 * i + 1.6, {plain, hidden, merged});
  }
  EXPECT_EQ(link_voices(conn(), file), 0);
  // An automatic group counts once renamed: all of voice 0's lines are the only voiced ones,
  // so its lift is 1 and it is still not tied.
  for (int i = 0; i < 8; ++i) shot(10.0 * i + 1.5, 10.0 * i + 1.6, {named});
  EXPECT_EQ(link_voices(conn(), file), 0);
}

TEST_F(LinkTest, NoVoicedLinesWritesNothing) {
  auto alice = character("alice");
  auto v0 = voice(0);
  conn().execute("UPDATE voices SET character_id = ?, confidence = 0.5 WHERE id = ?", {alice, v0});
  line(0, 1, std::nullopt);
  EXPECT_EQ(link_voices(conn(), file), 0);
  EXPECT_EQ(tie(v0).first, alice);
}

TEST_F(LinkTest, LinesByAndVoiceOwners) {
  auto alice = character("Alice");
  auto alice2 = character("ALICE");
  auto bob = character("bob");
  auto old = character("carl");
  conn().execute("UPDATE characters SET merged_into = ? WHERE id = ?", {bob, old});
  auto v0 = voice(0), v1 = voice(1), v2 = voice(2), v3 = voice(3);
  conn().execute("UPDATE voices SET character_id = ? WHERE id = ?", {alice2, v0});
  conn().execute("UPDATE voices SET character_id = ? WHERE id = ?", {bob, v1});
  conn().execute("UPDATE voices SET character_id = ? WHERE id = ?", {old, v3});
  line(0.05, 1.0, v0);
  line(2.004, 3.0, v1);
  line(4.0, 5.0, v2);  // untied
  line(6.0, 7.0, v3);  // tied to a merged character
  line(8.0, 9.0, std::nullopt);

  EXPECT_TRUE(lines_by(conn(), {}).empty());
  EXPECT_TRUE(lines_by(conn(), {"nobody"}).empty());
  EXPECT_EQ(lines_by(conn(), {alice}), (std::set<LineKey>{{file, 0.05}}));
  EXPECT_EQ(lines_by(conn(), {bob, alice}), (std::set<LineKey>{{file, 0.05}, {file, 2.0}}));
  EXPECT_TRUE(lines_by(conn(), {old}).empty());

  std::vector<HitRef> hits = {{file, 0.0}, {file, 0.09}, {file, 2.0}, {file, 4.0}, {file, 6.02}, {file, 8.0}};
  // 0.0 is exactly 0.05 from the first line: no match. 0.09 is 0.04 away: a match.
  EXPECT_EQ(voice_owners(conn(), hits, {}), (std::set<LineKey>{{file, 0.09}, {file, 2.0}, {file, 6.02}}));
  EXPECT_EQ(voice_owners(conn(), hits, {alice}), (std::set<LineKey>{{file, 2.0}, {file, 6.02}}));
  EXPECT_EQ(voice_owners(conn(), hits, {bob, alice}), (std::set<LineKey>{{file, 6.02}}));
}

}  // namespace
}  // namespace reelkit::ingest::voices
