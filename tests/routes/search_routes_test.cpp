// The search routes through the HTTP application: the quick and refined answers with the kept
// candidates, the parameter rules, logging, search by picture, similar shots, verdicts, test
// searches and shows.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "reelkit/api/routes/search_cache.h"
#include "reelkit/api/search_log.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/visual.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

// A re-ranker with a known verdict: texts with "storm" score 2.0 and all others -3.0, whatever the
// query. It counts calls, not texts, so a test can tell one pass over all candidates from several.
class CountingReranker : public search::Reranker {
 public:
  int calls = 0;
  std::vector<double> scores(const std::string&, const std::vector<std::string>& texts) override {
    ++calls;
    std::vector<double> out;
    for (const auto& t : texts) out.push_back(t.find("storm") != std::string::npos ? 2.0 : -3.0);
    return out;
  }
};

// Every picture is the same vector; texts point elsewhere.
class PictureStandIn : public models::ImageEmbedder {
 public:
  // The shots rows that the tests insert carry this same name in their model column; keep the two
  // in step.
  std::string model_id() const override { return "siglip2-b16-256"; }
  // A unit vector of eight numbers with its 1 at position i, which must be below 8.
  static std::vector<float> axis(size_t i) {
    std::vector<float> v(8, 0.0f);
    v[i] = 1.0f;
    return v;
  }
  // Lays n copies of the same axis end to end, row after row: two rows make 16 numbers.
  models::Matrix rows(size_t n, size_t i) {
    models::Matrix m{n, 8, {}};
    for (size_t k = 0; k < n; ++k) {
      auto v = axis(i);
      m.data.insert(m.data.end(), v.begin(), v.end());
    }
    return m;
  }
  // Pictures lie on axis 1 and texts on axis 7, so their dot product is 0: a query in words has no
  // likeness to the inserted shots, while a picture matches a shot on axis 1 fully.
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override { return rows(jpegs.size(), 1); }
  models::Matrix embed_text(const std::vector<std::string>& texts) override { return rows(texts.size(), 7); }
};

// The models the search may ask for, which a test can change at any time through the shared
// pointer. An empty picture or reranker_ means there is no such model, and there is never a text
// embedder, so the meaning part is left out of every search that needs it.
class Providers : public search::SearchProviders {
 public:
  std::shared_ptr<models::ImageEmbedder> embedder() override { return picture; }
  std::shared_ptr<models::ImageEmbedder> picture;
  std::shared_ptr<search::QueryEmbedder> text_embedder() override { return nullptr; }
  std::shared_ptr<search::Reranker> reranker() override { return reranker_; }
  // Counted so that a test can check that a refined search lets go of its model.
  void release_refine() override { ++releases; }
  // Three answers: there, not there, and not known for a part the map lacks. The last is not the
  // same as false: speech is named as missing only when its entry says false.
  std::optional<bool> installed(const std::string& part) override {
    auto it = there.find(part);
    return it == there.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::map<std::string, bool> there;  // part -> its model is there; absent: not known
  std::shared_ptr<CountingReranker> reranker_;
  int releases = 0;
};

// Puts an application with only the search routes in place of the base one, over a small index of
// one show, one file and two subtitle lines. The routes work on the fixture's state, so a test may
// swap the picture index or change the providers after construction.
class SearchRoutes : public ::testing::Test, public RouteFixture {
 protected:
  SearchRoutes() {
    state.settings.storage_dir = scratch / "storage";
    state.visual = std::make_shared<search::VisualIndex>();
    state.semantic = std::make_shared<search::SemanticIndex>();
    state.search_models = providers;
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); }});
    api_router.include(api::routes::search_router(state));
    root.include(api_router);
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
    // The counts in the tests rest on these rows: "storm" is in one line, "run" in both. The file
    // has no duration, which the test-search rules treat as a length not known.
    state.db->session([&](index::Connection& c) {
      lib = util::uuid4();
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'show', '/media/show')", {lib});
      ep = util::uuid4();
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind, show, season) "
                "VALUES (?, ?, '/media/show/ep1.mkv', 'fp1', 1, 'video', 'Harbor', 1)",
                {ep, lib});
      c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) "
                "VALUES (?, ?, 3.0, 5.0, 'We have to run now, the storm is coming', 'subtitle')",
                {util::uuid4(), ep});
      c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) "
                "VALUES (?, ?, 8.0, 9.5, 'Run, we have to go to the boat', 'subtitle')",
                {util::uuid4(), ep});
    });
  }
  // GET with several query parameters.
  api::Response get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params) {
    api::Request r;
    r.method = "GET";
    r.path = path;
    for (const auto& [k, v] : params) r.query.emplace(k, v);
    r.headers.emplace_back("Host", "127.0.0.1:47321");
    r.headers.emplace_back("X-RK-Token", TOKEN);
    r.remote_addr = "127.0.0.1";
    return app->handle(r);
  }
  // Log rows may be written after the answer has gone out, so the log is flushed before counting.
  // Without that the count could come up short.
  int64_t logged() {
    if (state.search_log) state.search_log->flush();
    return state.db->session(
        [](index::Connection& c) { return c.query_one("SELECT COUNT(*) FROM search_log")->integer(size_t{0}); });
  }

  std::shared_ptr<Providers> providers = std::make_shared<Providers>();
  // Ids of the seeded library and file, made anew for each test.
  std::string lib, ep;
};

