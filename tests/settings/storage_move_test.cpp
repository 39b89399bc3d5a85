#include "reelkit/settings/storage_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "reelkit/settings/settings.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/walk_away.h"
#include "tests/settings/scratch.h"
#include "tests/support/stalled_drive.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Scratch;
using testing::StalledDrive;
using testing::stuck_child;
using testing::wait_until;
using testing::write_text;

using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A content hash fast enough for gigabytes on a slow machine: libstdc++'s murmur hash of each
// 8 MiB block, chained; blocks of zeros (the sparse file's holes) hash as their length.
std::string content_hash(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + p.string());
  static std::string block(COPY_CHUNK, '\0');
  std::size_t h = 0;
  std::uint64_t length = 0;
  for (ssize_t n; (n = read(fd, block.data(), block.size())) > 0;) {
    bool zeros = block[0] == 0 && std::memcmp(block.data(), block.data() + 1, n - 1) == 0;
    std::size_t part = zeros ? std::hash<std::string>{}("zeros:" + std::to_string(n))
                             : std::hash<std::string_view>{}(std::string_view(block.data(), n));
    h = h * 1000003 ^ part;
    length += static_cast<std::uint64_t>(n);
  }
  close(fd);
  return std::to_string(length) + ":" + std::to_string(h);
}

// Relative path -> content hash of every file under `root`; links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = content_hash(it->path());
  }
  return out;
}

// The carried items of a storage folder, file by file ("thumbs/a/1.jpg" -> content hash).
std::map<std::string, std::string> carried(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const fs::path& item : stored_items(root)) {
    const std::string name = item.filename().string();
    if (fs::is_directory(fs::symlink_status(item)))
      for (const auto& [rel, hash] : snapshot(item)) out[name + "/" + rel] = hash;
    else
      out[name] = content_hash(item);
  }
  return out;
}

// A stop that answers true from its `from`-th question on.
StopAsked stop_at(int from) {
  auto asked = std::make_shared<int>(0);
  return [asked, from] { return ++*asked >= from; };
}

TEST(StorageTarget, AppFolderIsAddedOnce) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/", "/Reelkit"},
      {"/media", "/media/Reelkit"},
      {"/media/reelkit", "/media/reelkit"},
      {"/media/REELKIT/", "/media/REELKIT/"},
      {"/media/Reelkit2", "/media/Reelkit2/Reelkit"},
  };
  for (const auto& [chosen, target] : cases) EXPECT_EQ(storage_target(chosen), target) << chosen;
}

// The index's backups and the scans' traces go with the data: a move that left them behind
// left the panel with "no backups of the index".
TEST(StoredItems, CarriesIndexWalTheDataFoldersBackupsAndTracesOnly) {
  Scratch tmp;
  fs::path root = tmp / "store";
  write_text(root / "index.db", "db");
  write_text(root / "index.db-shm", "shm");
  write_text(root / "thumbs" / "t", "t");
  write_text(root / "cache" / "c", "cc");
  write_text(root / "backups" / "b", "bbbb");
  write_text(root / "traces" / "x", "xxxx");
  write_text(root / "elsewhere" / "e", "eeeeeeee");
  EXPECT_EQ(stored_items(root), (std::vector<fs::path>{root / "index.db", root / "thumbs", root / "cache",
                                                       root / "backups", root / "traces"}));
  EXPECT_EQ(stored_size(root), 13);
  write_text(root / "index.db-wal", "wal");
  write_text(root / "models" / "m", "m");
  EXPECT_EQ(stored_items(root),
            (std::vector<fs::path>{root / "index.db", root / "index.db-wal", root / "thumbs", root / "models",
                                   root / "cache", root / "backups", root / "traces"}));
  EXPECT_EQ(stored_size(root), 17);
}

TEST(CheckMove, ReasonsInOrder) {
  Scratch tmp;
  fs::path cur = tmp / "data" / "Reelkit";
  write_text(cur / "index.db", std::string(1000, 'i'));
  write_text(tmp / "taken" / "index.db", "");
  write_text(tmp / "file", "");
  fs::create_symlink(cur, tmp / "alias");
  const std::int64_t needed = 1000;
  struct Case {
    const char* name;
    fs::path target;
    std::int64_t free;
    std::optional<std::string> answer;
  };
  const std::int64_t plenty = 100 * GB;
  const std::vector<Case> cases = {
      {"relative", "data/elsewhere", plenty, "Choose a full folder path."},
      {"relative beats same", fs::path("."), plenty, "Choose a full folder path."},
      {"same", cur, plenty, "Tavelin's data is already there."},
      {"same with trailing slash", cur.string() + "/", plenty, "Tavelin's data is already there."},
      {"same through a link", tmp / "alias", plenty, "Tavelin's data is already there."},
      {"inside", cur / "Sub", plenty, "Choose a folder outside the current data folder."},
      {"deep inside", cur / "a" / "b", plenty, "Choose a folder outside the current data folder."},
      {"around", tmp / "data", plenty, "Choose a folder outside the current data folder."},
      {"has an index", tmp / "taken", plenty,
       (tmp / "taken").string() + " already has a Tavelin index. Choose another folder."},
      {"has an index and no space", tmp / "taken", 0,
       (tmp / "taken").string() + " already has a Tavelin index. Choose another folder."},
      {"not writable", tmp / "file" / "sub", plenty,
       "Can't write to " + (tmp / "file" / "sub").string() + ": Not a directory."},
      {"letter case differs here", tmp / "data" / "reelkit", plenty, std::nullopt},
      {"exactly enough", tmp / "t1", needed + GB, std::nullopt},
      {"one byte short", tmp / "t2", needed + GB - 1,
       "Not enough space on /: the data needs 1000 B and 1 GB must stay free, but only 1.0 GB "
       "is available."},
  };
  for (const auto& c : cases) {
    FreeBytesOverride fake([&](const fs::path&) { return c.free; });
    EXPECT_EQ(check_move(cur, c.target, 1.0), c.answer) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(tmp / "t1"));
  EXPECT_FALSE(fs::exists(tmp / "t2")) << "a refused move leaves no empty folder where it would have gone";
  EXPECT_FALSE(fs::exists(tmp / "t1" / ".rk-write-test"));
  EXPECT_FALSE(fs::exists(tmp / "data" / "elsewhere"));
  FreeBytesOverride fake([&](const fs::path&) { return needed + GB / 2 - 1; });
  EXPECT_EQ(check_move(cur, tmp / "t3", 0.5),
            "Not enough space on /: the data needs 1000 B and 0.5 GB must stay free, but only "
            "512.0 MB is available.");
  EXPECT_FALSE(fs::exists(tmp / "t3"));
  // Only what the write test made goes: a chosen folder that was there stays.
  fs::create_directories(tmp / "chosen");
  EXPECT_NE(check_move(cur, tmp / "chosen" / "deep" / "Reelkit", 0.5), std::nullopt);
  EXPECT_TRUE(fs::is_directory(tmp / "chosen"));
  EXPECT_FALSE(fs::exists(tmp / "chosen" / "deep"));
}

