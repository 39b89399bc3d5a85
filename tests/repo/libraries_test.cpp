/*
 * Follows libraries from creation through counting, labelling and moving to deletion, and checks
 * what each step does to the files, faces and character groups tied to them. A folder library is
 * identified by its canonical root path, while the single "files" library holds a list of picked
 * paths. Labels go through clean_label once and are copied to asset rows on insert, so a later
 * label change has to reach rows that already exist. Character groups belong to no library, which
 * is why the deletion tests set up two libraries and check what the second one keeps. Columns the
 * helpers do not fill are set with plain SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/repo/repo_fixture.h"

namespace reelkit::index::testing {
namespace {

using Libraries = RepoTest;

TEST_F(Libraries, NewLibraryHasDefaultsAndZeroCounts) {
  auto lib = library("Show");
  EXPECT_EQ(lib.kind, "folder");
  EXPECT_EQ(lib.audio_pref, "original");
  EXPECT_EQ(lib.faces_off, 0);
  EXPECT_EQ(lib.asset_count, 0);
  EXPECT_FALSE(lib.steps_recipe);
  // The root is stored in canonical form, so the expected value is resolved the same way; a
  // temporary folder reached through a symlink would otherwise not compare equal.
  EXPECT_EQ(lib.root_path, std::filesystem::canonical(dir() / "Show").string());
  auto all = list_libraries(conn());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].asset_count, 0);
  EXPECT_EQ(all[0].real_faces, 0);
  asset(lib.id, "/m/a.mkv");
  asset(lib.id, "/m/b.mkv");
  // `lib` holds the values from before the two inserts, so the counts have to be read again.
  EXPECT_EQ(get_library(conn(), lib.id)->asset_count, 2);
  EXPECT_EQ(get_library(conn(), lib.id)->unreadable_count, 0);
}

// A file whose reading failed (status "error") is counted apart; one whose steps failed
// ("partial") is still read.
TEST_F(Libraries, FilesThatCouldNotBeReadAreCounted) {
  auto lib = library("Show");
  auto other = library("Other");
  for (const auto& [path, status] : std::vector<std::pair<std::string, std::string>>{
           {"/m/a.mkv", "indexed"}, {"/m/b.mkv", "error"}, {"/m/c.mkv", "partial"}, {"/m/d.mkv", "error"}}) {
    auto id = asset(lib.id, path);
    conn().execute("UPDATE media_assets SET status = ? WHERE id = ?", {status, id});
  }
  auto one = get_library(conn(), lib.id);
  EXPECT_EQ(one->asset_count, 4);
  // Two of the four rows have status "error". They still count in asset_count, so the number of
  // readable files is the difference of the two.
  EXPECT_EQ(one->unreadable_count, 2);
  auto all = list_libraries(conn());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].unreadable_count, 2);
  EXPECT_EQ(all[1].id, other.id);
  EXPECT_EQ(all[1].unreadable_count, 0);
}

// A missing library shows in the return value, as an empty optional, false or an empty list, and
// not as an exception.
TEST_F(Libraries, UnknownIdsAreNoErrors) {
  EXPECT_FALSE(get_library(conn(), "nope"));
  // This is the same false that a library with faces switched on gives, so the answer does not
  // tell whether the library exists.
  EXPECT_FALSE(faces_off(conn(), "nope"));
  EXPECT_FALSE(delete_library(conn(), "nope"));
  EXPECT_TRUE(delete_face_data(conn(), "nope").empty());
  EXPECT_FALSE(move_library(conn(), "nope", dir()));
}

TEST_F(Libraries, FacesOffReadsTheFlag) {
  auto lib = library("A");
  EXPECT_FALSE(faces_off(conn(), lib.id));
  conn().execute("UPDATE libraries SET faces_off = 1 WHERE id = ?", {lib.id});
  EXPECT_TRUE(faces_off(conn(), lib.id));
}

TEST_F(Libraries, FilesLibraryIsMadeOnceWithItsMarkerRoot) {
  // The first call creates the row and later calls return it, so callers need not check whether it
  // exists.
  auto a = files_library(conn());
  auto b = files_library(conn());
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.kind, "files");
  // The root is a fixed text and not a folder, so this kind of library has nothing on disk to
  // walk.
  EXPECT_EQ(a.root_path, "(individual videos)");
  EXPECT_EQ(a.name, "Individual videos");
  EXPECT_EQ(count("SELECT COUNT(*) FROM libraries"), 1);
}

TEST_F(Libraries, RealFacesNeedsAFaceInLiveFootage) {
  struct Case {
    std::optional<std::string> footage;
    int64_t real_faces;
  };
  // Only "live" counts. A face in footage whose kind is NULL gives 0, just as in drawn or 3d
  // footage.
  const Case cases[] = {{std::nullopt, 0}, {"drawn", 0}, {"3d", 0}, {"live", 1}};
  for (const auto& c : cases) {
    auto lib = library("L-" + c.footage.value_or("null"));
    auto a = asset(lib.id, "/v/" + lib.name + ".mkv");
    conn().execute("UPDATE media_assets SET footage = ? WHERE id = ?",
                   {c.footage ? Value{*c.footage} : Value{Null{}}, a});
    // A face refers to its shot, so the shot is stored first and its id read back before the face
    // is added.
    replace_shots(conn(), a, {{0, 1, 0.5, "t.jpg", std::nullopt, std::nullopt}}, "m");
    add_faces(conn(), shots_of(conn(), a)[0].id, a, {{0, 0, 1, 1, 0.9, "c.jpg"}});
  }
  // A live file without faces does not count either.
  auto bare = library("bare");
  auto b = asset(bare.id, "/v/bare.mkv");
  conn().execute("UPDATE media_assets SET footage = 'live' WHERE id = ?", {b});
  for (const auto& lib : list_libraries(conn())) {
    // Both conditions have to hold: "bare" is live but has no face, and the other libraries have a
    // face but no live footage.
    const int64_t want = lib.name == "L-live" ? 1 : 0;
    EXPECT_EQ(lib.real_faces, want) << lib.name;
  }
}

TEST_F(Libraries, DeleteFaceDataKeepsSharedAndCastGroups) {
  auto one = library("one");
  auto two = library("two");
  auto a1 = asset(one.id, "/one/a.mkv");
  auto a2 = asset(two.id, "/two/b.mkv");
  replace_shots(conn(), a1, {{0, 1, 0, "s1.jpg", std::nullopt, std::nullopt}}, "m");
  replace_shots(conn(), a2, {{0, 1, 0, "s2.jpg", std::nullopt, std::nullopt}}, "m");
  const auto s1 = shots_of(conn(), a1)[0].id;
  const auto s2 = shots_of(conn(), a2)[0].id;
  // Four groups, each with another reason to stay or go: "shared" also has a face in the second
  // library, "lonely" has faces in the first one only, "cast" does too but carries a cast_id, and
  // "idle" has no faces from the start.
  for (const char* id : {"shared", "lonely", "cast", "idle"}) {
    conn().execute("INSERT INTO characters (id, name, source, cast_id) VALUES (?, ?, 'cluster', ?)",
                   {std::string(id), std::string(id),
                    std::string(id) == "cast" ? Value{"anilist:1"} : Value{Null{}}});
  }
  // The offer points at the group that will be deleted, and has to disappear with it.
  conn().execute("INSERT INTO join_offers (group_id, character_id, likeness) VALUES ('lonely', 'x', 0.5)");
  // The crop names say which group each face is going to join; "one-none.jpg" stays without a
  // group.
  add_faces(conn(), s1, a1, {{0, 0, 1, 1, 0.9, "one-shared.jpg"}, {0, 0, 1, 1, 0.9, "one-lonely.jpg"},
                             {0, 0, 1, 1, 0.9, "one-cast.jpg"}, {0, 0, 1, 1, 0.9, "one-none.jpg"}});
  add_faces(conn(), s2, a2, {{0, 0, 1, 1, 0.9, "two-shared.jpg"}});
  for (const char* who : {"shared", "lonely", "cast"}) {
    // The faces are found by crop path, so "cast" is put on one-cast.jpg.
    conn().execute("UPDATE faces SET character_id = ? WHERE crop_path = ?",
                   {std::string(who), "one-" + std::string(who) + ".jpg"});
  }
  conn().execute("UPDATE faces SET character_id = 'shared' WHERE crop_path = 'two-shared.jpg'");
  set_stage(conn(), a1, "characters", 1, "done");
  set_stage(conn(), a1, "visual", 1, "done");
  set_stage(conn(), a2, "characters", 1, "done");
  conn().execute("UPDATE libraries SET steps_recipe = 'r1', faces_off = 1 WHERE id = ?", {one.id});

  // The result lists the crop paths of the removed faces, including the one without a group. They
  // are sorted before the comparison, so the test does not depend on their order.
  auto crops = delete_face_data(conn(), one.id);
  std::sort(crops.begin(), crops.end());
  EXPECT_EQ(crops, (std::vector<std::string>{"one-cast.jpg", "one-lonely.jpg", "one-none.jpg",
                                             "one-shared.jpg"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a1}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a2}), 1);
  // "idle" stays although it has no faces: a group goes only when this call takes its last face
  // and it has no cast_id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN ('shared', 'cast', 'idle')"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 'lonely'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM join_offers"), 0);
  // The characters mark goes with the faces, so that the stage does not count as done without its
  // results. The visual mark and the marks of the other library stay.
  EXPECT_EQ(stage_states(conn(), a1).count("characters"), 0u);
  EXPECT_EQ(stage_states(conn(), a1).count("visual"), 1u);
  EXPECT_EQ(stage_states(conn(), a2).count("characters"), 1u);
  auto after = get_library(conn(), one.id);
  // The recipe is cleared but faces_off keeps its value, so deleting the face data does not switch
  // faces back on.
  EXPECT_FALSE(after->steps_recipe);
  EXPECT_EQ(after->faces_off, 1);
}

TEST_F(Libraries, DeleteLibraryTakesEverythingOfItsFilesButNotCharacters) {
  auto lib = library("gone");
  auto keep = library("kept");
  auto a = asset(lib.id, "/g/a.mkv");
  auto k = asset(keep.id, "/k/a.mkv");
  create_job(conn(), lib.id, "index");
  set_stage(conn(), a, "probe", 1, "done");
  replace_utterances(conn(), a, "transcript", {{0, 1, "hello", std::nullopt, std::nullopt, std::nullopt}});
  replace_shots(conn(), a, {{0, 1, 0, "s.jpg", std::nullopt, std::nullopt}}, "m");
  add_faces(conn(), shots_of(conn(), a)[0].id, a, {{0, 0, 1, 1, 0.9, "c.jpg"}});
  conn().execute("INSERT INTO characters (id, name, source) VALUES ('c', 'C', 'user')");
  // The only face of the character lies in the library about to be deleted, which makes this the
  // case where the character could be lost with it.
  conn().execute("UPDATE faces SET character_id = 'c'");
  set_stage(conn(), k, "probe", 1, "done");

  EXPECT_TRUE(delete_library(conn(), lib.id));
  EXPECT_FALSE(get_library(conn(), lib.id));
  // These tables can be checked without a filter because the kept library has rows only in
  // media_assets and asset_stages.
  for (const char* table : {"jobs", "faces", "shots", "utterances"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_stages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters"), 1);
  // The result says whether a library was there to delete, so a repeated call gives false and does
  // no harm.
  EXPECT_FALSE(delete_library(conn(), lib.id));
}

TEST_F(Libraries, CreateLibraryReusesTheCanonicalFolder) {
  auto first = library("Series");
  auto a = asset(first.id, "/s/1.mkv");
  // Another spelling of the same folder, a new name and a blank label: nothing changes.
  auto again = create_library(conn(), dir() / "Series" / ".." / "Series", std::string("Other"),
                              std::string("  \t "));
  // The path is resolved before the lookup, so "Series/../Series" finds the first library. A blank
  // label counts as no label given and would not clear an existing one either way.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "Series");
  EXPECT_FALSE(again.show_label);
  // A real label on a folder already known is stored, and also reaches the files indexed earlier.
  auto labelled = create_library(conn(), dir() / "Series", std::nullopt, std::string(" Big  Show "));
  EXPECT_EQ(labelled.show_label, "Big Show");
  EXPECT_EQ(get_asset(conn(), a)->show_label, "Big Show");
  EXPECT_EQ(count("SELECT COUNT(*) FROM libraries"), 1);
  // Without a name the folder's last component names it.
  std::filesystem::create_directories(dir() / "Named");
  // Appending an empty component leaves a trailing separator, for which path::filename() is empty,
  // so the name cannot be taken from the path as given.
  EXPECT_EQ(create_library(conn(), dir() / "Named" / "").name, "Named");
}

TEST_F(Libraries, MoveLibraryKeepsFilesAndRefusesATakenFolder) {
  auto a = library("a");
  auto b = library("b");
  auto f = asset(a.id, "/a/x.mkv");
  auto moved = move_library(conn(), a.id, dir() / "c");
  ASSERT_TRUE(moved);
  // The test never creates "c", so the target need not exist beforehand. weakly_canonical accepts
  // missing components where canonical would fail.
  EXPECT_EQ(moved->root_path, std::filesystem::weakly_canonical(dir() / "c").string());
  EXPECT_EQ(get_asset(conn(), f)->library_id, a.id);
  // Library b already has this root. The refusal comes from the database as an exception, unlike
  // the empty result for an unknown id.
  EXPECT_THROW(move_library(conn(), a.id, dir() / "b"), SqliteError);
}

// Blanks at the ends are trimmed, inner runs of white space become one space, the rest is cut to
// 120 characters, and a label with nothing left becomes nullopt.
TEST(CleanLabel, Table) {
  const std::string letters130(130, 'a');
  // Character 120 is the space, so the cut keeps it and drops "tail". Trimming comes before the
  // cut, which is why a cleaned label can end in a blank.
  const std::string blank_at_120 = std::string(119, 'b') + " " + "tail";
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // The last row has 119 letters and two accented ones of two bytes each; the result keeps 120
  // characters in 121 bytes, so the limit counts characters and a cut never splits one. The
  // literal before "B" is closed early because B is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},  // ideographic space only
      {"  Big\t\tRed \n Film  ", "Big Red Film"},
      {"A\xC2\xA0\xC2\xA0" "B", "A B"},  // no-break spaces are white space too
      {letters130, std::string(120, 'a')},
      {blank_at_120, std::string(119, 'b') + " "},
      {std::string(119, 'x') + "\xC3\xA9\xC3\xA9", std::string(119, 'x') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_label(c.in), c.out) << c.in.value_or("<none>");
  }
}

TEST_F(Libraries, PickedFilesAreListedOnceAndLabelled) {
  auto files = files_library(conn());
  const auto d = dir() / "picked";
  std::filesystem::create_directories(d);
  // Entries are stored under the canonical path, so lookups by path below use `real` while the
  // calls pass the plain spelling.
  const auto real = std::filesystem::canonical(d);
  const std::string a = (real / "a.mkv").string();
  // Two of the three spellings resolve to a.mkv, so two entries are new. The files themselves are
  // never created; only their folder is.
  EXPECT_EQ(add_library_files(conn(), files.id, {d / "a.mkv", d / "." / "a.mkv", d / "b.mkv"}), 2);
  auto indexed = asset(files.id, a);
  // Nothing is added, hence 0, but the label is still cleaned and written to the existing entry
  // and to the asset indexed under that path.
  EXPECT_EQ(add_library_files(conn(), files.id, {d / "a.mkv"}, std::string("Label  X")), 0);
  EXPECT_EQ(text("SELECT show_label FROM library_files WHERE path = ?", {a}), "Label X");
  EXPECT_EQ(get_asset(conn(), indexed)->show_label, "Label X");
  EXPECT_FALSE(get_library(conn(), files.id)->show_label);
  EXPECT_EQ(library_files(conn(), files.id),
            (std::vector<std::string>{a, (real / "b.mkv").string()}));
  // Neither its entry nor the files library has a label: a new file gets none.
  auto b = asset(files.id, (real / "b.mkv").string());
  EXPECT_FALSE(get_asset(conn(), b)->show_label);

  // The result tells whether the path was on the list, while the indexed row goes in either case.
  EXPECT_TRUE(remove_library_file(conn(), files.id, a));
  EXPECT_FALSE(get_asset(conn(), indexed));
  // Never listed, but indexed under that path: still removed from the index.
  auto stray = asset(files.id, "/elsewhere/c.mkv");
  EXPECT_FALSE(remove_library_file(conn(), files.id, "/elsewhere/c.mkv"));
  EXPECT_FALSE(get_asset(conn(), stray));
}

// A label cut with a blank as its 120th character keeps that blank on every way in.
TEST_F(Libraries, CutLabelIsStoredAsCleanedOnce) {
  const std::string label = std::string(119, 'b') + " tail";
  // Cleaning this value a second time would trim the trailing blank and give 119 characters, so
  // each way in must clean exactly once for the stored labels to agree.
  const auto cleaned = clean_label(label);
  ASSERT_EQ(cleaned, std::string(119, 'b') + " ");
  EXPECT_EQ(library("fresh", label).show_label, cleaned);
  library("reused");
  auto reused = create_library(conn(), dir() / "reused", std::nullopt, label);
  EXPECT_EQ(reused.show_label, cleaned);
  auto files = files_library(conn());
  std::filesystem::create_directories(dir() / "p");
  const auto picked = std::filesystem::canonical(dir() / "p") / "a.mkv";
  add_library_files(conn(), files.id, {picked}, label);
  EXPECT_EQ(text("SELECT show_label FROM library_files WHERE path = ?", {picked.string()}), cleaned);
}

TEST_F(Libraries, SetShowLabelCountsIndexedFiles) {
  auto lib = library("lib");
  auto other = library("other");
  asset(lib.id, "/l/1.mkv");
  asset(lib.id, "/l/2.mkv");
  // The same path in another library: a label change must stay within its own library.
  asset(other.id, "/l/1.mkv");
  EXPECT_EQ(set_show_label(conn(), lib.id, std::string("S")), 2);
  EXPECT_EQ(set_show_label(conn(), lib.id, std::string("S")), 2);  // unchanged still counts
  EXPECT_EQ(get_library(conn(), lib.id)->show_label, "S");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE show_label = 'S'"), 2);

  // A list of paths narrows the change to those files and leaves the library's own label at "S".
  // The count is 2 although only one row of this library has a listed path.
  EXPECT_EQ(set_show_label(conn(), lib.id, std::string("T"),
                           std::vector<std::string>{"/l/1.mkv", "/l/1.mkv", "/l/none.mkv"}),
            2);
  EXPECT_EQ(get_library(conn(), lib.id)->show_label, "S");
  // An empty list means no files at all, whereas leaving the list out means the whole library.
  EXPECT_EQ(set_show_label(conn(), lib.id, std::string("U"), std::vector<std::string>{}), 0);
  EXPECT_EQ(set_show_label(conn(), lib.id, std::string("  ")), 2);  // a blank label clears
  // The file labelled "T" by path is cleared as well: a change to the whole library overrides
  // labels set on single files.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE show_label IS NOT NULL"), 0);
}

// The label is looked up when the asset row is inserted, so the entries are added before the
// assets that should take their label.
TEST_F(Libraries, NewFilesTakeTheirLabelFromTheirEntryElseTheLibrary) {
  auto lib = library("labelled", std::string("Lib Show"));
  auto files = files_library(conn());
  std::filesystem::create_directories(dir() / "p");
  const auto d = std::filesystem::canonical(dir() / "p");
  add_library_files(conn(), files.id, {d / "own.mkv"}, std::string("Own Show"));
  add_library_files(conn(), files.id, {d / "bare.mkv"});
  EXPECT_EQ(get_asset(conn(), asset(lib.id, "/x/new.mkv"))->show_label, "Lib Show");
  EXPECT_EQ(get_asset(conn(), asset(files.id, (d / "own.mkv").string()))->show_label, "Own Show");
  EXPECT_FALSE(get_asset(conn(), asset(files.id, (d / "bare.mkv").string()))->show_label);
}

}  // namespace
}  // namespace reelkit::index::testing
