#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/util/process.h"
#include "tests/index/index_test_util.h"

namespace reelkit::index::testing {
namespace {

constexpr uint64_t GIB = 1073741824;

std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class BackupsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Database database(db());
    database.session([](Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(i);
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, 'L', ?, ?, ?)",
                  {id, "/media/" + id + ".mkv", "fp" + id, int64_t{i}});
        c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec) VALUES (?, ?, 0, 1, ?, ?)",
                  {"u" + id, id, "line number " + id, Blob{std::string(300, static_cast<char>(i))}});
      }
    });
  }
  fs::path db() const { return dir_ / "index.db"; }
  fs::path dest() const { return dir_ / "backups"; }
  BackupOptions roomy(std::time_t at = 0) const {
    BackupOptions o;
    o.free_bytes = [](const fs::path&) { return uint64_t{1} << 50; };
    if (at) o.clock = [at] { return at; };
    return o;
  }
  // Writes a file and gives it a modification time `age_s` seconds in the past.
  static void touch(const fs::path& p, const std::string& content, int age_s) {
    std::ofstream(p, std::ios::binary) << content;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  std::string rows_of(const fs::path& file) {
    Connection c = open_file(file);
    return dump_rows(c);
  }
  // Adds `rows` lines of 60 kB poorly compressible vectors: an index of many compression blocks.
  void grow(const fs::path& file, int rows) {
    Database database(file);
    database.session([&](Connection& c) {
      c.execute("INSERT OR IGNORE INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
      c.execute("INSERT OR IGNORE INTO media_assets (id, library_id, path, fingerprint, size_bytes) "
                "VALUES ('1', 'L', '/media/1.mkv', 'fp1', 1)");
      for (int i = 0; i < rows; ++i) {
        std::string id = "big" + std::to_string(i);
        std::string blob(60000, '\0');
        for (size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<char>((k * 131 + i * 7) % 251 ^ (k >> 9));
        c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec) VALUES (?, '1', 0, 1, ?, ?)",
                  {id, "line " + id, Blob{blob}});
      }
    });
  }
  // What the backup unpacks to by the gzip tool, after checking the tool accepts the stream.
  fs::path gunzip(const fs::path& gz) {
    EXPECT_EQ(util::run_process({"gzip", "-t", gz.string()}).exit_code, 0);
    const fs::path out = dir_ / (gz.stem().string() + ".by-gzip");
    auto r = util::run_process({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", gz.string(), out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  // The copy SQLite's online backup makes in one step, which the backup used to compress after.
  fs::path one_step_copy(const fs::path& file) {
    const fs::path out = dir_ / "one-step-copy.db";
    fs::remove(out);
    Connection src = open_plain(file, 5);
    Connection::OpenOptions o;
    o.implicit_transactions = false;
    o.foreign_keys = false;
    Connection dst = Connection::open(out, o);
    dst.execute("PRAGMA journal_mode=OFF");
    copy_database(src, dst);
    return out;
  }
  static bool same_bytes(const fs::path& a, const fs::path& b) {
    return util::run_process({"cmp", a.string(), b.string()}).exit_code == 0;
  }
  // Options that record the stages a backup reaches.
  BackupOptions recording(std::vector<std::string>& stages) const {
    BackupOptions o = roomy();
    auto mu = std::make_shared<std::mutex>();
    o.on_stage = [&stages, mu](const std::string& s) {
      std::lock_guard<std::mutex> lk(*mu);
      stages.push_back(s);
    };
    return o;
  }
};

TEST_F(BackupsTest, NamedByTimeAndReasonAndRestorableRowForRow) {
  auto made = backup(db(), dest(), "manual", roomy(local_time(2025, 3, 14, 9, 30, 12)));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename(), "index-20250314-093012-manual.db.gz");
  EXPECT_EQ(util::run_process({"gzip", "-t", made->string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(dest() / "index-20250314-093012-manual.db.part"));
  PlainFile plain(*made);
  EXPECT_EQ(rows_of(plain.path()), rows_of(db()));
}

TEST_F(BackupsTest, SameReasonInTheSameSecondKeepsBoth) {
  const std::time_t at = local_time(2025, 3, 14, 9, 30, 12);
  auto first = backup(db(), dest(), "daily", roomy(at));
  auto second = backup(db(), dest(), "daily", roomy(at));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(*second));
  EXPECT_EQ(list_backups(dest()).size(), 2u);
}

TEST_F(BackupsTest, RoomRule) {
  const uint64_t size = fs::file_size(db());
  const uint64_t needed = static_cast<uint64_t>(static_cast<double>(size) * 1.7) + GIB;
  struct Case {
    uint64_t free;
    bool made;
  } cases[] = {{needed + 1, true}, {needed - 2, false}, {0, false}};
  for (const auto& k : cases) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    touch(dest() / "index-old.db.gz", "old", 100);
    BackupOptions o;
    o.free_bytes = [&](const fs::path& p) {
      EXPECT_EQ(p, dest());
      return k.free;
    };
    auto made = backup(db(), dest(), "manual", o);
    EXPECT_EQ(made.has_value(), k.made) << k.free;
    EXPECT_TRUE(fs::exists(dest() / "index-old.db.gz"));
    EXPECT_EQ(list_backups(dest()).size(), k.made ? 2u : 1u);
  }
}

TEST_F(BackupsTest, MissingIndexMakesNothing) {
  EXPECT_FALSE(backup(dir_ / "absent.db", dest(), "manual", roomy()));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(BackupsTest, PruningKeepsTheNewestTwoAndASparedOne) {
  fs::create_directories(dest());
  touch(dest() / "index-x.db", "plain", 400);
  touch(dest() / "index-a.db.gz", "a", 300);
  touch(dest() / "index-b.db.gz", "b", 200);
  touch(dest() / "index-c.db.part", "c", 500);
  auto made = backup(db(), dest(), "manual", roomy());
  ASSERT_TRUE(made);
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{*made, dest() / "index-b.db.gz"}));
  EXPECT_FALSE(fs::exists(dest() / "index-c.db.part"));  // a dead backup's leftover, removed

  // The backup a restore is about to read survives the backup taken just before it.
  touch(dest() / "index-old.db.gz", "chosen", 1000);
  BackupOptions o = roomy();
  o.spare = dest() / "index-old.db.gz";
  auto before_restore = backup(db(), dest(), "before-restore", o);
  ASSERT_TRUE(before_restore);
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{*before_restore, *made, dest() / "index-old.db.gz"}));
}