TEST_F(SearchRoutes, WithoutARerankerEveryAnswerIsFinalAndLogged) {
  auto r = get("/api/search", {{"q", "storm"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json a = parsed(r);
  std::vector<std::string> keys;
  // Collected in the order of iteration, so the order of the answer's members is checked as well.
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "search_id", "timings", "reranked",
                                            "rerank_available", "exact_match", "left_out", "left_out_why"}));
  ASSERT_EQ(a["results"].size(), 1u);
  const json& hit = a["results"][0];
  EXPECT_EQ(hit["asset_id"], ep);
  EXPECT_EQ(hit["start_sec"], 3.0);
  EXPECT_EQ(hit["end_sec"], 5.0);
  EXPECT_EQ(hit["kind"], "subtitle");
  // A result's key is its file id, its start with two decimals and its kind, so a start of 3.0
  // gives "@3.00@subtitle". Feedback names a result by this text.
  EXPECT_EQ(hit["key"], ep + "@3.00@subtitle");
  EXPECT_EQ(hit["path"], "/media/show/ep1.mkv");
  EXPECT_TRUE(a["search_id"].is_string());
  EXPECT_EQ(a["reranked"], false);
  EXPECT_EQ(a["rerank_available"], false);
  EXPECT_TRUE(a["exact_match"].is_null());
  EXPECT_TRUE(a["timings"].contains("total"));
  // Speech is not named, as the empty map leaves its state unknown.
  EXPECT_EQ(a["left_out"], json::array({"pictures", "meaning"}));
  EXPECT_EQ(a["left_out_why"], json::parse(R"([
      {"part": "pictures", "reason": "missing", "text": "picture search: no model yet"},
      {"part": "meaning", "reason": "missing", "text": "meaning search: no model yet"}])"));
  EXPECT_EQ(logged(), 1);
  EXPECT_GT(state.last_search(), 0.0);
}

