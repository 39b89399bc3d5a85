// The enhanced text embedder and the re-ranker against a scripted server: request shapes,
// batching, cuts, order of answers, normalisation, server arguments and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "reelkit/models/qwen_text.h"
#include "reelkit/models/served.h"
#include "tests/models/scripted_server.h"

namespace reelkit::models::qwen_text {
namespace {

using json = nlohmann::json;
using test::Call;
using test::ScriptedFactory;

// Answers /v1/embeddings with item i = [i + 1, 2 (i + 1), 3] (not unit length), listed in
// reverse order, so rows only come out right when sorted by "index".
json reversed_embeddings(const Call& c) {
  // An input with no texts gives an empty "data" array, not a missing one.
  json data = json::array();
  const auto& input = c.body->at("input");
  // The test reads i before the decrement, so the body sees size - 1 down to 0 and the unsigned
  // index never wraps inside it, even when input is empty.
  for (size_t i = input.size(); i-- > 0;) {
    double v = double(i + 1);
    data.push_back(json{{"index", i}, {"embedding", {v, 2 * v, 3.0}}});
  }
  return json{{"data", data}};
}

// Squares and sum are taken in double, so the rounding of the check itself stays far below the
// 1e-6 the tests allow.
double norm(const float* row, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(row[i]) * row[i];
  return std::sqrt(s);
}

TEST(QwenTextEmbedder, EmptyListSendsNothing) {
  ScriptedFactory f;
  QwenTextEmbedder e("/models", 2.0, true, 300, false, f.fn());
  Matrix m = e.embed_passages({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_TRUE(f.server->calls().empty());
}

// 65 texts are one more than fits in a request of 64, so the last text travels alone and its
// answer carries index 0 again. Row 64 is right only if the start of the batch is added to that
// index.
TEST(QwenTextEmbedder, SixtyFiveTextsMakeTwoRequestsAndComeBackInOrderAtUnitLength) {
  ScriptedFactory f;
  f.server->answer(reversed_embeddings);
  QwenTextEmbedder e("/models", 2.0, true, 300, false, f.fn());
  std::vector<std::string> texts;
  for (int i = 0; i < 65; ++i) texts.push_back("line " + std::to_string(i));
  Matrix m = e.embed_passages(texts);
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/embeddings");
  EXPECT_EQ(calls[0].body->at("input").size(), 64u);
  EXPECT_EQ(calls[1].body->at("input"), json::array({"line 64"}));
  EXPECT_EQ(calls[0].timeout, 600);
  ASSERT_EQ(m.rows, 65u);
  ASSERT_EQ(m.cols, 3u);
  for (size_t r = 0; r < m.rows; ++r) EXPECT_NEAR(norm(m.row(r), 3), 1.0, 1e-6);
  // Item i was [v, 2v, 3] with v = i + 1; after scaling the first column grows with v, so rows
  // in input order rise within each request.
  for (size_t r = 1; r < 64; ++r) EXPECT_GT(m.row(r)[0], m.row(r - 1)[0]) << r;
}

TEST(QwenTextEmbedder, TextsAreCutAndPrefixedAsEachOperationAsks) {
  ScriptedFactory f;
  f.server->answer(reversed_embeddings);
  QwenTextEmbedder e("/models", 2.0, true, 300, false, f.fn());
  std::string long_text;
  // Two bytes per character tell a cut by characters from a cut by bytes: 2000 characters kept are
  // 4000 bytes.
  for (int i = 0; i < 2500; ++i) long_text += "\xc3\xa9";  // 2500 two-byte characters
  e.embed_passages({"", long_text, "plain"});
  e.embed_queries({"a cat"});
  std::vector<float> one = e.embed_query("a cat");
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& input = calls[0].body->at("input");
  // An empty text goes out as one space and still takes up its place, so rows keep matching the
  // texts by position.
  EXPECT_EQ(input[0], " ");
  EXPECT_EQ(input[1].get<std::string>().size(), 4000u);  // 2000 characters kept
  EXPECT_EQ(input[2], "plain");
  // Only searches get the INSTRUCT prefix; the passage "plain" above went out unchanged. Mixing
  // the two up would still give vectors of the right shape, so only the request body shows it.
  EXPECT_EQ(calls[1].body->at("input")[0], std::string(INSTRUCT) + "a cat");
  EXPECT_EQ(calls[1].timeout, QUERY_TIMEOUT);
  // The single-query call must send the same body as a list of one, or the same search would be
  // embedded in two ways.
  EXPECT_EQ(calls[2].body, calls[1].body);
  EXPECT_EQ(one.size(), 3u);
}

TEST(QwenTextEmbedder, ServerArgumentsForNormalAndSmallPcs) {
  ScriptedFactory f;
  QwenTextEmbedder normal("/models", 2.5, true, 120, false, f.fn());
  QwenTextEmbedder small("/models", 2.5, false, 60, true, f.fn());
  // Both entries exist before any embed call: the constructor itself asks the factory for a
  // server, and its arguments end up in the recorded options.
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[0].args, (std::vector<std::string>{"--embedding", "--pooling", "last", "-c", "4096", "--parallel",
                                                       "2", "-ub", "1024", "-b", "1024"}));
  // The last constructor flag halves context, slots and batch sizes together, so the context per
  // slot stays the same: 4096 / 2 and 2048 / 1 are both 2048.
  EXPECT_EQ(f.made[1].args, (std::vector<std::string>{"--embedding", "--pooling", "last", "-c", "2048", "--parallel",
                                                       "1", "-ub", "512", "-b", "512"}));
  EXPECT_EQ(f.made[0].name, "text embeddings");
  EXPECT_EQ(f.made[0].download_mb, 640);
  EXPECT_EQ(f.made[0].model, EMBED_MODEL);
  EXPECT_EQ(f.made[0].min_free_gb, 2.5);
  EXPECT_TRUE(f.made[0].gpu);
  EXPECT_FALSE(f.made[1].gpu);
  EXPECT_EQ(f.made[1].idle_sec, 60);
}

TEST(QwenTextEmbedder, MalformedAnswersFailTheCall) {
  struct Case {
    const char* name;
    json answer;
  };
  std::vector<Case> cases = {
      {"no data", json{{"object", "list"}}},
      {"no index", json{{"data", {json{{"embedding", {1.0}}}}}}},
      {"no embedding", json{{"data", {json{{"index", 0}}}}}},
      {"too few rows", json{{"data", json::array()}}},
  };
  for (const auto& c : cases) {
    ScriptedFactory f;
    // The lambda holds c by reference, which is sound because the factory and the embedder end
    // with each round of the loop.
    f.server->answer([&](const Call&) { return c.answer; });
    QwenTextEmbedder e("/models", 2.0, true, 300, false, f.fn());
    EXPECT_THROW(e.embed_passages({"x"}), served::MissingField) << c.name;
  }
}

// The run length is n / 4 rounded up, and the last run takes what is left. For 10 that is 3,
// giving 3, 3, 3 and 1; for 5 it is 2, giving only three runs.
TEST(Reranker, PartsSplitTheTextsIntoAtMostFourRuns) {
  struct Case {
    size_t n;
    std::vector<std::pair<size_t, size_t>> parts;
  };
  std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {4, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {5, {{0, 2}, {2, 2}, {4, 1}}},
      {9, {{0, 3}, {3, 3}, {6, 3}}},
      {10, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.n), c.parts) << c.n;
}

// Scores each document by its text ("d<k>" scores k), listing results in reverse order; a
// document "skip" is left out of the answer.
json rerank_answer(const Call& c) {
  json results = json::array();
  const auto& docs = c.body->at("documents");
  for (size_t i = docs.size(); i-- > 0;) {
    std::string d = docs[i];
    if (d == "skip") continue;
    // The index counts within this request, not within the caller's list. For ten texts, "d4" is
    // item 1 of the run starting at 3, so the caller has to add 3 to place it.
    results.push_back(json{{"index", i}, {"relevance_score", std::stod(d.substr(1))}});
  }
  return json{{"results", results}};
}

TEST(Reranker, ScoresFollowTheDocumentsWhateverTheAnswerOrder) {
  ScriptedFactory f;
  f.server->answer(rerank_answer);
  Reranker r("/models", 2.0, true, 300, f.fn());
  std::vector<std::string> docs;
  for (int k = 0; k < 10; ++k) docs.push_back(k == 7 ? "skip" : "d" + std::to_string(k));
  auto scores = r.scores("a search", docs);
  // Place 7 is the "skip" document: one the answer leaves out scores 0.0 and does not shift the
  // scores after it.
  std::vector<double> expected = {0, 1, 2, 3, 4, 5, 6, 0.0, 8, 9};
  EXPECT_EQ(scores, expected);
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 4u);
  std::vector<size_t> sizes;
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, "/v1/rerank");
    EXPECT_EQ(c.body->at("query"), "a search");
    EXPECT_EQ(c.timeout, 600);
    sizes.push_back(c.body->at("documents").size());
  }
  // Sizes are sorted first, so the test does not depend on the order in which the four parts reach
  // the server.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 3, 3, 3}));
}

