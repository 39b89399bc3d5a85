// The show of a file among a library's picked shows: by label, folder and file name, and by
// what is in the file (cast names tagged or heard, its faces' likeness to the portraits); the
// guesses offered for files whose show stays unknown.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include "reelkit/people/casts.h"
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

using ::testing::ElementsAre;
using Ids = std::set<std::string>;

class ShowEvidence : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    lib = library("anime");
  }
  void pick(const std::string& id, const std::string& title, const std::string& others = "[]",
            const std::optional<std::string>& in = std::nullopt) {
    conn().execute("INSERT OR IGNORE INTO cast_shows (id, title, other_titles) VALUES (?, ?, ?)", {id, title, others});
    conn().execute("INSERT INTO library_shows (library_id, show_id, confirmed) VALUES (?, ?, 1)", {in.value_or(lib), id});
  }
  void member(const std::string& show, const std::string& name, const std::string& others = "[]",
              const std::optional<std::vector<float>>& portrait = std::nullopt) {
    conn().execute("INSERT INTO cast_members (id, show_id, name, other_names, portrait_vec) VALUES (?, ?, ?, ?, ?)",
                   {"anilist:" + util::uuid4(), show, name, others,
                    portrait ? Value(index::Blob{f16(*portrait)}) : Value(index::Null{})});
  }
  // A face the tagger placed under a character of this name.
  void tagged(const std::string& aid, const std::string& name) {
    face(aid, shot(aid), {.character = character(name, "tag"), .by = "tag"});
  }
  void faces_like(const std::string& aid, int axis, int n) {
    for (int i = 0; i < n; ++i) face(aid, shot(aid), {.vec = person(axis, 0.05f * float(i))});
  }
  void line(const std::string& aid, const std::string& text) {
    conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                   {util::uuid4(), aid, text});
  }
  std::string path_of(const std::string& aid) { return text("SELECT path FROM media_assets WHERE id = ?", {aid}); }
  Ids by_evidence(const std::string& aid, const std::vector<std::string>& ids = {"A", "B"}) {
    return _shows_by_evidence(conn(), path_of(aid), ids);
  }
  std::optional<std::string> guess(const std::string& aid, const std::vector<std::string>& ids = {"A", "B"}) {
    return guess_show(conn(), path_of(aid), ids);
  }
  std::string lib;
};

TEST_F(ShowEvidence, ByLabelFolderAndFileName) {
  const auto one = library("one");
  pick("S", "Star Garden: The Lost Orbit", "[]", one);
  const auto labelled = asset(one, "/media/one/x/a.mkv");
  conn().execute("UPDATE media_assets SET show_label = 'Something Else' WHERE id = ?", {labelled});
  // One picked show: every file is of it, whatever its label says.
  EXPECT_EQ(shows_for_file(conn(), "/media/one/x/a.mkv", one), Ids{"S"});

  pick("S", "Star Garden: The Lost Orbit");
  pick("K", "Kouta Orbits");
  pick("H", "Harbor", R"(["Minato Monogatari"])");
  const std::map<std::string, Ids> cases = {
      {"/media/anime/Star Garden/ep1.mkv", {"S"}},            // the folder as a short title
      {"/media/anime/Star Garden/The Lost Orbit 01.mkv", {"S"}},  // folder and file name together
      {"/media/anime/Kouta/ep1.mkv", {}},                     // one word under 5 letters ("kota")
      {"/media/anime/Orbits/ep1.mkv", {"K"}},
      {"/media/anime/misc/minato monogatari - 03.mkv", {"H"}},  // another title, any case
      {"/media/anime/misc/Harbor.mkv", {"H"}},
      {"/media/anime/misc/clip.mkv", {}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(shows_for_file(conn(), path, lib), want) << path;

  // A label naming two titles gives both; one naming part of a title is not tried as a short one.
  const auto both = asset(lib, "/media/anime/misc/both.mkv");
  conn().execute("UPDATE media_assets SET show_label = 'harbor + kouta orbits' WHERE id = ?", {both});
  EXPECT_EQ(shows_for_file(conn(), "/media/anime/misc/both.mkv", lib), (Ids{"H", "K"}));
  const auto part = asset(lib, "/media/anime/misc/part.mkv");
  conn().execute("UPDATE media_assets SET show_label = 'Star Garden' WHERE id = ?", {part});
  EXPECT_EQ(shows_for_file(conn(), "/media/anime/misc/part.mkv", lib), Ids{});
  EXPECT_EQ(shows_for_file(conn(), "/media/anime/misc/clip.mkv", library("none")), Ids{});
}

TEST_F(ShowEvidence, NamesDecideWhenClear) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik");
  member("A", "Lisa Corren");
  member("A", "Mira Vos");
  member("B", "Tam Vey");
  member("B", "Bel Ardent");
  struct Case {
    const char* what;
    std::vector<std::string> tags;
    std::vector<std::string> ids;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"one show, one fit", {"Oren"}, {"A"}, {"A"}},
      {"4 against 2", {"Oren", "Lisa", "Tam"}, {"A", "B"}, {"A"}},
      {"4 against 4", {"Oren", "Lisa", "Tam", "Bel"}, {"A", "B"}, {}},
      {"2 against 2", {"Oren", "Tam"}, {"A", "B"}, {}},
      // a one-word tag fits a two-word name; a two-word tag fits a member named by one of them
      {"subset and superset", {"Mira", "Lisa Corren Ardent"}, {"A", "B"}, {"A"}},
  };
  for (const auto& c : cases) {
    const auto aid = asset(lib);
    for (const auto& t : c.tags) tagged(aid, t);
    EXPECT_EQ(by_evidence(aid, c.ids), c.want) << c.what;
  }
  // Two tags fitting one member count once for it.
  const auto twice = asset(lib);
  tagged(twice, "Lisa");
  tagged(twice, "Lisa Corren");
  EXPECT_EQ(_name_scores(conn(), twice, {"A", "B"}),
            (std::vector<std::pair<std::string, int>>{{"A", 2}, {"B", 0}}));
  EXPECT_EQ(by_evidence(asset(lib, "/elsewhere/unindexed.mkv")), Ids{});
  EXPECT_EQ(_shows_by_evidence(conn(), "/not/in/the/index.mkv", {"A", "B"}), Ids{});
}