// Offline the index holds no vectors, so the search never asks the missing models: the answer
// still names each part that could not run, and a model that is there but fails reads so.
TEST_F(SearchRoutes, LeftOutNamesEachPartAndWhy) {
  struct Case {
    const char* what;
    std::map<std::string, bool> there;
    std::string kinds;
    json want;
  };
  // A model that is not there reads "missing"; one that is there but yields no embedder reads
  // "failed". Pictures marked true therefore fail, as no embedder is set. In the last two rows the
  // map has no entry for meaning, and that too reads "missing".
  const Case cases[] = {
      {"nothing downloaded", {{"pictures", false}, {"meaning", false}, {"speech", false}}, "",
       json::parse(R"([["pictures", "missing"], ["meaning", "missing"], ["speech", "missing"]])")},
      {"speech there, pictures there but not served", {{"pictures", true}, {"meaning", false}, {"speech", true}}, "",
       json::parse(R"([["pictures", "failed"], ["meaning", "missing"]])")},
      {"the Shots tab needs no speech", {{"pictures", false}, {"speech", false}}, "visual",
       json::parse(R"([["pictures", "missing"], ["meaning", "missing"]])")},
      {"the Dialogue tab needs no pictures", {{"speech", false}}, "dialogue",
       json::parse(R"([["meaning", "missing"], ["speech", "missing"]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes the object that state already shares, so the next request sees it without a new
    // application.
    providers->there = c.there;
    std::vector<std::pair<std::string, std::string>> params{{"q", "storm"}};
    if (!c.kinds.empty()) params.emplace_back("kinds", c.kinds);
    auto r = get("/api/search", params);
    ASSERT_EQ(r.status, 200) << r.body;
    const json a = parsed(r);
    json got = json::array(), names = json::array();
    // The explanatory text must agree with the reason, and left_out must list the same parts in
    // the same order.
    for (const auto& p : a["left_out_why"]) {
      got.push_back(json::array({p["part"], p["reason"]}));
      names.push_back(p["part"]);
      EXPECT_EQ(p["text"].get<std::string>().find(p["reason"] == "missing" ? "no model yet" : "the model failed") !=
                    std::string::npos,
                true)
          << p;
    }
    EXPECT_EQ(got, c.want) << a.dump();
    EXPECT_EQ(a["left_out"], names);
  }
}

TEST_F(SearchRoutes, APastedTextOfHundredsOfWordsIsAnswered) {
  std::string distinct, repeated;
  // Two shapes of long query: 1500 different words, and one common word repeated 2000 times.
  for (int i = 0; i < 1500; ++i) distinct += "word" + std::to_string(i) + " ";
  for (int i = 0; i < 2000; ++i) repeated += "the ";
  // The only telling word comes after 8000 characters of filler, so a query simply cut short at
  // the front part would lose it.
  repeated += "storm";
  for (const auto& q : {distinct, repeated}) {
    auto r = get("/api/search", {{"q", q}, {"rerank", "false"}});
    // The body is trimmed in the failure message, as it could repeat the whole query.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(parsed(r)["results"].is_array());
  }
  const json found = parsed(get("/api/search", {{"q", repeated}, {"rerank", "false"}}));
  ASSERT_FALSE(found["results"].empty());
  EXPECT_EQ(found["results"][0]["asset_id"], ep);
}

TEST_F(SearchRoutes, QuickThenRefinedReusesTheCandidates) {
  // With a re-ranker present, an answer asked for with rerank=false is a first one: it has no
  // search id, is not logged and says that a refined one can follow.
  providers->reranker_ = std::make_shared<CountingReranker>();
  auto quick = parsed(get("/api/search", {{"q", "have to run"}, {"rerank", "false"}}));
  EXPECT_EQ(quick["reranked"], false);
  EXPECT_EQ(quick["rerank_available"], true);
  EXPECT_TRUE(quick["exact_match"].is_null());
  EXPECT_TRUE(quick["search_id"].is_null());
  EXPECT_EQ(logged(), 0);
  EXPECT_EQ(providers->reranker_->calls, 0);

  // A line added now is not seen by the refined answer: it re-ranks the kept candidates.
  state.db->session([&](index::Connection& c) {
    c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) "
              "VALUES (?, ?, 30.0, 31.0, 'You have to run home', 'subtitle')",
              {util::uuid4(), ep});
  });
  auto refined = parsed(get("/api/search", {{"q", "have to run"}}));
  EXPECT_EQ(refined["reranked"], true);
  EXPECT_TRUE(refined["search_id"].is_string());
  // Both answers hold two results, although three lines match by now; a fresh search would have
  // found the third.
  EXPECT_EQ(quick["results"].size(), 2u);
  EXPECT_EQ(refined["results"].size(), 2u);
  // The storm line scores 2.0 against -3.0 and so comes first.
  EXPECT_EQ(refined["results"][0]["snippet"].get<std::string>().find("storm") != std::string::npos, true);
  EXPECT_EQ(refined["results"][0]["match"], "direct");
  EXPECT_EQ(refined["exact_match"], true);
  // One call for all candidates, and one release after it. The quick answer caused neither.
  EXPECT_EQ(providers->reranker_->calls, 1);
  EXPECT_EQ(providers->releases, 1);
  EXPECT_EQ(logged(), 1);

  // Other filters make another key: searched afresh, the new line found.
  auto other = parsed(get("/api/search", {{"q", "have to run"}, {"limit", "7"}}));
  EXPECT_EQ(other["results"].size(), 3u);

  // A blank query never uses the re-ranker and is final.
  auto blank = parsed(get("/api/search", {{"q", " "}, {"show", "Harbor"}}));
  EXPECT_EQ(blank["reranked"], false);
  EXPECT_TRUE(blank["search_id"].is_string());
}

