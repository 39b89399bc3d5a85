// Keyword retrieval over the real full-text table: query building, ranking, overlap removal,
// file-name hits, library and scope filters, and links from recorder audio to video clips.
#include <gtest/gtest.h>

#include <atomic>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <unicode/uchar.h>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/substrings.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::SearchTest;

TEST(ToFtsQuery, OnlyQuotedWordRunsReachTheQuery) {
  struct Case {
    std::string q;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"he said stop", "\"he\" \"said\" \"stop\"*"},
      {"", std::nullopt},
      {"?!", std::nullopt},
      {"it's", "\"it\" \"s\"*"},
      {"\"quoted\" NEAR(a b)", "\"quoted\" \"NEAR\" \"a\" \"b\"*"},
      {"text:* OR not", "\"text\" \"OR\" \"not\"*"},
      {std::string("nul\0byte", 8), "\"nul\" \"byte\"*"},
      {"Café naïve", "\"Café\" \"naïve\"*"},
      {"snake_case x-y", "\"snake_case\" \"x\" \"y\"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(to_fts_query(c.q), c.want);
  }
}

class KeywordTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/media/show");
  }
  std::string lib;
};

TEST_F(KeywordTest, PrefixStemsAndAccentsFindLines) {
  const auto a = asset(lib, "/media/show/ep1.mkv");
  line(a, 1.0, 2.0, "hello world");
  line(a, 3.0, 4.0, "give me your hand");
  line(a, 5.0, 6.0, "a café downtown");
  struct Case {
    std::string q;
    double start;
  };
  for (const auto& c : std::vector<Case>{{"hello wor", 1.0}, {"hands", 3.0}, {"cafe", 5.0}}) {
    SCOPED_TRACE(c.q);
    const auto hits = keyword_search(conn(), c.q);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].start_sec, c.start);
    EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);
    EXPECT_GT(hits[0].score, 0.0);  // minus bm25, which is negative
    EXPECT_NE(hits[0].snippet.find('['), std::string::npos);
  }
}

// With kinds asked for, the limit counts hits of those kinds only: lines holding a word do not
// crowd out the files it names, nor files the lines.
TEST_F(KeywordTest, OnlyTheKindsAskedForAreCutToTheLimit) {
  for (int i = 0; i < 3; ++i) asset(lib, "/media/show/kabo " + std::to_string(i) + "/clip.mkv");
  const auto other = asset(lib, "/media/show/other.mkv");
  for (int i = 0; i < 30; ++i)
    line(other, 2.0 * i, 2.0 * i + 1.0, "kabo said " + std::to_string(i), i % 3 ? "transcript" : "subtitle");
  const auto all = keyword_search(conn(), "kabo", std::nullopt, 1000);
  const std::vector<std::set<std::string>> kind_sets = {
      {KIND_FILENAME}, {KIND_DIALOGUE, KIND_SUBTITLE}, {KIND_DIALOGUE, KIND_SUBTITLE, KIND_FILENAME}};
  for (const auto& kinds : kind_sets)
    for (int limit : {1, 2, 5, 50}) {
      SCOPED_TRACE(std::to_string(kinds.size()) + " kinds / " + std::to_string(limit));
      std::vector<std::pair<std::string, double>> want, got;
      for (const auto& h : all)
        if (kinds.count(h.kind) && want.size() < size_t(limit)) want.emplace_back(h.kind, h.start_sec);
      for (const auto& h : keyword_search(conn(), "kabo", std::nullopt, limit, kinds)) got.emplace_back(h.kind, h.start_sec);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got, want);
    }
}

TEST_F(KeywordTest, HostileInputIsSearchedAsText) {
  const auto a = asset(lib, "/media/show/ep1.mkv");
  line(a, 1.0, 2.0, "do not go near the door or else");
  for (const std::string& q :
       std::vector<std::string>{"\"near", "NEAR door", "door OR", "not*", "door:", "a\"b\"c", "(door)",
                                std::string("door\0or", 7), "^door", "-door", "door AND NOT"}) {
    SCOPED_TRACE(q);
    EXPECT_NO_THROW(keyword_search(conn(), q));
  }
  EXPECT_EQ(keyword_search(conn(), "NEAR door").size(), 1u);
  EXPECT_EQ(keyword_search(conn(), "door OR").size(), 1u);
  EXPECT_TRUE(keyword_search(conn(), "?!").empty());
}

TEST_F(KeywordTest, OverlappingWorseLinesAreDropped) {
  const auto a = asset(lib, "/media/show/ep1.mkv");
  line(a, 10.0, 12.0, "stop right there");
  line(a, 11.5, 13.0, "stop right there", "subtitle");
  line(a, 12.0, 13.0, "stop right there", "subtitle");
  const auto hits = keyword_search(conn(), "stop right there");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);  // equal rank: the transcript first
  EXPECT_EQ(hits[0].start_sec, 10.0);
  EXPECT_EQ(hits[1].start_sec, 12.0);  // only touches: kept
}

TEST(KeywordDedupe, Table) {
  auto h = [](const std::string& asset, double s, std::optional<double> e) {
    return SearchHit(asset, "p", s, e, KIND_DIALOGUE, "", 0.0);
  };
  struct Case {
    const char* name;
    std::vector<SearchHit> in;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"overlap same file", {h("a", 10, 12), h("a", 11.5, 13)}, 1},
      {"touching", {h("a", 10, 12), h("a", 12, 13)}, 2},
      {"other file", {h("a", 10, 12), h("b", 11, 13)}, 2},
      {"kept hit without end never blocks", {h("a", 10, std::nullopt), h("a", 10, 11)}, 2},
      {"point inside a line", {h("a", 10, 12), h("a", 11, std::nullopt)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::dedupe(c.in).size(), c.kept);
  }
}

TEST_F(KeywordTest, FileHitsComeAfterLinesAndOnlyWhenRoomIsLeft) {
  const auto a = asset(lib, "/media/show/Scene 4 take 2.wav", "audio");
  set_asset(a, "search_text", std::string("Scene 4 Take 2 boom"));
  const auto b = asset(lib, "/media/show/scene 4 take 9.wav", "audio");
  const auto c = asset(lib, "/media/show/dialogue.mkv");
  line(c, 1.0, 2.0, "scene four take two");  // no "4" in it
  line(c, 3.0, 4.0, "the scene 4 take is good");
  auto hits = keyword_search(conn(), "scene 4 take");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);
  EXPECT_EQ(hits[1].asset_id, a);
  EXPECT_EQ(hits[1].kind, KIND_FILENAME);
  EXPECT_FALSE(hits[1].end_sec);
  EXPECT_EQ(hits[1].score, 0.0);
  EXPECT_EQ(hits[1].snippet, "Scene 4 take 2.wav \xC2\xB7 Scene 4 Take 2 boom");
  EXPECT_EQ(hits[2].asset_id, b);
  EXPECT_EQ(hits[2].snippet, "scene 4 take 9.wav");
  EXPECT_EQ(keyword_search(conn(), "scene 4 take", std::nullopt, 1).size(), 1u);
}

TEST_F(KeywordTest, UnderscoreMatchesAnyCharacterAndCaseFoldsBeyondAscii) {
  const auto a = asset(lib, "/media/show/mix-a.wav", "audio");
  const auto e = asset(lib, "/media/show/\xC3\x89t\xC3\xA9.wav", "audio");  // Été.wav
  EXPECT_EQ(keyword_search(conn(), "mix_a").size(), 1u);
  EXPECT_EQ(keyword_search(conn(), "mix_a")[0].asset_id, a);
  // The capital É folds as é does: every spelling finds it.
  for (const char* q : {"\xC3\x89t", "\xC3\xA9t", "t\xC3\xA9", "\xC3\x89T\xC3\x89"}) {
    const auto hits = keyword_search(conn(), q);
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0].asset_id, e) << q;
  }
}