TEST_F(ShowEvidence, HeardNamesPassTheCapitalFilter) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Merow Dask", R"(["Mew"])");
  member("A", "Io Pell");
  member("B", "Sorrel Vane");
  // Elsewhere in the index: "Merow" 4 times capitalised mid-sentence and once not (passes);
  // "Sorrel" 3 and 1 (fails).
  const auto other = asset(lib);
  line(other, "look, Merow came. then Merow left, so Merow ran, and Merow sat, hey merow ok");
  line(other, "hi Sorrel yes, oh Sorrel no, ah Sorrel ok, the sorrel soup");
  const auto aid = asset(lib);
  line(aid, "Merow, wait! Sorrel! Io too. Mew, come.");
  const auto scores = _name_scores(conn(), aid, {"A", "B"});
  EXPECT_EQ(scores, (std::vector<std::pair<std::string, int>>{{"A", 1}, {"B", 0}}));
  // One heard name is a guess, not a clear answer.
  EXPECT_EQ(by_evidence(aid), Ids{});
  EXPECT_EQ(guess(aid), "A");

  // A word only ever capitalised at the start of a sentence never counts as heard.
  pick("C", "Gamma");
  member("C", "Wendel Ash");
  const auto start = asset(lib);
  line(start, "Wendel, go.");
  EXPECT_EQ(_name_scores(conn(), start, {"C"}), (std::vector<std::pair<std::string, int>>{{"C", 0}}));
}

TEST_F(ShowEvidence, StyleVotesNeedFacesShareAndANamedNeighbour) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik", "[]", person(0));
  member("B", "Tam Vey", "[]", person(1));
  // A file of the folder whose names clearly say A.
  const auto named = asset(lib, "/media/anime/x/named.mkv");
  tagged(named, "Oren");
  struct Case {
    const char* what;
    int for_a, for_b;
    const char* folder;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"7 of 10", 7, 3, "x", {"A"}},
      {"6 of 9", 6, 3, "x", {}},
      {"3 of 3", 3, 0, "x", {}},
      {"no named file in the folder", 8, 2, "y", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto aid = asset(lib, "/media/anime/" + std::string(c.folder) + "/f" + std::to_string(n++) + ".mkv");
    faces_like(aid, 0, c.for_a);
    faces_like(aid, 1, c.for_b);
    EXPECT_EQ(by_evidence(aid), c.want) << c.what;
  }
  // Through shows_for_file: content is the last resort.
  EXPECT_EQ(shows_for_file(conn(), "/media/anime/x/f0.mkv", lib), Ids{"A"});
  // Portraits of another length take no part, and neither do faces of it.
  member("B", "Long One", "[]", std::vector<float>(16, 0.25f));
  const auto votes = _style_votes(conn(), _asset_of(conn(), "/media/anime/x/f0.mkv").value(), {"A", "B"});
  EXPECT_EQ(votes.second, 10);
}

// A rebuild of every file's shows reads the library's files for the folder check once, not once
// per voted file, and places each file as a lone look-up does.
TEST_F(ShowEvidence, ARunOverManyFilesReadsTheFoldersOnce) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik", "[]", person(0));
  member("B", "Tam Vey", "[]", person(1));
  tagged(asset(lib, "/media/anime/x/named.mkv"), "Oren");
  std::vector<std::string> paths;
  for (const char* folder : {"x", "x", "x", "y", "y", "x"}) {
    paths.push_back("/media/anime/" + std::string(folder) + "/f" + std::to_string(paths.size()) + ".mkv");
    faces_like(asset(lib, paths.back()), 0, 8);
  }
  std::vector<Ids> alone;
  for (const auto& p : paths) alone.push_back(shows_for_file(conn(), p, lib));

  std::vector<std::string> ran;
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* log, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(log)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &ran);
  ShowsForFiles shows(conn());
  std::vector<Ids> together;
  for (const auto& p : paths) together.push_back(shows(p, lib, std::nullopt));
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);

  EXPECT_EQ(together, alone);
  EXPECT_EQ(together, (std::vector<Ids>{{"A"}, {"A"}, {"A"}, {}, {}, {"A"}}));
  const auto reads = std::count_if(ran.begin(), ran.end(), [](const std::string& s) {
    return s.find("SELECT id, path FROM media_assets WHERE library_id") != std::string::npos;
  });
  EXPECT_EQ(reads, 1);
}

