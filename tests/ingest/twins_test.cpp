// Twin shots: which shots of a file repeat a finished file's shots of the same folder.
#include "reelkit/ingest/twins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <span>

#include "reelkit/index/repo/shots.h"
#include "reelkit/util/float16.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDim = 16;
constexpr int kNone = -1;

// Picture k: the unit vector of axis k; picture 100 + k: axis k tilted slightly (cosine 0.995
// with axis k); picture 200 + k: halfway between axes k and k + 1 (cosine 0.707).
std::string picture(int k) {
  std::vector<float> v(kDim, 0.0f);
  if (k >= 200) {
    v[k - 200] = 1.0f;
    v[k - 199] = 1.0f;
  } else if (k >= 100) {
    v[k - 100] = 1.0f;
    v[(k - 99) % kDim] = 0.1f;
  } else {
    v[k] = 1.0f;
  }
  double n = 0;
  for (float x : v) n += double(x) * x;
  for (auto& x : v) x = float(x / std::sqrt(n));
  return util::to_float16_bytes(std::span<const float>(v));
}

struct S {
  double start;
  double end;
  int pic;  // kNone: no vector
};

class TwinsTest : public ::testing::Test, public testing::IndexFixture {
 protected:
  void SetUp() override {
    root_ = media_folder("lib");
    lib_ = library(root_).id;
  }

  std::string file(const std::string& lib, const fs::path& path, std::optional<double> duration,
                   const std::vector<S>& shots, std::optional<std::string> model = "siglip2-b16-256") {
    std::string id = asset(lib, path.string());
    db->session([&](index::Connection& c) {
      c.execute("UPDATE media_assets SET duration_sec = ? WHERE id = ?",
                {duration ? index::Value(*duration) : index::Value(index::Null{}), id});
      std::vector<index::ShotRow> rows;
      for (const auto& s : shots) {
        index::ShotRow r{s.start, s.end, (s.start + s.end) / 2, id + "/k.jpg", std::nullopt, std::nullopt};
        if (s.pic != kNone) r.embedding = picture(s.pic);
        rows.push_back(r);
      }
      index::replace_shots(c, id, rows, model);
    });
    return id;
  }

  // (idx here -> idx there, the other file's path name) for the answer.
  std::map<int64_t, std::string> twins(const std::string& id, const DoneTest& done = nullptr,
                                       const SamePicture& same = {}) {
    calls_.clear();
    return db->session([&](index::Connection& c) {
      DoneTest test = done ? done : [&](const std::string& other) {
        calls_.push_back(other);
        return true;
      };
      auto got = find_twins(c, get(id), test, same);
      std::map<int64_t, std::string> out;
      for (const auto& [here, there] : got) {
        auto a = c.query_one("SELECT idx FROM shots WHERE id = ?", {here});
        auto b = c.query_one(
            "SELECT s.idx AS idx, m.path AS path FROM shots s JOIN media_assets m ON m.id = s.asset_id WHERE s.id = ?",
            {there});
        out[a->integer("idx")] = fs::path(b->text("path")).filename().string() + "#" + std::to_string(b->integer("idx"));
      }
      return out;
    });
  }

  fs::path show() { return root_ / "show"; }

  fs::path root_;
  std::string lib_;
  std::vector<std::string> calls_;
};

using M = std::map<int64_t, std::string>;

