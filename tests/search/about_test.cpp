/*
 * Checks the search for lines spoken about a character in two stages: plain text functions that
 * turn a typed query into a name and a sentence, then a ranked retrieval over lines the fixture
 * stores. Each stored line gets a vector whose cosine to the fake model's one query vector is
 * chosen by the test, so an expected score can be read from the call that made the line. The
 * semantic index is refreshed before each fixture query, so lines added between two queries count
 * in the second.
 */
#include "reelkit/search/about.h"

#include <gtest/gtest.h>

#include "reelkit/search/scope.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::FakeQueryModel;
using testing::SearchTest;

const char* E5 = "e5-small-multilingual-q8";

// A mood word before or after the name becomes a statement about the name, while a request without
// one yields the bare name. A query needs both the asking phrase and a known name: "quotes about
// friendship" lacks the name and "Mara lines" lacks the phrase.
TEST(About, Requests) {
  const std::set<std::string> names = {"mara"};
  struct Case {
    std::string q;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"sad lines about Mara", "Mara is suffering and hurt, someone grieving or worried for them"},
      {"lines about how scary Mara is", "Mara is terrifying, monstrous and dangerous"},
      {"lines about Mara", "Mara"},
      {"lines about MARA fighting", "Mara is fighting"},
      {"badass epic quotes about Mara", "Mara is incredibly powerful, fearless and unstoppable"},
      {"  things people say about mara ", "Mara"},
      {"what others say about Mara", "Mara"},
      {"quotes about friendship", std::nullopt},
      {"Mara lines", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = about_request(c.q, names);
    ASSERT_EQ(r.has_value(), c.sentence.has_value()) << c.q;
    if (!r) continue;
    EXPECT_EQ(r->name, "mara");
    EXPECT_EQ(r->sentence, *c.sentence) << c.q;
    // Capitals in the query, as in "MARA", do not ask for case-sensitive matching.
    EXPECT_FALSE(r->cased);
  }
  // No names are passed here, so the form of the phrase alone decides and an unknown X is enough.
  for (const char* yes : {"LINES ABOUT X", "a quote about X", "dialogue about X", "things people say about X",
                          "what others say about X", "what they say about X"})
    EXPECT_TRUE(asks_about(yes)) << yes;
  for (const char* no : {"X lines", "lines on X", "lines about", "lines about "}) EXPECT_FALSE(asks_about(no)) << no;
  EXPECT_EQ(subject_word("sad lines about the villain"), "villain");
  // The words left after "about" only describe a mood, so there is no subject; the article in the
  // case above is skipped too.
  EXPECT_EQ(subject_word("lines about how scary"), std::nullopt);
  EXPECT_EQ(subject_word("red sky"), std::nullopt);
}

// The border lies between two and three words besides the name. "Lady Mara, come here" has two, as
// the title does not count, while "come here now" has three; repeated words count separately, so
// "no no no" passes.
TEST(About, SaysSomething) {
  const std::set<std::string> names = {"mara"};
  EXPECT_FALSE(detail::says_something("Mara.", names));
  EXPECT_FALSE(detail::says_something("Mara! Mara!", names));
  EXPECT_FALSE(detail::says_something("Lady Mara, come here", names));
  EXPECT_TRUE(detail::says_something("Mara, come here now", names));
  EXPECT_TRUE(detail::says_something("no no no", names));
}

class LinesAboutTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    other_lib = library("/o");
  }
  // The path is under /m/ whichever library is given; the library id alone decides which one the
  // file belongs to, and the counter keeps paths distinct.
  std::string file(const std::string& lib_id) { return asset(lib_id, "/m/" + std::to_string(++files) + ".mkv"); }
  std::string say(const std::string& a, double start, const std::string& text, double cos,
                  const std::string& source = "transcript") {
    return line(a, start, start + 1, text, source, at_cos(8, cos), E5);
  }
  std::vector<SearchHit> ask(const AboutRequest& r, int want = 10, std::optional<std::string> library = {}) {
    index.refresh(conn(), E5);
    return lines_about(index, model, r, library, want);
  }
  std::string lib, other_lib;
  int files = 0;
  SemanticIndex index;
  FakeQueryModel model{E5, axis_vec(8, 0)};
};

