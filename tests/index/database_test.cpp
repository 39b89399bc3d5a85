#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <functional>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/index/migrations.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/threads.h"
#include "tests/index/index_test_util.h"
#include "tests/support/tmpfs.h"

namespace reelkit::index::testing {
namespace {

class DatabaseTest : public TempDirTest {
 protected:
  fs::path db() const { return dir_ / "store" / "index.db"; }
  fs::path backups() const { return dir_ / "backups"; }
  static DatabaseOptions roomy() {
    DatabaseOptions o;
    o.backup.free_bytes = [](const fs::path&) { return uint64_t{1} << 50; };
    return o;
  }
  int version() {
    Connection c = open_file(db());
    return user_version(c);
  }
  size_t backup_count() { return list_backups(backups()).size(); }
};

TEST_F(DatabaseTest, OpeningSequence) {
  struct Case {
    const char* name;
    int start;  // -1: no file
    bool with_backup_dir;
    size_t backups;
  } cases[] = {
      {"missing_file_and_folder", -1, true, 0},
      {"current_version", SCHEMA_VERSION, true, 0},
      {"one_step_behind", SCHEMA_VERSION - 1, true, 1},
      {"one_step_behind_no_backup_dir", SCHEMA_VERSION - 1, false, 0},
      {"empty_database", 0, true, 0},
      {"far_behind", 3, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / "store");
    fs::remove_all(backups());
    if (k.start >= 0) {
      fs::create_directories(db().parent_path());
      make_file_at_version(db(), k.start);
    }
    Database database(db(), k.with_backup_dir ? std::optional(backups()) : std::nullopt, roomy());
    EXPECT_EQ(database.path(), db());
    EXPECT_EQ(version(), SCHEMA_VERSION);
    EXPECT_EQ(backup_count(), k.backups);
    if (k.backups) {
      const std::string name = list_backups(backups())[0].filename().string();
      EXPECT_NE(name.find("-before-v" + std::to_string(SCHEMA_VERSION) + ".db.gz"), std::string::npos) << name;
    }
  }
}

// An update says how far it is: the backup's copy up to 40 %, then the steps, the trigram
// tables' one (a fill over every line and file) range by range; a start with nothing to update
// says nothing.
TEST_F(DatabaseTest, AnUpdateSaysHowFarItIs) {
  struct Case {
    const char* name;
    int start;  // -1: no file
    int lines;
    size_t at_least;  // reports
  } cases[] = {
      {"new index", -1, 0, 0},
      {"current index", SCHEMA_VERSION, 0, 0},
      {"the trigram tables' step over 120,000 lines", 28, 120000, 5},
      {"far behind", 3, 0, 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / "store");
    fs::remove_all(backups());
    if (k.start >= 0) {
      fs::create_directories(db().parent_path());
      make_file_at_version(db(), k.start);
      if (k.lines) {
        Connection c = open_file(db());
        c.execute_script("BEGIN");
        c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('a', 'L', '/media/a.mkv', 'f', 1)");
        Statement st(c, "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, 'a', 0, 1, ?)");
        for (int i = 0; i < k.lines; ++i) {
          st.bind_all({"u" + std::to_string(i), i % 4 ? std::string("words ") + std::to_string(i) : std::string("明かり") + std::to_string(i)});
          st.step();
          st.reset();
        }
        c.execute_script("COMMIT");
      }
    }
    DatabaseOptions o = roomy();
    std::vector<double> heard;
    o.on_progress = [&heard](double done) { heard.push_back(done); };
    Database database(db(), backups(), o);
    if (!k.at_least) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    EXPECT_GE(heard.size(), k.at_least);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(heard.front(), 0.0);
    EXPECT_EQ(heard.back(), 1.0);
    EXPECT_NE(std::find(heard.begin(), heard.end(), 0.4), heard.end()) << "the backup's end";
    if (k.lines) {
      // The fill ranges between the backup's end and the step's.
      EXPECT_GE(std::count_if(heard.begin(), heard.end(), [](double d) { return d > 0.4 && d < 1.0; }), 2);
      Connection c = open_file(db());
      EXPECT_EQ(count(c, "SELECT COUNT(*) FROM utterances_cjk WHERE utterances_cjk MATCH '明かり'"), k.lines / 4);
    }
  }
}

// An index of two versions back with some rows, in write-ahead mode as the agent leaves it.
void make_agents_index_at(const fs::path& path, int version) {
  fs::create_directories(path.parent_path());
  make_file_at_version(path, version);
  Connection c = connect(path);
  c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
  c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('a', 'L', '/media/a.mkv', 'f', 1)");
  for (int i = 0; i < 2000; ++i)
    c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, 'a', 0, 1, ?)",
              {"u" + std::to_string(i), i % 4 ? "words " + std::to_string(i) : "明かり" + std::to_string(i)});
  c.commit();
}