struct MoveFixture {
  Scratch tmp;
  fs::path cur = tmp / "cur";
  fs::path target = tmp / "target";
  fs::path outside = tmp / "outside";

  MoveFixture() {
    write_text(cur / "index.db", std::string(COPY_CHUNK + 5, 'i'));  // two blocks
    write_text(cur / "index.db-wal", "wal");
    write_text(cur / "index.db-shm", "shm");
    write_text(cur / "thumbs" / "a" / "1.jpg", "one");
    write_text(cur / "thumbs" / "a" / "2.jpg", "two");
    write_text(cur / "thumbs" / "b" / "3.jpg", "three");
    write_text(cur / "backups" / "old.gz", "keep me");
    write_text(outside / "linked" / "huge.bin", std::string(100000, 'h'));
    write_text(outside / "models-real" / "w.onnx", "weights");
    fs::create_symlink(outside / "linked", cur / "thumbs" / "junction");
    fs::create_symlink("a/1.jpg", cur / "thumbs" / "relative-link");
    fs::create_symlink(outside / "models-real", cur / "models");  // a carried item that is a link
    fs::permissions(cur / "thumbs" / "b" / "3.jpg", fs::perms::owner_read);
    struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    utimensat(AT_FDCWD, (cur / "thumbs" / "a" / "2.jpg").c_str(), times, 0);
  }
};

TEST(MoveData, CopiesVerifiesThenRemoves) {
  MoveFixture f;
  auto before_thumbs = snapshot(f.cur / "thumbs");
  auto outside_before = snapshot(f.outside);
  const std::int64_t total = COPY_CHUNK + 5 + 3 + 3 + 3 + 5 + 7 + 7;
  Progress seen;
  auto leftovers =
      move_data(f.cur, f.target, [&](std::int64_t d, std::int64_t t) { seen.emplace_back(d, t); });
  EXPECT_TRUE(leftovers.empty());

  EXPECT_EQ(fs::file_size(f.target / "index.db"), COPY_CHUNK + 5);
  EXPECT_EQ(read_text(f.target / "index.db-wal"), "wal");
  EXPECT_FALSE(fs::exists(f.target / "index.db-shm"));
  EXPECT_EQ(snapshot(f.target / "thumbs"), before_thumbs) << "links re-created with their text";
  EXPECT_TRUE(fs::is_symlink(f.target / "thumbs" / "junction"));
  EXPECT_FALSE(fs::is_symlink(f.target / "models")) << "a linked item arrives as a real folder";
  EXPECT_EQ(read_text(f.target / "models" / "w.onnx"), "weights");
  EXPECT_EQ(read_text(f.target / "backups" / "old.gz"), "keep me") << "the index's backups go with it";

  struct stat st {};
  ASSERT_EQ(stat((f.target / "thumbs" / "a" / "2.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(fs::status(f.target / "thumbs" / "b" / "3.jpg").permissions(), fs::perms::owner_read);

  for (const char* gone : {"index.db", "index.db-wal", "index.db-shm", "thumbs", "models", "backups"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.cur / gone))) << gone;
  EXPECT_EQ(snapshot(f.outside), outside_before) << "what links point to is never touched";

  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), std::make_pair(std::int64_t(COPY_CHUNK), total));
  EXPECT_EQ(seen.back(), std::make_pair(total, total));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, seen[i - 1].first);
    EXPECT_LE(seen[i].first - seen[i - 1].first, static_cast<std::int64_t>(COPY_CHUNK));
    EXPECT_EQ(seen[i].second, total);
  }
}

// What the rest of the process reads of a move's progress: the old place's index, its log and
// its carried folders (and anything in them) are being copied while the copy runs, and carried
// away once it is complete; nothing else of the storage folder, and nothing of the target, is.
// An undone move leaves nothing marked; data brought back into a folder it left is live there.
TEST(MoveData, TheStageOfTheOldPlaceIsKnownToTheProcess) {
  MoveFixture f;
  auto stages = [&](const fs::path& root) {
    std::vector<MoveStage> out;
    for (const fs::path& p : {root / "index.db", root / "index.db-wal", root / "models" / "m" / "w.onnx",
                              root / "thumbs", root / "cache" / "new.bin", root / "backups" / "old.gz",
                              root / "agent.json", root})
      out.push_back(move_stage(p));
    return out;
  };
  const std::vector<MoveStage> none(8, MoveStage::none);
  auto carried = [](MoveStage s) {
    return std::vector<MoveStage>{s, s, s, s, s, s, MoveStage::none, MoveStage::none};
  };
  EXPECT_EQ(stages(f.cur), none);
  struct Stop {};
  std::vector<MoveStage> during;
  EXPECT_THROW(move_data(f.cur, f.target,
                         [&](std::int64_t, std::int64_t) {
                           during = stages(f.cur.string() + "/");
                           throw Stop{};
                         }),
               Stop);
  EXPECT_EQ(during, carried(MoveStage::copying));
  EXPECT_EQ(stages(f.cur), none) << "an undone move";

  move_data(f.cur, f.target, [&](std::int64_t, std::int64_t) { during = stages(f.cur); });
  EXPECT_EQ(during, carried(MoveStage::moved)) << "the last report, after the originals went";
  EXPECT_EQ(stages(f.cur), carried(MoveStage::moved));
  EXPECT_EQ(stages(f.target), none);

  move_data(f.target, f.cur);
  EXPECT_EQ(stages(f.cur), none) << "the data came back";
  EXPECT_EQ(stages(f.target), carried(MoveStage::moved));
}