// Restores one after another: each takes a safety copy first, and those copies push out each
// other (and automatic backups), never a backup the user made.
TEST_F(BackupsTest, SafetyCopiesNeverPushOutTheUsersBackups) {
  fs::create_directories(dest());
  touch(dest() / "index-20250101-100000-manual.db.gz", "m1", 5000);
  touch(dest() / "index-20250102-100000-manual-2.db.gz", "m2", 4000);
  touch(dest() / "index-20250103-100000-daily.db.gz", "d", 3000);
  BackupOptions o = roomy();
  o.spare = dest() / "index-20250101-100000-manual.db.gz";
  std::optional<fs::path> last;
  for (int i = 0; i < 3; ++i) {
    o.clock = [i] { return local_time(2025, 2, 1, 10, 0, i); };
    last = backup(db(), dest(), "before-restore", o);
    ASSERT_TRUE(last);
  }
  auto left = list_backups(dest());
  EXPECT_EQ(std::count(left.begin(), left.end(), dest() / "index-20250101-100000-manual.db.gz"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), dest() / "index-20250102-100000-manual-2.db.gz"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), dest() / "index-20250103-100000-daily.db.gz"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), *last), 1);
  EXPECT_EQ(left.size(), 4u);  // the newest safety copy, another, and the two the user made

  // A backup the user asks for still keeps only the newest two.
  auto manual = backup(db(), dest(), "manual", roomy(local_time(2025, 3, 1, 10, 0, 0)));
  ASSERT_TRUE(manual);
  EXPECT_EQ(list_backups(dest()).size(), 2u);
}

