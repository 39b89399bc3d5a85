/*
 * Checks the facts a search adds to its hits (shot, motion, characters, show and episode) and the
 * filtering, browsing and similar-shot search that rest on them. FileShows maps files to shows,
 * annotate copies the result into the hits, and the show filter compares against it, so a test
 * annotates before it filters by show. The fixture's FileShows reads a clock that the test moves
 * by hand, which makes its waiting periods testable without sleeping. VisualIndex holds the shots
 * as they were at its last refresh, so it is refreshed after the rows are inserted. A map read
 * beside the searches uses another connection and sees committed rows only, hence the commits
 * before those steps.
 */
#include "reelkit/search/anime.h"

#include <gtest/gtest.h>

#include "reelkit/people/casts.h"
#include "reelkit/search/characters.h"
#include "tests/search/search_fixture.h"
#include "tests/support/threads.h"

namespace reelkit::search {
namespace {

using testing::axis_vec;
using testing::FakePictureModel;
using testing::SearchTest;

// A picture-index build made by hand: one file per distinct (asset, show) pair given.
struct HandSet {
  VisualSet set;
  // Every call appends one file and one row, and the row's number becomes its id. The row keeps a
  // pointer to its entry in set.files, so entries must stay at their address while more are added.
  void add(const std::string& asset, std::optional<std::string> show, std::optional<double> motion,
           std::optional<double> episode = std::nullopt, const std::string& path = "/m/a.mkv", double start = 0) {
    set.files.push_back(FileFacts{asset, "lib", path, std::move(show), episode});
    ShotEntry e;
    e.id = "s" + std::to_string(set.rows.size());
    e.file = &set.files.back();
    e.start_sec = start;
    e.end_sec = start + 1;
    e.motion = motion;
    set.rows.push_back(e);
  }
};

// Builds a hit one second long with a fixed score; its asset need not exist in the index, which
// lets a test annotate a hit for an unknown file.
SearchHit hit(const std::string& asset, const std::string& kind, double start = 0) {
  return SearchHit(asset, "/m/" + asset, start, start + 1, kind, "", 1.0);
}

TEST(Filters, ActiveAndSide) {
  Filters f;
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.side(), std::nullopt);
  // An empty show name is the same as no show filter.
  f.show = "";
  EXPECT_FALSE(f.active());
  // A side exists only when the kinds name dialogue alone or visual alone. Both together, or
  // "file", favour neither side, yet the filter still counts as active because some kinds were
  // chosen.
  const std::pair<std::set<std::string>, std::optional<std::string>> sides[] = {{{"dialogue"}, "said"},
                                                                                {{"visual"}, "seen"},
                                                                                {{"dialogue", "visual"}, std::nullopt},
                                                                                {{"file"}, std::nullopt},
                                                                                {{}, std::nullopt}};
  for (const auto& [kinds, side] : sides) {
    Filters k;
    k.kinds = kinds;
    EXPECT_EQ(k.side(), side);
    EXPECT_EQ(k.active(), !kinds.empty());
  }
  Filters c;
  c.character = "x";
  EXPECT_TRUE(c.active());
}

// The threshold is the value 0.7 of the way through the sorted motions, interpolated between
// neighbours. Four values give position 0.7 * 3 = 2.1, so 0.05 + 0.1 * (0.1 - 0.05) = 0.055; five
// give position 2.8, so 0.01 + 0.8 * 0.02 = 0.026.
TEST(ActionThreshold, QuantileWithFloor) {
  HandSet a;
  for (double m : {0.01, 0.02, 0.05, 0.1}) a.add("x", "A", m);
  EXPECT_NEAR(action_threshold(a.set), 0.055, 1e-12);
  HandSet b;
  for (double m : {0.0, 0.0, 0.01, 0.03, 0.2}) b.add("x", "B", m);
  EXPECT_NEAR(action_threshold(b.set), 0.026, 1e-12);
  HandSet c;
  c.add("x", "C", 0.5);
  c.add("x", "C", 0.9);
  c.add("x", "C", std::nullopt);
  // The shot without motion does not count, and two known motions are too few for a quantile, so
  // the floor is returned although both values are far above it.
  EXPECT_EQ(action_threshold(c.set), MIN_ACTION_MOTION);
  EXPECT_EQ(action_threshold(VisualSet{}), MIN_ACTION_MOTION);
  // The show restricts the shots the threshold is taken over.
  for (double m : {0.01, 0.02, 0.05, 0.1}) c.add("y", "D", m);
  EXPECT_EQ(action_threshold(c.set, std::string("C")), MIN_ACTION_MOTION);
  // Show C's 0.5 and 0.9 would raise the result if they were not kept out.
  EXPECT_NEAR(action_threshold(c.set, std::string("D")), 0.055, 1e-12);
}

class AnimeTest : public SearchTest {
 protected:
  // Without a merge target the column is stored as NULL, which marks a character that stands for
  // itself.
  void character(const std::string& id, const std::string& name, int hidden = 0,
                 std::optional<std::string> merged = std::nullopt) {
    conn().execute("INSERT INTO characters (id, name, source, hidden, merged_into) VALUES (?, ?, 'user', ?, ?)",
                   {id, name, int64_t(hidden), merged ? index::Value(*merged) : index::Value{}});
  }
  void face(const std::string& shot_id, const std::string& asset_id, const std::string& character_id) {
    conn().execute(
        "INSERT INTO faces (id, shot_id, asset_id, score, crop_path, character_id) VALUES (?, ?, ?, 1, 'c.jpg', ?)",
        {util::uuid4(), shot_id, asset_id, character_id});
  }
  void cast_show(const std::string& id, const std::string& title) {
    conn().execute("INSERT INTO cast_shows (id, title) VALUES (?, ?)", {id, title});
  }
  // A row with confirmed 0 is a suggestion, which must not decide the show of a file.
  void pick(const std::string& lib, const std::string& show_id, int confirmed = 1) {
    conn().execute("INSERT INTO library_shows (library_id, show_id, confirmed) VALUES (?, ?, ?)",
                   {lib, show_id, int64_t(confirmed)});
  }
  double now = 1000.0;
  // The lambda reads the member at each call, so adding to now moves the cache's clock at once.
  FileShows shows{[this] { return now; }};
};

// A hit that already names a shot keeps it; a hit without one gets the shot of its file that
// covers its start. Dialogue at 5.0 s falls in the shot from 4.2 to 9.0 and takes that shot's
// motion 0.2 and its characters.
TEST_F(AnimeTest, AnnotateFindsShotMotionCharactersShowAndEpisode) {
  const auto lib = library("/m");
  const auto a = asset(lib, "/m/Show A/ep1.mkv");
  set_asset(a, "show", std::string("Show A"));
  set_asset(a, "episode", 3.0);
  shot(a, 0.0, 4.2, std::nullopt, "siglip2-b16-256", "t.jpg", 0.01);
  const auto mid = shot(a, 4.2, 9.0, std::nullopt, "siglip2-b16-256", "t.jpg", 0.2);
  const auto late = shot(a, 9.0, 12.0);
  character("c1", "Zed");
  character("c2", "Amy");
  character("c3", "Hidden", 1);
  character("c4", "Merged", 0, std::string("c1"));
  face(mid, a, "c1");
  face(mid, a, "c2");
  face(mid, a, "c2");
  face(mid, a, "c3");
  face(mid, a, "c4");
  const auto b = asset(lib, "/m/Show A/ep2.mkv");
  shot(b, 2.0, 4.0);

  std::vector<SearchHit> hits = {hit(a, KIND_DIALOGUE, 5.0), hit(b, KIND_DIALOGUE, 1.0), hit(a, KIND_VISUAL, 0.0),
                                 hit("gone", KIND_FILENAME, 0.0), hit(a, KIND_VISUAL, 4.2), hit(a, KIND_VISUAL, 6.0)};
  // This hit starts at 0.0, where another shot of the file lies, so the check on it below shows
  // that a given shot id wins over the start.
  hits[2].shot_id = late;
  // Names left from before must be cleared even when no shot is found for the hit.
  hits[1].characters = {"stale"};
  // A shot's hit found by its file and start, and one whose start is not its shot's.
  hits[4].shot_id = mid;
  hits[5].shot_id = mid;
  annotate(conn(), hits, shows);
  EXPECT_EQ(hits[4].motion, 0.2);
  EXPECT_EQ(hits[5].motion, 0.2);
  EXPECT_EQ(hits[5].shot_id, mid);
  EXPECT_EQ(hits[0].shot_id, mid);
  EXPECT_EQ(hits[0].motion, 0.2);
  // Names come sorted and without repeats: Amy has two faces in the shot but appears once. The
  // hidden character and the merged one are left out.
  EXPECT_EQ(hits[0].characters, (std::vector<std::string>{"Amy", "Zed"}));
  EXPECT_EQ(hits[0].show, "Show A");
  EXPECT_EQ(hits[0].episode, 3.0);
  EXPECT_EQ(hits[1].shot_id, std::nullopt);  // before the file's first shot
  EXPECT_TRUE(hits[1].characters.empty());
  EXPECT_EQ(hits[2].shot_id, late);  // its own shot kept, motion from that row
  EXPECT_EQ(hits[2].motion, std::nullopt);
  EXPECT_EQ(hits[3].show, std::nullopt);
  EXPECT_EQ(hits[3].episode, std::nullopt);

  std::vector<SearchHit> none;
  annotate(conn(), none, shows);
  // One map served both calls: the empty list is accepted and causes no further build.
  EXPECT_EQ(shows.builds(), 1);
}

TEST_F(AnimeTest, ApplyFiltersInOrder) {
  const auto lib = library("/m");
  const auto a = asset(lib, "/m/A/1.mkv");
  const auto b = asset(lib, "/m/B/1.mkv");
  FakePictureModel model;
  VisualIndex index;
  // No shots exist yet, so the index is empty and the high-action threshold further down is the
  // floor.
  index.refresh(conn(), model);
  std::vector<SearchHit> hits = {hit(a, KIND_DIALOGUE),  hit(a, KIND_VISUAL),   hit(b, KIND_DESCRIPTION),
                                 hit(b, KIND_CHARACTER), hit(b, KIND_FILENAME), hit(a, KIND_SUBTITLE)};
  annotate(conn(), hits, shows);
  EXPECT_EQ(hits[0].show, "A");
  Filters none;
  EXPECT_EQ(apply_filters(hits, none, index, shows), hits);

  Filters kinds;
  kinds.kinds = {"visual", "file"};
  // "visual" covers the visual, description and character hits, three in all, and "file" adds the
  // filename hit.
  EXPECT_EQ(apply_filters(hits, kinds, index, shows).size(), 4u);
  Filters unknown;
  unknown.kinds = {"pictures"};
  // An unknown kind matches nothing; it is not ignored, which would have let every hit through.
  EXPECT_TRUE(apply_filters(hits, unknown, index, shows).empty());
  Filters show_b;
  show_b.show = "B";
  EXPECT_EQ(apply_filters(hits, show_b, index, shows).size(), 3u);
  Filters lower;
  lower.show = "b";
  // Show names are compared exactly, including case.
  EXPECT_TRUE(apply_filters(hits, lower, index, shows).empty());
  Filters file_and_show;
  file_and_show.file = a;
  file_and_show.show = "B";
  // Filters are combined: the file belongs to show A, so asking for it together with show B leaves
  // nothing.
  EXPECT_TRUE(apply_filters(hits, file_and_show, index, shows).empty());
  Filters file;
  file.file = a;
  EXPECT_EQ(apply_filters(hits, file, index, shows).size(), 3u);

  // High action: threshold over an empty index is the floor; no motion never passes.
  hits[0].motion = 0.025;
  hits[1].motion = 0.02;
  Filters action;
  action.action = true;
  const auto kept = apply_filters(hits, action, index, shows);
  // Motion 0.025 lies above the floor and 0.02 does not pass; the four other hits have no motion.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, KIND_DIALOGUE);
}

// Sources are tried in order: the user's label, the library's confirmed pick, the show parsed from
// the file name, then the folder. With several picks, the file's path must match one of their
// titles before a pick is used.
TEST_F(AnimeTest, ShowsOfFiles) {
  cast_show("anilist:1", "Night Train");
  cast_show("anilist:2", "Harbor Lights");
  cast_show("anilist:3", "Sky Garden");
  const auto one = library("/one");
  pick(one, "anilist:1");
  pick(one, "anilist:3", 0);  // a suggestion does not count
  const auto labelled = asset(one, "/one/x/clip.mkv");
  set_asset(labelled, "show_label", std::string("My Label"));
  const auto named = asset(one, "/one/Other Show - 01.mkv");
  set_asset(named, "show", std::string("Other Show"));

  const auto two = library("/two");
  pick(two, "anilist:1");
  pick(two, "anilist:2");
  const auto settled = asset(two, "/two/Harbor Lights/e1.mkv");
  const auto undecided = asset(two, "/two/Downloads/e1.mkv");
  const auto undecided_named = asset(two, "/two/stuff/e2.mkv");
  set_asset(undecided_named, "show", std::string("Parsed"));

  const auto plain = library("/plain");
  const auto in_root = asset(plain, "/plain/clip_127.mp4");
  const auto in_folder = asset(plain, "/plain/New Folder (3)/a.mkv");
  const auto season = asset(plain, "/plain/Season 1/a.mkv");
  const auto resolution = asset(plain, "/plain/1080/a.mkv");
  const auto by_name = asset(plain, "/plain/Downloads/b.mkv");
  set_asset(by_name, "show", std::string("From Name"));

  const auto map = shows.get(conn());
  const auto show_of = [&](const std::string& id) { return map->at(id); };
  EXPECT_EQ(show_of(labelled), "My Label");
  EXPECT_EQ(show_of(named), "Night Train");
  EXPECT_EQ(show_of(settled), "Harbor Lights");
  // Two shows are picked and "Downloads" matches neither, so the show stays open. The next file is
  // just as open but has a parsed name to fall back on.
  EXPECT_EQ(show_of(undecided), std::nullopt);
  EXPECT_EQ(show_of(undecided_named), "Parsed");
  // A file directly in the library root has no show folder, so its own name serves, with the
  // underscore turned into a space.
  EXPECT_EQ(show_of(in_root), "clip 127");
  EXPECT_EQ(show_of(in_folder), "New Folder (3)");
  // A season folder or a bare number says nothing about the show, so no name is made up from it.
  EXPECT_EQ(show_of(season), std::nullopt);
  EXPECT_EQ(show_of(resolution), std::nullopt);
  EXPECT_EQ(show_of(by_name), "From Name");

  // While several picks leave a file open, it may belong to any of them, whether or not a name was
  // parsed, but not to a show nobody picked. Once the show is settled, only that exact name
  // matches.
  EXPECT_TRUE(shows.may_be_show(undecided, std::nullopt, "Night Train"));
  EXPECT_TRUE(shows.may_be_show(undecided_named, "Parsed", "Harbor Lights"));
  EXPECT_FALSE(shows.may_be_show(undecided, std::nullopt, "Elsewhere"));
  EXPECT_FALSE(shows.may_be_show(settled, "Harbor Lights", "Night Train"));
  EXPECT_FALSE(shows.may_be_show(named, "Night Train", "night train"));
  EXPECT_TRUE(shows.may_be_show(named, "Night Train", "Night Train"));
}

// The build counter shows which changes are seen at once and which wait. Labels and picks lead to
// a rebuild on the next call, while changes to files wait for a settling period, so that a running
// scan does not cause a rebuild per search.
TEST_F(AnimeTest, ShowsCacheRebuildsOnlyWhenInputsChange) {
  const auto lib = library("/m");
  const auto a = asset(lib, "/m/A/1.mkv");
  shows.get(conn());
  shows.get(conn());
  EXPECT_EQ(shows.builds(), 1);
  set_asset(a, "show_label", std::string("Labelled"));
  EXPECT_EQ(shows.get(conn())->at(a), "Labelled");  // a label is seen at once
  EXPECT_EQ(shows.builds(), 2);
  cast_show("anilist:9", "Picked");
  pick(lib, "anilist:9");
  shows.get(conn());
  EXPECT_EQ(shows.builds(), 3);

  // Files added by a scan: the last build answers for a moment, then one rebuild.
  const auto b = asset(lib, "/m/B/1.mkv");
  now += 0.5;
  // The new file is missing from the map, not present with an empty show; a reader must allow for
  // ids it does not find.
  EXPECT_EQ(shows.get(conn())->count(b), 0u);
  asset(lib, "/m/B/2.mkv");
  now += 0.5;
  shows.get(conn());
  // A second has passed and two files were added, yet the old map still answers.
  EXPECT_EQ(shows.builds(), 3);
  now += SHOWS_FILES_SETTLE_SEC;
  // The file lies in folder B, but the library's single confirmed pick decides.
  EXPECT_EQ(shows.get(conn())->at(b), "Picked");
  EXPECT_EQ(shows.builds(), 4);
  // A rename of a file's parsed show is a file change too.
  set_asset(b, "show", std::string("X"));
  now += SHOWS_FILES_SETTLE_SEC;
  shows.get(conn());
  EXPECT_EQ(shows.builds(), 5);
}

// Just after a start the map of every file's show is read beside the searches: a search
// annotates its hits from their own files' rows meanwhile, with the same shows, and the map
// follows added files beside the searches, which keep the last one until it is read.
TEST_F(AnimeTest, WhileLoadingTheShowsMapIsReadBesideAndHitsGetTheSameShows) {
  cast_show("anilist:1", "Night Train");
  const auto one = library("/one");
  pick(one, "anilist:1");
  // The five files cover the different sources of a show: a pick, a label, a parsed name, a folder
  // name, and a folder that gives none.
  const auto picked = asset(one, "/one/x/clip.mkv");
  const auto labelled = asset(one, "/one/y/clip.mkv");
  set_asset(labelled, "show_label", std::string("My Label"));
  const auto plain = library("/plain");
  const auto parsed = asset(plain, "/plain/Downloads/b.mkv");
  set_asset(parsed, "show", std::string("From Name"));
  const auto folder = asset(plain, "/plain/Sky Garden/a.mkv");
  const auto generic = asset(plain, "/plain/Season 1/a.mkv");
  conn().commit();  // the map is read on a connection of its own
  const std::vector<std::string> ids = {picked, labelled, parsed, folder, generic};

  const auto whole = shows.get(conn());
  const ShowMap some = shows.of(conn(), {parsed, folder});
  EXPECT_EQ(some.size(), 2u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto only = shows.of(conn(), {id});
    // Even a file without a show must have an entry, so that "no show" can be told from "not asked
    // for".
    ASSERT_EQ(only.count(id), 1u);
    EXPECT_EQ(only.at(id), whole->at(id));
  }

  FileShows loading{[this] { return now; }};
  loading.answer_while_loading(true);
  // The null answer means the map is still loading; this first call also starts the read beside
  // it.
  EXPECT_EQ(loading.ready(conn()), nullptr);
  std::vector<SearchHit> early, late;
  for (const auto& id : ids) early.push_back(hit(id, KIND_FILENAME));
  // The same hits are annotated twice, once while the map is loading and once from a complete map,
  // and must end with equal shows.
  late = early;
  annotate(conn(), early, loading);
  // Waits for the read running beside, so the checks that follow do not depend on timing.
  loading.settle();
  ASSERT_NE(loading.ready(conn()), nullptr);
  EXPECT_EQ(*loading.ready(conn()), *whole);
  annotate(conn(), late, shows);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(early[i].show, late[i].show) << ids[i];
  EXPECT_EQ(loading.builds(), 1);

  // A file added by a scan: the last map answers while the new one is read beside.
  const auto added = asset(plain, "/plain/Sky Garden/b.mkv");
  conn().commit();
  now += SHOWS_FILES_SETTLE_SEC;
  // This call notices the change and starts the second read, but answers from the last map, which
  // lacks the file.
  EXPECT_EQ(loading.ready(conn())->count(added), 0u);
  loading.settle();
  EXPECT_EQ(loading.builds(), 2);
  EXPECT_EQ(loading.ready(conn())->at(added), "Sky Garden");
  // A label the user set is seen by the next search.
  set_asset(added, "show_label", std::string("Relabelled"));
  conn().commit();
  // There is no settle call here: unlike an added file, a label must be in the very next answer.
  EXPECT_EQ(loading.ready(conn())->at(added), "Relabelled");

  // A stopped agent starts no build; the next agent of the process has its map read again.
  FileShows again{[this] { return now; }};
  again.answer_while_loading(true);
  again.stop();
  EXPECT_EQ(again.ready(conn()), nullptr);
  again.settle();
  // Settling changes nothing after the stop, because no read was begun.
  EXPECT_EQ(again.ready(conn()), nullptr);
  // Switching the loading mode on again lifts the stop; the next call starts a read and the one
  // after settling has the map.
  again.answer_while_loading(true);
  EXPECT_EQ(again.ready(conn()), nullptr);
  again.settle();
  ASSERT_NE(again.ready(conn()), nullptr);
  EXPECT_EQ(again.ready(conn())->at(added), "Relabelled");
}

// Where no thread can be had, the map is read by the search that asks, and the end waits for
// nothing: the search was told the shows were loading, while the end of the agent waited for a
// read that never began.
TEST_F(AnimeTest, WithNoThreadToBeHadTheSearchReadsTheShowsItself) {
  const auto plain = library("/plain");
  const auto folder = asset(plain, "/plain/Sky Garden/a.mkv");
  conn().commit();
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    // The child works on a connection it opens itself, because a SQLite connection must not be
    // carried across a fork.
    auto own = open();
    FileShows loading{[this] { return now; }};
    loading.answer_while_loading(true);
    std::optional<std::string> show;
    try {
      // With no thread to be had, ready must return the map itself, not the null that means
      // loading. Null or an exception leaves the show empty, and the child then answers 1.
      if (const auto map = loading.ready(own)) show = map->at(folder);
    } catch (const std::exception&) {
    }
    // Must return although no read was ever started.
    loading.close();
    return show == "Sky Garden" ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "-1: the end waited for a read that never began";
}

// While the shows of files are read again from their names, the map answers as loading; once
// that is done it is read again before it answers, and a map read meanwhile is not kept.
TEST_F(AnimeTest, WhileShowsAreFilledTheMapAnswersLoading) {
  const auto lib = library("/plain");
  // "Downloads" is a generic folder name, so the file has no show until its show column is filled
  // in below.
  const auto file = asset(lib, "/plain/Downloads/Show 12 - 01.mkv");
  conn().commit();
  FileShows loading{[this] { return now; }};
  loading.answer_while_loading(true);
  loading.begin_filling();
  EXPECT_EQ(loading.ready(conn()), nullptr);
  loading.settle();
  EXPECT_EQ(loading.ready(conn()), nullptr) << "nothing is read beside while the filling runs";
  // A search that cannot wait reads the map as the index is now, half filled.
  EXPECT_EQ(loading.get(conn())->at(file), std::nullopt);
  set_asset(file, "show", std::string("Show 12"));
  conn().commit();
  // The committed show is not enough: the map stays in its loading state until the filling is
  // declared finished.
  EXPECT_EQ(loading.ready(conn()), nullptr);
  loading.end_filling();
  EXPECT_EQ(loading.ready(conn()), nullptr) << "read again before it answers";
  loading.settle();
  ASSERT_NE(loading.ready(conn()), nullptr);
  EXPECT_EQ(loading.ready(conn())->at(file), "Show 12");
}

TEST_F(AnimeTest, ShowsCacheWithoutCountersUsesCounts) {
  // The triggers go before the table, since a trigger left behind that writes to a missing table
  // would make the next insert fail.
  for (const auto& r : conn().query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rk_gen_%'"))
    conn().execute("DROP TRIGGER " + r.text(0));  // names from the index's own catalogue
  conn().execute("DROP TABLE index_generations");
  const auto lib = library("/m");
  asset(lib, "/m/A/1.mkv");
  shows.get(conn());
  shows.get(conn());
  EXPECT_EQ(shows.builds(), 1);
  asset(lib, "/m/A/2.mkv");
  shows.get(conn());
  // The clock has not moved: when only row counts can be compared, an added file leads to a
  // rebuild without a settling period.
  EXPECT_EQ(shows.builds(), 2);
}

// Two shows are picked, so each file must be matched by its label, its folder or its own name.
// Case and dots do not matter, and another title of the show counts as much as the main one.
TEST_F(AnimeTest, ShowsForFileAmongSeveralPicks) {
  conn().execute("INSERT INTO cast_shows (id, title, other_titles) VALUES ('anilist:1', 'Night Train', ?)",
                 {std::string("[\"Yakou Ressha\"]")});
  cast_show("anilist:2", "Harbor Lights Forever");
  const auto lib = library("/m");
  pick(lib, "anilist:1");
  pick(lib, "anilist:2");
  const auto labelled = asset(lib, "/m/x/a.mkv");
  set_asset(labelled, "show_label", std::string("night train"));
  asset(lib, "/m/Yakou Ressha/b.mkv");
  asset(lib, "/m/stuff/night.train.03.mkv");
  asset(lib, "/m/Harbor Lights/c.mkv");
  asset(lib, "/m/misc/d.mkv");
  using S = std::set<std::string>;
  EXPECT_EQ(people::shows_for_file(conn(), "/m/x/a.mkv", lib), S{"anilist:1"});
  EXPECT_EQ(people::shows_for_file(conn(), "/m/Yakou Ressha/b.mkv", lib), S{"anilist:1"});
  EXPECT_EQ(people::shows_for_file(conn(), "/m/stuff/night.train.03.mkv", lib), S{"anilist:1"});
  EXPECT_EQ(people::shows_for_file(conn(), "/m/Harbor Lights/c.mkv", lib), S{"anilist:2"});  // the title's start
  // No match gives an empty set; the file is not credited to both picks.
  EXPECT_EQ(people::shows_for_file(conn(), "/m/misc/d.mkv", lib), S{});
  EXPECT_EQ(people::shows_for_file(conn(), "/m/misc/d.mkv", library("/empty")), S{});
}

TEST_F(AnimeTest, StepsForSearchByPicture) {
  const auto lib = library("/m");
  const auto a = asset(lib, "/m/A/1.mkv");
  const auto b = asset(lib, "/m/B/1.mkv");
  FakePictureModel model;
  const auto v = axis_vec(8, 0);
  // Show A's motions 0.01, 0.02, 0.05, 0.1 give 0.055; over all shots the threshold is higher.
  std::vector<std::string> shots;
  // The threshold must be taken over show A alone. Its own 0.055 lets the 0.1 shot through, while
  // over all seven shots position 0.7 * 6 = 4.2 gives 0.5 + 0.2 * 0.1 = 0.52, which would reject
  // every shot of A.
  for (double m : {0.01, 0.02, 0.05, 0.1}) shots.push_back(shot(a, m * 100, m * 100 + 1, v, "siglip2-b16-256", "t", m));
  for (double m : {0.5, 0.6, 0.7}) shot(b, m * 10, m * 10 + 1, v, "siglip2-b16-256", "t", m);
  set_asset(a, "show", std::string("A"));
  set_asset(b, "show", std::string("B"));
  VisualIndex index;
  index.refresh(conn(), model);
  ImageFilters filters;
  filters.show = "A";
  filters.action = true;
  const auto steps = image_search_steps(filters);
  std::vector<SearchHit> hits;
  for (const auto& id : shots) {
    hits.push_back(hit(a, KIND_VISUAL));
    // The four hits share the same start, so the shot id is what ties each to its own motion.
    hits.back().shot_id = id;
  }
  steps.annotate(conn(), hits);
  EXPECT_EQ(hits[0].show, "A");
  EXPECT_EQ(hits[3].motion, 0.1);
  const auto kept = steps.keep_high_action(conn(), hits, index);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].shot_id, shots[3]);
}

