/*
 * Checks the disk-space helpers: how byte counts are written, when too little free space raises
 * LowDiskSpace, how folder sizes are added up and what the usage report holds. Real files and
 * links are laid out under a Scratch folder, while FreeBytesOverride replaces the free-space query
 * with a lambda for as long as the object lives. Sizes therefore come from the real file system
 * and free space mostly from a fake. A fake has to be in scope before the call it is meant to
 * steer.
 */
#include "reelkit/settings/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <vector>

#include "tests/settings/scratch.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;
using testing::write_text;

// The unit is picked from the magnitude before rounding, so 1048575 stays in KB and reads "1024
// KB" instead of "1.0 MB". Halves in KB go to the even neighbour: 1536 is 1.5 and 2560 is 2.5, and
// both give 2. TB is the largest unit, so 2^60 bytes become 1048576.0 TB. A negative count takes
// the same unit as its positive twin.
TEST(Human, UnitBorders) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {314572800, "300.0 MB"},
      {20971520, "20.0 MB"},
      {1610612736, "1.5 GB"},
      {std::ldexp(1.0, 50), "1024.0 TB"},
      {std::ldexp(1.0, 60), "1048576.0 TB"},
      {-2048, "-2 KB"},
      {-1023, "-1023 B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human(n), text) << n;
}

// A request passes when free is at least needed plus the reserve: GB + 500 covers 500 B and 1 GB,
// GB + 499 does not. One byte below half a GB fails yet still prints as 512.0 MB, because the
// figure in the sentence is rounded. The sentences name "/", so the scratch folder has to lie on
// the root file system.
TEST(EnsureFree, BoundariesAndSentence) {
  struct Case {
    std::int64_t free;
    std::int64_t needed;
    double reserve_gb;
    const char* sentence;  // nullptr: passes
  };
  const std::int64_t MiB = 1048576;
  const std::vector<Case> cases = {
      {GB + 500, 500, 1.0, nullptr},
      {GB + 499, 500, 1.0,
       "Not enough disk space on / for indexing: needs 500 B and keeps 1 GB free, but only "
       "1.0 GB is available. Free up space, then rescan to continue."},
      {300 * MiB, 0, 1.0,
       "Not enough disk space on / for indexing: needs 0 B and keeps 1 GB free, but only "
       "300.0 MB is available. Free up space, then rescan to continue."},
      {GB, 0, 1.0, nullptr},
      {100, 100, 0.0, nullptr},
      {100, 101, 0.0,
       "Not enough disk space on / for indexing: needs 101 B and keeps 0 GB free, but only "
       "100 B is available. Free up space, then rescan to continue."},
      {536870912, 0, 0.5, nullptr},
      {536870911, 0, 0.5,
       "Not enough disk space on / for indexing: needs 0 B and keeps 0.5 GB free, but only "
       "512.0 MB is available. Free up space, then rescan to continue."},
      {3 * GB, 2 * GB, 2.5,
       "Not enough disk space on / for indexing: needs 2.0 GB and keeps 2.5 GB free, but only "
       "3.0 GB is available. Free up space, then rescan to continue."},
  };
  Scratch tmp;
  for (const auto& c : cases) {
    // Lives for one case: the lambda holds c by reference, so the fake must be gone before the
    // loop moves on.
    FreeBytesOverride fake([&](const fs::path&) { return c.free; });
    if (!c.sentence) {
      EXPECT_NO_THROW(ensure_free(tmp.root(), c.needed, c.reserve_gb, "indexing"))
          << c.free << " " << c.needed;
      continue;
    }
    try {
      ensure_free(tmp.root(), c.needed, c.reserve_gb, "indexing");
      // Reached when nothing was thrown. The failure is recorded without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "passed with " << c.free << " free";
    } catch (const LowDiskSpace& e) {
      EXPECT_EQ(std::string(e.what()), c.sentence);
      // A request that meets it is answered with the same facts and its own next step.
      std::string for_request = c.sentence;
      // Cuts from the last match to the end, so "then rescan to continue." turns into "then try
      // again." and the facts before it must stay identical.
      for_request.replace(for_request.rfind("rescan to continue."), std::string::npos, "try again.");
      EXPECT_EQ(e.for_request(), for_request);
    }
  }
}