// Backups whose times lie ahead (a clock set back since) must not push the new one out.
TEST_F(BackupsTest, PruningNeverTakesTheNewBackup) {
  fs::create_directories(dest());
  touch(dest() / "index-f1.db.gz", "f1", -3600);
  touch(dest() / "index-f2.db.gz", "f2", -7200);
  std::optional<fs::path> made;
  ASSERT_NO_THROW(made = backup(db(), dest(), "manual", roomy()));
  ASSERT_TRUE(made);
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{dest() / "index-f2.db.gz", *made}));
}

TEST_F(BackupsTest, ListingFiltersAndOrders) {
  EXPECT_TRUE(list_backups(dir_ / "nowhere").empty());
  fs::create_directories(dest());
  touch(dest() / "index-a.db.gz", "", 10);
  touch(dest() / "index-b.db", "", 20);
  touch(dest() / "index-c.db.part", "", 0);
  touch(dest() / "index-d.db.unpacked", "", 0);
  touch(dest() / "other.db", "", 0);
  touch(dest() / "index-e.DB", "", 0);
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{dest() / "index-a.db.gz", dest() / "index-b.db"}));
  // Same time: plain before compressed.
  touch(dest() / "index-b.db", "", 10);
  fs::last_write_time(dest() / "index-b.db", fs::last_write_time(dest() / "index-a.db.gz"));
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{dest() / "index-b.db", dest() / "index-a.db.gz"}));
}

// Writing beyond RLIMIT_FSIZE fails with EFBIG (SIGXFSZ ignored): a disk that fills up at a
// chosen size.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// A backup that fails at any point, while copying or compressing, leaves only what was there.
TEST_F(BackupsTest, FailedBackupLeavesNothingBehind) {
  grow(db(), 40);  // a few compression blocks
  for (const std::string failing : {"disk full", "copying", "compressing", "copied"}) {
    SCOPED_TRACE(failing);
    fs::remove_all(dest());
    fs::create_directories(dest());
    touch(dest() / "index-a.db.gz", "a", 100);
    BackupOptions o = roomy();
    o.on_stage = [&](const std::string& reached) {
      if (reached == failing) throw std::runtime_error("failed at " + reached);
    };
    {
      std::optional<FileSizeLimit> limit;
      if (failing == "disk full") limit.emplace(8192);  // the copy is larger than two pages
      EXPECT_ANY_THROW(backup(db(), dest(), "manual", o));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index-a.db.gz"});
    EXPECT_EQ(read_text_file(dest() / "index-a.db.gz"), "a");
  }
}

// A backup killed at any point leaves nothing that is listed, and the next backup removes its
// leftovers and prunes as if it had never run.
TEST_F(BackupsTest, KilledBackupLeavesNothingListed) {
  fs::create_directories(dest());
  touch(dest() / "index-20240101-000000-daily.db.gz", "older", 300);
  touch(dest() / "index-20240102-000000-daily.db.gz", "newer", 200);
  const std::vector<fs::path> good{dest() / "index-20240102-000000-daily.db.gz",
                                   dest() / "index-20240101-000000-daily.db.gz"};
  int second = 0;
  for (const std::string stage : {"claimed", "copying", "compressing", "copied"}) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    BackupOptions o = roomy(local_time(2025, 3, 14, 9, 30, ++second));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      o.on_stage = [&](const std::string& reached) {
        if (reached != stage) return;
        (void)!write(pipefd[1], "x", 1);
        pause();
      };
      try {
        backup(db(), dest(), "daily", o);
      } catch (...) {
      }
      _exit(0);
    }
    close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1) << stage;
    close(pipefd[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(list_backups(dest()), good) << "killed once " << stage;
  }
  // A leftover journal of an older version's copy goes too.
  touch(dest() / "index-20240103-000000-daily.db.part-journal", std::string(4096, 'j'), 10);
  bool leftovers = false;
  for (const auto& e : fs::directory_iterator(dest()))
    leftovers = leftovers || e.path().filename().string().find(".part") != std::string::npos;
  ASSERT_TRUE(leftovers);

  auto made = backup(db(), dest(), "daily", roomy(local_time(2025, 3, 15, 9, 0, 0)));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename(), "index-20250315-090000-daily.db.gz");
  EXPECT_EQ(list_backups(dest()), (std::vector<fs::path>{*made, good[0]}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index-20240102-000000-daily.db.gz", "index-20250315-090000-daily.db.gz"}));
  PlainFile plain(*made);
  EXPECT_EQ(rows_of(plain.path()), rows_of(db()));
}

// A backup that still runs keeps its files: another backup judges leftovers by their lock.
TEST_F(BackupsTest, RunningBackupsFilesAreNotLeftovers) {
  fs::create_directories(dest());
  const fs::path live = dest() / "index-20250314-093012-manual.db.part";
  touch(live, "copy in progress", 1);
  touch(dest() / "index-20250314-093012-manual.db.gz.part", "compressing", 1);
  int fd = open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // Same second, same reason: the running backup's claim decides the name.
  auto made = backup(db(), dest(), "manual", roomy(local_time(2025, 3, 14, 9, 30, 12)));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename(), "index-20250314-093012-manual-2.db.gz");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dest() / "index-20250314-093012-manual.db.gz.part"));
  close(fd);
  EXPECT_EQ(remove_backup_leftovers(dest()), 2);
  EXPECT_FALSE(fs::exists(live));
}