TEST_F(SearchRoutes, ParametersAreClampedFilteredOrRefused) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    // Compared only when the status is 200.
    size_t results;
  };
  // A limit below 1 counts as 1, and 1000 still finds just the two lines there are. Unknown kinds
  // are dropped, and when none remains there is no filter, so "bogus" alone finds both lines.
  // Names are not trimmed: " dialogue" is unknown, which leaves only "visual" and no result. An
  // empty show is no filter either.
  const std::vector<Row> rows = {
      {{{"q", "run"}, {"limit", "0"}}, 200, 1},
      {{{"q", "run"}, {"limit", "-5"}}, 200, 1},
      {{{"q", "run"}, {"limit", "1000"}}, 200, 2},
      {{{"q", "run"}, {"kinds", "dialogue,bogus"}}, 200, 2},
      {{{"q", "run"}, {"kinds", "visual"}}, 200, 0},
      {{{"q", "run"}, {"kinds", "visual, dialogue"}}, 200, 0},  // " dialogue" misses
      {{{"q", "run"}, {"kinds", "bogus"}}, 200, 2},
      {{{"q", "run"}, {"show", ""}}, 200, 2},
      {{{"q", "run"}, {"show", "Nowhere"}}, 200, 0},
      {{{"q", "run"}, {"file", "no-such-file"}}, 200, 0},
      {{{"q", "run"}, {"limit", "ten"}}, 422, 0},
      {{{"q", "run"}, {"action", "maybe"}}, 422, 0},
  };
  for (const auto& r : rows) {
    auto answer = get("/api/search", r.params);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    if (answer.status == 200) {
      EXPECT_EQ(parsed(answer)["results"].size(), r.results) << answer.body;
    }
  }
}