TEST_F(KeywordTest, IndividualFilesAreSearchedByTheirOwnName) {
  const std::string files = util::uuid4();
  conn().execute("INSERT INTO libraries (id, name, root_path, kind) VALUES (?, 'Files', ?, 'files')",
                 {files, std::string(index::FILES_LIBRARY_ROOT)});
  const auto a = asset(files, "/x/holiday/beach.mp4");
  const auto hits = keyword_search(conn(), "beach");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].asset_id, a);
  EXPECT_EQ(hits[0].snippet, "beach.mp4");
  // The folder part is not searched for these files.
  EXPECT_TRUE(keyword_search(conn(), "holiday").empty());
}

TEST_F(KeywordTest, LibraryAndScopeLimitBothStatements) {
  const auto other = library("/media/other");
  const auto a = asset(lib, "/media/show/alpha.mkv");
  const auto b = asset(other, "/media/other/alpha.mkv");
  line(a, 1.0, 2.0, "alpha line");
  line(b, 1.0, 2.0, "alpha line");
  auto only = keyword_search(conn(), "alpha", lib);
  ASSERT_EQ(only.size(), 2u);  // the line and the file of this library
  for (const auto& h : only) EXPECT_EQ(h.asset_id, a);
  EXPECT_EQ(keyword_search(conn(), "alpha", std::string("")).size(), 4u);
  {
    LimitedTo scope(b);
    auto hits = keyword_search(conn(), "alpha");
    ASSERT_EQ(hits.size(), 2u);
    for (const auto& h : hits) EXPECT_EQ(h.asset_id, b);
  }
  LimitedTo none(std::vector<std::string>{});
  EXPECT_TRUE(keyword_search(conn(), "alpha").empty());
}

TEST_F(KeywordTest, RecorderAudioLinksToClipsShotAtTheSameTime) {
  const auto audio = asset(lib, "/media/show/rec.wav", "audio");
  set_asset(audio, "tc_start_sec", 36000.0);
  set_asset(audio, "creation_time", std::string("2024-05-01T10:00:00"));
  line(audio, 5.0, 6.0, "action please");
  auto video = [&](const std::string& name, double tc, double dur, std::optional<std::string> day) {
    const auto v = asset(lib, "/media/show/" + name);
    set_asset(v, "tc_start_sec", tc);
    set_asset(v, "duration_sec", dur);
    if (day) set_asset(v, "creation_time", *day);
    return v;
  };
  const auto v1 = video("a1.mov", 36003.0, 10.0, "2024-05-01T09:00:00");
  const auto v2 = video("a2.mov", 36006.5, 10.0, std::nullopt);
  video("a3.mov", 36003.0, 10.0, "2024-05-02T09:00:00");  // another day
  video("a4.mov", 35000.0, 10.0, std::nullopt);           // too early
  auto hits = keyword_search(conn(), "action please");
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].linked.size(), 2u);
  EXPECT_EQ(hits[0].linked[0], (LinkedClip{v1, "/media/show/a1.mov", 2.0}));
  EXPECT_EQ(hits[0].linked[1], (LinkedClip{v2, "/media/show/a2.mov", 0.0}));
  for (int i = 0; i < 5; ++i) video("b" + std::to_string(i) + ".mov", 36000.0, 10.0, std::nullopt);
  EXPECT_EQ(keyword_search(conn(), "action please")[0].linked.size(), 5u);
  // Found inside Japanese text, the line is linked all the same.
  line(audio, 5.5, 6.5, "本番です");
  auto japanese = keyword_search(conn(), "本番");
  ASSERT_EQ(japanese.size(), 1u);
  EXPECT_EQ(japanese[0].linked.size(), 5u);
}

}  // namespace
}  // namespace reelkit::search

namespace reelkit::search {
namespace {

// The statements keyword search ran before it ranked inside the full-text index and found file
// names through the names index: the same hits in the same order are expected.
std::vector<std::tuple<std::string, double, std::string, std::string>> lines_before(index::Connection& conn,
                                                                                    const std::string& q, int limit) {
  std::vector<std::tuple<std::string, double, std::string, std::string>> out;
  for (const auto& r : conn.query("SELECT a.id AS asset_id, u.start_sec, u.source,\n"
                                  "snippet(utterances_fts, 0, '[', ']', '\xE2\x80\xA6', 12) AS snippet,\n"
                                  "bm25(utterances_fts) AS rank\n"
                                  "FROM utterances_fts\n"
                                  "JOIN utterances u ON u.rowid = utterances_fts.rowid\n"
                                  "JOIN media_assets a ON a.id = u.asset_id\n"
                                  "WHERE utterances_fts MATCH ?\n"
                                  "ORDER BY u.source = 'translation', rank, u.source = 'subtitle' LIMIT ?",
                                  {*to_fts_query(q), int64_t(limit)}))
    out.emplace_back(r.text("asset_id"), r.real("start_sec"), r.text("source"), r.text("snippet"));
  return out;
}

// Letters folded as Unicode folds them (each code point to its simple case folding), unlike
// SQLite's lower() and LIKE, which fold ASCII only.
std::u32string unicode_fold(std::string_view s) {
  std::u32string out;
  for (char32_t c : util::to_u32(s)) out += char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
  return out;
}

// Whether `text` holds `word`, where a "_" of the word stands for any one character.
bool holds(const std::u32string& text, const std::u32string& word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < word.size() && (word[i] == U'_' || word[i] == text[at + i])) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// The files a file-name search finds, read from every file: those whose path relative to its
// library folder, with its metadata text, holds every word of q, letters folded on both sides;
// by path.
std::vector<std::string> files_before(index::Connection& conn, const std::string& q) {
  std::vector<std::u32string> words;
  static const util::Regex word("\\w+");
  for (const auto& m : word.finditer(q)) words.push_back(unicode_fold(m.str()));
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT a.id, a.path, l.root_path, coalesce(a.search_text, '') FROM media_assets a\n"
                                  "JOIN libraries l ON l.id = a.library_id ORDER BY a.path")) {
    const std::u32string path = util::to_u32(r.text(1)), root = util::to_u32(r.text(2));
    const std::u32string text =
        unicode_fold(util::from_u32(path.substr(std::min(path.size(), root.size() + 1))) + " " + r.text(3));
    if (std::all_of(words.begin(), words.end(), [&](const std::u32string& w) { return holds(text, w); }))
      out.push_back(r.text(size_t{0}));
  }
  return out;
}

TEST_F(KeywordTest, ASearchEndsTheReadItBeganAndNoOther) {
  const auto a = asset(lib, "/media/show/ep1.mkv");
  line(a, 1.0, 2.0, "kato is here");
  // Inside the caller's unfinished write: the search sees it and leaves the transaction open.
  ASSERT_TRUE(conn().in_transaction());
  EXPECT_EQ(keyword_search(conn(), "kato").size(), 1u);
  EXPECT_TRUE(conn().in_transaction());
  conn().commit();
  // On its own: the read it began is over, so a line another connection adds is found next.
  EXPECT_EQ(keyword_search(conn(), "kato").size(), 1u);
  EXPECT_FALSE(conn().in_transaction());
  auto other = open();
  other.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('late', ?, 5.0, 6.0, ?)",
                {a, "kato came later"});
  other.commit();
  EXPECT_EQ(keyword_search(conn(), "kato").size(), 2u);
  EXPECT_EQ(detail::ranked_lines(conn(), *to_fts_query("kato"), std::nullopt, 10).size(), 2u);
  EXPECT_FALSE(conn().in_transaction());
}

class KeywordSameAnswers : public testing::SearchTest {};