// A restore or check killed while it used an unpacked backup leaves it, with SQLite's files
// beside it; the sweep removes them, but never the file of one still in use.
TEST_F(BackupsTest, UnpackedBackupsLeftBehindAreSwept) {
  fs::create_directories(dest());
  const std::string name = "index-20250314-093012-manual.db.unpacked";
  for (const char* tail : {"", "-wal", "-shm", "-journal"}) touch(dest() / (name + tail), "left", 1);
  touch(dest() / "notes.db.unpacked", "not ours", 1);
  EXPECT_EQ(remove_backup_leftovers(dest()), 4);
  for (const char* tail : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(dest() / (name + tail))) << tail;
  EXPECT_TRUE(fs::exists(dest() / "notes.db.unpacked"));

  auto made = backup(db(), dest(), "manual", roomy(local_time(2025, 3, 14, 9, 30, 12)));
  ASSERT_TRUE(made);
  fs::path used;
  {
    PlainFile plain(*made);
    used = plain.path();
    touch(fs::path(used.string() + "-wal"), "in use", 1);
    EXPECT_EQ(remove_backup_leftovers(dest()), 0);
    EXPECT_TRUE(fs::exists(used));
    EXPECT_TRUE(fs::exists(fs::path(used.string() + "-wal")));
  }
  EXPECT_FALSE(fs::exists(used));
  EXPECT_FALSE(fs::exists(fs::path(used.string() + "-wal")));
}

