// The video re-ranker: the blend of the search's order with each model's order, camera words,
// named searches, missing vectors, failing models and the release callback.
#include <gtest/gtest.h>

#include "reelkit/search/video.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::FakePictureModel;
using testing::FakeQueryModel;
using testing::SearchTest;

constexpr size_t D = 8;
const std::string PE = "pe-core-l14-336";
const std::string VLE = "qwen3-vl-emb-2b-q8";

// Both fake models turn a query into axis 0 unless a test says otherwise, so the cosine given to
// store() sets a shot's place in that model's order. All hits come from one file, with s1 and s2
// as its first two shots.
class VideoTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    a = asset(lib, "/m/a.mkv");
    s1 = shot(a, 0, 1);
    s2 = shot(a, 1, 2);
    pe = std::make_shared<FakePictureModel>(PE, D);
    vle = std::make_shared<FakeQueryModel>(VLE, axis_vec(D, 0));
    pe->fallback_vec = axis_vec(D, 0);
  }
  void store(const std::string& shot_id, const std::string& model, double cos) {
    conn().execute("INSERT INTO shot_vectors (shot_id, asset_id, model, vec) VALUES (?, ?, ?, ?)",
                   {shot_id, a, model, index::Blob{testing::f16(at_cos(D, cos))}});
  }
  // Text, times and score are the same for each hit, so two hits of one kind and shot compare
  // equal.
  SearchHit h(const std::string& kind, std::optional<std::string> shot) {
    SearchHit x(a, "p", 0, 1, kind, "", 0);
    x.shot_id = std::move(shot);
    return x;
  }
  std::vector<SearchHit> example() {
    return {h(KIND_VISUAL, s1), h(KIND_DIALOGUE, std::nullopt), h(KIND_VISUAL, s2), h(KIND_DESCRIPTION, s1)};
  }
  // Positions in the given list of each hit of the answer.
  static std::vector<int> positions(const std::vector<SearchHit>& in, const std::vector<SearchHit>& out) {
    std::vector<int> pos;
    // Marks input hits already matched, so equal hits take successive positions instead of sharing
    // the first. An answer hit that equals no unused input hit adds nothing, which leaves the
    // result shorter than the answer.
    std::vector<bool> used(in.size());
    for (const auto& o : out)
      for (size_t i = 0; i < in.size(); ++i)
        if (!used[i] && in[i] == o) {
          used[i] = true;
          pos.push_back(int(i));
          break;
        }
    return pos;
  }
  std::string lib, a, s1, s2;
  std::shared_ptr<FakePictureModel> pe;
  std::shared_ptr<FakeQueryModel> vle;
};

