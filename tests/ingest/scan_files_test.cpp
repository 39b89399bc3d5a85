/*
 * Checks what a library scan may conclude from what it finds on disk: which files are present,
 * which indexed rows must stay, and which files are ready to be read. Discovery comes first and
 * yields the found files and the paths to keep; a second step sorts files into ready and waiting
 * ones. Both take a set of replaceable functions, so tests start from the real ones and swap in a
 * folder that vanishes, an unreadable place, or a chosen download state. The index itself is a
 * real database from the fixture.
 */
#include "reelkit/ingest/scan_files.h"

#include <gtest/gtest.h>

#include "reelkit/index/repo/libraries.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(KeptRows, PlacesAndSeparators) {
  // "Season 1" is a plain string prefix of "Season 10", so matching must stop at a separator:
  // after "/m/Season 1" comes "/" in the first path but "0" in the second.
  const Paths indexed = {"/m/Season 1/e1.mkv", "/m/Season 10/e1.mkv", "/m/Season 1/sub/e2.mkv", "/m/other.mkv",
                         "/m/locked.mkv"};
  struct Case {
    const char* name;
    Paths blocked;
    Paths want;
  };
  // Blocked places are compared with their trailing separators of either kind removed. The result
  // follows the order of the indexed rows, not of the blocked list, and a place listed twice does
  // not repeat its rows.
  const std::vector<Case> cases = {
      {"folder keeps its files, not a sibling that extends its name", {"/m/Season 1"},
       {"/m/Season 1/e1.mkv", "/m/Season 1/sub/e2.mkv"}},
      {"trailing slash", {"/m/Season 1/"}, {"/m/Season 1/e1.mkv", "/m/Season 1/sub/e2.mkv"}},
      {"trailing backslashes and slashes", {"/m/Season 1\\/"}, {"/m/Season 1/e1.mkv", "/m/Season 1/sub/e2.mkv"}},
      {"a file equal to an unreadable path", {"/m/locked.mkv"}, {"/m/locked.mkv"}},
      {"nothing under it", {"/elsewhere"}, {}},
      {"indexed order kept, places counted once", {"/m/Season 10", "/m/Season 1", "/m/Season 1"},
       {"/m/Season 1/e1.mkv", "/m/Season 10/e1.mkv", "/m/Season 1/sub/e2.mkv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(indexed, c.blocked), c.want) << c.name;
}

struct DiscoverTest : ::testing::Test, testing::IndexFixture {
  fs::path root;
  index::Library lib;
  void SetUp() override {
    root = media_folder("lib");
    lib = library(root);
    // Takes the path as the library holds it, so that paths built from root match those in
    // messages and in the keep set.
    root = lib.root_path;
  }
};

TEST_F(DiscoverTest, RefusesWhatCannotBeTrusted) {
  // Folder missing before the walk.
  index::Library gone = lib;
  // Changes only this copy, so the later steps still scan the real folder through lib.
  gone.root_path = (scratch / "missing").string();
  try {
    discover_library(*db, gone);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Folder not found: " + gone.root_path +
                                         ". If it's on an external or network drive, connect it and rescan. "
                                         "Nothing was removed from the index.");
  }
  // The folder vanishing during the walk.
  auto seams = real_discovery();
  int calls = 0;
  // Says yes to the first call and no afterwards: the folder is there when the scan starts and
  // gone when it is asked about again. Without the second question, a drive lost midway would look
  // like a folder whose files were deleted.
  seams.is_folder = [&](const fs::path&) { return ++calls == 1; };
  try {
    discover_library(*db, lib, seams);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), lib.root_path +
                                         " stopped answering during the scan. Connect it and rescan. Nothing was "
                                         "removed from the index.");
  }
  // An empty walk where files were indexed.
  for (int i = 0; i < 120; ++i) asset(lib.id, (root / ("e" + std::to_string(i) + ".mkv")).string());
  // The 120 rows have no files on disk, so the walk succeeds but finds nothing. Accepting that
  // result would count the whole library as removed.
  try {
    discover_library(*db, lib);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No media found in " + lib.root_path +
                                         ", but 120 files were indexed before. The drive may be offline or the "
                                         "files moved; nothing was removed.");
  }
}