// Given a copy of the index, the move claims index.db at the target before anything else and
// has it written last, after every other item; the index's log is not copied as a file, and the
// bytes still add up. A copy that fails undoes the move, the claimed file and what SQLite may
// have made beside it included.
TEST(MoveData, AGivenIndexCopyWritesTheIndexLast) {
  MoveFixture f;
  const std::int64_t total = stored_size(f.cur);
  std::vector<std::string> order;
  Progress seen;
  auto copier = [&](const fs::path& dst, const std::function<void(double)>& progress) {
    order.push_back("index");
    EXPECT_EQ(dst, f.target / "index.db");
    EXPECT_TRUE(fs::exists(f.target / "thumbs" / "b" / "3.jpg"));
    EXPECT_TRUE(fs::exists(f.target / "models" / "w.onnx"));
    progress(0.5);
    write_text(dst, "a consistent copy");
  };
  auto leftovers = move_data(
      f.cur, f.target,
      [&](std::int64_t d, std::int64_t t) {
        if (seen.empty()) order.push_back(fs::exists(f.target / "index.db") ? "claimed" : "not claimed");
        seen.emplace_back(d, t);
      },
      copier);
  EXPECT_TRUE(leftovers.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"claimed", "index"}));
  EXPECT_EQ(read_text(f.target / "index.db"), "a consistent copy");
  EXPECT_FALSE(fs::exists(f.target / "index.db-wal"));
  EXPECT_FALSE(fs::exists(f.cur / "index.db-wal"));
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back(), std::make_pair(total, total));

  MoveFixture g;
  auto cur_before = snapshot(g.cur);
  struct Broken {};
  EXPECT_THROW(move_data(g.cur, g.target, {},
                         [&](const fs::path& dst, const std::function<void(double)>&) {
                           write_text(dst.string() + "-journal", "left by SQLite");
                           throw Broken{};
                         }),
               Broken);
  EXPECT_TRUE(fs::is_empty(g.target));
  EXPECT_EQ(snapshot(g.cur), cur_before);
  EXPECT_EQ(move_stage(g.cur / "index.db"), MoveStage::none);
}

TEST(MoveData, SizeMismatchUndoesOnlyWhatTheMoveCreated) {
  MoveFixture f;
  write_text(f.cur / "cache" / "z.bin", "zzzz");
  write_text(f.target / "thumbs" / "mine.jpg", "was here before");
  auto cur_before = snapshot(f.cur);
  fs::path victim = f.target / "cache" / "z.bin";
  try {
    move_data(f.cur, f.target, [&](std::int64_t, std::int64_t) {
      std::error_code ec;
      if (fs::exists(victim, ec) && fs::file_size(victim, ec) > 0) fs::resize_file(victim, 1);
    });
    ADD_FAILURE() << "the move succeeded";
  } catch (const MoveError& e) {
    EXPECT_EQ(std::string(e.what()), victim.string() + " wasn't copied completely");
  }
  EXPECT_EQ(snapshot(f.cur), cur_before);
  EXPECT_TRUE(fs::exists(f.cur / "index.db-shm"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(f.target))
    left.push_back(e.path().lexically_relative(f.target).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"thumbs", "thumbs/mine.jpg"}));
  EXPECT_EQ(read_text(f.target / "thumbs" / "mine.jpg"), "was here before");
}

TEST(MoveData, ErrorsFromProgressPropagateUnchanged) {
  MoveFixture f;
  struct Stop {};
  EXPECT_THROW(move_data(f.cur, f.target, [](std::int64_t, std::int64_t) { throw Stop{}; }), Stop);
  EXPECT_TRUE(fs::is_directory(f.target));
  EXPECT_TRUE(fs::is_empty(f.target));
  EXPECT_EQ(fs::file_size(f.cur / "index.db"), COPY_CHUNK + 5);
}

TEST(MoveData, UndoRemovesCreatedFoldersWhateverTheTargetSpelling) {
  // storage_target keeps a chosen ".../Reelkit/" as written, trailing separator included.
  for (const char* suffix : {"", "/"}) {
    MoveFixture f;
    fs::path target = f.target.string() + suffix;
    struct Stop {};
    EXPECT_THROW(move_data(f.cur, target,
                           [&](std::int64_t, std::int64_t) {
                             if (fs::exists(f.target / "models")) throw Stop{};
                           }),
                 Stop)
        << "target '" << target << "'";
    EXPECT_TRUE(fs::is_directory(f.target));
    EXPECT_TRUE(fs::is_empty(f.target)) << "target '" << target << "'";
  }
}