// Leftovers of a killed restore or check (an unpacked backup with SQLite's files beside it) or
// of a killed backup are swept before the room rule, and the room they held counts as free,
// whenever the file system gets round to reporting it. Files still in use are neither.
TEST_F(BackupsTest, RoomRuleCountsTheLeftoversItSweeps) {
  const uint64_t size = fs::file_size(db());
  const uint64_t needed = static_cast<uint64_t>(static_cast<double>(size) * 1.7) + GIB;
  const std::string unpacked = "index-20250314-093012-manual.db.unpacked";
  const std::string part = "index-20250314-093013-auto.db.part";
  struct Case {
    const char* name;
    std::vector<std::string> left;  // the first one owns the rest
    bool in_use;
    bool made;
  };
  const std::vector<Case> cases = {
      {"nothing left behind", {}, false, false},
      {"an unpacked backup with its journal, -wal and -shm",
       {unpacked, unpacked + "-wal", unpacked + "-shm", unpacked + "-journal"}, false, true},
      {"a killed backup's copy", {part, part + "-journal"}, false, true},
      {"an unpacked backup still in use", {unpacked, unpacked + "-wal"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    for (const auto& name : c.left) touch(dest() / name, std::string(65536, 'x'), 10);
    int held = -1;
    if (c.in_use) {
      held = open((dest() / c.left[0]).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    BackupOptions o = roomy();
    o.free_bytes = [&](const fs::path&) { return needed - 1; };  // one byte short without them
    auto made = backup(db(), dest(), "manual", o);
    EXPECT_EQ(made.has_value(), c.made);
    for (const auto& name : c.left) EXPECT_EQ(fs::exists(dest() / name), c.in_use) << name;
    if (held >= 0) close(held);
  }
}

// A rename or link becomes durable only once its folder is flushed: the backup flushes the
// backups folder after the final name is in place (not before, when only the temporary name
// would be kept). A folder that cannot be flushed does not undo a whole backup.
TEST_F(BackupsTest, FolderIsFlushedOnceTheBackupHasItsName) {
  struct Case {
    const char* name;
    bool flush_fails;
  };
  for (const Case c : {Case{"flushed", false}, Case{"the flush fails", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    std::vector<fs::path> flushed;
    std::vector<std::string> names_then;
    BackupOptions o = roomy();
    o.sync_folder = [&](const fs::path& folder) {
      flushed.push_back(folder);
      for (const auto& e : fs::directory_iterator(folder)) names_then.push_back(e.path().filename().string());
      if (c.flush_fails) throw fs::filesystem_error("cannot sync the folder", folder, std::make_error_code(std::errc::io_error));
    };
    auto made = backup(db(), dest(), "manual", o);
    ASSERT_TRUE(made);
    EXPECT_EQ(flushed, std::vector<fs::path>{dest()});
    // When the folder is flushed the backup already bears its final name, and the temporary
    // name it came from is gone.
    EXPECT_NE(std::find(names_then.begin(), names_then.end(), made->filename().string()), names_then.end());
    EXPECT_EQ(std::find(names_then.begin(), names_then.end(), made->filename().string() + ".part"), names_then.end());
    EXPECT_EQ(list_backups(dest()), std::vector<fs::path>{*made});
  }
}

// An index of many compression blocks, compressed while SQLite copies it: the gzip tool accepts
// the one stream, and what it unpacks is what the restore path unpacks and, byte for byte, the
// copy SQLite's backup makes in one step.
TEST_F(BackupsTest, LargeIndexCompressesToOneValidStreamThatRestoresIdentically) {
  grow(db(), 600);
  ASSERT_GT(fs::file_size(db()), uint64_t{34} << 20);
  std::vector<std::string> stages;
  auto made = backup(db(), dest(), "manual", recording(stages));
  ASSERT_TRUE(made);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "compressing the copy"), 0) << "compressed after the copy";
  const fs::path by_gzip = gunzip(*made);
  PlainFile plain(*made);
  EXPECT_TRUE(same_bytes(plain.path(), by_gzip));
  EXPECT_TRUE(same_bytes(one_step_copy(db()), by_gzip));
  EXPECT_EQ(rows_of(by_gzip), rows_of(db()));
}

// A backup made plain (before an update, which waits only for the copy) is a backup at once,
// listed and restorable; compressed later it keeps its name, its place and its rows, and a
// compression stopped half-way leaves the plain one and nothing else.
TEST_F(BackupsTest, PlainBackupIsCompressedLaterOrLeftWhole) {
  grow(db(), 300);
  struct Case {
    const char* name;
    int stop_after;  // blocks compressed before the stop question says yes; -1: never
    bool compressed;
  } cases[] = {{"compressed", -1, true}, {"stopped at once", 0, false}, {"stopped midway", 1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dest());
    BackupOptions o = roomy(local_time(2025, 3, 14, 9, 30, 12));
    o.plain = true;
    std::vector<double> progress;
    o.on_progress = [&progress](double done) { progress.push_back(done); };
    auto made = backup(db(), dest(), "before-v29", o);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->filename(), "index-20250314-093012-before-v29.db");
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(list_backups(dest()), std::vector<fs::path>{*made});
    EXPECT_EQ(rows_of(*made), rows_of(db()));
    const auto when = fs::last_write_time(*made);

    int asked = 0;
    auto packed = compress_backup(*made, [&] { return k.stop_after >= 0 && asked++ >= k.stop_after; });
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename().string());
    if (k.compressed) {
      ASSERT_TRUE(packed);
      EXPECT_EQ(packed->filename(), "index-20250314-093012-before-v29.db.gz");
      EXPECT_EQ(names, std::vector<std::string>{"index-20250314-093012-before-v29.db.gz"});
      EXPECT_EQ(fs::last_write_time(*packed), when);
      PlainFile plain(*packed);
      EXPECT_EQ(rows_of(plain.path()), rows_of(db()));
      EXPECT_EQ(rows_of(gunzip(*packed)), rows_of(db()));
    } else {
      EXPECT_FALSE(packed);
      EXPECT_EQ(names, std::vector<std::string>{"index-20250314-093012-before-v29.db"});
      EXPECT_EQ(rows_of(*made), rows_of(db()));
    }
    EXPECT_EQ(remove_backup_leftovers(dest()), 0);
  }
}

// A plain backup (an update's) copies the index file's own bytes while the file stands still,
// or, when another connection keeps the write-ahead log from emptying, through SQLite's online
// backup; either way it holds the index as it was when the backup began, whole, and a write
// during the copy goes through without reaching it.
TEST_F(BackupsTest, PlainBackupHoldsTheIndexAsItBeganWhicheverWayItIsCopied) {
  struct Case {
    const char* name;
    bool reader_holds_the_log;
  } cases[] = {{"the file stands still", false}, {"a reader holds the log", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dest());
    grow(db(), 300);
    Database writer(db());
    std::optional<Connection> reader;
    if (k.reader_holds_the_log) {
      writer.session([](Connection& c) { c.execute("UPDATE utterances SET text = 'logged' WHERE id = 'big0'"); });
      reader.emplace(connect(db()));
      reader->begin();
      reader->query_one("SELECT count(*) FROM utterances");
    }
    const std::string before = rows_of(db());
    int64_t lines = 0;
    {
      Connection c = open_file(db());
      lines = count(c, "SELECT count(*) FROM utterances");
    }
    BackupOptions o = roomy(local_time(2025, 3, 14, 9, 30, 12));
    o.plain = true;
    int writes = 0;
    o.on_stage = [&](const std::string& s) {
      if (s != "copying") return;
      ++writes;
      writer.session([](Connection& c) {
        c.execute("UPDATE utterances SET vec = zeroblob(60000), text = 'changed'");
        c.execute("DELETE FROM utterances WHERE id IN ('big1', 'big299')");
      });
    };
    auto made = backup(db(), dest(), "before-v30", o);
    ASSERT_TRUE(made);
    EXPECT_EQ(writes, 1);
    {
      Connection c = open_file(db());
      EXPECT_EQ(count(c, "SELECT count(*) FROM utterances WHERE text = 'changed'"), lines - 2);
    }
    EXPECT_TRUE(rows_of(*made) == before) << "the backup is not the index as it was when it began";
    Connection c = open_file(*made);
    EXPECT_EQ(c.query_one("PRAGMA integrity_check")->text(0), "ok");
    EXPECT_EQ(remove_backup_leftovers(dest()), 0);
    reader.reset();
    fs::remove(*made);
    fs::remove(db());
    fs::remove(db().string() + "-wal");
    fs::remove(db().string() + "-shm");
  }
}

// Another connection writes while the copy runs: the write goes through, and the backup is the
// index as it was when the backup began, whole (the copy was neither restarted nor mixed).
TEST_F(BackupsTest, WriteDuringTheCopyLeavesTheBackupAtItsStart) {
  grow(db(), 300);
  const std::string before = rows_of(db());
  std::vector<std::string> stages;
  BackupOptions o = recording(stages);
  auto record = o.on_stage;
  o.on_stage = [&](const std::string& s) {
    record(s);
    if (s != "copying") return;
    Database writer(db());
    writer.session([](Connection& c) {
      c.execute("UPDATE utterances SET vec = zeroblob(60000), text = 'changed'");
      c.execute("DELETE FROM utterances WHERE id IN ('big1', 'big299')");
    });
  };
  auto made = backup(db(), dest(), "manual", o);
  ASSERT_TRUE(made);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "copying"), 1);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "compressing the copy"), 0);
  {
    Connection c = open_file(db());
    EXPECT_EQ(count(c, "SELECT count(*) FROM utterances WHERE text = 'changed'"), 298 + 50);
  }
  const fs::path by_gzip = gunzip(*made);
  EXPECT_TRUE(rows_of(by_gzip) == before) << "the backup is not the index as it was when it began";
  Connection c = open_file(by_gzip);
  EXPECT_EQ(c.query_one("PRAGMA integrity_check")->text(0), "ok");
}