// The time is passed in by the caller, so the age limit is tested without waiting.
TEST(CandidateCache, EntriesServeForAMinute) {
  api::routes::CandidateCache cache;
  api::routes::CandidateKey key{"q", nullptr, 50, nullptr, nullptr, false, nullptr, nullptr, nullptr};
  std::vector<search::SearchHit> hits = {search::SearchHit("a", "/a", 1.0, 2.0, "dialogue", "x", 1.0)};
  cache.put(key, 100.0, hits);
  // The entry dates from 100.0, so it is 59.9 seconds old here.
  EXPECT_TRUE(cache.get(key, 159.9).has_value());
  EXPECT_FALSE(cache.get(key, 160.0).has_value());  // exactly 60 s old is not reused
  // A key that differs in a single field is another entry: candidates found with one model must
  // not serve another.
  auto other = key;
  other.model_id = "e5";
  EXPECT_FALSE(cache.get(other, 101.0).has_value());
  // At 170.0 the first entry is 70 seconds old, so only the new one is left.
  cache.put(other, 170.0, hits);  // the store drops the old entry
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SearchRoutes, PictureSearchAndSimilarShots) {
  // Text that does not decode to a picture is 400; an empty image or a limit over 100 breaks the
  // parameter rules and is 422.
  auto bad = call("POST", "/api/search/image", R"({"image": "not a picture"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parsed(bad)["detail"], "that isn't an image this can read");
  EXPECT_EQ(call("POST", "/api/search/image", R"({"image": ""})").status, 422);
  EXPECT_EQ(call("POST", "/api/search/image", R"({"image": "x", "limit": 101})").status, 422);

  // With a picture model, the frame's own shot comes first and is the source.
  providers->picture = std::make_shared<PictureStandIn>();
  std::string own, other_shot;
  state.db->session([&](index::Connection& c) {
    // Adds a shot of four seconds with its keyframe at the start. The vector is stored as 16-bit
    // floats.
    auto add_shot = [&](const std::string& asset, double start, std::vector<float> v) {
      std::string id = util::uuid4();
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, embedding, model) "
                "VALUES (?, ?, 0, ?, ?, ?, 't.jpg', ?, 'siglip2-b16-256')",
                {id, asset, start, start + 4.0, start, index::Blob{util::to_float16_bytes(v)}});
      return id;
    };
    own = add_shot(ep, 20.0, PictureStandIn::axis(1));
    // A vector close to axis 1 but not on it: (1, 0.6) divided by its length of about 1.166 has a
    // cosine of about 0.86 with axis 1, against 1 for the own shot. That gap fixes which of the
    // two comes first.
    std::vector<float> near = PictureStandIn::axis(1);
    near[2] = 0.6f;
    float n = std::sqrt(1.0f + 0.36f);
    for (auto& x : near) x /= n;
    other_shot = add_shot(ep, 60.0, near);
  });
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAACXBIWXMAAAABAAAAAQBPJcTWAAAAEklEQVR4nGP4y8CAFWEXHbQSAPZwP0G2GkFNAAAAAElFTkSuQmCC";
  auto found = call("POST", "/api/search/image", json{{"image", "data:image/png;base64," + png}}.dump());
  ASSERT_EQ(found.status, 200) << found.body;
  json a = parsed(found);
  EXPECT_EQ(a["query"], "(screenshot)");
  ASSERT_GE(a["results"].size(), 1u);
  EXPECT_EQ(a["results"][0]["shot_id"], own);
  EXPECT_EQ(a["results"][0]["match"], "direct");
  EXPECT_EQ(a["exact_match"], true);
  EXPECT_TRUE(a["search_id"].is_string());
  EXPECT_FALSE(a.contains("timings"));
  // The same picture without the data URL prefix must find the same results.
  auto bare = parsed(call("POST", "/api/search/image", json{{"image", png}}.dump()));
  EXPECT_EQ(bare["results"], a["results"]);
  // The body a picture came in is let go of once read into its record: a pasted screenshot
  // is tens of megabytes, and the search after it needs none of it.
  api::Request kept;
  kept.method = "POST";
  kept.path = "/api/search/image";
  kept.body = json{{"image", png}}.dump();
  // This overload of call passes on the test's own request; the other one builds a local request
  // that could not be looked at afterwards.
  ASSERT_EQ(call(kept).status, 200);
  EXPECT_TRUE(kept.body.empty()) << kept.body.size();

  auto like = call("GET", "/api/shots/" + own + "/similar");
  ASSERT_EQ(like.status, 200) << like.body;
  // Held by name: a loop over a member of the parsed temporary would read it freed.
  const auto like_body = parsed(like);
  // The shot asked about is not among its own likenesses, and these records carry no key to give a
  // verdict on.
  for (const auto& r : like_body["results"]) {
    EXPECT_FALSE(r.contains("key"));
    EXPECT_NE(r["shot_id"], own);
  }

  auto missing = call("GET", "/api/shots/nope/similar");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parsed(missing)["detail"], "shot not found");
  // The shot doesn't exist, yet the answer is 422 and not 404: the limit is checked before the
  // shot is looked up.
  EXPECT_EQ(call("GET", "/api/shots/nope/similar?limit=x").status, 422);
}

// A scan's unit of work holds the index's write lock for as long as it writes; the search's
// log row waits for it, the answer does not, by words as by picture. The verdict on that
// answer, given once the lock is gone, finds the logged search.
TEST_F(SearchRoutes, AnAnswerDoesNotWaitForTheWriteLockAndItsVerdictIsTaken) {
  providers->picture = std::make_shared<PictureStandIn>();
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAACXBIWXMAAAABAAAAAQBPJcTWAAAAEklEQVR4nGP4y8CAFWEXHbQSAPZwP0G2GkFNAAAAAElFTkSuQmCC";
  struct Case {
    const char* what;
    // Called only once the lock is held. The lambdas capture by reference, which holds as long as
    // the table stays in this test.
    std::function<api::Response()> ask;
    bool keyed;  // its answer has a result to give a verdict on
  };
  const Case cases[] = {
      {"by words", [&] { return get("/api/search", {{"q", "storm"}}); }, true},
      {"by picture", [&] { return call("POST", "/api/search/image", json{{"image", png}}.dump()); }, false},
  };
  int64_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second connection to the same file. Its INSERT opens a transaction and so takes the write
    // lock, which it keeps until commit.
    auto scan = index::connect(state.db->path());
    scan.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'scan', ?)",
                 {util::uuid4(), std::string("/media/scan ") + c.what});
    // Asked on the thread that holds the lock: an answer that waited for the log row could not
    // come before the commit below.
    auto r = c.ask();
    ASSERT_EQ(r.status, 200) << r.body;
    const json a = parsed(r);
    ASSERT_TRUE(a["search_id"].is_string()) << a.dump();
    // Must come before logged(), whose flush waits for a row that can't be written while the lock
    // is held.
    scan.commit();
    EXPECT_EQ(logged(), ++rows);
    // No shots are inserted here, so the picture search is logged but has no result to judge.
    if (!c.keyed) continue;
    ASSERT_EQ(a["results"].size(), 1u);
    const std::string key = a["results"][0]["key"];
    EXPECT_EQ(call("POST", "/api/feedback",
                   json{{"search_id", a["search_id"]}, {"key", key}, {"verdict", "right"}}.dump())
                  .status,
              204);
  }
}

