/*
 * Checks how picture vectors vote for a footage kind and how that kind reaches the index. Each
 * vector votes for the nearest kind; live wins once it holds 40% of the votes, and otherwise the
 * kind with the most votes wins, the earlier one on a tie. The vote tests call kind_of_vectors on
 * matrices built in memory. The index tests store shots with float16 vectors, run classify_missing
 * and read the kind back from the asset row.
 */
#include "reelkit/ingest/footage.h"

#include <gtest/gtest.h>

#include <span>

#include "reelkit/index/repo/shots.h"
#include "reelkit/util/float16.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest::footage {
namespace {

// Prototypes on three axes: every "drawn" description on axis 0, "3d" on 1, "live" on 2.
FootageCheck axes_check() {
  models::Matrix p;
  p.rows = 12;
  p.cols = 3;
  p.data.assign(36, 0.0f);
  // Integer division gives rows 0-3 axis 0, rows 4-7 axis 1 and rows 8-11 axis 2. The order of
  // these groups matters, since ties go to the earlier kind.
  for (size_t r = 0; r < 12; ++r) p.row(r)[r / 4] = 1.0f;
  // The name must equal the default model of the file helper below, or no stored vector would
  // match this check.
  return FootageCheck("pic", p);
}

models::Matrix votes(int drawn, int three_d, int live) {
  models::Matrix m;
  m.cols = 3;
  auto add = [&](int n, std::vector<float> v) {
    for (int i = 0; i < n; ++i) {
      m.data.insert(m.data.end(), v.begin(), v.end());
      ++m.rows;
    }
  };
  // A vector of length 2 must still count as one vote. Weighed by length, the 31/30/39 case would
  // give drawn 62 and win it.
  add(drawn, {2, 0, 0});  // not normalised
  add(three_d, {0, 1, 0});
  add(live, {0, 0, 1});
  return m;
}

TEST(FootageKind, VoteTable) {
  const auto check = axes_check();
  struct Case {
    int drawn, three_d, live;
    const char* kind;
  };
  // Counts in all but the last case add up to 100, so they read as percentages. In 20/40/40 live
  // has its share and beats the earlier 3d despite the tie; in 30/35/35 further down it is below
  // the share, so the tie rule picks 3d.
  const std::vector<Case> cases = {
      {30, 30, 40, "live"},   // exactly the live share
      {31, 30, 39, "live"},   // most votes below the share
      {40, 30, 30, "drawn"},
      {35, 35, 30, "drawn"},  // a tie goes to the earlier kind
      {20, 40, 40, "live"},
      {30, 36, 34, "3d"},
      {10, 45, 45, "live"},
      {0, 0, 1, "live"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check.kind_of_vectors(votes(c.drawn, c.three_d, c.live)), std::optional<std::string>(c.kind))
        << c.drawn << "/" << c.three_d << "/" << c.live;
  // 3d and live equal, below the share: 3d.
  EXPECT_EQ(check.kind_of_vectors(votes(30, 35, 35)), std::optional<std::string>("3d"));
  // Without vectors there is no vote, and the result is no kind instead of the first one.
  EXPECT_EQ(check.kind_of_vectors(models::Matrix{0, 3, {}}), std::nullopt);
  // A zero vector and a vector equally near two kinds vote for the earlier kind.
  EXPECT_EQ(check.kind_of_vectors(models::Matrix{1, 3, {0, 0, 0}}), std::optional<std::string>("drawn"));
  EXPECT_EQ(check.kind_of_vectors(models::Matrix{2, 3, {0, 1, 1, 0, 1, 1}}), std::optional<std::string>("3d"));
}

class FootageIndexTest : public ::testing::Test, public testing::IndexFixture {
 protected:
  // Adds index rows only and writes no media file. Each vector becomes a one-second shot, laid end
  // to end from 0, and the model name is stored with the shots so that a test can make them
  // foreign to the check.
  std::string file(const std::string& lib, const std::string& name, const std::vector<std::vector<float>>& vecs,
                   const std::string& model = "pic") {
    std::string id = asset(lib, (media_folder(lib.substr(0, 4)) / name).string());
    db->session([&](index::Connection& c) {
      std::vector<index::ShotRow> rows;
      double t = 0;
      for (const auto& v : vecs) {
        index::ShotRow r{t, t + 1, t + 0.5, id + "/k.jpg", std::nullopt, std::nullopt};
        // An empty vector leaves the shot without an embedding, which is how none.mkv gets a shot
        // but nothing to vote with.
        if (!v.empty()) r.embedding = util::to_float16_bytes(std::span<const float>(v));
        rows.push_back(r);
        t += 1;
      }
      index::replace_shots(c, id, rows, model);
    });
    return id;
  }
  std::optional<std::string> kind(const std::string& id) { return get(id).footage; }
};

TEST_F(FootageIndexTest, ClassifyMissingStoresKindsOnlyWhereVectorsOfTheModelExist) {
  const auto check = axes_check();
  std::string lib_a = library(media_folder("a")).id;
  std::string lib_b = library(media_folder("b")).id;
  // Two of three votes are live, about 67%, so the share is reached.
  std::string live = file(lib_a, "live.mkv", {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}});
  std::string drawn = file(lib_b, "drawn.mkv", {{1, 0, 0}});
  std::string other = file(lib_a, "other.mkv", {{1, 0, 0}}, "another-model");
  std::string none = file(lib_a, "none.mkv", {{}});
  std::string empty = asset(lib_a, (media_folder("a") / "noshots.mkv").string());
  int n = db->session([&](index::Connection& c) { return check.classify_missing(c, lib_a); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(kind(live), std::optional<std::string>("live"));
  EXPECT_EQ(kind(drawn), std::nullopt);  // another library
  EXPECT_EQ(kind(other), std::nullopt);
  EXPECT_EQ(kind(none), std::nullopt);
  EXPECT_EQ(kind(empty), std::nullopt);
  // Without a library id the call covers every library. The count is 1 because live.mkv already
  // has its kind and is not counted again, while the files without usable vectors still get none.
  n = db->session([&](index::Connection& c) { return check.classify_missing(c); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(kind(drawn), std::optional<std::string>("drawn"));
}

}  // namespace
}  // namespace reelkit::ingest::footage