// SQLite never writes the page holding its lock byte (1 GiB into the file, moved here to 2 MiB
// so a small index crosses it): the backup still streams, and that page unpacks as zeros.
TEST_F(BackupsTest, IndexAcrossTheLockBytePage) {
  constexpr unsigned LOCK_BYTE = 2 << 20;
  const int old = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, LOCK_BYTE);
  struct Restore {
    int old;
    ~Restore() { sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, old); }
  } restore{old};
  ASSERT_EQ(sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0), static_cast<int>(LOCK_BYTE));
  const fs::path file = dir_ / "crossing.db";
  grow(file, 120);
  ASSERT_GT(fs::file_size(file), uint64_t{LOCK_BYTE} + (1 << 20));
  std::vector<std::string> stages;
  auto made = backup(file, dest(), "manual", recording(stages));
  ASSERT_TRUE(made);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "compressing the copy"), 0);
  const fs::path by_gzip = gunzip(*made);
  EXPECT_TRUE(same_bytes(one_step_copy(file), by_gzip));
  const std::string bytes = read_text_file(by_gzip);
  ASSERT_GT(bytes.size(), size_t{LOCK_BYTE} + 4096);
  EXPECT_EQ(bytes.substr(LOCK_BYTE, 4096), std::string(4096, '\0'));
  EXPECT_EQ(rows_of(by_gzip), rows_of(file));
}