TEST_F(VideoTest, WorkedExamples) {
  pe->text["girl by the sea"] = axis_vec(D, 0);
  pe->text["close-up of a girl"] = axis_vec(D, 0);
  store(s1, PE, 0.5);
  store(s2, PE, 0.9);  // PE: s2, s1
  store(s1, VLE, 0.9);
  store(s2, VLE, 0.5);  // video embedder: s1, s2
  int released = 0;
  VideoRanker ranker(pe, vle, std::nullopt, [&] { ++released; });
  const auto in = example();
  EXPECT_EQ(positions(in, ranker.rerank(conn(), "girl by the sea", in, false, 0.2)), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(positions(in, ranker.rerank(conn(), "close-up of a girl", in, false, 0.0)), (std::vector<int>{0, 2, 1, 3}));
  // The two calls above may have asked the video embedder; the reset makes the count cover the
  // next call alone.
  vle->calls = 0;
  EXPECT_EQ(positions(in, ranker.rerank(conn(), "close-up of a girl", in, true, 0.0)), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(vle->calls, 0);  // weight 0: not asked
  EXPECT_EQ(released, 3);
}

TEST_F(VideoTest, CameraWordsSharpenTheBlend) {
  // With k = 60 the search's order holds; with k = 10 (camera words) both models overturn it.
  const auto s3 = shot(a, 2, 3);
  for (const auto& [shot, cos] : std::vector<std::pair<std::string, double>>{{s1, 0.1}, {s2, 0.2}, {s3, 0.9}}) {
    store(shot, PE, cos);
    store(shot, VLE, cos);
  }
  // Both models rank s3, s2, s1; the search found s1 first, s3 eighth and s2 ninth.
  std::vector<SearchHit> in = {h(KIND_VISUAL, s1)};
  // Hits without a shot still take places, which puts s3 at index 8. With 1/(k + rank) counted
  // from 0, s1 leads the search's order by 1/60 - 1/68 = 0.0020 at k = 60 and by 1/10 - 1/18 =
  // 0.044 at k = 10. Per unit of model weight s3 wins back 1/60 - 1/62 = 0.00054 or 1/10 - 1/12 =
  // 0.017, so it needs a total weight of about 3.6 in the first case but 2.7 in the second.
  for (int i = 0; i < 7; ++i) in.push_back(h(KIND_DIALOGUE, std::nullopt));
  in.push_back(h(KIND_VISUAL, s3));
  in.push_back(h(KIND_VISUAL, s2));
  VideoRanker ranker(pe, vle);
  const auto plain = ranker.rerank(conn(), "a girl", in, false, 0.0);
  const auto camera = ranker.rerank(conn(), "a girl seen from above", in, false, 0.0);
  EXPECT_EQ(plain[0].shot_id, s1);
  EXPECT_EQ(camera[0].shot_id, s3);
}

TEST_F(VideoTest, NothingToDoReturnsTheListAsGiven) {
  // Both shots have vectors, so missing vectors cannot be why a list comes back unchanged.
  store(s1, PE, 0.5);
  store(s2, PE, 0.9);
  int released = 0;
  VideoRanker ranker(pe, vle, std::nullopt, [&] { ++released; });
  const auto in = example();
  struct Case {
    const char* name;
    std::string q;
    std::vector<SearchHit> hits;
    double dialogue;
  };
  // A dialogue value of 0.5 stops the re-ranking, while 0.2 in WorkedExamples does not. In the
  // last case a dialogue hit with a shot id, a visual hit with an empty id and a filename hit with
  // none all fail to count as shots to rank.
  const std::vector<Case> cases = {
      {"empty list", "girl", {}, 0.0},
      {"blank query", "  ", in, 0.0},
      {"dialogue", "girl", in, 0.5},
      {"no shots", "girl", {h(KIND_DIALOGUE, s1), h(KIND_VISUAL, std::string()), h(KIND_FILENAME, std::nullopt)}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranker.rerank(conn(), c.q, c.hits, false, c.dialogue), c.hits);
  }
  // The callback runs once per call even when no model was asked.
  EXPECT_EQ(released, int(cases.size()));
  EXPECT_EQ(pe->text_calls, 0);
}

// The search puts s1 ahead by only 1/60 - 1/61. If the missing shot were given the same rank as s2
// in the models' orders, that lead would keep it first.
TEST_F(VideoTest, AShotWithoutAVectorNeverSharesTheTopOfAOneShotOrder) {
  store(s2, PE, 0.9);
  store(s2, VLE, 0.9);
  VideoRanker ranker(pe, vle);
  const std::vector<SearchHit> in = {h(KIND_VISUAL, s1), h(KIND_VISUAL, s2)};
  const auto out = ranker.rerank(conn(), "girl", in, false, 0.0);
  EXPECT_EQ(out[0].shot_id, s2);
}

TEST_F(VideoTest, FailingModelsAreSkippedAndNoVectorsLeaveTheOrder) {
  store(s1, PE, 0.5);
  store(s2, PE, 0.9);
  vle->fail = true;
  VideoRanker ranker(pe, vle);
  const std::vector<SearchHit> in = {h(KIND_VISUAL, s1), h(KIND_VISUAL, s2)};
  // PE alone (weight 1): s1 1/60 + 1/61, s2 1/61 + 1/60: a tie keeps the given order.
  EXPECT_EQ(ranker.rerank(conn(), "girl", in, false, 0.0)[0].shot_id, s1);
  // Each failing call uses up one of this count, so 100 outlasts a retry.
  pe->fail_text = 100;
  EXPECT_EQ(ranker.rerank(conn(), "girl", in, false, 0.0), in);
  VideoRanker none(nullptr, nullptr);
  EXPECT_EQ(none.rerank(conn(), "girl", in, false, 0.0), in);
}

TEST_F(VideoTest, DamagedVectorsReachTheCallerAfterRelease) {
  // Written directly because store() makes only whole vectors. Three bytes cannot hold D half
  // floats, which take 16.
  conn().execute("INSERT INTO shot_vectors (shot_id, asset_id, model, vec) VALUES (?, ?, ?, ?)",
                 {s1, a, PE, index::Blob{std::string("\x01\x02\x03", 3)}});
  int released = 0;
  VideoRanker ranker(pe, vle, std::nullopt, [&] { ++released; });
  // Unlike a failing model, which is skipped, a damaged vector ends the call with an exception,
  // and the callback must still run.
  EXPECT_THROW(ranker.rerank(conn(), "girl", {h(KIND_VISUAL, s1)}, true, 0.0), std::runtime_error);
  EXPECT_EQ(released, 1);
}

TEST_F(VideoTest, FetchReadsManySlicesInTheGivenOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1100; ++i) {
    ids.push_back(shot(a, 10 + i, 11 + i));
    // Every third shot from 0 on gets no vector: 367 of 1100, which leaves 733.
    if (i % 3 != 0) store(ids.back(), PE, 0.001 * i);
  }
  ids.push_back("unknown");
  const auto got = VideoVectors{}.fetch(conn(), PE, ids);
  ASSERT_EQ(got.have.size(), 733u);
  EXPECT_EQ(got.have[0], ids[1]);
  EXPECT_EQ(got.have.back(), ids[1099]);
  ASSERT_TRUE(got.matrix);
  EXPECT_EQ(got.matrix->rows, 733u);
  EXPECT_EQ(got.matrix->cols, D);
  // Row 732 belongs to shot 1099, so rows and ids must stay in step. The tolerance covers
  // half-float rounding, whose steps near 1.1 are about 0.001.
  EXPECT_NEAR(got.matrix->row(732)[0], 1.099, 2e-3);
  EXPECT_FALSE(VideoVectors{}.fetch(conn(), VLE, ids).matrix);

  std::vector<SearchHit> many;
  for (const auto& id : ids) many.push_back(h(KIND_VISUAL, id));
  VideoRanker ranker(pe, vle);
  auto out = ranker.rerank(conn(), "girl", many, true, 0.0);
  ASSERT_EQ(out.size(), many.size());
  // Equal sizes here mean each answer hit matched a different input hit, so shots without a vector
  // and the unknown id are neither lost nor doubled.
  EXPECT_EQ(positions(many, out).size(), many.size());
}

}  // namespace
}  // namespace reelkit::search