// Just after a start the picture index is built beside the searches: the first search answers
// by words meanwhile and says that picture search is still loading; once built, it is not.
TEST_F(SearchRoutes, WhileThePictureIndexLoadsTheSearchAnswersAndSaysSo) {
  providers->picture = std::make_shared<PictureStandIn>();
  providers->there = {{"pictures", true}, {"meaning", false}};
  // Replaces the fixture's index with one that keeps its vectors in a folder; the application
  // reads it from state.
  state.visual = std::make_shared<search::VisualIndex>(scratch / "vectors");
  // Lets a search go on without the index while it is being built.
  state.visual->answer_while_loading(true);
  state.db->session([&](index::Connection& c) {
    c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, embedding, model) "
              "VALUES (?, ?, 0, 20, 24, 20, 't.jpg', ?, 'siglip2-b16-256')",
              {util::uuid4(), ep, index::Blob{util::to_float16_bytes(PictureStandIn::axis(1))}});
  });
  const json loading = json::parse(
      R"({"part": "pictures", "reason": "loading", "text": "picture search: still loading, ready in a moment"})");
  {
    // The build waits at its first matrix file until the first answers are in.
    std::promise<void> answered;
    std::shared_future<void> go = answered.get_future().share();
    // The free-space question may come from the build or from this thread. Only the build may
    // wait: this thread is the one that later opens the gate, and would wait for itself.
    const auto here = std::this_thread::get_id();
    FreeBytesOverride hold([&, go](const std::filesystem::path&) {
      if (std::this_thread::get_id() != here) go.wait();
      // 2^50 bytes, far more than any free-space floor, so the build goes on once it is let
      // through.
      return int64_t(1) << 50;
    });
    for (const std::string kinds : {"", "visual"}) {
      SCOPED_TRACE("kinds " + kinds);
      std::vector<std::pair<std::string, std::string>> params{{"q", "storm"}};
      // An empty string stands for leaving the parameter out, which searches every kind.
      if (!kinds.empty()) params.emplace_back("kinds", kinds);
      auto r = get("/api/search", params);
      ASSERT_EQ(r.status, 200) << r.body;
      const json a = parsed(r);
      // Pictures come first as loading, then meaning as missing.
      ASSERT_EQ(a["left_out_why"].size(), 2u) << a.dump();
      EXPECT_EQ(a["left_out_why"][0], loading);
      if (kinds.empty()) {
        EXPECT_EQ(a["results"].size(), 1u);  // the line, by words
      }
    }
    // The order matters: settle waits for the build, which itself waits for this promise. The
    // other way round neither would end. Both come before the block closes and takes the override
    // away.
    answered.set_value();
    state.visual->settle();
  }
  auto r = get("/api/search", {{"q", "storm"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["left_out"], json::array({"meaning"}));
}

// A picture index whose folder can't be written (here a file stands in its place) is not
// "loading" for ever: the search answers by words and says what is wrong, naming the folder;
// once the folder is put right, the index builds and picture search is back.
TEST_F(SearchRoutes, APictureIndexThatCantBeWrittenSaysWhy) {
  providers->picture = std::make_shared<PictureStandIn>();
  providers->there = {{"pictures", true}, {"meaning", false}};
  const std::filesystem::path store = scratch / "vectors";
  write_text(store, "not a folder");
  state.visual = std::make_shared<search::VisualIndex>(store);
  state.visual->answer_while_loading(true);
  state.db->session([&](index::Connection& c) {
    c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, embedding, model) "
              "VALUES (?, ?, 0, 20, 24, 20, 't.jpg', ?, 'siglip2-b16-256')",
              {util::uuid4(), ep, index::Blob{util::to_float16_bytes(PictureStandIn::axis(1))}});
  });
  // The text is compared whole, so it must name both the folder and what the user can do about it.
  const json held_up = {{"part", "pictures"},
                        {"reason", "failed"},
                        {"text", "picture search: its index can't be written to " + store.string() +
                                     ": a file stands where that folder should be; move it away"}};
  // Asked twice, as the reason must stay "failed" and not turn into "loading" on a later search.
  // Settling first makes sure that no build is still under way when the count is read.
  for (int i = 0; i < 2; ++i) {
    auto r = get("/api/search", {{"q", "storm"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json a = parsed(r);
    ASSERT_EQ(a["left_out_why"].size(), 2u) << a.dump();
    EXPECT_EQ(a["left_out_why"][0], held_up);
    EXPECT_EQ(a["results"].size(), 1u);  // the line, by words
    state.visual->settle();
    EXPECT_EQ(state.visual->builds(), 0);
  }
  // With the file gone, the next search starts a build without a restart: first it reads
  // "loading", and after settle pictures are no longer left out.
  std::filesystem::remove(store);
  auto r = get("/api/search", {{"q", "storm"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["left_out_why"][0]["reason"], "loading");
  state.visual->settle();
  r = get("/api/search", {{"q", "storm"}});
  EXPECT_EQ(parsed(r)["left_out"], json::array({"meaning"}));
}

// A search writes nothing the user waits on: with the data folder's drive below the
// free-space floor, the picture vectors stay in memory and every kind of search answers.
TEST_F(SearchRoutes, ASearchOnANearlyFullDriveAnswers) {
  providers->picture = std::make_shared<PictureStandIn>();
  state.visual = std::make_shared<search::VisualIndex>(scratch / "vectors");
  state.db->session([&](index::Connection& c) {
    c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, embedding, model) "
              "VALUES (?, ?, 0, 20, 24, 20, 't.jpg', ?, 'siglip2-b16-256')",
              {util::uuid4(), ep, index::Blob{util::to_float16_bytes(PictureStandIn::axis(1))}});
  });
  // Reports 4 MiB free for every path, for as long as this object lives.
  FreeBytesOverride full([](const std::filesystem::path&) { return int64_t(4) << 20; });
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"q", "storm"}},
      {{"q", "storm"}, {"kinds", "visual"}},
      {{"q", "storm"}, {"rerank", "false"}},
      {{"q", "storm"}, {"kinds", "dialogue"}},
  };
  for (const auto& params : cases) {
    // Labels a failure with the last parameter, the one that tells most of the cases apart.
    SCOPED_TRACE(params.back().first + "=" + params.back().second);
    auto r = get("/api/search", params);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The shot is in the index all the same, but its matrix has no file behind it.
  EXPECT_EQ(state.visual->size(), 1u);
  EXPECT_FALSE(state.visual->snapshot()->matrix->file());
}