TEST(MoveData, FilesThatCannotBeRemovedAreReturned) {
  Scratch tmp;
  fs::path cur = tmp / "cur";
  fs::path target = tmp / "target";
  write_text(cur / "index.db", "db");
  write_text(cur / "index.db-shm", "shm");
  write_text(cur / "thumbs" / "t.jpg", "t");
  fs::create_directories(target);
  for (const auto& p : {tmp.root(), target, cur / "thumbs"}) fs::permissions(p, fs::perms::all);
  for (const auto& p : {cur / "index.db", cur / "index.db-shm", cur / "thumbs" / "t.jpg"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  // Entries of a read-only folder cannot be deleted; root ignores that, so the move runs as an
  // unprivileged user in a child.
  fs::permissions(cur, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string text;
    try {
      for (const auto& l : move_data(cur, target)) text += l + "\n";
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    ssize_t w = write(fds[1], text.data(), text.size());
    _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::permissions(cur, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, (cur / "index.db").string() + "\n" + (cur / "thumbs").string() + "\n" +
                      (cur / "index.db-shm").string() + "\n");
  EXPECT_EQ(read_text(target / "index.db"), "db");
  EXPECT_EQ(read_text(target / "thumbs" / "t.jpg"), "t");
}

TEST(MoveData, ManySmallFilesAndALargeSparseFileKeepEveryByte) {
  Scratch tmp;
  fs::path cur = tmp / "cur";
  fs::path target = tmp / "target";
  for (int d = 0; d < 100; ++d)
    for (int i = 0; i < 100; ++i)
      write_text(cur / "thumbs" / std::to_string(d) / (std::to_string(i) + ".jpg"),
                 std::to_string(d * 7919 + i * 104729));
  write_text(cur / "index.db", "index");
  const off_t big = off_t{2} * GB;
  {
    fs::create_directories(cur / "models");
    int fd = open((cur / "models" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    const std::pair<off_t, std::string> marks[] = {
        {0, "head"},
        {static_cast<off_t>(COPY_CHUNK) - 2, "across a block border"},
        {GB + 12345, "middle"},
        {big - 4, "tail"}};
    for (const auto& [at, text] : marks)
      ASSERT_EQ(pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  auto before = snapshot(cur);
  const std::int64_t total = stored_size(cur);
  Progress last;
  auto leftovers = move_data(cur, target, [&](std::int64_t d, std::int64_t t) { last = {{d, t}}; });
  EXPECT_TRUE(leftovers.empty());
  EXPECT_EQ(snapshot(target), before);
  EXPECT_EQ(before.size(), 10002u);
  EXPECT_EQ(last, (Progress{{total, total}}));
}


// The record of a move is on the disk before anything is made at the target and names what the
// move makes there; the commit comes once the copy is whole and before the first original goes,
// and after it nothing (not a progress callback that throws) undoes the move.
TEST(MoveData, TheRecordAndTheCommitBracketTheCopy) {
  MoveFixture f;
  write_text(f.target / "cache" / "mine.txt", "was here before");
  const fs::path record = f.tmp / "data" / MOVE_RECORD;
  fs::create_directories(record.parent_path());
  bool record_seen = false, committed = false;
  MoveCommit commit{record, [&] {
                      committed = true;
                      for (const char* kept : {"index.db", "index.db-wal", "thumbs"})
                        EXPECT_TRUE(fs::exists(f.cur / kept)) << "nothing removed before the commit: " << kept;
                      EXPECT_EQ(fs::file_size(f.target / "index.db"), COPY_CHUNK + 5);
                    }};
  auto leftovers = move_data(
      f.cur, f.target,
      [&](std::int64_t, std::int64_t) {
        if (!record_seen) {
          record_seen = true;
          std::optional<util::json> r = util::read_json_file(record);
          ASSERT_TRUE(r);
          EXPECT_EQ((*r)["from"], f.cur.string());
          EXPECT_EQ((*r)["to"], f.target.string());
          // The target's cache folder was there before: the move does not count it as its own.
          EXPECT_EQ((*r)["made"], util::json::array({"index.db", "index.db-wal", "thumbs", "models", "backups"}));
        }
        if (committed) throw std::runtime_error("the agent is stopping");
      },
      {}, commit);
  EXPECT_TRUE(record_seen && committed);
  EXPECT_TRUE(leftovers.empty());
  EXPECT_FALSE(fs::exists(record)) << "the record goes with the move";
  EXPECT_FALSE(fs::exists(f.cur / "index.db"));
  EXPECT_EQ(fs::file_size(f.target / "index.db"), COPY_CHUNK + 5);
}

// A commit that fails (the new folder could not be saved) undoes the copy like a failed copy.
TEST(MoveData, AFailedCommitLeavesTheDataWhereItWas) {
  MoveFixture f;
  auto before = snapshot(f.cur);
  const fs::path record = f.tmp / "data" / MOVE_RECORD;
  fs::create_directories(record.parent_path());
  MoveCommit commit{record, [] { throw MoveError("Can't save the folder"); }};
  EXPECT_THROW(move_data(f.cur, f.target, {}, {}, commit), MoveError);
  EXPECT_EQ(snapshot(f.cur), before);
  EXPECT_FALSE(fs::exists(f.target / "index.db"));
  EXPECT_FALSE(fs::exists(f.target / "thumbs"));
  EXPECT_FALSE(fs::exists(record));
}

// What the next start makes of a move a process left, for each state a kill can leave.
class UnfinishedMoves : public ::testing::Test {
 protected:
  Scratch tmp;
  fs::path data = tmp / "data";        // the default data folder, holding preferences.json
  fs::path from = tmp / "data";        // moves start from the default folder here
  fs::path to = tmp / "big" / "Reelkit";
  fs::path record = data / MOVE_RECORD;

  void SetUp() override {
    write_text(from / "index.db", "old index");
    write_text(from / "thumbs" / "1.jpg", "one");
    write_text(from / "backups" / "b.gz", "stays");
    struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
    utimensat(AT_FDCWD, (from / "thumbs" / "1.jpg").c_str(), times, 0);
  }
  void write_record(const std::string& text) { write_text(record, text); }
  // A record as a move writes it, and its mark at the target when the target is there.
  void write_made(const std::vector<std::string>& made, bool copied = false) {
    util::json m = util::json::array();
    for (const auto& n : made) m.push_back(n);
    write_record(util::json{{"id", "m-1"}, {"from", from.string()}, {"to", to.string()}, {"made", m}}.dump());
    if (!fs::is_directory(to)) return;
    util::json mark = {{"id", "m-1"}, {"from", from.string()}, {"state", copied ? "copied" : "copying"}};
    if (copied) mark["index"] = {{"from", nullptr}, {"from_wal", nullptr}, {"to", stamp(to / "index.db")}};
    write_text(to / MOVE_MARK, mark.dump());
  }
  static util::json stamp(const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return nullptr;
    return {{"size", static_cast<std::int64_t>(st.st_size)},
            {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
  }
  void save_folder(const std::optional<fs::path>& folder) {
    write_text(data / "preferences.json",
               folder ? util::json{{"storage_dir", folder->string()}}.dump() : std::string("{}"));
  }
};

TEST_F(UnfinishedMoves, AKillDuringTheCopyRemovesThePartialCopyAndFreesTheTarget) {
  write_text(to / "index.db", "");  // the claim a killed copy leaves
  write_text(to / "thumbs" / "1.jpg", "on");
  write_text(to / "cache" / "theirs.txt", "was there before the move");
  write_made({"index.db", "thumbs"});
  save_folder(std::nullopt);
  std::optional<UnfinishedMove> found = finish_unfinished_move(data, data);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->completed);
  EXPECT_EQ(found->to, to);
  EXPECT_TRUE(found->left.empty());
  EXPECT_FALSE(fs::exists(to / "index.db"));
  EXPECT_FALSE(fs::exists(to / "thumbs"));
  EXPECT_EQ(read_text(to / "cache" / "theirs.txt"), "was there before the move");
  EXPECT_EQ(read_text(from / "index.db"), "old index");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(check_move(from, to, 0.0), std::nullopt) << "the next move there is not refused";
  EXPECT_EQ(finish_unfinished_move(data, data), std::nullopt) << "once only";
}

TEST_F(UnfinishedMoves, AKillAfterTheFolderWasSavedFinishesTheMove) {
  write_text(to / "index.db", "new index");
  write_text(to / "thumbs" / "1.jpg", "one");
  fs::remove(from / "index.db");  // the removal at the old place had begun
  write_text(from / "index.db-shm", "shm");
  write_made({"index.db", "thumbs"}, true);
  save_folder(to);
  std::optional<UnfinishedMove> found = finish_unfinished_move(data, to);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->completed);
  EXPECT_FALSE(fs::exists(from / "thumbs"));
  EXPECT_FALSE(fs::exists(from / "index.db-shm"));
  EXPECT_EQ(read_text(from / "backups" / "b.gz"), "stays");
  EXPECT_EQ(read_text(to / "index.db"), "new index");
  EXPECT_EQ(read_text(to / "thumbs" / "1.jpg"), "one");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(UnfinishedMoves, NothingIsRemovedInTheFolderInUseOrWhileTheCopyIsAway) {
  // The target is saved but not there (a drive not connected): the old data stays, and so does
  // the record, for a start that finds the drive.
  write_made({"index.db", "thumbs"});
  save_folder(to);
  EXPECT_EQ(finish_unfinished_move(data, to), std::nullopt);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(read_text(from / "thumbs" / "1.jpg"), "one");
  // The environment keeps the old folder in use: nothing there goes.
  write_text(to / "index.db", "new index");
  std::optional<UnfinishedMove> found = finish_unfinished_move(data, from);
  ASSERT_TRUE(found);
  EXPECT_EQ(read_text(from / "index.db"), "old index");
  EXPECT_EQ(read_text(from / "thumbs" / "1.jpg"), "one");
  // Not committed, but the environment uses the target: nothing there goes either.
  write_made({"index.db", "thumbs"});
  save_folder(std::nullopt);
  ASSERT_TRUE(finish_unfinished_move(data, to));
  EXPECT_EQ(read_text(to / "index.db"), "new index");
}

TEST_F(UnfinishedMoves, ARecordThatIsNotAMovesIsRemovedAndNothingElse) {
  write_text(to / "index.db", "new index");
  write_text(to / "backups" / "b.gz", "theirs");
  save_folder(std::nullopt);
  const std::string f = from.string(), t = to.string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"from\": "},
      {"not an object", "[1, 2]"},
      {"a relative target", R"({"from": ")" + f + R"(", "to": "big/Reelkit", "made": ["index.db"]})"},
      {"no list of what it made", R"({"from": ")" + f + R"(", "to": ")" + t + R"("})"},
      {"a name the move never carries", R"({"from": ")" + f + R"(", "to": ")" + t + R"(", "made": ["covers"]})"},
      {"a path for a name", R"({"from": ")" + f + R"(", "to": ")" + t + R"(", "made": ["../data/index.db"]})"},
      {"one folder for both", R"({"from": ")" + f + R"(", "to": ")" + f + R"(/", "made": ["index.db"]})"},
      {"the target inside the source", R"({"from": ")" + f + R"(", "to": ")" + f + R"(/x", "made": ["index.db"]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_record(text);
    EXPECT_EQ(finish_unfinished_move(data, data), std::nullopt);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(read_text(to / "index.db"), "new index");
    EXPECT_EQ(read_text(to / "backups" / "b.gz"), "theirs");
    EXPECT_EQ(read_text(from / "index.db"), "old index");
  }
  // A FIFO where the record belongs is never opened for reading (that would wait for a writer).
  ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
  EXPECT_EQ(finish_unfinished_move(data, data), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  EXPECT_EQ(read_text(from / "index.db"), "old index");
}


// A record of an older version marked nothing at the target: nothing shows what there is the
// move's, so both sides stay and the start says where the other copy is.
TEST_F(UnfinishedMoves, ARecordOfAnOlderVersionKeepsBothSides) {
  write_text(to / "index.db", "");
  write_text(to / "thumbs" / "1.jpg", "one");
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "the target saved" : "the old folder saved");
    write_record(util::json{{"from", from.string()}, {"to", to.string()}, {"made", {"index.db", "thumbs"}}}.dump());
    save_folder(saved ? std::optional<fs::path>(to) : std::nullopt);
    if (saved) write_text(to / "index.db", "new index");
    auto before = snapshot(tmp.root());
    before.erase("data/" + std::string(MOVE_RECORD));
    std::optional<UnfinishedMove> found = finish_unfinished_move(data, saved ? to : data);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->completed, saved);
    EXPECT_EQ(found->other_copy, saved ? from : to);
    EXPECT_EQ(snapshot(tmp.root()), before);
    EXPECT_FALSE(fs::exists(record));
  }
}

// Records a user could never have had from a move (or a hostile one) naming folders full of
// the user's files: a home folder, a project folder, a link to a folder, a record that is a
// link. Whatever the record says, no file of theirs goes.
TEST_F(UnfinishedMoves, NoRecordRemovesWhatItsMoveDidNotMake) {
  const fs::path home = tmp / "home", project = tmp / "project" / "Reelkit", link = tmp / "home-link";
  for (const fs::path& root : {home, project}) {
    write_text(root / "index.db", root.string() + " own index");
    write_text(root / "thumbs" / "holiday.jpg", "photo of " + root.string());
    write_text(root / "models" / "notes.txt", "notes of " + root.string());
    write_text(root / "cache" / "report.pdf", root.string());
    write_text(root / "backups" / "taxes.zip", root.string());
    write_text(root / "Documents" / "cv.odt", "cv");
  }
  fs::create_symlink(home, link);
  fs::create_directories(data);
  auto rec = [](const fs::path& a, const fs::path& b, std::optional<std::string> id) {
    util::json r = {{"from", a.string()}, {"to", b.string()}, {"made", {"index.db", "thumbs", "models", "cache", "backups"}}};
    if (id) r["id"] = *id;
    return r.dump();
  };
  auto mark = [](const fs::path& at, const std::string& id, const fs::path& of) {
    write_text(at / MOVE_MARK, util::json{{"id", id}, {"from", of.string()}, {"state", "copied"}}.dump());
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<fs::path> saved;
  };
  const std::vector<Case> cases = {
      {"older record, the old folder saved", [&] { write_record(rec(home, project, std::nullopt)); }, home},
      {"older record, the target saved", [&] { write_record(rec(home, project, std::nullopt)); }, project},
      {"an id and no mark", [&] { write_record(rec(project, home, "x")); }, home},
      {"a mark of another move", [&] { write_record(rec(home, project, "x")); mark(project, "y", home); }, project},
      {"a mark naming another source", [&] { write_record(rec(link, project, "x")); mark(project, "x", tmp / "elsewhere"); }, project},
      {"a link as the source", [&] { write_record(rec(link, project, "x")); }, link},
      {"a matching mark over files of their own", [&] { write_record(rec(home, project, "x")); mark(project, "x", home); }, home},
      {"the record a link to one", [&] {
         write_text(tmp / "kept-record.json", rec(home, project, std::nullopt));
         fs::create_symlink(tmp / "kept-record.json", record);
       }, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    save_folder(c.saved);
    auto before = snapshot(tmp.root());
    before.erase("data/" + std::string(MOVE_RECORD));
    before.erase("project/Reelkit/" + std::string(MOVE_MARK));
    finish_unfinished_move(data, data);
    auto after = snapshot(tmp.root());
    after.erase("project/Reelkit/" + std::string(MOVE_MARK));
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    fs::remove(project / MOVE_MARK);
  }
}

// The data folder put back from a backup taken during a move, while the target holds the
// finished data the agent has used since: the target is kept whole and named.
TEST_F(UnfinishedMoves, ADataFolderRestoredFromDuringAMoveKeepsTheFinishedTarget) {
  save_folder(std::nullopt);
  const fs::path backup = tmp / "backup-of-data";
  MoveCommit commit{record, [&] { save_folder(to); }};
  move_data(
      from, to,
      [&](std::int64_t, std::int64_t) {
        if (!fs::exists(backup)) fs::copy(data, backup, fs::copy_options::recursive);
      },
      {}, commit);
  ASSERT_TRUE(fs::exists(backup / MOVE_RECORD));
  write_text(to / "index.db", "the index, used for a week since");
  write_text(to / "thumbs" / "2.jpg", "two");
  const auto target_before = snapshot(to);
  fs::copy(backup, data, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::optional<UnfinishedMove> found = finish_unfinished_move(data, data);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->completed);
  EXPECT_EQ(found->other_copy, to);
  EXPECT_EQ(snapshot(to), target_before);
  EXPECT_EQ(read_text(from / "index.db"), "old index");
}

// A process killed at each moment of a move (after every block it reports, and just after the
// new folder is saved) while files come into the target's folders and the old ones: the next
// start serves every file from the folder in use, frees the target when it undoes, and removes
// none of the files that came meanwhile.
TEST_F(UnfinishedMoves, AKillAtAnyMomentLosesNoFileAndRemovesNoneThatCame) {
  write_text(from / "index.db", std::string(COPY_CHUNK + 5, 'i'));
  write_text(from / "models" / "m.onnx", "weights");
  const auto original = snapshot(from);
  const fs::path pristine = tmp / "pristine";
  fs::copy(from, pristine, fs::copy_options::recursive);
  fs::remove_all(from);
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("killed at report " + std::to_string(kill_at));
    fs::remove_all(tmp / "big");
    fs::remove_all(data);
    fs::remove(tmp / "dropped");
    fs::copy(pristine, from, fs::copy_options::recursive);
    save_folder(std::nullopt);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int reports = 0;
      MoveCommit commit{record, [&] {
                          save_folder(to);
                          if (reports + 1 == kill_at) _exit(0);
                        }};
      move_data(
          from, to,
          [&](std::int64_t, std::int64_t) {
            if (fs::is_directory(to / "thumbs")) {
              write_text(to / "thumbs" / "dropped.jpg", "the user's");
              write_text(tmp / "dropped", "");
            }
            write_text(from / "thumbs" / "late.jpg", "the user's too");
            if (++reports == kill_at) _exit(0);
          },
          {}, commit);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Killed only once the record was gone (the last report), or not at all: the move had ended.
    if (WEXITSTATUS(status) == 1 || !fs::exists(record)) break;
    const std::optional<fs::path> saved = saved_storage_dir(data / "preferences.json");
    std::optional<UnfinishedMove> found = finish_unfinished_move(data, saved.value_or(data));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->completed, saved.has_value());
    auto in_use = snapshot(saved.value_or(from));
    for (const char* came : {"thumbs/dropped.jpg", "thumbs/late.jpg", "preferences.json", MOVE_MARK}) in_use.erase(came);
    EXPECT_EQ(in_use, original);
    EXPECT_TRUE(fs::exists(from / "thumbs" / "late.jpg") || fs::exists(to / "thumbs" / "late.jpg"));
    if (fs::exists(tmp / "dropped")) {
      EXPECT_EQ(read_text(to / "thumbs" / "dropped.jpg"), "the user's");
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(to / MOVE_MARK));
    if (!found->completed) {
      EXPECT_EQ(check_move(from, to, 0.0), std::nullopt) << "the target is free for the next move";
      EXPECT_EQ(found->other_copy, std::nullopt);
    }
    ASSERT_LT(kill_at, 100);
  }
}

// A partial copy on a drive that is not connected at the next start waits for it: a start, or a
// move there, that finds the drive again removes it and the move is not refused.
TEST_F(UnfinishedMoves, APartialCopyOnADriveNotConnectedIsRemovedOnceItIsBack) {
  write_text(to / "index.db", "");
  write_text(to / "thumbs" / "1.jpg", "o");
  write_made({"index.db", "thumbs"});
  save_folder(std::nullopt);
  const fs::path unplugged = tmp / "unplugged";
  fs::rename(tmp / "big", unplugged);
  EXPECT_EQ(finish_unfinished_move(data, data), std::nullopt);
  EXPECT_TRUE(fs::exists(record));
  fs::rename(unplugged, tmp / "big");
  ASSERT_NE(check_move(from, to, 0.0), std::nullopt);
  std::optional<UnfinishedMove> found = finish_unfinished_move(data, data);
  ASSERT_TRUE(found);
  EXPECT_EQ(check_move(from, to, 0.0), std::nullopt);
  EXPECT_FALSE(fs::exists(to / "thumbs"));
  EXPECT_EQ(read_text(from / "thumbs" / "1.jpg"), "one");
}

// Files that come into the target's new folders during a move stay when the move is undone;
// files that come into the old folders stay after the move, said among what was left.
TEST(MoveData, FilesThatCameDuringTheMoveStay) {
  MoveFixture f;
  struct Stop {};
  EXPECT_THROW(move_data(f.cur, f.target,
                         [&](std::int64_t, std::int64_t) {
                           if (!fs::is_directory(f.target / "models")) return;
                           write_text(f.target / "thumbs" / "dropped.jpg", "the user's");
                           throw Stop{};
                         }),
               Stop);
  EXPECT_EQ(read_text(f.target / "thumbs" / "dropped.jpg"), "the user's");
  EXPECT_FALSE(fs::exists(f.target / "thumbs" / "a"));
  EXPECT_FALSE(fs::exists(f.target / "index.db"));

  MoveFixture g;
  auto leftovers = move_data(g.cur, g.target, [&](std::int64_t, std::int64_t) {
    // Once the thumbnails are copied: the copy misses it.
    if (fs::exists(g.target / "models") && !fs::exists(g.cur / "thumbs" / "a" / "late.jpg"))
      write_text(g.cur / "thumbs" / "a" / "late.jpg", "the user's");
  });
  EXPECT_EQ(leftovers, std::vector<std::string>{(g.cur / "thumbs").string()});
  EXPECT_EQ(read_text(g.cur / "thumbs" / "a" / "late.jpg"), "the user's");
  EXPECT_FALSE(fs::exists(g.cur / "thumbs" / "a" / "1.jpg"));
  EXPECT_EQ(read_text(g.target / "thumbs" / "a" / "1.jpg"), "one");
}

// The flush of the target may take long behind a slow drive; a stop of the agent walks away
// from it: the move ends at once as stopped, undone, while the flush still runs.
TEST(MoveData, AStopWalksAwayFromTheFlushOfTheTarget) {
  MoveFixture f;
  const fs::path record = f.tmp / "data" / MOVE_RECORD;
  fs::create_directories(record.parent_path());
  auto before = snapshot(f.cur);
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  MoveSyncOverride held([entered, released](const fs::path&) {
    entered->set_value();
    released.wait();
  });
  auto leave = std::make_shared<util::Leave>();
  auto moved = std::async(std::launch::async, [&] {
    util::WalkAwayScope scope(leave);
    move_data(f.cur, f.target, {}, {}, MoveCommit{record, [] {}});
  });
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  leave->now("the agent is stopping");
  const bool ended = moved.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  release->set_value();
  util::wait_for_helpers();
  ASSERT_TRUE(ended) << "the move waited for the flush";
  EXPECT_THROW(moved.get(), util::WalkedAway);
  EXPECT_EQ(snapshot(f.cur), before);
  EXPECT_FALSE(fs::exists(f.target / "index.db"));
  EXPECT_FALSE(fs::exists(f.target / MOVE_MARK));
  EXPECT_FALSE(fs::exists(record));
}

// A stop while the originals are removed ends the removal between two entries, wherever it
// comes; the record stays, and the next start goes on with the removal (a stop cuts that short
// in its turn) until nothing of the moved data is left at the old place and none of it is lost.
TEST_F(UnfinishedMoves, AStopDuringTheRemovalLeavesTheRestToTheNextStart) {
  for (int i = 0; i < 40; ++i)
    write_text(from / "thumbs" / std::to_string(i % 4) / (std::to_string(i) + ".jpg"), "jpeg " + std::to_string(i));
  write_text(from / "cache" / "c.bin", "cache");
  const auto original = carried(from);
  const fs::path pristine = tmp / "pristine";
  fs::copy(from, pristine, fs::copy_options::recursive);
  struct Case {
    int removal_stops_at, next_start_stops_at;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 5}, {10, 3}, {30, 2}}) {
    SCOPED_TRACE("the removal stopped at " + std::to_string(c.removal_stops_at) + ", the next start at " +
                 std::to_string(c.next_start_stops_at));
    fs::remove_all(tmp / "big");
    fs::remove_all(data);
    fs::copy(pristine, from, fs::copy_options::recursive);
    save_folder(std::nullopt);
    const std::vector<std::string> left =
        move_data(from, to, {}, {}, MoveCommit{record, [&] { save_folder(to); }, stop_at(c.removal_stops_at)});
    EXPECT_TRUE(fs::exists(record)) << "the record names what is left";
    EXPECT_EQ(carried(to), original);
    EXPECT_FALSE(left.empty());
    for (const auto& l : left) EXPECT_TRUE(fs::exists(fs::symlink_status(l))) << l;
    for (const auto& [rel, hash] : carried(from)) {
      auto it = original.find(rel);
      ASSERT_NE(it, original.end()) << rel;
      EXPECT_EQ(it->second, hash) << rel;
    }

    std::optional<UnfinishedMove> cut = finish_unfinished_move(data, to, stop_at(c.next_start_stops_at));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->completed);
    EXPECT_TRUE(cut->cut_short);
    EXPECT_TRUE(fs::exists(record));
    EXPECT_EQ(carried(to), original);

    std::optional<UnfinishedMove> done = finish_unfinished_move(data, to);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->completed);
    EXPECT_FALSE(done->cut_short);
    EXPECT_TRUE(done->left.empty());
    EXPECT_EQ(done->other_copy, std::nullopt);
    EXPECT_TRUE(carried(from).empty());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(to / MOVE_MARK));
    EXPECT_EQ(carried(to), original);
  }
}