TEST_F(KeywordSameAnswers, RankingInsideTheIndexKeepsHitsAndOrder) {
  const auto lib = library("/media/show");
  std::vector<std::string> files;
  const char* names[] = {"Kato Returns ep01.mkv", "kato_side story.mkv", "KATOMORI special.mkv", "the harbour.mkv",
                         "mix-a.wav", "\xC3\x89t\xC3\xA9 katou.wav"};
  for (const char* n : names) files.push_back(asset(lib, std::string("/media/show/") + n));
  set_asset(files[3], "search_text", index::Value("Kato interview, 2021"));
  const char* sources[] = {"transcript", "subtitle", "translation"};
  const char* texts[] = {"kato is here",        "Katori and Kato went home", "where is katou now",
                         "nothing about him",   "kato kato kato",            "a katsu for kato",
                         "kato is here",        "the katana of kato",        "Kato!"};
  int n = 0;
  for (int round = 0; round < 4; ++round)
    for (const char* t : texts) {
      const double start = 3.0 * n;
      // The same text as a spoken line and a subtitle ties on rank: the spoken one comes first.
      line(files[n % 3], start, start + 2.0, t, sources[(n / 3) % 3]);
      ++n;
    }
  // A later rename and metadata change reach the names index through its triggers.
  conn().execute("UPDATE media_assets SET path = '/media/show/Katoland.mkv' WHERE id = ?", {files[4]});
  conn().execute("DELETE FROM media_assets WHERE id = ?", {files[5]});

  for (const std::string q : {"kato", "kato is", "katou", "Kato went", "here", "nothing", "kat"}) {
    for (int limit : {1, 3, 5, 50}) {
      SCOPED_TRACE(q + " / " + std::to_string(limit));
      const auto want = lines_before(conn(), q, 2 * limit);
      const auto got = detail::ranked_lines(conn(), *to_fts_query(q), std::nullopt, 2 * limit);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].asset_id, std::get<0>(want[i])) << i;
        EXPECT_EQ(got[i].start_sec, std::get<1>(want[i])) << i;
        EXPECT_EQ(got[i].snippet, std::get<3>(want[i])) << i;
      }
    }
  }
  for (const std::string q : {"kato", "KATO", "kato_s", "ato", "ka", "mori special", "interview 2021", "land",
                              "harbour kato", "mix_a", "\xC3\xA9t\xC3\xA9", "none"}) {
    SCOPED_TRACE(q);
    std::vector<std::string> got;
    for (const auto& h : detail::file_name_hits(conn(), q, "", {}, 100)) got.push_back(h.asset_id);
    EXPECT_EQ(got, files_before(conn(), q));
  }
  EXPECT_FALSE(files_before(conn(), "kato").empty());
  EXPECT_FALSE(files_before(conn(), "land").empty());
}

TEST_F(KeywordSameAnswers, WordsOfEveryBreadthGiveTheJoinedStatementsLinesAndSnippets) {
  // Generated lines: filler words, and words held by about 1, 3, 10 and 40 % of the lines,
  // some twice; every source, so translations are passed over and spoken lines go before
  // subtitles of their rank.
  const auto lib = library("/media/gen");
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back(asset(lib, "/media/gen/ep" + std::to_string(i) + ".mkv"));
  const char* filler[] = {"harbour", "light", "said", "storm", "night", "boat", "road", "again", "never"};
  const char* sources[] = {"transcript", "transcript", "subtitle", "translation"};
  struct Breadth {
    const char* word;
    uint64_t per_mille;
  };
  const Breadth breadths[] = {{"qone", 10}, {"qthree", 30}, {"qten", 100}, {"qforty", 400}};
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = 2 + int(next() % 6);
    for (int w = 0; w < n; ++w) text += std::string(w ? " " : "") + filler[next() % 9];
    for (const auto& b : breadths)
      if (next() % 1000 < b.per_mille) text += std::string(" ") + b.word + (next() % 5 == 0 ? std::string(" ") + b.word : "");
    line(files[size_t(i) % files.size()], 3.0 * i, 3.0 * i + 2.0, text, sources[next() % 4]);
  }
  conn().commit();
  for (const auto& b : breadths) {
    for (const std::string& q : {std::string(b.word), std::string(b.word).substr(0, 3), "said " + std::string(b.word)}) {
      for (int limit : {1, 5, 25, 100}) {
        SCOPED_TRACE(q + " / " + std::to_string(limit));
        const auto want = lines_before(conn(), q, 2 * limit);
        const auto got = detail::ranked_lines(conn(), *to_fts_query(q), std::nullopt, 2 * limit);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].asset_id, std::get<0>(want[i])) << i;
          EXPECT_EQ(got[i].start_sec, std::get<1>(want[i])) << i;
          EXPECT_EQ(got[i].snippet, std::get<3>(want[i])) << i;
        }
      }
    }
  }
}

// The search's lines are the ranked lines less those saying a kept line's moment again, cut to
// the limit, each with the snippet the ranked lines give it, though snippets are made for those
// kept only.
TEST_F(KeywordSameAnswers, ASearchsLinesAreTheRankedLinesLessRepeatsWithTheirSnippets) {
  const auto lib = library("/media/show");
  const auto a = asset(lib, "/media/show/ep1.mkv"), b = asset(lib, "/media/show/ep2.mkv");
  const char* texts[] = {"the storm is coming home", "storm coming", "a storm was coming over the hill tonight",
                         "coming back before the storm", "storm"};
  for (int i = 0; i < 30; ++i) {
    const auto& file = i % 2 ? a : b;
    const double at = 4.0 * i;
    const char* text = texts[i % 5];
    line(file, at, at + 2.0, text, "transcript");
    // Every other moment said again by a subtitle over it, and some by a translation.
    if (i % 2 == 0) line(file, at + 0.5, at + 1.5, text, "subtitle");
    if (i % 7 == 0) line(file, at + 0.2, at + 1.0, text, "translation");
  }
  conn().commit();
  for (const std::string q : {"storm coming", "storm", "coming the", "storm co"}) {
    for (int limit : {1, 3, 8, 40}) {
      SCOPED_TRACE(q + " / " + std::to_string(limit));
      auto want = detail::dedupe(detail::ranked_lines(conn(), *to_fts_query(q), std::nullopt, 2 * limit));
      if (want.size() > size_t(limit)) want.erase(want.begin() + limit, want.end());
      const auto got = keyword_search(conn(), q, std::nullopt, limit, std::set<std::string>{KIND_DIALOGUE,
                                                                                            KIND_SUBTITLE});
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start_sec, want[i].start_sec) << i;
        EXPECT_EQ(got[i].snippet, want[i].snippet) << i;
        EXPECT_NE(got[i].snippet.find('['), std::string::npos) << i;
      }
    }
  }
}

TEST_F(KeywordSameAnswers, LinesTiedAtTheCutAreTheJoinedStatementsLines) {
  // Lines of one rank (the same text) in the order written: a spoken line written after the
  // list is full still passes a subtitle of its rank; one tied with spoken lines does not.
  struct Case {
    std::vector<const char*> sources;
    int want;
  };
  const std::vector<Case> cases = {
      {{"subtitle", "subtitle", "transcript"}, 2},
      {{"subtitle", "transcript", "subtitle", "transcript"}, 2},
      {{"transcript", "subtitle", "subtitle", "transcript", "transcript"}, 3},
      {{"transcript", "transcript", "subtitle", "transcript"}, 2},
      {{"translation", "subtitle", "transcript"}, 1},
      {{"subtitle", "translation", "subtitle", "subtitle", "transcript", "transcript"}, 2},
      {{"subtitle", "subtitle"}, 1},
  };
  const auto lib = library("/media/show");
  const auto a = asset(lib, "/media/show/ep1.mkv");
  double t = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string word = "tie" + std::string(1, char('a' + k));
    for (const char* source : cases[k].sources) {
      line(a, t, t + 1.0, word + " here", source);
      t += 2.0;
    }
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string word = "tie" + std::string(1, char('a' + k));
    SCOPED_TRACE(word);
    const auto want = lines_before(conn(), word, cases[k].want);
    const auto got = detail::ranked_lines(conn(), *to_fts_query(word), std::nullopt, cases[k].want);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_sec, std::get<1>(want[i])) << i;
      EXPECT_EQ(got[i].kind, std::get<2>(want[i]) == "subtitle" ? KIND_SUBTITLE : KIND_DIALOGUE) << i;
    }
  }
  // The first case's answer: the later spoken line, then the first subtitle.
  const auto first = detail::ranked_lines(conn(), *to_fts_query("tiea"), std::nullopt, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].start_sec, 4.0);
  EXPECT_EQ(first[1].start_sec, 0.0);
}