TEST_F(SearchRoutes, VerdictsTestSearchesAndShows) {
  auto search = parsed(get("/api/search", {{"q", "storm"}}));
  const std::string sid = search["search_id"];
  const std::string key = search["results"][0]["key"];
  EXPECT_EQ(call("POST", "/api/feedback", json{{"search_id", sid}, {"key", key}, {"verdict", "right"}}.dump()).status,
            204);
  // The search is in the log but the key isn't among its results; that is 404, just as for a
  // search that isn't there.
  auto unknown = call("POST", "/api/feedback", json{{"search_id", sid}, {"key", "x"}, {"verdict", "right"}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parsed(unknown)["detail"], "that search or result isn't in the log");

  EXPECT_EQ(parsed(call("GET", "/api/tests/next?kind=other"))["detail"], "kind is visual or dialogue");
  // The fixture has lines but no shots, so only the visual kind has nothing to offer.
  auto none = call("GET", "/api/tests/next?kind=visual");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parsed(none)["detail"], "nothing scanned yet");
  auto line = parsed(call("GET", "/api/tests/next?kind=dialogue"));
  // Which line is offered is not fixed, so either will do.
  const std::set<std::string> lines = {"We have to run now, the storm is coming", "Run, we have to go to the boat"};
  EXPECT_TRUE(lines.count(line["text"].get<std::string>())) << line.dump();
  EXPECT_EQ(line["saved"], 0);
  EXPECT_FALSE(line.contains("thumb"));

  // The answer gives the number of test searches saved so far: 0 in the offer above, 1 now.
  auto saved = call("POST", "/api/tests",
                    json{{"query", " storm line "}, {"kind", "dialogue"}, {"asset_id", ep}, {"start_sec", 3.0},
                         {"end_sec", 5.0}}
                        .dump());
  EXPECT_EQ(saved.status, 201);
  EXPECT_EQ(parsed(saved)["saved"], 1);
  // The times are valid, so the refusal can only be for the file, which is not in the index.
  EXPECT_EQ(call("POST", "/api/tests",
                 json{{"query", "x"}, {"kind", "dialogue"}, {"asset_id", "gone"}, {"start_sec", 0}, {"end_sec", 1}}
                     .dump())
                .status,
            404);

  auto shows = parsed(call("GET", "/api/shows"));
  ASSERT_EQ(shows.size(), 1u);
  // One file counts as one episode, and its season is both the first and the last.
  EXPECT_EQ(shows[0], (json{{"show", "Harbor"}, {"episodes", 1}, {"first_season", 1}, {"last_season", 1}}));
}

