// The search answers' text written around the thumbnails: byte for byte what writing the
// answer's whole tree (records with their thumbnails in it) gave.
#include <gtest/gtest.h>

#include <random>

#include "reelkit/account/feedback.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/routes/result_records.h"
#include "reelkit/image/image.h"

namespace reelkit::testing {
namespace {

using api::json;
using search::SearchHit;

std::string picture_url(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = char(rng());
  return util::jpeg_data_url(bytes);
}

// The answer as the routes wrote it before: each record's dictionary with its thumbnail, in the
// whole answer's tree, dumped at once.
std::string whole_tree(const PathMap& paths, const std::vector<SearchHit>& hits, bool keys, json out) {
  json rows = json::array();
  for (const auto& h : hits) {
    json row = h.to_dict();
    api::present(paths, row);
    if (keys) row["key"] = feedback::result_key(row);
    rows.push_back(std::move(row));
  }
  out["results"] = std::move(rows);
  return api::Response::json_body(out).body;
}

// Where two texts part, with a little of each from there: the answers are too long to show.
std::string parting(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "at byte " + std::to_string(at) + ": got '" + got.substr(at, 60) + "', want '" + want.substr(at, 60) + "'";
}

std::vector<SearchHit> table() {
  std::vector<SearchHit> hits;
  // Plain, with a picture and every optional member set.
  SearchHit a("a1", "/media/show/ep1.mkv", 3.0, 5.5, "dialogue", "We have to run", 0.1);
  a.language = "en";
  a.linked.push_back({"r1", "/media/show/audio.wav", 2.25});
  a.shot_id = "s1";
  a.thumb = picture_url(14 * 1024, 1);
  a.frame_thumb = "ab/cd.jpg";
  a.show = "Harbor";
  a.episode = 2.0;
  a.motion = 1e-7;
  a.characters = {"Rin", "Mara"};
  a.relevance = 0.30000000000000004;
  a.match = "direct";
  hits.push_back(a);
  // Non-ASCII, quotes, backslashes and control characters in the texts; no picture.
  SearchHit b("b\"2", "/media/日本/エピソード 1.mkv", 0.0, std::nullopt, "subtitle",
              "\"Café\" \\ tab\there\nnew line \x01\x1f emoji 🎬 \u2028", 1e16);
  b.characters = {"Ōkami \"wolf\""};
  b.episode = -0.0;
  b.shot_id = "ショット \"2\"";
  b.match = "near é";
  hits.push_back(b);
  // A picture of odd length (padding) and floats Python writes in exponent form.
  SearchHit c("c3", "relative/path.mp4", 123456.789, 1e-5, "visual", "", -2.5e-10);
  c.thumb = picture_url(1001, 2);
  c.motion = 12345678901234567.0;
  hits.push_back(c);
  // A thumbnail text that is not plain base64 is still escaped as JSON wants.
  SearchHit d("d4", "/elsewhere/x.mov", 7.0, 8.0, "description", "ok", 0.5);
  d.thumb = std::string("data:\"odd\\\n\x7f é", 15);
  hits.push_back(d);
  // No path of its own, a clip with an empty one.
  SearchHit e("e5", "", 1.0, 2.0, "filename", "x", 0.0);
  e.linked.push_back({"r2", "", 0.0});
  hits.push_back(e);
  return hits;
}

TEST(ResultRecords, TheAnswerIsTheSameTextAsTheWholeTreeGave) {
  const PathMap paths("/media=M:\\Media");
  json timings = json::object();
  timings["total"] = 0.0123;
  timings["keyword"] = 1.0;
  json why = json::array({json{{"part", "pictures"}, {"reason", "missing"}, {"text", "Bilder fehlen – «ä»"}}});
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    bool keys;
    json out;  // the answer's other members, "results" null where the records go
  };
  json search_answer = json::object();
  search_answer["query"] = "Rin saying \"thank you\" 🎬";
  search_answer["results"] = nullptr;
  search_answer["search_id"] = "5b0e";
  search_answer["timings"] = timings;
  search_answer["reranked"] = false;
  search_answer["rerank_available"] = true;
  search_answer["exact_match"] = nullptr;
  search_answer["left_out"] = json::array({"pictures"});
  search_answer["left_out_why"] = why;
  const std::vector<Case> cases = {
      {"search answer", table(), true, search_answer},
      {"no results", {}, true, search_answer},
      {"similar shots", table(), false, json{{"results", nullptr}}},
      {"one record without a picture", {table()[1]}, true, json{{"results", nullptr}, {"search_id", nullptr}}},
  };
  for (const auto& c : cases) {
    const std::string want = whole_tree(paths, c.hits, c.keys, c.out);
    const api::Response got = api::routes::json_body_with(c.out, api::routes::result_records(paths, c.hits, c.keys));
    EXPECT_TRUE(got.body == want) << c.name << " " << parting(got.body, want);
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.content_type, "application/json") << c.name;
  }
}

// The search log keeps of each record what it kept when the records were dictionaries, as the
// same stored text.
TEST(ResultRecords, TheLogKeepsWhatItKeptOfTheWholeRecords) {
  const PathMap paths("/media=M:\\Media");
  const auto hits = table();
  json whole = json::array();
  for (const auto& h : hits) {
    json row = h.to_dict();
    api::present(paths, row);
    row["key"] = feedback::result_key(row);
    whole.push_back(std::move(row));
  }
  const auto records = api::routes::result_records(paths, hits, true);
  ASSERT_EQ(records.hits.size(), hits.size());
  const std::string want = util::py_dumps(feedback::logged_hits(whole));
  EXPECT_TRUE(records.logged == want) << parting(records.logged, want);
  EXPECT_EQ(records.hits[0].path, "M:\\Media\\show\\ep1.mkv");
  EXPECT_EQ(records.hits[0].linked[0].path, "M:\\Media\\show\\audio.wav");
  EXPECT_EQ(records.hits[2].path, "relative/path.mp4");

  EXPECT_EQ(api::routes::result_records(paths, {}, true).logged, "[]");
  // Records without keys are not logged.
  const auto unkeyed = api::routes::result_records(paths, hits, false);
  EXPECT_TRUE(unkeyed.logged.empty());
  EXPECT_TRUE(unkeyed.keys.empty());
  EXPECT_EQ(unkeyed.hits[0].path, "M:\\Media\\show\\ep1.mkv");
}

}  // namespace
}  // namespace reelkit::testing