// Thousands of subtitles tied at the cut, with a few spoken lines and translations among them,
// ranked with the lines' lengths and kinds in memory: the answer is the joined statement's, and
// the walk joins about the lines it keeps, not every tied one.
TEST_F(KeywordSameAnswers, ATieOfThousandsOfSubtitlesIsNotJoinedLineByLine) {
  const auto lib = library("/media/season");
  const auto a = asset(lib, "/media/season/ep1.mkv");
  conn().begin();
  for (int i = 0; i < 12000; ++i) {
    const char* source = i % 997 == 500 ? "transcript" : i % 7 == 3 ? "translation" : "subtitle";
    line(a, 2.0 * i, 2.0 * i + 1.0, i % 3 ? "kato here" : "Kato!", source);
  }
  conn().commit();
  index::start_kept_lengths(conn());
  index::wait_for_kept_lengths(dir() / "index.db");
  ASSERT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
  // Each run of the statement that joins a ranked line to its row and file.
  static std::atomic<int> joins;
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void*, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql && std::string_view(sql).find("JOIN media_assets a ON a.id = u.asset_id WHERE u.rowid = ?") !=
                       std::string_view::npos)
          ++joins;
        return 0;
      },
      nullptr);
  for (const std::string q : {"kato", "here", "kat"}) {
    for (int want : {1, 5, 20}) {
      SCOPED_TRACE(q + " / " + std::to_string(want));
      joins = 0;
      const auto got = detail::ranked_lines(conn(), *to_fts_query(q), std::nullopt, want);
      EXPECT_LE(joins, 3 * want + 3);
      const auto expected = lines_before(conn(), q, want);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start_sec, std::get<1>(expected[i])) << i;
        EXPECT_EQ(got[i].snippet, std::get<3>(expected[i])) << i;
      }
    }
  }
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
}

// Every statement a keyword search runs while the lines' lengths are not in memory (right after
// a start or a change) finds its rows of the lines' tables by key or through the full-text index:
// none scans one of them whole, which at a million lines costs more than the search.
TEST_F(KeywordSameAnswers, NoStatementOfASearchScansALinesTable) {
  const auto lib = library("/media/plans");
  const auto a = asset(lib, "/media/plans/ep1.mkv");
  const char* words[] = {"went", "home", "storm", "night", "harbour", "boat", "road", "again"};
  conn().begin();
  for (int i = 0; i < 12000; ++i) {
    std::string text = i % 50 == 0 ? "kato" : "said";
    for (int w = 0; w < 1 + i % 5; ++w) text += std::string(" ") + words[(i * 7 + w) % std::size(words)];
    if (i % 9 == 0) text = "灯台の港で" + text;
    line(a, 2.0 * i, 2.0 * i + 1.0, text, i % 4 == 1 ? "subtitle" : "transcript");
  }
  conn().commit();
  const auto db = dir() / "index.db";
  static std::set<std::string>* run = nullptr;
  std::set<std::string> statements;
  run = &statements;
  // A start without lengths, where a broad word ("harbour") reads all of them in one pass, as
  // its matches' records one by one would cost more: narrower words only. Then a change just
  // written while the lengths were in memory: every word.
  const std::vector<std::string> narrow = {"kato", "kat", "kato went", "灯台", "の", "港 kato"};
  std::vector<std::string> every = narrow;
  every.push_back("harbour");
  for (int round = 0; round < 2; ++round) {
    if (round == 0) index::forget_kept_lengths(db);
    if (round == 1) {
      index::start_kept_lengths(conn());
      index::wait_for_kept_lengths(db);
      ASSERT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
      line(a, 99999.0, 100000.0, "kato said", "transcript");
      conn().commit();
    }
    const auto& queries = round == 0 ? narrow : every;
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* p, void*) {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p))) run->insert(sql);
          return 0;
        },
        nullptr);
    for (const auto& q : queries) EXPECT_FALSE(keyword_search(conn(), q, std::nullopt, 20).empty()) << q;
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  }
  run = nullptr;
  const std::set<std::string> lines_tables = {"utterances",     "u",           "utterances_fts_docsize",
                                              "d",              "utterances_fts_data", "utterances_cjk_docsize",
                                              "utterances_cjk_data", "utterances_fts_idx", "utterances_cjk_idx"};
  EXPECT_FALSE(statements.empty());
  for (const auto& sql : statements) {
    if (sql.rfind("EXPLAIN", 0) == 0) continue;
    // Its parameters left unbound: the plan does not depend on them.
    sqlite3_stmt* plan = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    ASSERT_EQ(sqlite3_prepare_v2(conn().raw(), explain.c_str(), -1, &plan, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      if (detail.rfind("SCAN ", 0) != 0 || detail.find("VIRTUAL TABLE") != std::string::npos) continue;
      const std::string table = detail.substr(5, detail.find(' ', 5) - 5);
      EXPECT_FALSE(lines_tables.count(table)) << detail << "\n  in: " << sql;
    }
    sqlite3_finalize(plan);
  }
}