TEST(EnsureFree, MeasuresTheNearestExistingFolder) {
  Scratch tmp;
  std::vector<fs::path> asked;
  // With zero bytes free, a request for 1 byte fails even without a reserve, and the recorded path
  // shows which folder the query was made for.
  FreeBytesOverride fake([&](const fs::path& p) {
    asked.push_back(p);
    return std::int64_t{0};
  });
  EXPECT_THROW(ensure_free(tmp / "not/yet/made", 1, 0.0, "x"), LowDiskSpace);
  // Asserted, not just expected, since asked[0] below would read past the end of an empty vector.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], tmp.root());
  EXPECT_FALSE(fs::exists(tmp / "not")) << "the check creates nothing";
  struct stat tmp_st {}, root_st {};
  // Equal device numbers mean the scratch folder shares the file system of "/". Where temporary
  // files have a mount of their own, "/" would be the wrong answer, so the check is left out.
  if (::stat(tmp.root().c_str(), &tmp_st) == 0 && ::stat("/", &root_st) == 0 && tmp_st.st_dev == root_st.st_dev) {
    EXPECT_EQ(drive_of(tmp / "not/yet/made"), "/");
  }
  // A folder on another mounted file system is named by that file system's mount folder.
  struct stat shm {}, dev {};
  if (::stat("/dev/shm", &shm) == 0 && ::stat("/dev", &dev) == 0 && shm.st_dev != dev.st_dev) {
    EXPECT_EQ(drive_of("/dev/shm/not/yet"), "/dev/shm");
  }
  EXPECT_EQ(existing_ancestor(tmp / "not/yet"), tmp.root());
  EXPECT_EQ(existing_ancestor("/no-such-top-folder/a"), fs::path("/"));
}

// An override hides the one before it and hands back to it when destroyed: 9 inside the inner
// block, 7 after it, the real figure once both are gone.
TEST(EnsureFree, OverridesNestAndTheRealQueryAnswers) {
  Scratch tmp;
  EXPECT_GT(free_bytes(tmp.root()), 0);
  {
    FreeBytesOverride outer([](const fs::path&) { return std::int64_t{7}; });
    {
      FreeBytesOverride inner([](const fs::path&) { return std::int64_t{9}; });
      EXPECT_EQ(free_bytes(tmp.root()), 9);
    }
    EXPECT_EQ(free_bytes(tmp.root()), 7);
  }
  // A missing path is answered too, and a figure above 7 shows that the outer fake no longer
  // replies.
  EXPECT_GT(free_bytes(tmp / "missing"), 7);
}