// The update's plain backup is synced beside the steps: the steps run while it is made
// durable, and nothing of them is committed until the backup has its final name, synced, in a
// flushed folder.
TEST_F(DatabaseTest, TheStepsRunWhileTheBackupIsSyncedAndCommitAfterIt) {
  const int from = SCHEMA_VERSION - 2;
  make_agents_index_at(db(), from);
  util::Event stepping;
  std::vector<Migration> steps = MIGRATIONS;
  const Migration real = steps[from];
  steps[from] = Migration{{}, {}, [&stepping, real](Connection& c, const StepProgress& progress) {
    stepping.set();
    real.call_reporting(c, progress);
  }};
  DatabaseOptions o = roomy();
  o.compress_backup_later = true;
  o.steps = &steps;
  bool overlapped = false;
  int version_when_durable = -1;
  std::vector<fs::path> listed_when_durable;
  o.backup.sync_folder = [&](const fs::path& folder) {
    // Bounded so that a build that syncs first fails here rather than hangs.
    overlapped = stepping.wait_for(60);
    util::sync_folder(folder);
    listed_when_durable = list_backups(folder);
    version_when_durable = version();
  };
  Database database(db(), backups(), o);
  EXPECT_TRUE(overlapped) << "the steps waited for the backup's sync";
  EXPECT_EQ(version_when_durable, from) << "a step committed before the backup was durable";
  ASSERT_EQ(listed_when_durable.size(), 1u);
  EXPECT_EQ(version(), SCHEMA_VERSION);
  ASSERT_TRUE(database.backup_to_compress());
  EXPECT_EQ(listed_when_durable[0], *database.backup_to_compress());
  Connection c = open_file(*database.backup_to_compress());
  EXPECT_EQ(user_version(c), from);
  EXPECT_EQ(c.query_one("PRAGMA integrity_check")->text(0), "ok");
  EXPECT_EQ(count(c, "SELECT count(*) FROM utterances"), 2000);
}