TEST_F(KeywordSameAnswers, BothFileNamePlansGiveTheFilesOfTheStatementOverEveryFile) {
  // More files holding "episode" than the walk threshold, a few hundred with a camera note.
  const auto lib = library("/media/lib");
  const size_t n = size_t(WALK_PAST_CANDIDATES) + 300;
  for (size_t i = 0; i < n; ++i) {
    const auto a = asset(lib, "/media/lib/Show " + std::to_string(i / 24) + "/episode " + std::to_string(i) + ".mkv");
    if (i % 7 == 0) set_asset(a, "search_text", index::Value("camera " + std::to_string(i % 13)));
  }
  for (const std::string q : {"episode", "episode 17", "camera 5", "ep", "episode 2211", "show 9 episode", "mkv 99",
                              "camera episode 4", "zzz", "camera zzz"}) {
    const auto all = files_before(conn(), q);
    for (int limit : {1, 7, 50, 100000}) {
      SCOPED_TRACE(q + " / " + std::to_string(limit));
      std::vector<std::string> got;
      for (const auto& h : detail::file_name_hits(conn(), q, "", {}, limit)) got.push_back(h.asset_id);
      const std::vector<std::string> want(all.begin(), all.begin() + std::min(all.size(), size_t(limit)));
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(files_before(conn(), "episode").size(), n);
  EXPECT_FALSE(files_before(conn(), "camera 5").empty());
}

// Names with capitals beyond ASCII are found by their words in any case, whichever plan finds
// them: few files holding the word, more than the walk threshold holding it, or a word too
// short for a trigram.
TEST_F(KeywordSameAnswers, FileNamesWithCapitalsBeyondAsciiAreFoundByTheirWordsInAnyCase) {
  const auto lib = library("/media/lib");
  const auto moscow = asset(lib, "/media/lib/Москва интервью.mkv");
  const auto emile = asset(lib, "/media/lib/Émile portrait.mkv");
  const auto olfeld = asset(lib, "/media/lib/ÖLFELD drone.mkv");
  set_asset(emile, "search_text", index::Value("ÅRHUS Studio"));
  std::string overview;
  for (size_t i = 0; i < size_t(WALK_PAST_CANDIDATES) + 20; ++i) {
    const auto a = asset(lib, "/media/lib/ÜBERSICHT " + std::to_string(i / 24) + "/take " + std::to_string(i) + ".mkv");
    if (i == 0) overview = a;
  }
  struct Case {
    std::string q;
    std::string file;  // one of the files it finds
  };
  const std::vector<Case> cases = {
      {"Москва", moscow},      {"москва", moscow},        {"МОСКВА", moscow},      {"мОсКвА интервью", moscow},
      {"ИНТЕРВЬЮ", moscow},    {"Émile", emile},          {"émile", emile},        {"ÉMILE", emile},
      {"århus", emile},        {"émile ÅRHUS", emile},    {"ÖLFELD", olfeld},      {"ölfeld", olfeld},
      {"Ölfeld DRONE", olfeld}, {"мо", moscow},           {"Ö", olfeld},           {"é", emile},
      {"übersicht", overview}, {"Übersicht take", overview}, {"ü", overview},     {"ÜBERSICHT 0", overview},
  };
  for (const auto& c : cases) {
    const auto all = files_before(conn(), c.q);
    ASSERT_NE(std::find(all.begin(), all.end(), c.file), all.end()) << c.q;
    for (int limit : {1, 7, 100000}) {
      SCOPED_TRACE(c.q + " / " + std::to_string(limit));
      std::vector<std::string> got;
      for (const auto& h : detail::file_name_hits(conn(), c.q, "", {}, limit)) got.push_back(h.asset_id);
      const std::vector<std::string> want(all.begin(), all.begin() + std::min(all.size(), size_t(limit)));
      EXPECT_EQ(got, want);
    }
  }
  // The whole keyword search finds them too.
  for (const char* q : {"МОСКВА", "émile", "ölfeld"}) EXPECT_EQ(keyword_search(conn(), q).size(), 1u) << q;
}

TEST_F(KeywordTest, FileNameWordsAreEachWordOnceFoldedAndAtMostTheCap) {
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"The the THE end", {"the", "end"}},
      {"?!", {}},
      {"МОСКВА Москва москва", {"москва"}},
      {"ÉMILE émile ÖLFELD", {"émile", "ölfeld"}},
      {"ΩΣ ως", {"ωσ"}},
      {"snake_Case", {"snake_case"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::file_name_words(conn(), c.q), c.want) << c.q;
  std::string q;
  for (size_t i = 0; i < MAX_NAME_WORDS + 10; ++i) q += "w" + std::to_string(i) + " w" + std::to_string(i) + " ";
  const auto words = detail::file_name_words(conn(), q);
  ASSERT_EQ(words.size(), MAX_NAME_WORDS);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_EQ(words.back(), "w" + std::to_string(MAX_NAME_WORDS - 1));
}

TEST_F(KeywordTest, APastedTextOfHundredsOfWordsIsSearched) {
  const auto a = asset(lib, "/media/show/the end.mkv");
  line(a, 1.0, 2.0, "the end of it all");
  std::string repeated, distinct;
  for (int i = 0; i < 2000; ++i) repeated += "the ";
  repeated += "end";
  for (int i = 0; i < 1500; ++i) distinct += "word" + std::to_string(i) + " ";
  const auto hits = keyword_search(conn(), repeated);
  ASSERT_EQ(hits.size(), 2u);  // the line, then the file
  EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);
  EXPECT_EQ(hits[1].kind, KIND_FILENAME);
  EXPECT_EQ(hits[1].asset_id, a);
  EXPECT_TRUE(keyword_search(conn(), distinct).empty());
}

}  // namespace
}  // namespace reelkit::search

namespace reelkit::search {
namespace {

TEST(CjkWords, WhichWordsAreSearchedInsideLines) {
  struct Case {
    std::string q;
    bool cjk;
  };
  const std::vector<Case> cases = {
      {"kato is here", false}, {"Café naïve", false},   {"?!", false},           {"灯台", true},
      {"light 灯台", true},     {"학교", true},           {"中文", true},          {"カタカナ", true},
      {"。、", false},          {"\xEF\xBC\xAB", false},  {"\xE3\x84\xB1", false}, {"okだよ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(detail::has_cjk_word(c.q), c.cjk);
  }
}

class CjkKeywordTest : public testing::SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/media/anime");
    a = asset(lib, "/media/anime/ep01.mkv");
    b = asset(lib, "/media/anime/ep02.mkv");
    struct Line {
      std::string file;
      double start;
      const char* text;
    };
    for (const Line& l : std::vector<Line>{
             {a, 1, "灯台の明かりが消えた"},
             {a, 5, "また灯台が光ってる"},
             {a, 9, "桟橋で待ってるね"},
             {b, 1, "我们在码头见面吧"},
             {b, 5, "今天的天气很好"},
             {b, 9, "우리 학교에 가요"},
             {b, 13, "내일 부산항에서 만나요"},
             {b, 17, "hello world"},
             {b, 21, "the 灯台 light is on"},
             {b, 25, "ある日、古い灯台の下で、ずっと待っていた少女が海を見つめながら静かに歌を歌っていた。そして夜が来て星が空いっぱいに輝いた"},
             {b, 29, "タ"},
         })
      line(l.file, l.start, l.start + 2, l.text);
    conn().commit();
  }
  std::string lib, a, b;
};

TEST_F(CjkKeywordTest, WordsAreFoundInsideLinesWithTheirMarks) {
  struct Case {
    std::string q;
    std::set<double> starts;  // of the lines found (file a's from 1, file b's from 101)
    std::string snippet;      // of the line found first, when one line is found
  };
  const std::vector<Case> cases = {
      {"桟橋", {9}, "[桟橋]で待ってるね"},
      {"消えた", {1}, "灯台の明かりが[消えた]"},
      {"明かり", {1}, "灯台の[明かり]が消えた"},
      {"光ってる", {5}, "また灯台が[光ってる]"},
      {"灯台が光", {5}, "また[灯台が光]ってる"},
      {"灯台", {1, 5, 121, 125}, ""},
      {"灯台 明かり", {1}, "[灯台]の[明かり]が消えた"},
      {"明かり 灯台", {1}, "[灯台]の[明かり]が消えた"},
      {"灯台 light", {121}, "the [灯台] [light] is on"},
      {"灯台 lig", {121}, "the [灯台] [lig]ht is on"},
      {"灯台 world", {}, ""},
      {"码头", {101}, "我们在[码头]见面吧"},
      {"天气", {105}, "今天的[天气]很好"},
      {"학교", {109}, "우리 [학교]에 가요"},
      {"항", {113}, "내일 부산[항]에서 만나요"},
      {"た", {1, 5, 125}, ""},
      {"タ", {129}, "[タ]"},
      {"ね", {9}, "桟橋で待ってる[ね]"},
      {"少女", {125}, "\xE2\x80\xA6" "ずっと待っていた[少女]が海を見つめながら静かに歌を歌っていた。そし\xE2\x80\xA6"},
      {"歌っていた", {125}, "\xE2\x80\xA6" "ながら静かに歌を[歌っていた]。そして夜が来て星が空いっぱいに輝いた"},
      {"港", {}, ""},
      {"灯台の明かりが消えたよ", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto hits = keyword_search(conn(), c.q);
    std::set<double> starts;
    for (const auto& h : hits) {
      EXPECT_NE(h.kind, KIND_FILENAME);
      starts.insert(h.start_sec + (h.asset_id == b ? 100 : 0));
    }
    EXPECT_EQ(starts, c.starts);
    if (!c.snippet.empty() && !hits.empty()) {
      EXPECT_EQ(hits[0].snippet, c.snippet);
    }
  }
}

TEST_F(CjkKeywordTest, OtherWordsAreFoundInsideTheLinesAsTheCjkWordIsAndMarked) {
  line(a, 40, 41, "灯台lightが見える");
  line(a, 45, 46, "灯台_の下");
  line(a, 50, 51, "ＯＫ灯台だよ");
  line(a, 55, 56, "Σοφία灯台");
  line(a, 60, 61, "hello _ there");
  struct Case {
    std::string q;
    std::set<double> starts;
    std::string snippet;  // of the line found first
  };
  const std::vector<Case> cases = {
      {"灯台 light", {40, 121}, "[灯台light]が見える"},  // marks that touch are one
      {"light 灯台", {40, 121}, "[灯台light]が見える"},
      {"灯台 LIGHT", {40, 121}, "[灯台light]が見える"},
      {"灯台 ligh", {40, 121}, "[灯台ligh]tが見える"},
      {"灯台 lights", {121}, "the [灯台] light is on"},  // as the full-text table finds its words
      {"灯台 _", {45}, "[灯台_]の下"},
      {"hello _", {60, 117}, ""},  // as outside the CJK lines
      {"ＯＫ灯台", {50}, "[ＯＫ灯台]だよ"},
      {"灯台 ｏｋ", {50}, "[ＯＫ灯台]だよ"},
      {"ｏｋ", {50}, ""},  // no CJK word: the full-text table's own words
      {"灯台 σοφια", {}, ""},
      {"灯台 ΣΟΦΊΑ", {55}, "[Σοφία灯台]"},
      {"灯台 φί", {55}, "Σο[φί]α[灯台]"},
      {"灯台 σοφίας", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto hits = keyword_search(conn(), c.q);
    std::set<double> starts;
    for (const auto& h : hits)
      if (h.kind != KIND_FILENAME) starts.insert(h.start_sec + (h.asset_id == b ? 100 : 0));
    EXPECT_EQ(starts, c.starts);
    if (!c.snippet.empty() && !hits.empty()) {
      EXPECT_EQ(hits[0].snippet, c.snippet);
    }
  }
}

TEST_F(CjkKeywordTest, ShorterLinesAndMoreOccurrencesRankFirst) {
  line(a, 40, 41, "灯台灯台");
  const auto hits = keyword_search(conn(), "灯台");
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].start_sec, 40.0);
  EXPECT_EQ(hits[0].snippet, "[灯台灯台]");
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score) << i;
  EXPECT_EQ(hits.back().start_sec, 25.0);  // the longest line
}