TEST(GenericFolder, Cases) {
  // Brackets, underscores and dots are looked through, and an empty name counts as generic.
  for (const char* g : {"Season 2", "S01", "Part_3", "2019", "[Downloads]", "New Folder", "", "vol.4", "1080"})
    EXPECT_TRUE(detail::generic_folder(g)) << g;
  // A number in brackets makes "New Folder (3)" a name of its own, and "Seasons" is not a season
  // marker.
  for (const char* n : {"New Folder (3)", "clip 127", "Night Train", "Seasons"})
    EXPECT_FALSE(detail::generic_folder(n)) << n;
}

// Spellings are compared by what remains after vowels, y and punctuation are dropped and doubled
// letters become one; digits stay. A name of vowels alone gives an empty skeleton, so two such
// names cannot be told apart by it.
TEST(Casts, NameSkeleton) {
  EXPECT_EQ(people::name_skeleton("Yuuna"), "n");
  EXPECT_EQ(people::name_skeleton("R2-D2"), "r2d2");
  EXPECT_EQ(people::name_skeleton("Merow"), people::name_skeleton("Marrow"));
  EXPECT_EQ(people::name_skeleton("aeiou"), "");
}

TEST(Characters, SeriesAndSourceFolder) {
  // The number belongs to the name here, whereas a number after a dash or in an S01E02 mark is an
  // episode and is dropped.
  EXPECT_EQ(series_of("clip_127.mp4"), "clip 127");
  EXPECT_EQ(series_of("[Group] Night.Train - 01 [1080p].mkv"), "night train");
  EXPECT_EQ(series_of("Night Train S01E02.mkv"), "night train");
  // Removing the bracketed tag would leave nothing, so the whole stem is kept.
  EXPECT_EQ(series_of("[x].mkv"), "[x]");
  // Season folders are stepped over, so the seasons of a show share one source folder.
  EXPECT_EQ(source_folder("/lib/Show/Season 1/a.mkv", std::string("/lib")), std::filesystem::path("/lib/Show"));
  // A file directly in the library root would otherwise share its source with every other loose
  // file, so it gets a made-up folder named after its series.
  EXPECT_EQ(source_folder("/lib/clip_127.mp4", std::string("/lib")), std::filesystem::path("/lib/[clip 127]"));
  // When the file is not below the given root, or the root is not a path at all, the file's own
  // parent folder is used.
  EXPECT_EQ(source_folder("/else/x/a.mkv", std::string("/lib")), std::filesystem::path("/else/x"));
  EXPECT_EQ(source_folder("/x/a.mkv", std::string("(individual videos)")), std::filesystem::path("/x"));
  EXPECT_EQ(source_folder("/x/a.mkv", std::nullopt), std::filesystem::path("/x"));
}

class BrowseTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    other = library("/o");
  }
  std::string lib, other;
  FakePictureModel model;
  VisualIndex index;
};

TEST_F(BrowseTest, ActionOrderAndEpisodeOrder) {
  // The second episode and its later shot are stored first, so the order of insertion cannot pass
  // for the expected order by episode and then by start.
  const auto e2 = asset(lib, "/m/S/e2.mkv");
  set_asset(e2, "show", std::string("S"));
  set_asset(e2, "episode", 2.0);
  const auto e1 = asset(lib, "/m/S/e1.mkv");
  set_asset(e1, "show", std::string("S"));
  set_asset(e1, "episode", 1.0);
  const auto t = asset(lib, "/m/T/x.mkv");
  set_asset(t, "show", std::string("T"));
  const auto v = axis_vec(8, 0);
  const auto s21 = shot(e2, 10, 12, v, "siglip2-b16-256", "t.jpg", 0.3);
  const auto s20 = shot(e2, 0, 2, v, "siglip2-b16-256", "t.jpg", 0.1);
  const auto s1 = shot(e1, 5, 6, v, "siglip2-b16-256", "t.jpg", 0.01);
  shot(t, 0, 1, v, "siglip2-b16-256", "t.jpg", 0.9);
  shot(t, 1, 2, v, "siglip2-b16-256", "t.jpg");
  index.refresh(conn(), model);

  Filters show;
  show.show = "S";
  const auto ordered = browse(index, show, std::nullopt, 10);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].shot_id, s1);
  EXPECT_EQ(ordered[1].shot_id, s20);
  EXPECT_EQ(ordered[2].shot_id, s21);
  // When browsing there is no query to compare with, so the score is the shot's motion.
  EXPECT_EQ(ordered[2].score, 0.3);
  EXPECT_EQ(ordered[0].kind, KIND_VISUAL);
  EXPECT_TRUE(browse(index, show, std::nullopt, 0).empty());

  Filters action;
  action.action = true;  // threshold over 0.01, 0.1, 0.3, 0.9: position 2.1 -> 0.36
  const auto busy = browse(index, action, std::nullopt, 10);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].score, 0.9);
  Filters none;
  // The library argument restricts the result even when no filter is set.
  EXPECT_EQ(browse(index, none, other, 10).size(), 0u);
  EXPECT_EQ(browse(index, none, std::nullopt, 10).size(), 5u);
  // A shot without motion is still listed, with score 0.0.
  EXPECT_EQ(browse(index, none, std::nullopt, 10)[4].score, 0.0);
  Filters file;
  file.file = e1;
  EXPECT_EQ(browse(index, file, std::nullopt, 10).size(), 1u);
}