TEST_F(ShowEvidence, GuessTakesNamesOfAnyStrengthThenVotes) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik", "[]", person(0));
  member("B", "Tam Vey", "[]", person(1));
  const auto other = asset(lib);
  line(other, "so Oren came, and Oren went");
  const auto named = asset(lib);
  line(named, "hey Oren, look");
  faces_like(named, 1, 9);
  EXPECT_EQ(guess(named), "A");
  const auto voted = asset(lib);
  faces_like(voted, 1, 2);
  faces_like(voted, 0, 2);
  EXPECT_EQ(guess(voted), "B");  // tied votes: the first to get one
  EXPECT_EQ(guess(asset(lib)), std::nullopt);
  EXPECT_EQ(guess(voted, {}), std::nullopt);
  // A single face near B: a guess, never a placement.
  const auto single = asset(lib);
  faces_like(single, 1, 1);
  EXPECT_EQ(guess(single), "B");
  EXPECT_EQ(by_evidence(single), Ids{});
}

TEST_F(ShowEvidence, CacheFollowsFacesAndLinesNotNames) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik");
  member("B", "Tam Vey");
  const auto aid = asset(lib);
  tagged(aid, "Oren");
  EXPECT_EQ(guess(aid), "A");
  // Renaming the character changes none of the signature: the stored evidence stands.
  conn().execute("UPDATE characters SET name = 'Tam'");
  EXPECT_EQ(guess(aid), "A");
  // Another order of the shows is another key.
  EXPECT_EQ(guess(aid, {"B", "A"}), "B");
  // A new face is fresh evidence.
  tagged(aid, "Tam Vey");
  EXPECT_EQ(_evidence(conn(), aid, {"A", "B"}).names, (std::vector<std::pair<std::string, int>>{{"A", 0}, {"B", 2}}));
}

TEST_F(ShowEvidence, UnknownShowFilesGroupByFolderWithGuesses) {
  pick("A", "Alpha");
  EXPECT_TRUE(unknown_show_files(conn(), lib).groups.empty());
  pick("B", "Beta");
  member("A", "Oren Talvik");
  member("B", "Tam Vey");
  asset(lib, "/media/anime/Alpha/ep1.mkv");
  const auto a1 = asset(lib, "/media/anime/misc/a.mkv");
  const auto a2 = asset(lib, "/media/anime/misc/b.mkv");
  asset(lib, "/media/anime/misc/c.mkv");
  asset(lib, "/media/anime/top.mkv");
  asset(lib, "/other/place/d.mkv");
  tagged(a1, "Oren");
  tagged(a2, "Tam");
  const auto found = unknown_show_files(conn(), lib);
  EXPECT_EQ(found.shows, (std::vector<std::pair<std::string, std::string>>{{"A", "Alpha"}, {"B", "Beta"}}));
  ASSERT_EQ(found.groups.size(), 3u);
  // a and b are placed by one clear tag each (2 points), so only c is left in misc.
  EXPECT_EQ(found.groups[0].folder, "misc");
  ASSERT_EQ(found.groups[0].files.size(), 1u);
  EXPECT_EQ(found.groups[0].files[0].guess, std::nullopt);
  EXPECT_EQ(found.groups[0].guess, std::nullopt);
  EXPECT_FALSE(found.groups[0].mixed);
  EXPECT_EQ(found.groups[1].folder, "");
  EXPECT_EQ(found.groups[2].folder, "/other/place");
}

TEST_F(ShowEvidence, MixedFolderGuessesTheMoreFrequentTitle) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik");
  member("B", "Tam Vey");
  const auto other = asset(lib, "/media/anime/lines.mkv");
  line(other, "so Oren came, and Tam went, then Oren, then Tam");
  for (const auto& [name, said] : std::vector<std::pair<std::string, std::string>>{
           {"a", "hey Oren, look"}, {"b", "hey Oren, look"}, {"c", "oh Tam, look"}, {"d", "nothing"}}) {
    line(asset(lib, "/media/anime/misc/" + name + ".mkv"), said);
  }
  const auto found = unknown_show_files(conn(), lib);
  ASSERT_EQ(found.groups.size(), 2u);
  const auto& misc = found.groups[1];
  EXPECT_EQ(misc.folder, "misc");
  std::vector<std::optional<std::string>> guesses;
  for (const auto& f : misc.files) guesses.push_back(f.guess);
  EXPECT_THAT(guesses, ElementsAre("Alpha", "Alpha", "Beta", std::nullopt));
  EXPECT_EQ(misc.guess, "Alpha");
  EXPECT_TRUE(misc.mixed);
}

}  // namespace
}  // namespace reelkit::people::testing