TEST_F(CjkKeywordTest, RemovedLinesLeaveTheIndexAndLibraryAndScopeLimitIt) {
  EXPECT_EQ(keyword_search(conn(), "灯台", lib).size(), 4u);
  EXPECT_TRUE(keyword_search(conn(), "灯台", std::string("other library")).empty());
  {
    LimitedTo scope(b);
    EXPECT_EQ(keyword_search(conn(), "灯台").size(), 2u);
  }
  conn().execute("DELETE FROM utterances WHERE asset_id = ? AND start_sec = 1", {a});
  conn().execute("DELETE FROM media_assets WHERE id = ?", {b});
  conn().execute("UPDATE utterances SET text = '灯台はない' WHERE asset_id = ? AND start_sec = 9", {a});
  conn().commit();
  std::vector<double> starts;
  for (const auto& h : keyword_search(conn(), "灯台")) starts.push_back(h.start_sec);
  EXPECT_EQ(starts, (std::vector<double>{9, 5}));
  EXPECT_TRUE(keyword_search(conn(), "桟橋").empty());
  conn().execute("INSERT INTO utterances_cjk(utterances_cjk, rank) VALUES ('integrity-check', 0)");
  conn().execute("INSERT INTO media_names_fts(media_names_fts, rank) VALUES ('integrity-check', 0)");
}

// Generated Japanese lines, more than the index keeps lengths for: every word (single
// characters common and rare, absent, two and three characters, with an English word) gives
// the same hits, in the same order, with the same snippets and scores from the lengths kept in
// memory as from the length records.
TEST_F(KeywordSameAnswers, CjkWordsRankTheSameFromKeptLengthsAsFromTheRecords) {
  const auto lib = library("/media/jp");
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) files.push_back(asset(lib, "/media/jp/ep" + std::to_string(i) + ".mkv"));
  const char* words[] = {"灯台", "の", "が", "港", "を", "夜", "に", "嵐", "道", "は", "ふたたび", "船", "光", "見た"};
  const char* sources[] = {"transcript", "transcript", "subtitle", "translation"};
  uint64_t x = 88172645463325252ull;
  auto next = [&x] { return xorshift(x); };
  conn().begin();
  for (int i = 0; i < 12000; ++i) {
    std::string text;
    const int n = 2 + int(next() % 9);
    for (int w = 0; w < n; ++w) text += words[next() % std::size(words)];
    if (i % 997 == 0) text += "岋";           // rare
    if (i % 4000 == 1) text += "鱚鱚鱚鱚";   // rarer, many times in its line
    if (i % 5 == 0) text += " kato";
    if (i % 3001 == 2) text = std::string(300, 'x') + text + "ＡＢ";  // a long length record
    line(files[size_t(i) % files.size()], double(i), double(i) + 1.5, text, sources[i % 4]);
  }
  conn().commit();
  const std::vector<std::string> queries = {"の", "が", "港", "岋", "鱚", "鰯", "光", "灯台", "見た", "ふたた", "の kato",
                                            "岋 の"};
  auto answers = [&] {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : queries) out.push_back(keyword_search(conn(), q, std::nullopt, 40));
    return out;
  };
  // Inside a transaction that wrote, the length records are read.
  conn().begin();
  conn().execute("UPDATE libraries SET name = name");
  const auto from_records = answers();
  EXPECT_FALSE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
  conn().rollback();
  // Two searches at one state have the lengths read; then they come from memory.
  answers();
  answers();
  index::wait_for_kept_lengths(dir() / "index.db");
  ASSERT_TRUE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
  const auto kept = index::kept_cjk_lengths(conn());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->chars.count(U'の'));  // single characters are found where the read saw them
  const auto from_memory = answers();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const auto& want = from_records[i];
    const auto& got = from_memory[i];
    EXPECT_EQ(want.empty(), queries[i] == "鰯");
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].asset_id, want[k].asset_id) << k;
      EXPECT_EQ(got[k].start_sec, want[k].start_sec) << k;
      EXPECT_EQ(got[k].kind, want[k].kind) << k;
      EXPECT_EQ(got[k].snippet, want[k].snippet) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
  }
}

// A search while the read of the lines' lengths is held (started as the agent starts it, before
// any search) reads the lengths of its own lines and answers as the searches after the read.
TEST_F(KeywordSameAnswers, SearchesWhileTheLengthsAreReadAnswerAsAfterTheRead) {
  const auto lib = library("/media/mix");
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(asset(lib, "/media/mix/ep" + std::to_string(i) + ".mkv"));
  const char* english[] = {"kato", "went", "home", "katori", "said", "storm", "night"};
  const char* japanese[] = {"灯台", "の", "が", "港", "を", "夜", "岋", "嵐", "は"};
  const char* sources[] = {"transcript", "subtitle", "translation", "transcript"};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] { return xorshift(x); };
  conn().begin();
  for (int i = 0; i < 24000; ++i) {
    std::string text;
    const int n = 1 + int(next() % 12);
    const bool jp = i % 2 == 0;
    for (int w = 0; w < n; ++w) text += jp ? std::string(japanese[next() % std::size(japanese)])
                                           : std::string(w ? " " : "") + english[next() % std::size(english)];
    if (jp && i % 6 == 0) text += " kato";
    if (jp && i % 1500 == 4) text += "鱚";  // few lines: their lengths looked up by their row ids
    line(files[size_t(i) % files.size()], double(i), double(i) + 1.5, text, sources[i % 4]);
  }
  conn().commit();
  const std::vector<std::string> queries = {"kato", "kat", "katori home", "の", "岋", "灯台", "の kato", "港 の", "鱚"};
  auto answers = [&] {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : queries) out.push_back(keyword_search(conn(), q, std::nullopt, 30));
    return out;
  };
  std::mutex m;
  std::condition_variable changed;
  bool held = false, released = false;
  index::set_kept_lengths_hold([&] {
    std::unique_lock lock(m);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  index::start_kept_lengths(conn());
  {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return held; });
  }
  const auto during = answers();
  // A broad English word reads the lines' lengths for itself meanwhile; CJK words wait for the
  // background read, which keeps their part.
  EXPECT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
  EXPECT_FALSE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
  {
    std::lock_guard lock(m);
    released = true;
  }
  changed.notify_all();
  index::wait_for_kept_lengths(dir() / "index.db");
  index::set_kept_lengths_hold({});
  // The one read, started before any search, is what the searches after it use.
  EXPECT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
  EXPECT_TRUE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
  const auto after = answers();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const auto& want = after[i];
    const auto& got = during[i];
    EXPECT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].asset_id, want[k].asset_id) << k;
      EXPECT_EQ(got[k].start_sec, want[k].start_sec) << k;
      EXPECT_EQ(got[k].snippet, want[k].snippet) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
  }
}