// Opening-like runs and the neighbour rule, as a table.
TEST_F(TwinsTest, NeighboursConfirmMatches) {
  struct Case {
    const char* name;
    std::vector<S> mine;
    std::vector<std::vector<S>> others;  // files b.mkv, c.mkv, ... of the same folder
    M expected;
  };
  const std::vector<Case> cases = {
      {"run of four", {{0, 10, 1}, {10, 20, 2}, {20, 30, 3}, {30, 40, 4}},
       {{{0, 10, 1}, {10, 20, 2}, {20, 30, 3}, {30, 40, 4}}},
       {{0, "b.mkv#0"}, {1, "b.mkv#1"}, {2, "b.mkv#2"}, {3, "b.mkv#3"}}},
      {"lone match", {{0, 10, 1}, {10, 20, 9}, {20, 30, 8}}, {{{0, 10, 1}, {10, 20, 2}, {20, 30, 3}}}, {}},
      {"reverse order", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 2}, {10, 20, 1}}}, {}},
      {"different files", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 1}, {10, 20, 7}}, {{0, 10, 6}, {10, 20, 2}}}, {}},
      {"gap without a vector", {{0, 10, 1}, {10, 20, kNone}, {20, 30, 2}}, {{{0, 10, 1}, {10, 20, 2}}}, {}},
      {"slightly different pictures pass", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 101}, {10, 20, 102}}},
       {{0, "b.mkv#0"}, {1, "b.mkv#1"}}},
      {"far pictures fail", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 201}, {10, 20, 202}}}, {}},
      {"length within 15%", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 1}, {10, 21.5, 2}}},
       {{0, "b.mkv#0"}, {1, "b.mkv#1"}}},
      {"length beyond 15%", {{0, 10, 1}, {10, 20, 2}}, {{{0, 10, 1}, {10, 22, 2}}}, {}},
      {"several shots share a twin", {{0, 10, 1}, {10, 20, 2}, {20, 30, 1}, {30, 40, 2}},
       {{{0, 10, 1}, {10, 20, 2}}},
       {{0, "b.mkv#0"}, {1, "b.mkv#1"}, {2, "b.mkv#0"}, {3, "b.mkv#1"}}},
      // The best candidate (exact picture, wrong length, in c.mkv) fails; b.mkv's near picture
      // of the right length is never tried, so row 0 has no candidate and row 1 stands alone.
      {"only the best candidate is tried", {{0, 10, 1}, {10, 20, 2}},
       {{{0, 10, 101}, {10, 20, 2}}, {{0, 20, 1}}}, {}},
      // Start and end of a 1200 s file are neighbouring rows but not neighbouring shots.
      {"no jump across the middle", {{0, 10, 1}, {10, 600, kNone}, {600, 1190, 9}, {1190, 1200, 2}},
       {{{0, 10, 1}, {10, 20, 2}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = show() / c.name;
    fs::create_directories(sub);
    std::string id = file(lib_, sub / "a.mkv", 1200, c.mine);
    char letter = 'b';
    for (const auto& o : c.others) file(lib_, sub / (std::string(1, letter++) + ".mkv"), 1200, o);
    EXPECT_EQ(twins(id), c.expected);
  }
}

TEST_F(TwinsTest, OnlyFinishedFilesOfTheSameFolderAndLibrary) {
  const std::vector<S> opening = {{0, 10, 1}, {10, 20, 2}};
  fs::create_directories(show() / "sub");
  std::string id = file(lib_, show() / "a.mkv", 1200, opening);
  // Never sources, and never asked about.
  file(lib_, show() / "sub" / "b.mkv", 1200, opening);
  file(lib_, root_ / "c.mkv", 1200, opening);
  file(lib_, root_ / "sibling" / "d.mkv", 1200, opening);
  file(lib_, show() / "e.mkv", std::nullopt, opening);
  auto other_lib = library(media_folder("other")).id;
  file(other_lib, show() / "f.mkv", 1200, opening);
  EXPECT_EQ(twins(id), M{});
  EXPECT_TRUE(calls_.empty());

  // A file of the folder that is not finished adds nothing; once finished it is the source.
  std::string g = file(lib_, show() / "g.mkv", 1200, opening);
  EXPECT_EQ(twins(id, [&](const std::string& o) {
              calls_.push_back(o);
              return false;
            }),
            M{});
  EXPECT_EQ(calls_, std::vector<std::string>{g});
  EXPECT_EQ(twins(id), (M{{0, "g.mkv#0"}, {1, "g.mkv#1"}}));
  EXPECT_EQ(calls_, std::vector<std::string>{g});
}

TEST_F(TwinsTest, NothingWithoutDurationOrModel) {
  const std::vector<S> opening = {{0, 10, 1}, {10, 20, 2}};
  file(lib_, show() / "b.mkv", 1200, opening);
  for (std::optional<double> d : {std::optional<double>(), std::optional<double>(0.0)}) {
    std::string id = file(lib_, show() / ("a" + std::to_string(d.has_value()) + ".mkv"), d, opening);
    EXPECT_EQ(twins(id), M{});
    EXPECT_TRUE(calls_.empty());
  }
  std::string no_model = file(lib_, show() / "n.mkv", 1200, opening, std::nullopt);
  EXPECT_EQ(twins(no_model), M{});
  EXPECT_TRUE(calls_.empty());
  // A source with no edge shots (its shots carry another model's vectors).
  std::string other = file(lib_, show() / "x.mkv", 1200, opening, "clip-vit-b32-q8");
  EXPECT_EQ(twins(other), M{});
}

TEST_F(TwinsTest, ThresholdEqualityPasses) {
  const std::vector<S> opening = {{0, 10, 1}, {10, 20, 2}};
  std::string id = file(lib_, show() / "a.mkv", 1200, opening);
  file(lib_, show() / "b.mkv", 1200, opening);
  // Identical axis vectors have a cosine of exactly 1.
  EXPECT_EQ(twins(id, nullptr, [](const std::string&) { return 1.0; }).size(), 2u);
  EXPECT_EQ(twins(id, nullptr, [](const std::string&) { return std::nextafter(1.0f, 2.0f); }).size(), 0u);
  EXPECT_DOUBLE_EQ(default_same_picture("siglip2-b16-256"), 0.95);
  EXPECT_DOUBLE_EQ(default_same_picture("clip-vit-b32-q8"), 0.97);
  EXPECT_DOUBLE_EQ(default_same_picture("anything"), 0.97);
}

TEST(TwinsLength, Slack) {
  struct Case {
    double a, b;
    bool same;
  } cases[] = {{1.0, 1.25, true}, {2.0, 2.5, false}, {10, 11.5, true}, {10, 12, false}};
  for (const auto& c : cases) {
    detail::EdgeShot x{"x", 0, 0, c.a, ""}, y{"y", 0, 0, c.b, ""};
    EXPECT_EQ(detail::same_length(x, y), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(detail::same_length(y, x), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(TwinsTest, EdgeWindows) {
  std::string id = file(lib_, show() / "long.mkv", 3600,
                        {{0, 239.9, 1}, {239.9, 250, 2}, {240, 250, 3}, {3350, 3360.5, 4}, {3350, 3360, 5},
                         {3360, 3600, kNone}});
  auto ids = db->session([&](index::Connection& c) {
    std::vector<int64_t> out;
    for (const auto& s : detail::edge_shots(c, id, 3600, "siglip2-b16-256")) out.push_back(s.idx);
    return out;
  });
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 3}));
  // In a file of 480 s or less every shot with a vector counts.
  std::string short_id = file(lib_, show() / "short.mkv", 480, {{0, 10, 1}, {240, 250, 2}, {470, 480, 3}});
  auto n = db->session([&](index::Connection& c) { return detail::edge_shots(c, short_id, 480, "siglip2-b16-256").size(); });
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace reelkit::ingest