TEST_F(BackupsTest, PlainFileUnpacksForOneUse) {
  auto made = backup(db(), dest(), "manual", roomy());
  ASSERT_TRUE(made);
  const fs::path unpacked = dest() / (made->stem().string() + ".unpacked");
  {
    PlainFile plain(*made);
    EXPECT_EQ(plain.path(), unpacked);
    EXPECT_TRUE(fs::exists(unpacked));
  }
  EXPECT_FALSE(fs::exists(unpacked));
  try {
    PlainFile plain(*made);
    throw std::runtime_error("use failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(unpacked));
  {
    PlainFile plain(db());
    EXPECT_EQ(plain.path(), db());
  }
  EXPECT_TRUE(fs::exists(db()));
}

// Whether some thread of this process waits in flock() for the file `path` names.
bool someone_waits_for_lock_on(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// A second use of one backup waits for the first; once that ends (removing its file), the
// second holds the lock on the file it unpacks, so a sweep leaves that file alone until the
// second use ends.
TEST_F(BackupsTest, ASecondUseOfOneBackupLocksTheFileItUnpacks) {
  auto made = backup(db(), dest(), "manual", roomy());
  ASSERT_TRUE(made);
  auto first = std::make_unique<PlainFile>(*made);
  const fs::path unpacked = first->path();
  std::unique_ptr<PlainFile> second;
  std::thread user([&] { second = std::make_unique<PlainFile>(*made); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!someone_waits_for_lock_on(unpacked) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(someone_waits_for_lock_on(unpacked)) << "the second use never waited for the first";
  first.reset();
  user.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), unpacked);
  EXPECT_EQ(remove_backup_leftovers(dest()), 0);
  ASSERT_TRUE(fs::exists(unpacked));
  EXPECT_EQ(rows_of(unpacked), rows_of(db()));
  second.reset();
  EXPECT_FALSE(fs::exists(unpacked));
}

TEST_F(BackupsTest, PlainFileRefusesBadCompressedData) {
  auto made = backup(db(), dest(), "manual", roomy());
  ASSERT_TRUE(made);
  const std::string whole = read_text_file(*made);
  std::string flipped = whole;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC trailer
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut_in_half", whole.substr(0, whole.size() / 2)},
      {"bad_check", flipped},
      {"not_gzip", "just some text that is not compressed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path bad = dir_ / "index-bad.db.gz";
    std::ofstream(bad, std::ios::binary) << k.content;
    EXPECT_THROW(PlainFile{bad}, GzipError);
    EXPECT_FALSE(fs::exists(dir_ / "index-bad.db.unpacked"));
  }
  EXPECT_THROW(PlainFile{dir_ / "index-missing.db.gz"}, fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "index-missing.db.unpacked"));
}

}  // namespace
}  // namespace reelkit::index::testing