TEST_F(DiscoverTest, NewEmptyLibraryAndUnreadablePlaces) {
  // An empty walk is an error only when rows exist; a new library with none simply gives empty
  // results.
  auto found = discover_library(*db, lib);
  EXPECT_TRUE(found.files.empty());
  EXPECT_TRUE(found.keep.empty());

  fs::create_directories(root / "a");
  fs::create_directories(root / "ab");
  testing::IndexFixture::write_media(root / "a" / "x.mkv", 1);
  testing::IndexFixture::write_media(root / "top.mkv", 2);
  testing::IndexFixture::write_media(root / "notes.txt", 3);
  asset(lib.id, (root / "a" / "old.mkv").string());
  asset(lib.id, (root / "ab" / "gone.mkv").string());
  auto seams = real_discovery();
  // Walks for real but also reports "a" as unreadable, so a partly readable folder can be tested
  // without changing permissions.
  seams.walk = [&](const fs::path& r, std::vector<fs::path>* unreadable) {
    unreadable->push_back(r / "a" / "");  // the folder reported with a trailing separator
    return media::discover(r, nullptr);
  };
  found = discover_library(*db, lib, seams);
  // x.mkv and top.mkv; notes.txt is not media. A file seen under an unreadable place still counts
  // as found.
  ASSERT_EQ(found.files.size(), 2u);
  // The keep set joins two sources: rows under unreadable places, as old.mkv, and files just
  // found, as top.mkv. The folder "ab" was read, so its missing gone.mkv is not kept, although
  // "ab" begins with "a".
  EXPECT_TRUE(found.keep.count((root / "a" / "old.mkv").string()));
  EXPECT_FALSE(found.keep.count((root / "ab" / "gone.mkv").string()));
  EXPECT_TRUE(found.keep.count((root / "top.mkv").string()));
}

TEST_F(DiscoverTest, PickedFilesKeepEveryListedPath) {
  auto picked = db->session([&](index::Connection& c) { return index::files_library(c); });
  testing::IndexFixture::write_media(root / "here.mkv", 1);
  db->session([&](index::Connection& c) {
    index::add_library_files(c, picked.id, {root / "here.mkv", root / "offline.mkv"});
  });
  // Fetched again because the first copy dates from before the two paths were listed.
  picked = *db->session([&](index::Connection& c) { return index::get_library(c, picked.id); });
  auto found = discover_library(*db, picked);
  ASSERT_EQ(found.files.size(), 1u);
  EXPECT_EQ(found.files[0].path, root / "here.mkv");
  // offline.mkv is not on disk, so it is not among the found files, yet its path is kept: a picked
  // file that cannot be reached must not lose its row.
  EXPECT_EQ(found.keep.size(), 2u);
}

TEST_F(DiscoverTest, FilesStillDownloadingWait) {
  std::vector<media::DiscoveredFile> files = {
      {root / "known.mkv", 400000, "fp-known"}, {root / "new.mkv", 300000, "fp-new"}, {root / "ok.mkv", 300000, "fp-ok"}};
  // The same size and fingerprint as the first file, but indexed under another path.
  db->session([&](index::Connection& c) { index::upsert_asset(c, lib.id, {"/elsewhere/known.mkv", 400000, "fp-known"}); });
  auto seams = real_discovery();
  std::vector<std::string> tested;
  seams.check_download = [&](const fs::path& p, int64_t) {
    tested.push_back(p.filename().string());
    const bool waits = p.filename() != "ok.mkv";
    // The first flag reports blank blocks and the second that the file must wait; here both are
    // set for the two files other than ok.mkv.
    return media::DownloadCheck{waits, waits, 1};
  };
  auto done = complete_files(*db, lib.id, files, seams);
  ASSERT_EQ(done.ready.size(), 1u);
  EXPECT_EQ(done.ready[0].fingerprint, "fp-ok");
  // A copy of content the library holds elsewhere has the same head and tail while its middle
  // is still being downloaded: it is tested, and waits, as a new file does.
  ASSERT_EQ(done.waiting.size(), 2u);
  EXPECT_EQ(done.waiting[0].fingerprint, "fp-known");
  EXPECT_EQ(done.waiting[1].fingerprint, "fp-new");
  EXPECT_EQ(tested, (std::vector<std::string>{"known.mkv", "new.mkv", "ok.mkv"}));
  EXPECT_TRUE(done.reread.empty());
}