// A stop during the copy ends the move at once, as stopped: the undo of the partial copy is the
// next start's, which the record names, and the data stays whole where it was.
TEST_F(UnfinishedMoves, AStopDuringTheCopyLeavesItsUndoToTheNextStart) {
  for (int i = 0; i < 40; ++i) write_text(from / "thumbs" / "t" / (std::to_string(i) + ".jpg"), "jpeg " + std::to_string(i));
  const auto original = carried(from);
  save_folder(std::nullopt);
  bool stopping = false;
  int reports = 0;
  MoveCommit commit{record, [&] { save_folder(to); }, [&] { return stopping; }};
  EXPECT_THROW(move_data(
                   from, to,
                   [&](std::int64_t, std::int64_t) {
                     if (++reports == 20) stopping = true;
                     if (stopping) throw MoveError("The agent stopped during the move.");
                   },
                   {}, commit),
               MoveError);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(to / MOVE_MARK));
  EXPECT_FALSE(carried(to).empty()) << "the partial copy waits for the next start";
  EXPECT_EQ(carried(from), original);
  EXPECT_EQ(saved_storage_dir(data / "preferences.json"), std::nullopt);

  std::optional<UnfinishedMove> found = finish_unfinished_move(data, data);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->completed);
  EXPECT_FALSE(found->cut_short);
  EXPECT_EQ(found->other_copy, std::nullopt);
  EXPECT_TRUE(carried(to).empty());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(to / MOVE_MARK));
  EXPECT_EQ(check_move(from, to, 0.0), std::nullopt);
  EXPECT_EQ(carried(from), original);
}