TEST(Reranker, NoTextsNoRequestLongTextsCutSearchWhole) {
  ScriptedFactory f;
  f.server->answer(rerank_answer);
  Reranker r("/models", 2.0, true, 300, f.fn());
  EXPECT_TRUE(r.scores("q", {}).empty());
  EXPECT_TRUE(f.server->calls().empty());
  std::string query(5000, 'q');
  // 2 + 2498 makes 2500 characters, 500 over the 2000 kept, while the search of 5000 must arrive
  // uncut.
  std::string doc = "d1" + std::string(2498, ' ');
  f.server->answer([&](const Call& c) {
    EXPECT_EQ(c.body->at("documents")[0].get<std::string>().size(), 2000u);
    EXPECT_EQ(c.body->at("query").get<std::string>().size(), 5000u);
    return json{{"results", {json{{"index", 0}, {"relevance_score", 0.5}}}}};
  });
  EXPECT_EQ(r.scores(query, {doc}), std::vector<double>{0.5});
  EXPECT_EQ(f.made.at(0).args, (std::vector<std::string>{"--reranking", "-c", "8192", "--parallel", "8", "-ub", "2048",
                                                          "-b", "2048", "-fa", "on"}));
  EXPECT_EQ(f.made.at(0).name, "reranker");
}

TEST(Reranker, OneFailingPartFailsTheWholeCall) {
  ScriptedFactory f;
  f.server->answer([](const Call& c) -> json {
    // Five texts split into runs of 2, 2 and 1, so "d4" is alone in the third run and the other
    // two parts succeed. Their scores must not come back as a partial result.
    if (c.body->at("documents")[0] == "d4") throw test::io_error("HTTP 500");
    return rerank_answer(c);
  });
  Reranker r("/models", 2.0, true, 300, f.fn());
  EXPECT_THROW(r.scores("q", {"d0", "d1", "d2", "d3", "d4"}), LlamaRequestFailed);
  // An item that is present but has no score is an error, unlike a document left out altogether,
  // which scores 0.
  f.server->answer([](const Call&) { return json{{"results", {json{{"index", 0}}}}}; });
  EXPECT_THROW(r.scores("q", {"d0"}), served::MissingField);
}

}  // namespace
}  // namespace reelkit::models::qwen_text