TEST_F(BrowseTest, SimilarShots) {
  const auto a = asset(lib, "/m/a.mkv");
  const auto b = asset(other, "/o/b.mkv");
  const auto me = shot(a, 100, 102, axis_vec(8, 0));
  // Its vector equals that of the asked shot, so only its nearness in time can keep it out. Starts
  // less than 12 s apart in one file are left out, and exactly 12.0 s is far enough.
  const auto near_before = shot(a, 88.1, 90, axis_vec(8, 0));     // 11.9 s away
  const auto at_12 = shot(a, 112, 114, axis_vec(8, 0, 0.1f, 1));  // 12.0 s away
  const auto elsewhere = shot(b, 0, 2, axis_vec(8, 0, 0.2f, 1));
  // Its axis is at a right angle to the asked shot's, so the cosine is 0 and falls below the
  // similarity threshold.
  const auto unlike = shot(b, 10, 12, axis_vec(8, 3));
  index.refresh(conn(), model);

  const auto hits = similar_shots(conn(), index, me);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].shot_id, at_12);
  EXPECT_EQ(hits[1].shot_id, elsewhere);
  EXPECT_GE(hits[1].score, thresholds("siglip2-b16-256").similar);
  // Restricting to the first library drops the hit from the other one and leaves the shot at 112
  // s.
  EXPECT_EQ(similar_shots(conn(), index, me, lib).size(), 1u);
  EXPECT_EQ(similar_shots(conn(), index, me, std::nullopt, 1).size(), 1u);
  (void)near_before;
  (void)unlike;

  EXPECT_THROW(similar_shots(conn(), index, "no-such-shot"), ShotNotFound);
  // Deleted since the picture index was built: a clear not-found, and never offered.
  conn().execute("DELETE FROM shots WHERE id = ?", {at_12});
  // The index has not been refreshed and still holds the deleted shot, so results must be checked
  // against the database before they are returned.
  EXPECT_EQ(similar_shots(conn(), index, me).size(), 1u);
  conn().execute("DELETE FROM shots WHERE id = ?", {me});
  try {
    similar_shots(conn(), index, me);
    FAIL() << "expected ShotNotFound";
  } catch (const ShotNotFound& e) {
    EXPECT_STREQ(e.what(), "shot not found");
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
  }
  // A stored shot without a picture vector is not in the index: no similar shots.
  const auto bare = shot(b, 50, 51);
  // The shot exists in the database, so this is an empty answer, unlike the unknown id above,
  // which throws.
  EXPECT_TRUE(similar_shots(conn(), index, bare).empty());
}

}  // namespace
}  // namespace reelkit::search