// The lines' lengths kept between runs: a new start at the state they were read at takes them
// without reading the index, and answers as the run that read them; after a change, or with a
// damaged file, they are read again.
TEST_F(KeywordSameAnswers, LengthsKeptBetweenRunsAreTakenAtTheirStateOnly) {
  const auto lib = library("/media/runs");
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(asset(lib, "/media/runs/ep" + std::to_string(i) + ".mkv"));
  kept_lengths_corpus(files);
  conn().commit();
  const auto db = dir() / "index.db";
  const auto kept_file = dir() / "cache" / "line-lengths.bin";
  index::keep_lengths_between_runs(db, kept_file);
  std::atomic<int> reads{0};
  index::set_kept_lengths_hold([&] { ++reads; });
  const std::vector<std::string> queries = {"kato", "kat", "katori home", "灯台", "港 kato", "の"};
  auto answers = [&] {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : queries) out.push_back(keyword_search(conn(), q, std::nullopt, 30));
    return out;
  };
  auto new_run = [&] {
    index::forget_kept_lengths(db);
    index::start_kept_lengths(conn());
    index::wait_for_kept_lengths(db);
  };
  new_run();
  ASSERT_EQ(reads, 1);
  ASSERT_TRUE(std::filesystem::exists(kept_file));
  ASSERT_TRUE(index::ranked_cjk_lines(conn(), {"灯台"}).kept_lengths());
  const auto first_run = answers();

  new_run();
  EXPECT_EQ(reads, 1);  // taken from the file
  EXPECT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
  EXPECT_TRUE(index::ranked_cjk_lines(conn(), {"灯台"}).kept_lengths());
  // Single characters are found where the read saw them, as in the run that read them.
  const auto chars = index::kept_cjk_lengths(conn());
  EXPECT_TRUE(chars && chars->chars.count(U'の') && chars->chars.count(U'灯'));
  const auto second_run = answers();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_FALSE(first_run[i].empty());
    ASSERT_EQ(second_run[i].size(), first_run[i].size());
    for (size_t k = 0; k < first_run[i].size(); ++k) {
      EXPECT_EQ(second_run[i][k].asset_id, first_run[i][k].asset_id) << k;
      EXPECT_EQ(second_run[i][k].start_sec, first_run[i][k].start_sec) << k;
      EXPECT_EQ(second_run[i][k].snippet, first_run[i][k].snippet) << k;
      EXPECT_EQ(second_run[i][k].score, first_run[i][k].score) << k;
    }
  }

  // A line more: the file's state is not the index's, and the answers are those of the length
  // records (read inside a transaction that wrote).
  line(files[0], 99999.0, 100000.0, "kato kato kato", "transcript");
  new_run();
  EXPECT_EQ(reads, 2);
  const auto after_change = answers();
  conn().begin();
  conn().execute("UPDATE libraries SET name = name");
  const auto from_records = answers();
  conn().rollback();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i] + " after a change");
    ASSERT_EQ(after_change[i].size(), from_records[i].size());
    for (size_t k = 0; k < from_records[i].size(); ++k) {
      EXPECT_EQ(after_change[i][k].start_sec, from_records[i][k].start_sec) << k;
      EXPECT_EQ(after_change[i][k].score, from_records[i][k].score) << k;
    }
  }

  // A damaged file is read again, never taken.
  const auto size = std::filesystem::file_size(kept_file);
  for (const uintmax_t cut : {size / 2, size - 1, uintmax_t(10)}) {
    std::filesystem::resize_file(kept_file, cut);
    const int before = reads;
    new_run();
    EXPECT_EQ(reads, before + 1) << cut;
  }
  index::set_kept_lengths_hold({});
  index::keep_lengths_between_runs(db, {});
}

// A commit that changes lines brings the lengths kept in memory up to date with itself: the
// searches after it take them from memory, without a read of every line's length, and answer
// exactly as from the length records; the same after every kind of change a scan makes.
TEST_F(KeywordSameAnswers, LengthsKeptInMemoryFollowEachCommit) {
  const auto lib = library("/media/carry");
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(asset(lib, "/media/carry/ep" + std::to_string(i) + ".mkv"));
  const char* english[] = {"kato", "went", "home", "katori", "said", "storm", "night"};
  const char* japanese[] = {"灯台", "の", "が", "港", "を", "夜", "嵐"};
  const char* sources[] = {"transcript", "subtitle", "translation", "transcript"};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] { return xorshift(x); };
  double t = 0;
  auto write_line = [&](size_t file, bool jp) {
    std::string text;
    const int n = 1 + int(next() % 8);
    for (int w = 0; w < n; ++w) text += jp ? std::string(japanese[next() % std::size(japanese)])
                                           : std::string(w ? " " : "") + english[next() % std::size(english)];
    line(files[file], t, t + 1.0, text, sources[next() % 4]);
    t += 2.0;
  };
  conn().begin();
  for (int i = 0; i < 24000; ++i) write_line(size_t(i) % 4, i % 2 == 0);
  conn().commit();
  const auto db = dir() / "index.db";
  std::atomic<int> reads{0};
  index::set_kept_lengths_hold([&] { ++reads; });
  index::start_kept_lengths(conn());
  index::wait_for_kept_lengths(db);
  ASSERT_EQ(reads, 1);
  ASSERT_TRUE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
  const std::vector<std::string> queries = {"kato", "kat", "said home", "の", "灯台", "港 の", "夜"};
  auto answers = [&] {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : queries) out.push_back(keyword_search(conn(), q, std::nullopt, 30));
    return out;
  };
  struct Change {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Change> changes = {
      {"one line added", [&] { line(files[4], t, t + 1.0, "kato said", "transcript"); }},
      {"lines of a new file", [&] { for (int i = 0; i < 300; ++i) write_line(5, i % 2 == 0); }},
      {"a file's lines removed", [&] { conn().execute("DELETE FROM utterances WHERE asset_id = ?", {files[1]}); }},
      {"a file's lines written again",
       [&] {
         conn().execute("DELETE FROM utterances WHERE asset_id = ?", {files[2]});
         for (int i = 0; i < 200; ++i) write_line(2, i % 3 == 0);
       }},
      {"a file removed with its lines", [&] { conn().execute("DELETE FROM media_assets WHERE id = ?", {files[3]}); }},
      {"the last line's row id used again",
       [&] {
         conn().execute("DELETE FROM utterances WHERE rowid = (SELECT max(rowid) FROM utterances)");
         line(files[0], t, t + 1.0, "灯台の夜 kato kato", "subtitle");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    t += 2.0;
    conn().begin();
    c.write();
    conn().commit();
    EXPECT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
    EXPECT_TRUE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
    EXPECT_TRUE(index::kept_cjk_lengths(conn()) && !index::kept_cjk_lengths(conn())->chars.empty());
    const auto got = answers();
    // The same from the length records: inside a write past what a commit carries, nothing
    // kept is used.
    conn().begin();
    conn().execute("UPDATE libraries SET name = name");
    conn().line_changes()->too_many = true;
    ASSERT_FALSE(index::kept_cjk_lengths(conn()));
    const auto want = answers();
    conn().rollback();
    expect_same_answers(got, want);
  }
  // None of it read the lengths again.
  index::wait_for_kept_lengths(db);
  EXPECT_EQ(reads, 1);
  index::set_kept_lengths_hold({});
}

// Inside a write that changed lines (a scan's, while it searches a character's lines), CJK
// words and single characters take the lengths kept at the state the write began from, brought
// up to date with what the write added and removed so far, and answer exactly as from the
// length records; after the write is rolled back, as before it.
TEST_F(KeywordSameAnswers, CjkWordsInsideAWriteAnswerFromTheKeptLengthsAsFromTheRecords) {
  const auto files = kept_lengths_library("/media/inside");
  ASSERT_TRUE(index::kept_cjk_lengths(conn()));
  const std::vector<std::string> queries = {"の", "灯台", "港 kato", "鱒", "鱒の", "岋"};
  auto answers = [&] {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : queries) out.push_back(keyword_search(conn(), q, std::nullopt, 30));
    return out;
  };
  const auto before = answers();
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"nothing written yet", [] {}},
      {"lines added", [&] {
         for (int i = 0; i < 40; ++i) line(files[0], 90000.0 + i, 90001.0 + i, i % 2 ? "鱒の港 kato" : "岋の灯台");
       }},
      {"a file's lines removed", [&] { conn().execute("DELETE FROM utterances WHERE asset_id = ?", {files[1]}); }},
      {"a line written again", [&] {
         conn().execute("DELETE FROM utterances WHERE rowid = (SELECT max(rowid) FROM utterances)");
         line(files[2], 95000.0, 95001.0, "鱒鱒の夜");
       }},
  };
  conn().begin();
  conn().execute("UPDATE libraries SET name = name");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    ASSERT_TRUE(index::kept_cjk_lengths(conn()));
    EXPECT_TRUE(index::ranked_cjk_lines(conn(), {"の"}).kept_lengths());
    const auto got = answers();
    conn().line_changes()->too_many = true;  // past what is carried: the length records
    ASSERT_FALSE(index::kept_cjk_lengths(conn()));
    const auto want = answers();
    conn().line_changes()->too_many = false;
    expect_same_answers(got, want, false);
    EXPECT_EQ(got[3].empty(), std::string(step.name) == "nothing written yet");
  }
  conn().rollback();
  expect_same_answers(answers(), before, false);
}