TEST_F(LinesAboutTest, NamesSpellingsAndWords) {
  const auto a = file(lib);
  say(a, 0, "Mara.", 0.99);
  say(a, 10, "Lord Mara is here", 0.98);
  say(a, 20, "Mara is so strong today", 0.5);
  // Speech-to-text writes the name "Marra" five times in mid-sentence, "Mora" four times.
  for (int i = 0; i < 5; ++i) say(file(lib), 0, "we know Marra fights well", 0.6 + 0.01 * i);
  // At 0.9 these would lead the results if four sightings were enough to accept a spelling.
  for (int i = 0; i < 4; ++i) say(file(lib), 0, "we know Mora fights well", 0.9);
  const auto described = file(lib);
  // The caption names Mara and scores 0.99, yet it describes a picture and is not something said,
  // so it must stay out of the six hits.
  conn().execute("UPDATE shots SET caption = ?, caption_vec = ?, vec_model = ? WHERE id = ?",
                 {std::string("a picture of Mara smiling at the sea"), index::Blob{testing::f16(at_cos(8, 0.99))},
                  std::string(E5), shot(described, 0, 2)});

  const AboutRequest r{"mara", "Mara is so strong and powerful"};
  const auto hits = ask(r);
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits[0].snippet, "we know Marra fights well");
  // The best of the five "Marra" lines was stored with 0.6 + 0.01 * 4 = 0.64.
  EXPECT_NEAR(hits[0].score, 0.64, 0.01);
  EXPECT_EQ(hits[5].snippet, "Mara is so strong today");
  EXPECT_EQ(model.last, "Mara is so strong and powerful");
  EXPECT_EQ(ask(r, 2).size(), 2u);

  AboutRequest cased = r;
  cased.cased = true;
  say(file(lib), 0, "i think mara is great", 0.95);
  say(file(lib), 0, "i think MARA is great", 0.95);
  // With cased set, neither "mara" nor "MARA" counts as the name, so the six earlier hits remain;
  // without it both new lines join them.
  EXPECT_EQ(ask(cased).size(), 6u);
  EXPECT_EQ(ask(r).size(), 8u);
}

TEST_F(LinesAboutTest, RepeatsKindsLibraryAndScope) {
  const auto a = file(lib);
  say(a, 0.0, "Mara came back home", 0.9);
  say(a, 4.9, "Mara came back again", 0.8);   // 4.9 s from a better line: the same line
  say(a, 10.0, "Mara came back home", 0.85);  // same text in the same file
  say(a, 15.0, "Mara came back later", 0.7);  // 5.0 s from the skipped 10.0 line: kept
  const auto b = file(lib);
  say(b, 0.0, "Mara came back home", 0.6, "subtitle");
  say(b, 30.0, "Mara said it in translation", 0.95, "translation");
  const auto c = file(other_lib);
  say(c, 0.0, "Mara is in the other library", 0.5);

  const AboutRequest r{"mara", "Mara"};
  auto hits = ask(r);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].snippet, "Mara came back home");
  EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);
  // The handicap is taken off before ranking: the translation's 0.95 would otherwise stand ahead
  // of the 0.9 line.
  EXPECT_NEAR(hits[1].score, 0.95 - TRANSLATION_HANDICAP, 0.01);
  EXPECT_EQ(hits[1].kind, KIND_DIALOGUE);
  EXPECT_EQ(hits[2].snippet, "Mara came back later");
  EXPECT_EQ(hits[3].kind, KIND_SUBTITLE);
  EXPECT_EQ(hits[4].asset_id, c);

  EXPECT_EQ(ask(r, 10, other_lib).size(), 1u);
  // An empty library id means no restriction, the same as passing none.
  EXPECT_EQ(ask(r, 10, std::string()).size(), 5u);
  {
    LimitedTo scope(b);
    EXPECT_EQ(ask(r).size(), 2u);
  }
  EXPECT_TRUE(lines_about(SemanticIndex(), model, r, std::nullopt, 10).empty());
  const AboutRequest nobody{"zed", "Zed"};
  const int calls = model.calls;
  // No stored line names Zed, so the answer is empty before the model is needed.
  EXPECT_TRUE(ask(nobody).empty());
  EXPECT_EQ(model.calls, calls);  // nothing picked: no embedding
}

}  // namespace
}  // namespace reelkit::search