// A test moment that can never be found is refused: ending before it starts, or lying past
// the end of its file (or, for a file whose length is unknown, past any real recording).
TEST_F(SearchRoutes, TestSearchesOutsideTheirFileAreRefused) {
  const std::string timed = util::uuid4();
  state.db->session([&](index::Connection& c) {
    // This file has a known length of 30 seconds, unlike the fixture's own.
    c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind, duration_sec) "
              "VALUES (?, ?, '/media/show/ep2.mkv', 'fp2', 1, 'video', 30.0)",
              {timed, lib});
  });
  struct Row {
    std::string asset;
    double start, end;
    int status;
  };
  // An end before the start is refused, but a moment of no length (4 to 4) is taken. An end
  // slightly past the file's is allowed: 29 to 30.5 passes with a length of 30, while 40 to 41
  // does not. The 1e308 rows are finite numbers, so a check for infinity alone would let them
  // through.
  const Row rows[] = {
      {timed, 5, 4, 422},     {timed, 40, 41, 422},   {timed, 1e308, 1e308, 422}, {timed, 0, 1e308, 422},
      {ep, 1e308, 1e308, 422}, {ep, 3, 2, 422},        {timed, 4, 4, 201},          {timed, 29, 30.5, 201},
      {ep, 3, 5, 201},
  };
  for (const auto& r : rows) {
    auto answer = call("POST", "/api/tests",
                       json{{"query", "storm"}, {"kind", "dialogue"}, {"asset_id", r.asset}, {"start_sec", r.start},
                            {"end_sec", r.end}}
                           .dump());
    EXPECT_EQ(answer.status, r.status) << r.start << " " << r.end << " " << answer.body;
    if (r.status == 422) {
      // These refusals carry a plain sentence, not the list that parameter errors have.
      EXPECT_TRUE(parsed(answer)["detail"].is_string()) << answer.body;
    }
  }
  const int64_t stored = state.db->session(
      [](index::Connection& c) { return c.query_one("SELECT COUNT(*) FROM test_searches")->integer(size_t{0}); });
  // The three accepted rows; a refused one must leave nothing behind.
  EXPECT_EQ(stored, 3);
}

// Bytes that are not UTF-8 in a query parameter are the client's fault: 422 in the shape of
// the other parameter errors, naming the parameter, never a 500.
TEST_F(SearchRoutes, QueryParametersThatAreNotUtf8AreRefused) {
  // Four ways to break UTF-8: a byte that never occurs in it, a two-byte character cut after its
  // first byte, an encoded surrogate half, and a continuation byte with nothing before it.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"q", "\xff"}, {"q", "run \xc3"}, {"file", "\xed\xa0\x80"}, {"show", "\x80x"}}) {
    std::vector<std::pair<std::string, std::string>> params = {{"q", "run"}};
    // When q itself is tested, the good value is removed so that the bad one is the only q sent.
    if (name == "q") params.clear();
    params.emplace_back(name, value);
    auto answer = get("/api/search", params);
    ASSERT_EQ(answer.status, 422) << name << " " << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    const json detail = parsed(answer)["detail"];
    ASSERT_TRUE(detail.is_array()) << answer.body;
    EXPECT_EQ(detail[0]["type"], "string_unicode");
    EXPECT_EQ(detail[0]["loc"], json::array({"query", name}));
  }
}

}  // namespace
}  // namespace reelkit::testing
