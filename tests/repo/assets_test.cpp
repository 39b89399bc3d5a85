/*
 * Runs the functions that insert, replace, move, drop, probe and queue media file rows against a
 * database, and reads the outcome back through get_asset, stage_states and plain SQL counts. A
 * row's id is its lasting identity: transcripts, shots and stage marks hang from it, and it
 * survives both new content at the same path and a move to another path. The move tests call
 * move_vanished_assets, then upsert_asset, then remove_missing_assets. That order matters, because
 * a path that already has a row takes no vanished one, and removal would drop the old row before
 * it could be matched.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/repo/repo_fixture.h"

namespace reelkit::index::testing {
namespace {

using Assets = RepoTest;

TEST_F(Assets, UpsertNewUnchangedAndChangedContent) {
  auto lib = library("L");
  // The braces hold path, size and fingerprint. The pair that comes back is the row's id and
  // whether its content is new or changed.
  auto [id, changed] = upsert_asset(conn(), lib.id, {"/m/a.mkv", 10, "f1"});
  EXPECT_TRUE(changed);
  auto a = get_asset(conn(), id);
  EXPECT_EQ(a->status, "discovered");
  EXPECT_EQ(a->size_bytes, 10);
  EXPECT_EQ(id.size(), 36u);

  // A fixed old date makes a later write to the row visible without waiting for the clock. Show
  // and episode are values that new content has to leave alone, while status and error have to be
  // reset by it.
  conn().execute("UPDATE media_assets SET updated_at = '2000-01-01 00:00:00', show = 'S', "
                 "episode = 3, status = 'indexed', error = 'old' WHERE id = ?", {id});
  set_stage(conn(), id, "probe", 1, "done");
  replace_utterances(conn(), id, "subtitle", {{1, 2, "hi", std::nullopt, std::nullopt, std::nullopt}});
  replace_shots(conn(), id, {{0, 1, 0, "s.jpg", std::nullopt, std::nullopt}}, "m");
  replace_windows(conn(), id, {{0, 2, "hi", "[]", std::nullopt, std::nullopt}});

  // Same fingerprint: nothing is written, not even updated_at.
  auto same = upsert_asset(conn(), lib.id, {"/m/a.mkv", 99, "f1"});
  // The size passed in differs (99 against the stored 10), so the fingerprint alone decides that
  // the content is the same.
  EXPECT_EQ(same, std::make_pair(id, false));
  EXPECT_EQ(get_asset(conn(), id)->updated_at, "2000-01-01 00:00:00");

  // A new fingerprint at a known path updates the row in place: the id stays, but the flag tells
  // the caller to process the file again.
  auto replaced = upsert_asset(conn(), lib.id, {"/m/a.mkv", 20, "f2"});
  EXPECT_EQ(replaced, std::make_pair(id, true));
  a = get_asset(conn(), id);
  EXPECT_EQ(a->status, "discovered");
  EXPECT_FALSE(a->error);
  EXPECT_EQ(a->fingerprint, "f2");
  EXPECT_EQ(a->size_bytes, 20);
  EXPECT_EQ(a->show, "S");
  EXPECT_EQ(a->episode, 3.0);
  EXPECT_NE(a->updated_at, "2000-01-01 00:00:00");
  EXPECT_TRUE(stage_states(conn(), id).empty());
  EXPECT_TRUE(utterances_of(conn(), id).empty());
  EXPECT_TRUE(shots_of(conn(), id).empty());
  // The dialogue window outlives the reset, unlike the utterances and shots, so rows built from
  // the old text can still be read here after a content change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dialogue_windows WHERE asset_id = ?", {id}), 1);
}

TEST_F(Assets, MovedFilesKeepTheirRows) {
  auto lib = library("L");
  // Nothing is created on disk at this path, which is one of the two conditions for a row to count
  // as vanished; the other is its absence from `present`.
  const std::string old_path = (dir() / "old" / "a.mkv").string();
  // The helper takes fingerprint before size, while AssetFile lists size before fingerprint.
  auto id = asset(lib.id, old_path, "fa", 10);
  set_stage(conn(), id, "probe", 1, "done");
  set_stage(conn(), id, "edit_copy", 1, "done");
  set_stage(conn(), id, "transcribe", 1, "done");
  replace_utterances(conn(), id, "transcript", {{0, 1, "line", std::nullopt, std::nullopt, std::nullopt}});
  set_asset_status(conn(), id, "indexed");

  const std::string new_path = (dir() / "new" / "a.mkv").string();
  std::vector<AssetFile> files{{new_path, 10, "fa"}};
  std::unordered_set<std::string> present{new_path};
  // The move rewrites the path of the old row, so the upsert that follows finds it under the new
  // path with an equal fingerprint and reports no change, and the removal finds nothing missing.
  EXPECT_EQ(move_vanished_assets(conn(), lib.id, files, present), 1);
  EXPECT_EQ(upsert_asset(conn(), lib.id, files[0]), std::make_pair(id, false));
  EXPECT_EQ(remove_missing_assets(conn(), lib.id, present), 0);
  auto a = get_asset(conn(), id);
  EXPECT_EQ(a->path, new_path);
  EXPECT_EQ(a->status, "indexed");
  auto states = stage_states(conn(), id);
  // Moving clears the probe and edit_copy marks but keeps transcribe, so only part of the work is
  // due again and the transcript lines stay.
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(states.count("transcribe"), 1u);
  EXPECT_EQ(transcript_lines(conn(), id).size(), 1u);
}

// A row read while its file showed a blank block, moved: unchanged since, it keeps its results;
// modified since (a download completed, then moved out of the client's folder), its results
// go as for a file changed in place.
TEST_F(Assets, AMovedRowReadWithBlankBlocksIsReadAgainOnceModified) {
  // `marked` puts a blank_mtime_ns on the row, and `modified` makes that mark differ from the real
  // mtime of the file. `reread` is the expected changed flag, and also whether stage marks and
  // transcript are gone.
  struct Case {
    const char* name;
    bool marked;
    bool modified;
    bool reread;
  };
  const std::vector<Case> cases = {
      {"read complete, modified since", false, true, false},
      {"read with blank blocks, not modified", true, false, false},
      {"read with blank blocks, modified since", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share their paths and library folder, so the row of the previous case has to go
    // before the next is set up.
    conn().execute("DELETE FROM media_assets");
    auto lib = library("L");
    const std::string old_path = (dir() / "incomplete" / "a.mkv").string();
    const std::string new_path = (dir() / "done" / "a.mkv").string();
    // The file has to exist at its new path, since its real mtime is what the mark is compared
    // with.
    touch(new_path);
    struct stat st {};
    ASSERT_EQ(::stat(new_path.c_str(), &st), 0);
    // The cast comes before the multiplication so that it is done in 64 bits; 2 s and 5 ns give
    // 2000000005.
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto id = asset(lib.id, old_path, "fa", 10);
    set_stage(conn(), id, "transcribe", 1, "done");
    replace_utterances(conn(), id, "transcript", {{0, 1, "line", std::nullopt, std::nullopt, std::nullopt}});
    // A mark equal to the mtime means the file is as it was when read; one 1000 ns earlier means
    // it was written to since. Without a mark the column stays unset and the results are kept.
    if (c.marked)
      conn().execute("UPDATE media_assets SET blank_mtime_ns = ? WHERE id = ?", {c.modified ? ns - 1000 : ns, id});
    std::vector<AssetFile> files{{new_path, 10, "fa"}};
    std::unordered_set<std::string> present{new_path};
    // The move counts in each case, since content key and size match. Only the marked and modified
    // row is then reported as changed, although its fingerprint is still "fa".
    EXPECT_EQ(move_vanished_assets(conn(), lib.id, files, present), 1);
    EXPECT_EQ(upsert_asset(conn(), lib.id, files[0]), std::make_pair(id, c.reread));
    auto a = get_asset(conn(), id);
    EXPECT_EQ(a->path, new_path);
    EXPECT_EQ(a->fingerprint, "fa");
    EXPECT_EQ(stage_states(conn(), id).count("transcribe"), c.reread ? 0u : 1u);
    EXPECT_EQ(transcript_lines(conn(), id).size(), c.reread ? 0u : 1u);
  }
}

TEST_F(Assets, MovesMatchContentKeysOnce) {
  auto lib = library("L");
  // Two vanished copies of the same content, one new path: the one read last moves.
  auto first = asset(lib.id, "/gone/1.mkv", "dup", 5);
  auto second = asset(lib.id, "/gone/2.mkv", "dup", 5);
  // Same fingerprint but another size is another key.
  auto sized = asset(lib.id, "/gone/3.mkv", "k", 7);
  // Vanished from `present` but still on disk: not gone.
  const std::string on_disk = (dir() / "still.mkv").string();
  // The file makes the old path exist, so its row is not up for a move even though the scan did
  // not list it.
  touch(on_disk);
  auto still = asset(lib.id, on_disk, "disk", 1);
  // A new path that already has a row never takes a vanished one.
  auto holder = asset(lib.id, "/here/h.mkv", "other", 1);

  // In order: x and y each take one of the "dup" rows, z has key (k, 8) against the stored (k, 7),
  // the row for d still has its file on disk, and h already has a row of its own. That leaves two
  // moves.
  std::vector<AssetFile> files{{"/new/x.mkv", 5, "dup"},
                               {"/new/y.mkv", 5, "dup"},
                               {"/new/z.mkv", 8, "k"},
                               {"/new/d.mkv", 1, "disk"},
                               {"/here/h.mkv", 5, "dup"}};
  std::unordered_set<std::string> present{"/new/x.mkv", "/new/y.mkv", "/new/z.mkv", "/new/d.mkv",
                                          "/here/h.mkv"};
  EXPECT_EQ(move_vanished_assets(conn(), lib.id, files, present), 2);
  // Both dup rows were gone and two dup files came: each took one, last read first.
  EXPECT_EQ(get_asset(conn(), second)->path, "/new/x.mkv");
  EXPECT_EQ(get_asset(conn(), first)->path, "/new/y.mkv");
  EXPECT_EQ(get_asset(conn(), sized)->path, "/gone/3.mkv");
  EXPECT_EQ(get_asset(conn(), still)->path, on_disk);
  EXPECT_EQ(get_asset(conn(), holder)->fingerprint, "other");
  // Removal goes by `present` alone and does not look at the disk, so the row of still.mkv is
  // dropped together with /gone/3.mkv.
  EXPECT_EQ(remove_missing_assets(conn(), lib.id, present), 2);
  EXPECT_FALSE(get_asset(conn(), sized));
  EXPECT_FALSE(get_asset(conn(), still));
}

TEST_F(Assets, NoVanishedRowsMovesNothing) {
  auto lib = library("L");
  asset(lib.id, "/a.mkv");
  std::unordered_set<std::string> present{"/a.mkv"};
  // The row for /a.mkv is in `present`, which is enough to keep it in place although the test
  // makes no such file. A new path can only take a row that has vanished.
  EXPECT_EQ(move_vanished_assets(conn(), lib.id, {{"/b.mkv", 100, "fp-/a.mkv"}}, present), 0);
  EXPECT_EQ(remove_missing_assets(conn(), lib.id, present), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
}

TEST_F(Assets, SaveProbeWritesEveryColumn) {
  auto lib = library("L");
  auto id = asset(lib.id, "/a.wav");
  ProbeFields video{12.5, 23.976, 1920, 1080, "01:00:00:00", "2024-01-01", true, true,
                    R"({"audio": [], "subtitle": []})"};
  util::json meta = {{"scene", "12"}, {"take", 3}};
  // The start in seconds is its own argument, next to the timecode text in the fields: 01:00:00:00
  // is one hour, 3600.0.
  save_probe(conn(), id, video, 3600.0, meta, std::string("scene 12"));
  auto a = get_asset(conn(), id);
  EXPECT_EQ(a->status, "probed");
  // The kind follows the probe and not the path, which ends in .wav here.
  EXPECT_EQ(a->kind, "video");
  EXPECT_EQ(a->width, 1920);
  EXPECT_EQ(a->has_audio, 1);
  EXPECT_EQ(a->tc_start_sec, 3600.0);
  // The JSON is compared as text, so key order and the space after each colon and comma are part
  // of what is checked.
  EXPECT_EQ(a->meta_json, R"({"scene": "12", "take": 3})");
  EXPECT_EQ(a->search_text, "scene 12");
  EXPECT_EQ(a->streams_json, R"({"audio": [], "subtitle": []})");

  // An error is set first so that the second probe has something to clear.
  set_asset_status(conn(), id, "error", std::string("bad"));
  ProbeFields audio{4.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    false, false, R"({"audio": [], "subtitle": []})"};
  // A second probe replaces the columns instead of merging: the missing width and height overwrite
  // 1920 and 1080, an empty meta object is stored as NULL, and the omitted search text clears
  // "scene 12".
  save_probe(conn(), id, audio, std::nullopt, util::json::object());
  a = get_asset(conn(), id);
  EXPECT_EQ(a->kind, "audio");
  EXPECT_FALSE(a->width);
  EXPECT_FALSE(a->height);
  EXPECT_EQ(a->has_audio, 0);
  EXPECT_FALSE(a->meta_json);
  EXPECT_FALSE(a->search_text);
  EXPECT_FALSE(a->tc_start_sec);
  EXPECT_FALSE(a->error);
  EXPECT_EQ(a->status, "probed");
}

TEST_F(Assets, StatusLanguageAndErrorMarks) {
  auto lib = library("L");
  auto id = asset(lib.id, "/a.mkv");
  conn().execute("UPDATE media_assets SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
  // Setting or clearing the language leaves updated_at alone, unlike the error mark below.
  set_asset_language(conn(), id, std::string("ja"));
  EXPECT_EQ(get_asset(conn(), id)->language, "ja");
  set_asset_language(conn(), id, std::nullopt);
  EXPECT_FALSE(get_asset(conn(), id)->language);
  EXPECT_EQ(get_asset(conn(), id)->updated_at, "2000-01-01 00:00:00");

  mark_asset_error(conn(), id, "probe failed");
  auto a = get_asset(conn(), id);
  EXPECT_EQ(a->status, "error");
  EXPECT_EQ(a->error, "probe failed");
  EXPECT_NE(a->updated_at, "2000-01-01 00:00:00");
  // A status set without an error text clears the earlier error, so the two cannot disagree after
  // a recovery.
  set_asset_status(conn(), id, "indexed");
  EXPECT_FALSE(get_asset(conn(), id)->error);
  // Unknown ids change nothing and raise nothing.
  set_asset_status(conn(), "nope", "indexed");
  set_asset_language(conn(), "nope", std::string("en"));
  // The one indexed row is the asset from above; the unknown id did not create another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE status = 'indexed'"), 1);
}

std::vector<std::string> paths(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.path);
  return out;
}

// Rows with a queue_pos come first in that order, and rows without one follow by path in byte
// order. set_queue_order numbers the listed ids and then the remaining rows in their current
// order, and returns how many positions it handed out.
TEST_F(Assets, QueueOrderAndReordering) {
  auto lib = library("L");
  auto other = library("O");
  // The ids alone come in the same order as the rows.
  auto same_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& row : queue(conn(), lib.id)) ids.push_back(row.id);
    EXPECT_EQ(queue_ids(conn(), lib.id), ids);
  };
  EXPECT_TRUE(queue(conn(), lib.id).empty());
  EXPECT_TRUE(queue_ids(conn(), lib.id).empty());
  EXPECT_EQ(set_queue_order(conn(), lib.id, {}), 0);
  auto b = asset(lib.id, "b");
  auto a = asset(lib.id, "a");
  auto c = asset(lib.id, "C");  // upper case sorts first in byte order
  auto foreign = asset(other.id, "z");
  EXPECT_EQ(paths(queue(conn(), lib.id)), (std::vector<std::string>{"C", "a", "b"}));
  same_ids();
  EXPECT_EQ(paths(list_assets(conn(), lib.id)), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(asset_ids_for_library(conn(), lib.id).size(), 3u);

  // One listed id belongs to this library and two rows remain, which gives 3. The id from the
  // other library and the unknown one are passed over without an error.
  EXPECT_EQ(set_queue_order(conn(), lib.id, {b, foreign, "unknown"}), 3);
  EXPECT_EQ(paths(queue(conn(), lib.id)), (std::vector<std::string>{"b", "C", "a"}));
  same_ids();
  EXPECT_EQ(get_asset(conn(), foreign)->queue_pos, std::nullopt);

  // A newly found file waits behind every ordered one, whatever its path.
  asset(lib.id, "A");
  EXPECT_EQ(paths(queue(conn(), lib.id)), (std::vector<std::string>{"b", "C", "a", "A"}));
  same_ids();

  // An id listed twice stands at its later place and is counted twice.
  EXPECT_EQ(set_queue_order(conn(), lib.id, {a, c, a}), 5);
  EXPECT_EQ(paths(queue(conn(), lib.id)), (std::vector<std::string>{"C", "a", "b", "A"}));
  same_ids();
  // Positions run from 0 through the list and on through the rest: a 0, C 1, a again 2, b 3, A 4.
  // The later write replaces the 0 of a, and the five writes are the count returned.
  EXPECT_EQ(get_asset(conn(), a)->queue_pos, 2.0);
  EXPECT_EQ(get_asset(conn(), b)->queue_pos, 3.0);

  // An empty list freezes the current order.
  EXPECT_EQ(set_queue_order(conn(), lib.id, {}), 4);
  EXPECT_EQ(paths(queue(conn(), lib.id)), (std::vector<std::string>{"C", "a", "b", "A"}));
  same_ids();
  // No row is left without a position, so the next file found will sort behind all of these.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE library_id = ? AND queue_pos IS NULL",
                  {lib.id}),
            0);
}

// Each of the other rows misses one condition: `old` is done at version 2, `skipped` has the
// version but not the status, and `unrelated` has another fingerprint.
TEST_F(Assets, DoneDuplicatesNeedDoneAtTheSameVersion) {
  auto one = library("one");
  auto two = library("two");
  auto me = asset(one.id, "/me.mkv", "same");
  auto old = asset(one.id, "/old.mkv", "same");
  auto skipped = asset(one.id, "/skip.mkv", "same");
  auto copy = asset(two.id, "/copy.mkv", "same");
  auto unrelated = asset(two.id, "/u.mkv", "different");
  set_stage(conn(), me, "visual", 3, "done");
  set_stage(conn(), old, "visual", 2, "done");
  set_stage(conn(), skipped, "visual", 3, "skipped");
  set_stage(conn(), unrelated, "visual", 3, "done");
  // The asset asking is itself done at version 3, so it has to be left out of its own search.
  EXPECT_FALSE(find_done_duplicate(conn(), "same", me, "visual", 3));
  set_stage(conn(), copy, "visual", 3, "done");
  // The match sits in the other library: the search is not limited to the library of the asset
  // asking.
  EXPECT_EQ(find_done_duplicate(conn(), "same", me, "visual", 3), copy);
  EXPECT_FALSE(find_done_duplicate(conn(), "same", me, "transcribe", 3));
  EXPECT_FALSE(find_done_duplicate(conn(), "lonely", me, "visual", 3));
}

}  // namespace
}  // namespace reelkit::index::testing