// A tree with files, nested folders and links that must not count.
void make_tree(const fs::path& root) {
  // The regular files under root add up to 100 + 0 + 20 + 3 = 123 bytes, the figure the size
  // checks rely on.
  write_text(root / "a.bin", std::string(100, 'a'));
  write_text(root / "empty", "");
  write_text(root / "d1" / "b.bin", std::string(20, 'b'));
  write_text(root / "d1" / "d2" / "d3" / "c.bin", std::string(3, 'c'));
  // Lies beside root, so a walk can reach it through the links alone; following one of them would
  // add 5000 to the 123.
  write_text(root.parent_path() / "outside" / "big.bin", std::string(5000, 'x'));
  fs::create_symlink(root.parent_path() / "outside", root / "d1" / "linked-folder");
  fs::create_symlink(root.parent_path() / "outside" / "big.bin", root / "linked-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
}

TEST(DirSize, CountsRegularFilesNotLinks) {
  Scratch tmp;
  fs::path root = tmp / "tree";
  make_tree(root);
  EXPECT_EQ(dir_size(root), 123u);
  EXPECT_EQ(dir_size(tmp / "missing"), 0u);
  std::map<std::string, std::uintmax_t> seen;
  for_each_file(root, [&](const fs::path& p, std::uintmax_t size) {
    seen[p.lexically_relative(root).string()] = size;
  });
  std::map<std::string, std::uintmax_t> expected = {
      {"a.bin", 100}, {"empty", 0}, {"d1/b.bin", 20}, {"d1/d2/d3/c.bin", 3}};
  EXPECT_EQ(seen, expected);

  // A starting folder that is itself a link is still listed.
  fs::create_symlink(root, tmp / "via-link");
  EXPECT_EQ(dir_size(tmp / "via-link"), 123u);

  // path_size follows a link that is named directly, hence 5000 for linked-file, although dir_size
  // skips the same link inside the tree. The folder d1 gives 20 + 3 = 23, and a path that leads
  // nowhere gives 0 instead of an error.
  const std::vector<std::pair<fs::path, std::uintmax_t>> sizes = {{root / "a.bin", 100},
                                                                  {root / "linked-file", 5000},
                                                                  {root / "d1", 23},
                                                                  {root / "dangling", 0},
                                                                  {tmp / "missing", 0}};
  for (const auto& [p, n] : sizes) EXPECT_EQ(path_size(p), n) << p;
  // The link itself is examined, not its target, so a dangling link still counts as one.
  EXPECT_TRUE(is_link(root / "linked-file"));
  EXPECT_TRUE(is_link(root / "dangling"));
  EXPECT_FALSE(is_link(root / "a.bin"));
  EXPECT_FALSE(is_link(tmp / "missing"));
}

TEST(DirSize, UnreadableSubfolderIsSkipped) {
  Scratch tmp;
  fs::path root = tmp / "tree";
  write_text(root / "ok.bin", std::string(10, 'o'));
  write_text(root / "locked" / "hidden.bin", std::string(1000, 'h'));
  write_text(root / "z" / "after.bin", std::string(5, 'z'));
  // The walk may run as another user, who needs search permission on these folders to reach the
  // files.
  fs::permissions(tmp.root(), fs::perms::all);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "z", fs::perms::all);
  fs::permissions(root / "z" / "after.bin", fs::perms::all);
  fs::permissions(root / "ok.bin", fs::perms::all);
  // Locked last, because an ordinary user could not create hidden.bin in a folder without
  // permissions.
  fs::permissions(root / "locked", fs::perms::none);
  // Root reads every folder, so the walk runs as an unprivileged user in a child.
  int pipe_fds[2];
  // The pipe carries the size back, which leaves the child's exit code free to tell a failed
  // change of user (3) from a short write (4).
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    unsigned long long n = dir_size(root);
    ssize_t w = write(pipe_fds[1], &n, sizeof n);
    // _exit skips destructors and exit handlers, so the child doesn't run the cleanup that belongs
    // to the parent.
    _exit(w == sizeof n ? 0 : 4);
  }
  // With the parent's copy of the write end closed, read returns 0 if the child dies early,
  // instead of blocking forever.
  close(pipe_fds[1]);
  unsigned long long n = 0;
  ASSERT_EQ(read(pipe_fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 10 + 5: the 1000 locked bytes are left out, and meeting them doesn't end the walk or lose the
  // other files.
  EXPECT_EQ(n, 15u);
  // Without access again, a non-root owner could not empty and remove the folder.
  fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST(FolderAbsent, OnlyTheFolderItselfCounts) {
  Scratch tmp;
  write_text(tmp / "file", "x");
  fs::create_directories(tmp / "present");
  fs::create_directory_symlink(tmp / "present", tmp / "link");
  fs::create_directory_symlink(tmp / "vanished", tmp / "dangling");
  // Absent means that the path does not lead to a folder. A link to a folder is therefore present,
  // while a plain file, a dangling link and a name of 5000 characters, too long to look up, are
  // absent without an exception.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {tmp / "present", false},
      {tmp / "link", false},
      {tmp.root(), false},
      {tmp / "mount", true},  // the parent exists, the folder does not: an unplugged drive
      {tmp / "gone" / "Reelkit", true},
      {tmp / "file", true},
      {tmp / "file" / "below", true},
      {tmp / "dangling", true},
      {tmp / std::string(5000, 'n'), true},
  };
  for (const auto& [path, absent] : cases) EXPECT_EQ(folder_absent(path), absent) << path;
}

TEST(UsageReport, FiguresAndKeyOrder) {
  Scratch tmp;
  fs::path store = tmp / "store";
  // Entries beside the database whose names begin with index.db count as index, even the folder
  // index.dbx: 1000 + 200 + 30 + 4 = 1234. other.db and the index.db inside sub belong to no
  // figure.
  write_text(store / "index.db", std::string(1000, 'i'));
  write_text(store / "index.db-wal", std::string(200, 'w'));
  write_text(store / "index.db-shm", std::string(30, 's'));
  write_text(store / "index.dbx" / "inner", std::string(4, 'x'));  // its name begins with index.db
  write_text(store / "other.db", std::string(999, 'o'));
  write_text(store / "sub" / "index.db", std::string(999, 'n'));
  write_text(store / "models" / "m" / "w.onnx", std::string(50, 'm'));
  write_text(store / "thumbs" / "t.jpg", std::string(7, 't'));
  write_text(store / "backups" / "b.gz", std::string(11, 'b'));
  FreeBytesOverride fake([](const fs::path&) { return std::int64_t{123456}; });

  // No backups folder is passed, so backups_bytes stays 0 although store/backups holds 11 bytes.
  UsageReport r =
      usage_report(store, store / "index.db", store / "models", store / "cache", store / "thumbs");
  EXPECT_EQ(r.index_bytes, 1234);
  EXPECT_EQ(r.models_bytes, 50);
  EXPECT_EQ(r.thumbnails_bytes, 7);
  EXPECT_EQ(r.cache_bytes, 0);
  EXPECT_EQ(r.backups_bytes, 0);
  // The total is the sum of the figures, 1234 + 50 + 7, not the size of the store, so the two
  // 999-byte files are missing from it.
  EXPECT_EQ(r.total_bytes, 1291);
  EXPECT_EQ(r.free_bytes, 123456);
  EXPECT_EQ(r.drive, "/");
  EXPECT_EQ(r.data_dir, store.string());

  UsageReport with = usage_report(store, store / "index.db", store / "models", store / "cache",
                                  store / "thumbs", store / "backups");
  EXPECT_EQ(with.backups_bytes, 11);
  EXPECT_EQ(with.total_bytes, 1302);

  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, where the default json type would sort the keys and
  // hide a change of order.
  const nlohmann::ordered_json answer = to_json(with);
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index_bytes", "models_bytes", "thumbnails_bytes",
                                            "cache_bytes", "backups_bytes", "total_bytes",
                                            "free_bytes", "drive", "data_dir"}));
  EXPECT_EQ(usage_report(tmp / "none", tmp / "none" / "index.db", tmp / "none/m", tmp / "none/c",
                         tmp / "none/t")
                .total_bytes,
            0);
}

}  // namespace
}  // namespace reelkit