// Without the sync program (a system that lacks it, a PATH that misses it) the flushes are made
// by the agent itself, and the move goes through.
TEST(MoveData, WithoutTheSyncProgramTheFlushesAreMadeHere) {
  MoveFixture f;
  const auto before = snapshot(f.cur / "thumbs");
  const fs::path record = f.tmp / "data" / MOVE_RECORD;
  fs::create_directories(f.tmp / "empty");
  testing::EnvGuard path("PATH", (f.tmp / "empty").string());
  move_data(f.cur, f.target, {}, {}, MoveCommit{record, [] {}, [] { return false; }});
  EXPECT_EQ(snapshot(f.target / "thumbs"), before);
  EXPECT_FALSE(fs::exists(f.cur / "thumbs"));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(f.target / MOVE_MARK));
}

// A flush of the target stuck behind a stalled drive sleeps in the kernel, where no signal
// reaches it. A stop leaves it behind: the process that ran the move ends while the drive is
// still stalled and the flush still waits (in a program of its own), and once the drive is back
// the next start settles what the record names. Both flushes: the mark's before the copy, and
// the whole copy's before the new folder is saved.
TEST(MoveData, AStopLeavesAFlushStuckBehindAStalledDriveAndTheProcessEnds) {
  for (const bool after_the_copy : {false, true}) {
    SCOPED_TRACE(after_the_copy ? "the copy's flush" : "the mark's flush");
    Scratch tmp;
    StalledDrive drive(tmp / "mnt");
    if (!drive.ready()) {
      GTEST_SKIP() << drive.why_not();
    }
    const fs::path data = tmp / "data", target = drive.root() / "Reelkit", record = data / MOVE_RECORD;
    write_text(data / "index.db", "index");
    write_text(data / "thumbs" / "1.jpg", "one");
    write_text(data / "preferences.json", "{}");
    const auto original = carried(data);
    if (!after_the_copy) {
      ASSERT_TRUE(drive.stall());
    }
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto leave = std::make_shared<util::Leave>();
      // A flush looked for only once the drive has stalled: the mark's flush before the copy
      // also sleeps in the kernel for a moment on a busy disk, and then ends.
      std::atomic<bool> stalled{!after_the_copy};
      std::thread mover([&] {
        util::WalkAwayScope scope(leave);
        try {
          move_data(
              data, target,
              [&](std::int64_t done, std::int64_t total) {
                if (after_the_copy && done == total) stalled = drive.stall();
              },
              {}, MoveCommit{record, [] {}, [&] { return leave->given(); }});
        } catch (const std::exception&) {
        }
      });
      std::optional<pid_t> flush;
      if (!wait_until([&] { return stalled && (flush = stuck_child(getpid(), "sync")).has_value(); })) _exit(2);
      if (write(report[1], &*flush, sizeof(pid_t)) != sizeof(pid_t)) _exit(3);
      leave->now("the agent is stopping");
      mover.join();
      _exit(0);
    }
    close(report[1]);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    pid_t flush = 0;
    int status = -1;
    bool ended = false;
    const bool named = wait_until([&] {
      if (read(report[0], &flush, sizeof flush) == sizeof flush) return true;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      return ended;
    }) && flush > 0;
    if (named) ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    const bool flush_still_waits = named && util::pid_alive(flush);
    drive.resume();
    if (!ended) waitpid(pid, &status, 0);
    close(report[0]);
    ASSERT_TRUE(named) << "no flush waited on the drive (status " << status << ")";
    EXPECT_TRUE(ended) << "the process waited for the stalled flush";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(flush_still_waits) << "the flush was left behind, not waited for";
    EXPECT_TRUE(fs::exists(record)) << "the record covers what the flush was for";
    EXPECT_EQ(saved_storage_dir(data / "preferences.json"), std::nullopt);
    ASSERT_TRUE(finish_unfinished_move(data, data));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(carried(target).empty());
    EXPECT_EQ(carried(data), original);
  }
}

}  // namespace
}  // namespace reelkit