// An update killed at any moment leaves an index that opens, at its old version or with some
// steps committed, and then a whole backup of the old version beside it; the next start
// sweeps what the killed backup left, backs up again if nothing was committed, and ends the
// update with the rows of before.
TEST_F(DatabaseTest, AnUpdateKilledAtAnyMomentLeavesTheIndexAndAWholeBackup) {
  const int from = SCHEMA_VERSION - 2;
  struct Case {
    const char* name;
    const char* pause;  // a backup stage, "step", "durable" (the folder flush) or "second step"
    bool committed;     // the first step committed before the kill
  } cases[] = {
      {"name claimed", "claimed", false},     {"copying", "copying", false},
      {"copied", "copied", false},            {"in the first step, backup syncing", "step", false},
      {"backup named, folder not flushed", "durable", false},
      {"first step committed", "second step", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / "store");
    fs::remove_all(backups());
    make_agents_index_at(db(), from);
    std::string before;
    {
      Connection c = open_file(db());
      before = dump_rows(c);
    }
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const std::string pause = k.pause;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto stop_here = [&](const std::string& at) {
        if (at != pause) return;
        (void)!write(pipefd[1], "x", 1);
        ::pause();
      };
      std::vector<Migration> steps = MIGRATIONS;
      const Migration first = steps[from], second = steps[from + 1];
      steps[from] = Migration{{}, {}, [&, first](Connection& c, const StepProgress& p) {
        first.call_reporting(c, p);
        stop_here("step");
      }};
      steps[from + 1] = Migration{{}, [&, second](Connection& c) {
        stop_here("second step");
        c.execute_script(std::string(second.sql));
      }};
      DatabaseOptions o = roomy();
      o.compress_backup_later = true;
      o.steps = &steps;
      o.backup.on_stage = stop_here;
      o.backup.sync_folder = [&](const fs::path& folder) {
        stop_here("durable");
        util::sync_folder(folder);
      };
      try {
        Database database(db(), backups(), o);
      } catch (...) {
      }
      _exit(0);
    }
    close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1) << "never reached " << k.pause;
    close(pipefd[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    {
      Connection index = open_file(db());
      EXPECT_EQ(index.query_one("PRAGMA integrity_check")->text(0), "ok");
      EXPECT_EQ(user_version(index), k.committed ? from + 1 : from);
      if (!k.committed) {
        EXPECT_EQ(dump_rows(index), before);
      }
    }
    const std::vector<fs::path> left = list_backups(backups());
    if (k.committed) {
      ASSERT_EQ(left.size(), 1u);
      Connection b = open_file(left[0]);
      EXPECT_EQ(b.query_one("PRAGMA integrity_check")->text(0), "ok");
      EXPECT_EQ(user_version(b), from);
      EXPECT_EQ(dump_rows(b), before);
    }

    DatabaseOptions again = roomy();
    again.compress_backup_later = true;
    {
      Database database(db(), backups(), again);
    }
    EXPECT_EQ(version(), SCHEMA_VERSION);
    EXPECT_EQ(remove_backup_leftovers(backups()), 0);
    // Each start backs up what it updates: after a committed step, the index as it was then
    // too; the killed start's backup stays when it got its name before the kill.
    const std::vector<fs::path> now = list_backups(backups());
    ASSERT_GE(now.size(), 1u);
    ASSERT_LE(now.size(), 2u);
    std::vector<int> versions;
    for (const auto& b : now) {
      Connection bc = open_file(b);
      EXPECT_EQ(bc.query_one("PRAGMA integrity_check")->text(0), "ok") << b;
      versions.push_back(user_version(bc));
      if (versions.back() == from) {
        EXPECT_EQ(dump_rows(bc), before) << b;
      }
    }
    std::sort(versions.begin(), versions.end());
    const std::vector<int> expected =
        k.committed ? std::vector<int>{from, from + 1} : std::vector<int>(versions.size(), from);
    EXPECT_EQ(versions, expected);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename().string());
    for (const auto& n : names) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
  }
}