// A commit that fails (a deferred foreign key) leaves its write open; the lines it had added
// are still part of that write when it commits later, and the kept lengths must not lose them:
// the line is found by a character only it holds, as from the length records.
TEST_F(KeywordSameAnswers, AFailedCommitLosesNoneOfItsLinesFromTheKeptLengths) {
  const auto files = kept_lengths_library("/media/failed");
  ASSERT_TRUE(index::kept_cjk_lengths(conn()));
  conn().begin();
  line(files[0], 99000.0, 99001.0, "鱒の港 kato");
  conn().execute("PRAGMA defer_foreign_keys = ON");
  line("no-such-file", 99002.0, 99003.0, "港の夜");
  EXPECT_THROW(conn().commit(), index::SqliteError);
  conn().execute("DELETE FROM utterances WHERE asset_id = 'no-such-file'");
  conn().commit();
  const auto hits = keyword_search(conn(), "鱒", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start_sec, 99000.0);
}

// Words of one or two characters in file names, with none, few and many files holding them,
// some only in the library's own folder name: the same files as the statement over every file.
TEST_F(KeywordSameAnswers, ShortFileNameWordsGiveTheFilesOfTheStatementOverEveryFile) {
  const auto lib = library("/media/lib");
  const size_t n = size_t(WALK_PAST_CANDIDATES) + 300;
  for (size_t i = 0; i < n; ++i) {
    const auto a = asset(lib, "/media/lib/Show " + std::to_string(i / 24) + "/episode " + std::to_string(i) + ".mkv");
    if (i % 7 == 0) set_asset(a, "search_text", index::Value("camera " + std::to_string(i % 13)));
  }
  // A few late in path order, one matching only through its metadata, one only at its end.
  for (int i = 0; i < 5; ++i) asset(lib, "/media/lib/~late/QZ take " + std::to_string(i) + ".mkv");
  set_asset(asset(lib, "/media/lib/~late/plain.mkv"), "search_text", index::Value("note qz"));
  asset(lib, "/media/lib/~late/endsin.xq");
  for (const std::string q : {"x", "qz", "xq", "q", "e", "ep", "7", "99", "di", "li", "qz 3", "ep qz", "q_z", "qz_",
                              "zz", "\xC3\xA9"}) {
    const auto all = files_before(conn(), q);
    for (int limit : {1, 7, 50, 100000}) {
      SCOPED_TRACE(q + " / " + std::to_string(limit));
      std::vector<std::string> got;
      for (const auto& h : detail::file_name_hits(conn(), q, "", {}, limit)) got.push_back(h.asset_id);
      const std::vector<std::string> want(all.begin(), all.begin() + std::min(all.size(), size_t(limit)));
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(files_before(conn(), "qz").size(), 6u);
  EXPECT_EQ(files_before(conn(), "e").size(), n + 7);
  EXPECT_TRUE(files_before(conn(), "di").empty());
}

TEST_F(KeywordSameAnswers, ShortFileNameWordsOfEveryCaseGiveTheFilesOfTheFoldOverEveryFile) {
  const auto lib = library("/media/lib");
  // Enough files that a short word held by few of them is looked up in the names index.
  for (size_t i = 0; i < size_t(WALK_PAST_CANDIDATES) + 50; ++i)
    asset(lib, "/media/lib/Show " + std::to_string(i / 24) + "/episode " + std::to_string(i) + ".mkv");
  for (const char* name : {"ως take.mkv", "ΩΣ loud.mkv", "5µs clip.mkv", "μs other.mkv", "ſt long.mkv",
                           "Straße.mkv", "ＡＢ wide.mkv", "ab narrow.mkv", "Ǆ digraph.mkv"})
    asset(lib, std::string("/media/lib/~names/") + name);
  struct Case {
    std::string q;
    size_t files;  // that the fold over every file finds
  };
  const size_t every = size_t(WALK_PAST_CANDIDATES) + 50 + 9;  // "ſ" folds to "s", in every path
  const std::vector<Case> cases = {
      {"ως", 2}, {"ΩΣ", 2}, {"Ως", 2}, {"ωσ", 2}, {"µs", 2}, {"μs", 2}, {"µ", 2}, {"ſ", every}, {"ſt", 2},
      {"ß", 1},  {"ＡＢ", 1}, {"ａｂ", 1}, {"ǆ", 1}, {"Ǆ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto all = files_before(conn(), c.q);
    EXPECT_EQ(all.size(), c.files);
    std::vector<std::string> got;
    for (const auto& h : detail::file_name_hits(conn(), c.q, "", {}, 50)) got.push_back(h.asset_id);
    EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + std::min<size_t>(all.size(), 50)));
  }
}

// Counts the virtual machine's steps of the statements run on a connection while it lives.
struct WorkCount {
  explicit WorkCount(index::Connection& conn) : db(conn.raw()) {
    sqlite3_progress_handler(
        db, 1,
        [](void* self) {
          ++*static_cast<int64_t*>(self);
          return 0;
        },
        &steps);
  }
  ~WorkCount() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  sqlite3* db;
  int64_t steps = 0;
};

TEST_F(KeywordSameAnswers, AShortWordHeldByFewFilesIsNotTestedOnEveryFile) {
  const auto lib = library("/media/lib");
  const size_t n = 4 * size_t(WALK_PAST_CANDIDATES);
  for (size_t i = 0; i < n; ++i)
    asset(lib, "/media/lib/Show " + std::to_string(i / 24) + "/episode " + std::to_string(i) + ".mkv");
  asset(lib, "/media/lib/Show 1/qz.mkv");
  conn().commit();
  int64_t every = 0;
  {
    WorkCount w(conn());
    EXPECT_EQ(files_before(conn(), "qz").size(), 1u);
    every = w.steps;
  }
  for (const std::string q : {"qz", "x", "di"}) {
    SCOPED_TRACE(q);
    WorkCount w(conn());
    EXPECT_EQ(detail::file_name_hits(conn(), q, "", {}, 50).size(), q == "qz" ? 1u : 0u);
    EXPECT_LT(w.steps * 2, every);  // only the few files holding the word are tested
  }
}

}  // namespace
}  // namespace reelkit::search