// A file scanned while it still had a blank block keeps the modification time it had; once
// that time changes, the fingerprint's "same content" no longer holds and the file is taken as
// a new one would be: tested, and read again when it is ready.
TEST_F(DiscoverTest, FilesScannedWithBlankBlocksAreReadAgainOnceModified) {
  using Mark = std::optional<int64_t>;
  // One file at one path: the row left by an earlier scan, what the disk and the download test say
  // now, and the expected outcome.
  struct Case {
    const char* name;
    Mark mark;                   // the row's blank_mtime_ns, or no row when fingerprint is empty
    const char* row_fingerprint; // "" : no row at this path
    int64_t modified;            // the file's modification time now
    media::DownloadCheck check;  // what the download test sees now
    bool tested;
    bool waits;
    bool reread;
    // Two levels of optional: an empty outer one means the scan reports no change for the path,
    // Mark() reports that the mark is cleared, and Mark(50) sets it to 50.
    std::optional<Mark> kept;    // what the scan keeps in the row (none: left as it is)
  };
  const media::DownloadCheck complete{false, false, 50};
  const media::DownloadCheck holes_waiting{true, true, 50};
  const media::DownloadCheck holes_settled{true, false, 50};
  // In the third case mark 40 differs from time 50, so the file is tested; with no holes left it
  // is ready, read again, and its mark cleared. In the fourth it must wait and the mark stays 40,
  // so the next scan still sees a difference. In the last the fingerprint itself has changed, so
  // no reread is flagged.
  const std::vector<Case> cases = {
      {"unchanged, complete when read", std::nullopt, "fp", 50, complete, false, false, false, std::nullopt},
      {"read with holes, not modified since", Mark(40), "fp", 40, holes_settled, false, false, false, std::nullopt},
      {"read with holes, filled in since", Mark(40), "fp", 50, complete, true, false, true, Mark()},
      {"read with holes, still being written", Mark(40), "fp", 50, holes_waiting, true, true, false, std::nullopt},
      {"read with holes, modified, holes left", Mark(40), "fp", 50, holes_settled, true, false, true, Mark(50)},
      {"new file with settled holes", std::nullopt, "", 50, holes_settled, true, false, false, Mark(50)},
      {"new complete file", std::nullopt, "", 50, complete, true, false, false, Mark()},
      {"content changed at the path, complete", Mark(40), "fp-old", 50, complete, true, false, false, Mark()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a row left by the previous case would decide the next.
    db->session([&](index::Connection& conn) { conn.execute("DELETE FROM media_assets"); });
    const fs::path path = root / "take.mkv";
    if (*c.row_fingerprint) {
      db->session([&](index::Connection& conn) {
        index::upsert_asset(conn, lib.id, {path.string(), 300000, c.row_fingerprint});
        index::Value v = index::Null{};
        if (c.mark) v = *c.mark;
        // Needs no WHERE, since the row just inserted is the only one in the table.
        conn.execute("UPDATE media_assets SET blank_mtime_ns = ?", {v});
      });
    }
    auto seams = real_discovery();
    bool tested = false;
    seams.check_download = [&](const fs::path&, int64_t) {
      tested = true;
      return c.check;
    };
    seams.modified_ns = [&](const fs::path&) { return std::optional<int64_t>(c.modified); };
    auto done = complete_files(*db, lib.id, {{path, 300000, "fp"}}, seams);
    EXPECT_EQ(tested, c.tested);
    EXPECT_EQ(done.waiting.size(), c.waits ? 1u : 0u);
    EXPECT_EQ(done.ready.size(), c.waits ? 0u : 1u);
    EXPECT_EQ(done.reread.count(path.string()), c.reread ? 1u : 0u);
    auto kept = done.blank_since.find(path.string());
    if (c.kept) {
      // Stops before the next line would dereference the end iterator.
      ASSERT_NE(kept, done.blank_since.end());
      EXPECT_EQ(kept->second, *c.kept);
    } else {
      EXPECT_EQ(kept, done.blank_since.end());
    }
  }
}

}  // namespace
}  // namespace reelkit::ingest