TEST_F(DatabaseTest, NewerIndexIsLeftByteForByte) {
  fs::create_directories(db().parent_path());
  make_file_at_version(db(), SCHEMA_VERSION);
  {
    Connection c = connect(db());  // as the agent leaves it: write-ahead log on
    c.execute_script("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION + 1));
  }
  const std::string before = read_text_file(db());
  ASSERT_EQ(before.substr(18, 2), std::string("\x02\x02"));  // WAL format bytes
  try {
    Database database(db(), backups(), roomy());
    FAIL() << "opened a newer index";
  } catch (const UpdateFailed& e) {
    EXPECT_STREQ(e.what(),
                 "This index was made by a newer version of the app. Install the newer version (or restore an "
                 "older backup).");
  }
  EXPECT_EQ(read_text_file(db()), before);
  EXPECT_FALSE(fs::exists(backups()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(db().parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"index.db"});
}

TEST_F(DatabaseTest, NoRoomForTheBackupRefusesTheUpdate) {
  fs::create_directories(db().parent_path());
  make_file_at_version(db(), 25);
  DatabaseOptions o;
  o.backup.free_bytes = [](const fs::path&) { return uint64_t{1073741824}; };  // 1 GiB: short by 1.7 x size
  try {
    Database database(db(), backups(), o);
    FAIL() << "updated without a backup";
  } catch (const UpdateFailed& e) {
    EXPECT_STREQ(e.what(),
                 "Not enough free disk space to back up the index before updating it. Free some space, then "
                 "restart the app.");
  }
  EXPECT_EQ(version(), 25);
  EXPECT_EQ(backup_count(), 0u);
}

TEST_F(DatabaseTest, FailingStepIsReportedAndRetriedAfterAnotherBackup) {
  fs::create_directories(db().parent_path());
  make_file_at_version(db(), 24);
  {
    // Something in the file already holds the name step 25 creates.
    Connection c = open_file(db());
    c.execute_script("CREATE TABLE join_offers (x)");
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      Database database(db(), backups(), roomy());
      FAIL() << "the step did not fail";
    } catch (const UpdateFailed& e) {
      EXPECT_EQ(std::string(e.what()),
                "Updating the index failed (table join_offers already exists). It's unchanged: restore a backup "
                "in Settings, or install the previous version.");
      ASSERT_TRUE(e.cause);
      EXPECT_THROW(std::rethrow_exception(e.cause), SqliteError);
    }
    EXPECT_EQ(version(), 24);
    EXPECT_EQ(backup_count(), static_cast<size_t>(attempt));
  }
}

// A damaged file is reported as damaged, naming the file, and left as it is: the agent then
// starts in the mode where a backup can be restored.
TEST_F(DatabaseTest, DamagedFileIsReportedAndLeftAlone) {
  fs::create_directories(db().parent_path());
  std::ofstream(db()) << "this is a text file, long enough to hold a header of a hundred bytes or so; "
                         "it is not an SQLite database at all, whatever its name says.\n";
  const std::string before = read_text_file(db());
  try {
    Database d(db(), backups(), roomy());
    ADD_FAILURE() << "opened a text file as the index";
  } catch (const IndexDamaged& e) {
    EXPECT_EQ(std::string(e.what()), damaged_message(db(), "file is not a database"));
    EXPECT_NE(std::string(e.what()).find(db().string()), std::string::npos);
    EXPECT_THROW(std::rethrow_exception(e.cause), SqliteError);
  }
  EXPECT_EQ(read_text_file(db()), before);
  EXPECT_EQ(backup_count(), 0u);

  // An index whose schema pages are overwritten: malformed, also reported as damaged.
  fs::remove(db());
  make_file_at_version(db(), 25);
  {
    std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    std::string junk(3900, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string damaged = read_text_file(db());
  EXPECT_THROW(Database(db(), std::nullopt, roomy()), IndexDamaged);
  EXPECT_EQ(read_text_file(db()), damaged);
}

// Writes beyond RLIMIT_FSIZE fail (SIGXFSZ ignored): a disk that takes no more bytes.
class NoMoreBytes {
 public:
  NoMoreBytes() {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~NoMoreBytes() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(DatabaseTest, FailedCreationLeavesNoEmptyIndex) {
  {
    NoMoreBytes full;
    EXPECT_THROW(Database(db(), backups(), roomy()), UpdateFailed);
  }
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(fs::path(db().string() + "-wal")));
  // An existing index is never removed for a failure.
  make_file_at_version(db(), 26);
  const std::string before = read_text_file(db());
  std::vector<Migration> failing = MIGRATIONS;
  failing.push_back({"", [](Connection& c) { c.execute("SELECT * FROM no_such_table"); }});
  DatabaseOptions o = roomy();
  o.steps = &failing;
  EXPECT_THROW(Database(db(), std::nullopt, o), UpdateFailed);
  EXPECT_TRUE(fs::exists(db()));
}

// Once the index is open, a connection never makes the file again: after a data move took it
// away (or it was deleted), every way of opening one fails with a sentence, and neither an empty
// index nor its folder appears at the old place. The moved file is left as it was.
TEST_F(DatabaseTest, AnIndexGoneAfterStartUpIsNeverMadeAgain) {
  using Open = std::function<void(const Database&)>;
  const std::vector<std::pair<const char*, Open>> ways = {
      {"session", [](const Database& d) { d.session([](Connection& c) { c.query("SELECT 1"); }); }},
      {"warm session", [](const Database& d) { d.warm_session([](Connection& c) { c.query("SELECT 1"); }); }},
      {"passing session", [](const Database& d) { d.passing_session([](Connection& c) { c.query("SELECT 1"); }); }},
      {"guard", [](const Database& d) { Session s = d.open_session(); }},
      {"connect", [](const Database& d) { Connection c = connect(d.path()); }},
      {"lend", [](const Database& d) { (void)lend(d.path()); }},
  };
  const std::vector<std::string> hows = {"moved", "deleted"};
  for (const auto& how : hows) {
    for (const auto& [way, open] : ways) {
      SCOPED_TRACE(how + " then " + way);
      fs::remove_all(dir_ / "store");
      fs::remove_all(dir_ / "moved");
      {
        Database database(db());
        if (how == "moved") {
          fs::rename(dir_ / "store", dir_ / "moved");
        } else {
          for (const char* tail : {"", "-wal", "-shm"}) fs::remove(db().string() + tail);
        }
        try {
          open(database);
          ADD_FAILURE() << "opened an index that is not there";
        } catch (const IndexMissing& e) {
          EXPECT_EQ(e.kind(), ErrorKind::unavailable);
          EXPECT_EQ(std::string(e.what()), "The index " + db().string() +
                                               " isn't there any more (it was moved or deleted while Tavelin was "
                                               "running). Try again once Tavelin has restarted.");
        }
        EXPECT_FALSE(fs::exists(db()));
        if (how == "moved") {
          EXPECT_FALSE(fs::exists(dir_ / "store"));
        }
      }
      if (how == "moved") {
        Connection c = open_file(dir_ / "moved" / "index.db");
        EXPECT_EQ(user_version(c), SCHEMA_VERSION);
      }
    }
  }
  // At start-up the index is still made where there is none.
  fs::remove_all(dir_ / "store");
  Database fresh(db());
  EXPECT_TRUE(fs::exists(db()));
  fresh.session([](Connection& c) { c.query("SELECT 1"); });
}

// A data move copies the index while holding its writers, and from the end of the copy no
// connection of the index may take a unit of work, nor commit one it began before: connections
// kept from earlier units of work (of every kind), one opened before the move and one lent
// still have the old file open, and a write there is lost with it. The moved index is the
// state of the copy.
TEST_F(DatabaseTest, AfterADataMoveNoConnectionWritesTheOldFile) {
  using Write = std::function<void(const Database&, std::optional<Session>&, std::optional<Lent>&)>;
  auto insert = [](Connection& c, const std::string& name) {
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, ?, ?)", {name, name, "/media/" + name});
  };
  const std::vector<std::pair<std::string, Write>> ways = {
      {"session", [&](const Database& d, auto&, auto&) { d.session([&](Connection& c) { insert(c, "w"); }); }},
      {"warm session", [&](const Database& d, auto&, auto&) { d.warm_session([&](Connection& c) { insert(c, "w"); }); }},
      {"passing session",
       [&](const Database& d, auto&, auto&) { d.passing_session([&](Connection& c) { insert(c, "w"); }); }},
      {"lend", [&](const Database& d, auto&, auto&) { insert(**lend(d.path()), "w"); }},
      {"guard opened before", [&](const Database&, std::optional<Session>& early, auto&) {
         insert(early->connection(), "w");
         early->commit();
       }},
      {"lent before", [&](const Database&, auto&, std::optional<Lent>& lent) {
         insert(**lent, "w");
         (*lent)->commit();
       }},
  };
  for (size_t i = 0; i < ways.size(); ++i) {
    const auto& [way, write] = ways[i];
    SCOPED_TRACE(way);
    // A folder the data left stays left for the rest of the process: each move has its own.
    const fs::path store = dir_ / ("store-" + std::to_string(i)), moved_to = dir_ / ("moved-" + std::to_string(i));
    const fs::path index = store / "index.db";
    {
      Database database(index);
      // One unit of work of each kind, so that each keeps its connection.
      database.session([&](Connection& c) { insert(c, "before"); });
      database.warm_session([](Connection& c) { c.query("SELECT 1"); });
      database.passing_session([](Connection& c) { c.query("SELECT 1"); });
      std::optional<Session> early(database.open_session());
      std::optional<Lent> lent(lend(index));
      std::optional<WriteHold> held;
      move_data(store, moved_to, {}, [&](const fs::path& dst, const std::function<void(double)>& progress) {
        held.emplace(index);
        held->copy_to(dst, progress);
      });
      held.reset();
      try {
        write(database, early, lent);
        ADD_FAILURE() << "wrote the index the move left";
      } catch (const IndexMissing& e) {
        EXPECT_EQ(e.kind(), ErrorKind::unavailable);
      }
      EXPECT_FALSE(fs::exists(index));
    }
    Connection moved = open_file(moved_to / "index.db");
    EXPECT_EQ(moved.query("SELECT name FROM libraries").size(), 1u);
    EXPECT_EQ(moved.query_one("PRAGMA integrity_check")->text(size_t{0}), "ok");
  }
}

using reelkit::testing::Tmpfs;

TEST_F(DatabaseTest, FullDiskIsNamedAndLeavesNoEmptyIndex) {
  Tmpfs disk(dir_ / "small", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  disk.fill();
  const fs::path index = dir_ / "small" / "index.db";
  try {
    Database d(index, std::nullopt, roomy());
    ADD_FAILURE() << "an index was created on a full disk";
  } catch (const UpdateFailed& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Not enough free space for the index " + index.string() + " (0 MB free on its drive; ", 0), 0u)
        << text;
    EXPECT_NE(text.find("Free some space, then restart the app."), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(index));
}

TEST_F(DatabaseTest, AFullDiskLeavesTheReadIndexesOutAndTheIndexOpens) {
  Tmpfs disk(dir_ / "small", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path index = dir_ / "small" / "index.db";
  {
    Database d(index, std::nullopt, roomy());
    d.session([](Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('A', 'L', '/a', 'f', 1)");
      for (int i = 0; i < 20000; ++i)
        c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                  "VALUES (?, 'A', ?, ?, ?, ?, 't.jpg')",
                  {"shot-with-a-long-id-" + std::to_string(i), int64_t{i}, double(i), double(i + 1), double(i)});
      for (const auto& name : READ_INDEXES) c.execute_script("DROP INDEX " + name);
    });
  }
  // Room to open the index (its log and shared memory), not to make the read index.
  disk.fill();
  fs::resize_file(dir_ / "small" / "filler", fs::file_size(dir_ / "small" / "filler") - 96 * 1024);
  std::optional<Database> d;
  ASSERT_NO_THROW(d.emplace(index, std::nullopt, roomy()));
  d->session([](Connection& c) {
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shots"), 20000);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {READ_INDEXES.front()}), 0);
  });
}

TEST_F(DatabaseTest, ReadOnlyDriveIsNamed) {
  Tmpfs disk(dir_ / "ro", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path index = dir_ / "ro" / "index.db";
  make_file_at_version(index, 25);
  const std::string before = read_text_file(index);
  ASSERT_TRUE(disk.read_only());
  try {
    Database d(index, std::nullopt, roomy());
    ADD_FAILURE() << "a read-only index was opened for writing";
  } catch (const UpdateFailed& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("The index " + index.string() + " can't be written: its drive is read-only (", 0), 0u) << text;
  }
  EXPECT_EQ(read_text_file(index), before);
}

class SessionTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    database_ = std::make_unique<Database>(db());
  }
  int64_t libraries() {
    return database_->session([](Connection& c) { return count(c, "SELECT COUNT(*) FROM libraries"); });
  }
  std::unique_ptr<Database> database_;
};

TEST_F(SessionTest, ConnectionRules) {
  database_->session([](Connection& c) {
    EXPECT_EQ(c.query_one("PRAGMA journal_mode")->text(0), "wal");
    EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.busy_timeout_s(), 30.0);
    auto row = c.query_one("SELECT 1 AS one, 'x' AS two");
    EXPECT_EQ(row->integer("one"), 1);
    EXPECT_EQ(row->text(1), "x");
    // Reading opens no transaction; the first write does.
    EXPECT_FALSE(c.in_transaction());
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
    EXPECT_TRUE(c.in_transaction());
  });
  EXPECT_EQ(libraries(), 1);
}

TEST_F(SessionTest, ErrorRollsBackAndClosesConnection) {
  Connection* seen = nullptr;
  EXPECT_THROW(database_->session([&](Connection& c) {
    seen = &c;
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
    throw std::runtime_error("work failed");
  }),
               std::runtime_error);
  EXPECT_EQ(libraries(), 0);
  // No lock left behind: another writer gets in without waiting.
  Connection other = open_file(db());
  other.execute_script("PRAGMA busy_timeout = 0");
  other.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L2', 'n', '/r2')");
  other.commit();
  EXPECT_EQ(libraries(), 1);
  (void)seen;
}

TEST_F(SessionTest, GuardWithoutCommitRollsBack) {
  {
    Session s = database_->open_session();
    s->execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
  }
  EXPECT_EQ(libraries(), 0);
  {
    Session s = database_->open_session();
    s->execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
    s.commit();
    EXPECT_FALSE(s.connection().is_open());
  }
  EXPECT_EQ(libraries(), 1);
}

TEST_F(SessionTest, FailingCommitPassesTheErrorOn) {
  // A deferred foreign key is checked at COMMIT, so the commit itself fails.
  EXPECT_THROW(database_->session([](Connection& c) {
    c.execute_script("PRAGMA defer_foreign_keys = ON");
    c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES "
              "('A', 'missing', '/p', 'f', 1)");
  }),
               SqliteError);
  EXPECT_EQ(database_->session([](Connection& c) { return count(c, "SELECT COUNT(*) FROM media_assets"); }), 0);
}

TEST_F(SessionTest, WriterWaitsForAnotherWriter) {
  std::atomic<bool> holding{false};
  std::thread slow([&] {
    database_->session([&](Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('slow', 'n', '/slow')");
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  database_->session([](Connection& c) {
    // Reading goes on beside the writer.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM libraries"), 0);
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('fast', 'n', '/fast')");
  });
  auto waited = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(libraries(), 2);
}

// A writer that meets a lock held past its busy time-out gives up with "database is locked"
// for time-outs of several lengths, and one without a time-out at once; the holder's work is
// untouched. The wait lasts its whole time-out, also while commits elsewhere in the process
// keep waking it before each try's step is out.
TEST_F(SessionTest, AWaitForTheWriteLockEndsAtItsTimeOut) {
  Session holder(db());
  holder.connection().begin_immediate();
  holder.connection().execute("INSERT INTO libraries (id, name, root_path) VALUES ('held', 'n', '/held')");
  for (const bool wakes : {false, true}) {
    std::atomic<bool> waiting{true};
    std::atomic<int64_t> commits{0};
    std::thread elsewhere;
    if (wakes)
      elsewhere = std::thread([&] {
        Connection other = Connection::open_memory();
        other.execute_script("CREATE TABLE t (x)");
        while (waiting) {
          other.execute("INSERT INTO t VALUES (1)");
          other.commit();
          ++commits;
        }
      });
    for (const double timeout : {0.0, 0.05, 0.3}) {
      SCOPED_TRACE(::testing::Message() << "time-out " << timeout << (wakes ? ", woken by other commits" : ""));
      Connection::OpenOptions o;
      o.busy_timeout_s = timeout;
      o.wal = true;
      Connection waiter = Connection::open(db(), o);
      const int64_t commits_before = commits;
      const auto start = std::chrono::steady_clock::now();
      try {
        waiter.begin_immediate();
        ADD_FAILURE() << "took the lock another connection holds";
      } catch (const SqliteError& e) {
        EXPECT_TRUE(e.is_locked());
        EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(timeout));
      if (wakes && timeout > 0) {
        EXPECT_GT(commits - commits_before, 0);
      }
    }
    waiting = false;
    if (elsewhere.joinable()) elsewhere.join();
  }
  holder.commit();
  EXPECT_EQ(libraries(), 1);
}

TEST_F(SessionTest, WarmSessionsBorrowKeptConnections) {
  // A temporary table lives as long as its connection: the next warm session finds it.
  database_->warm_session([](Connection& c) { c.execute_script("CREATE TEMP TABLE marker (x)"); });
  auto marked = [](Connection& c) { return count(c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"); };
  sqlite3* first = database_->warm_session([&](Connection& c) {
    EXPECT_EQ(marked(c), 1);
    return c.raw();
  });
  database_->session([&](Connection& c) { EXPECT_EQ(marked(c), 0); });

  // Work that fails leaves neither its rows, its transaction nor a lock on the kept connection.
  EXPECT_THROW(database_->warm_session([](Connection& c) {
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
    throw std::runtime_error("work failed");
  }),
               std::runtime_error);
  database_->warm_session([&](Connection& c) {
    EXPECT_EQ(c.raw(), first);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM libraries"), 0);
  });
  Connection other = open_file(db());
  other.execute_script("PRAGMA busy_timeout = 0");
  other.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L2', 'n', '/r2')");
  other.commit();
  other.close();

  // Work beside a search borrows from the same shelf by the file's path, and sees the rows.
  database_->warm_session([&](Connection& c) {
    auto beside = lend(db());
    ASSERT_TRUE(beside.has_value());
    EXPECT_NE((*beside)->raw(), c.raw());
    EXPECT_EQ(count(**beside, "SELECT COUNT(*) FROM libraries"), 1);
  });
  EXPECT_FALSE(lend(dir_ / "elsewhere.db").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.db"));

  // Closing the Database closes what it kept: the last close writes the log into the file.
  database_.reset();
  EXPECT_FALSE(lend(db()).has_value());
  EXPECT_FALSE(fs::exists(fs::path(db().string() + "-wal")));
}

TEST_F(SessionTest, PassingSessionsKeepTheirOwnConnections) {
  // A scan writes a passing session several times per file: the connection is kept between
  // them (the temporary table of the first is still there), and only passing sessions get it.
  auto marked = [](Connection& c) { return count(c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"); };
  auto sync = [](Connection& c) { return count(c, "PRAGMA synchronous"); };
  sqlite3* first = database_->passing_session([](Connection& c) {
    c.execute_script("CREATE TEMP TABLE marker (x)");
    return c.raw();
  });
  struct Case {
    std::string label;
    std::function<void(const std::function<void(Connection&)>&)> run;
    int64_t marker;
    int64_t synchronous;  // 1 NORMAL: commits do not wait for the disk; 2 FULL
  };
  const std::vector<Case> cases = {
      {"passing again", [&](auto f) { database_->passing_session(f); }, 1, 1},
      {"warm", [&](auto f) { database_->warm_session(f); }, 0, 2},
      {"ordinary", [&](auto f) { database_->session(f); }, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.run([&](Connection& conn) {
      EXPECT_EQ(marked(conn), c.marker);
      EXPECT_EQ(sync(conn), c.synchronous);
      EXPECT_EQ(conn.raw() == first, c.marker == 1);
    });
  }
  // Failed work leaves neither its rows nor its transaction on the kept connection.
  EXPECT_THROW(database_->passing_session([](Connection& c) {
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
    throw std::runtime_error("work failed");
  }),
               std::runtime_error);
  database_->passing_session([&](Connection& c) {
    EXPECT_EQ(c.raw(), first);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM libraries"), 0);
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('kept', 'n', '/k')");
  });
  EXPECT_EQ(libraries(), 1);
}

TEST_F(SessionTest, UnitsOfWorkKeepTheirConnectionsBetweenThem) {
  // Opening a connection reads the whole schema again; a scan opens units of work several times
  // per file. A unit of work's connection is kept for the next (the temporary table of the first
  // is still there), whichever way the unit of work ended, and it is as a new one would be:
  // durable, foreign keys on, no transaction, none of the ended work's rows.
  auto marked = [](Connection& c) { return count(c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"); };
  database_->session([](Connection& c) { c.execute_script("CREATE TEMP TABLE marker (x)"); });
  struct Case {
    std::string label;
    std::function<void()> before;  // how the previous unit of work ended
    int64_t libraries;
  };
  const std::vector<Case> cases = {
      {"committed",
       [&] { database_->session([](Connection& c) { c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('A', 'n', '/a')"); }); },
       1},
      {"failed",
       [&] {
         EXPECT_THROW(database_->session([](Connection& c) {
           c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('B', 'n', '/b')");
           throw std::runtime_error("work failed");
         }),
                      std::runtime_error);
       },
       1},
      {"guard without commit",
       [&] {
         Session s = database_->open_session();
         s->execute("INSERT INTO libraries (id, name, root_path) VALUES ('C', 'n', '/c')");
       },
       1},
      {"guard committed",
       [&] {
         Session s = database_->open_session();
         s->execute("INSERT INTO libraries (id, name, root_path) VALUES ('D', 'n', '/d')");
         s.commit();
       },
       2},
      {"a passing session between", [&] { database_->passing_session([](Connection&) {}); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    database_->session([&](Connection& conn) {
      EXPECT_EQ(marked(conn), 1);
      EXPECT_FALSE(conn.in_transaction());
      EXPECT_EQ(count(conn, "PRAGMA synchronous"), 2);
      EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
      EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM libraries"), c.libraries);
    });
  }
  // A passing session never gets a durable one, nor a durable session a passing one.
  database_->passing_session([&](Connection& conn) {
    EXPECT_EQ(marked(conn), 0);
    EXPECT_EQ(count(conn, "PRAGMA synchronous"), 1);
  });
  // No lock is left behind by the kept connections: another writer gets in at once.
  Connection other = open_file(db());
  other.execute_script("PRAGMA busy_timeout = 0");
  other.execute("INSERT INTO libraries (id, name, root_path) VALUES ('E', 'n', '/e')");
  other.commit();
  other.close();
  EXPECT_EQ(libraries(), 3);
  // Closing the Database closes what it kept: the last close writes the log into the file.
  database_.reset();
  EXPECT_FALSE(fs::exists(fs::path(db().string() + "-wal")));
}

TEST_F(SessionTest, WarmSessionsOnManyThreadsKeepEachOthersWork) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        database_->warm_session([&](Connection& c) {
          if (c.in_transaction()) ++wrong;
          c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'n', ?)", {id, "/" + id});
        });
        database_->warm_session([&](Connection& c) {
          if (count(c, "SELECT COUNT(*) FROM libraries WHERE id = '" + id + "'") != 1) ++wrong;
        });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(libraries(), 400);
}

}  // namespace
}  // namespace reelkit::index::testing
