/*
 * Tests how a run is marked, renewed, ended and judged through small files in a data and a logs
 * folder. start reads the running.json left by the last run, may turn it into last-stop.json, then
 * marks this process in a new running.json and empties faults.txt. beat renews that record until
 * it is told to stop or the record is gone; stopped_cleanly removes it, and froze leaves it in
 * place. The process tests kill or crash a real child, then call start here. The fault handler is
 * shared by the whole process, so arming it in one test carries over to the next unless it is
 * disarmed.
 */
#include "reelkit/host/crash.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <thread>

#include "probes_test_support.h"
#include "tests/support/odd_files.h"
#include "tests/support/support.h"
#include "reelkit/host/stacks.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"

namespace {

using namespace reelkit;
using crash::json;
namespace fs = std::filesystem;
using probes_test::LogCapture;
using probes_test::read_text;
using probes_test::TempDir;
using probes_test::write_text;

// The expected warnings print the start as a local clock time, so the zone has to be fixed for
// them to match. tzset makes the C library take up the new TZ, and the change lasts for the rest
// of the process.
void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// Splits the time into whole seconds and nanoseconds: 899.5 becomes 899 s and 500000000 ns. This
// holds for times from zero up, since a negative fraction is no valid tv_nsec. A failed ASSERT
// returns from this helper alone, so the calling test still goes on.
void set_mtime(const fs::path& p, double t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Members are initialised in the order they are declared, so tmp has to come first. The two paths
// are just names at this point, which lets a test put a plain file where the logs folder belongs.
struct Folders {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path logs = tmp.path() / "data" / "logs";
};

TEST(RunRecordFiles, WrittenIndentedAsciiThroughTmpSibling) {
  TempDir tmp;
  json v = json::object();
  v["a"] = "\xC3\xA9";
  v["b"] = json::array({1, 2.5});
  v["c"] = nullptr;
  crash::write_record(tmp / "x" / "running.json", v);
  EXPECT_EQ(read_text(tmp / "x" / "running.json"), "{\n \"a\": \"\\u00e9\",\n \"b\": [\n  1,\n  2.5\n ],\n \"c\": null\n}");
  EXPECT_EQ(crash::read_record(tmp / "x" / "running.json"), v);
  // The temporary file replaces the extension: a folder in its place is set aside, not written into.
  fs::create_directories(tmp / "y" / "last-stop.tmp" / "inside");
  EXPECT_NO_THROW(crash::write_record(tmp / "y" / "last-stop.json", v));
  EXPECT_EQ(crash::read_record(tmp / "y" / "last-stop.json"), v);
  EXPECT_TRUE(fs::is_directory(tmp / "y" / "last-stop.tmp.refused" / "inside"));
  // The temporary name for running.json is running.tmp, not running.json.tmp, so this folder is
  // not in the way and the write must go through beside it.
  fs::create_directories(tmp / "z" / "running.json.tmp");
  EXPECT_NO_THROW(crash::write_record(tmp / "z" / "running.json", v));
}

TEST(RunRecordFiles, AnythingButAnObjectReadsAsNoRecord) {
  TempDir tmp;
  // The last text has the shape of an object, but its string holds the byte 0xFF, which is not
  // valid UTF-8, so it must be turned down like the others.
  const char* texts[] = {"", "not json", "[1, 2]", "\"text\"", "{\"a\": \"\xFF\"}"};
  for (const char* t : texts) {
    write_text(tmp / "r.json", t);
    EXPECT_EQ(crash::read_record(tmp / "r.json"), std::nullopt) << t;
  }
  EXPECT_EQ(crash::read_record(tmp / "missing.json"), std::nullopt);
}

TEST(RunRecordText, LinesAndLossyDecoding) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"x\x0by\x0cz\x1cw", {"x", "y", "z", "w"}},
      {"p\xC2\x85q\xE2\x80\xA8r\xE2\x80\xA9s", {"p", "q", "r", "s"}},
      {"\n", {""}},
      {"", {}},
  };
  // A break ends a line instead of separating two: "a\n\nb\n" gives a, an empty line and b, with
  // nothing after the last break, while "\n" gives one empty line and "" gives none. \r\n counts
  // as a single break, and the control characters and Unicode separators in the table split as
  // well.
  for (const auto& k : cases) EXPECT_EQ(crash::split_lines(k.text), k.lines) << k.text;

  TempDir tmp;
  // The literals are split before "b" because a hex escape takes in every hex digit that follows
  // it, and b is one.
  struct Bytes {
    std::string raw, decoded;
  } bytes[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},           // cut three-byte sequence: one replacement
      {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // surrogate: one per byte
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& b : bytes) {
    write_text(tmp / "t.txt", b.raw);
    EXPECT_EQ(crash::read_text_lossy(tmp / "t.txt"), b.decoded);
  }
  // Lengths count characters, not bytes. The text is a, é, b, c in five bytes, so the last three
  // characters are é, b, c; three bytes would start in the middle of é.
  EXPECT_EQ(crash::last_chars("a\xC3\xA9" "bc", 3), "\xC3\xA9" "bc");
  EXPECT_EQ(crash::first_chars("a\xC3\xA9" "bc", 2), "a\xC3\xA9");
  EXPECT_EQ(crash::last_chars("ab", 5), "ab");
}

TEST(RunRecordText, NewestStuckDumpBounds) {
  TempDir tmp;
  // A folder that does not exist means no dump, not an error.
  EXPECT_EQ(crash::newest_stuck(tmp / "missing", 0), std::nullopt);
  write_text(tmp / "stuck-a.txt", "a");
  set_mtime(tmp / "stuck-a.txt", 999.0);
  EXPECT_EQ(crash::newest_stuck(tmp.path(), 1000.0), std::nullopt);  // one second early
  EXPECT_EQ(crash::newest_stuck(tmp.path(), 999.0), "stuck-a.txt");  // bound inclusive
  write_text(tmp / "stuck-b.txt", "b");
  set_mtime(tmp / "stuck-b.txt", 2000.0);
  write_text(tmp / "stuck-c.log", "c");
  set_mtime(tmp / "stuck-c.log", 3000.0);
  write_text(tmp / "other.txt", "d");
  set_mtime(tmp / "other.txt", 3000.0);
  // stuck-c.log and other.txt are newer, at 3000, but one has the wrong extension and the other
  // the wrong prefix. Of the two names that fit, stuck-b.txt at 2000 beats stuck-a.txt at 999.
  EXPECT_EQ(crash::newest_stuck(tmp.path(), 0), "stuck-b.txt");
}

struct StartCase {
  const char* name;
  std::optional<std::string> running;  // running.json text
  // What the shutdown probe replies when it is asked; true means the system going down explains
  // the end of the last run.
  bool probe_answer;
  std::optional<double> probe_asked;   // none: the probe must not be asked
  // Whether start must return a stop record and also write it to last-stop.json.
  bool record;
  std::optional<std::string> log_line;
  // Compared when a record is returned; in the other cases they stay null and are not looked at.
  json expect_at, expect_started;
};

// A leftover record is judged when its version equals the one now starting; otherwise the probe is
// not asked and nothing is logged. The probe gets the beat, or the start if the beat is missing or
// 0, or the present time if both are missing. In UTC 900 s prints as 00:15, and the clock's 5000 s
// (1 h 23 min 20 s) as 01:23.
TEST(RunRecordStart, JudgesTheLastRun) {
  use_utc();
  StartCase cases[] = {
      {"first start", std::nullopt, false, std::nullopt, false, std::nullopt, nullptr, nullptr},
      {"empty object", "{}", false, std::nullopt, false, std::nullopt, nullptr, nullptr},
      {"not an object", "[1]", false, std::nullopt, false, std::nullopt, nullptr, nullptr},
      {"older version", R"({"pid": 1, "version": "0.4.0", "started": 900, "beat": 1000})", false, std::nullopt,
       false, std::nullopt, nullptr, nullptr},
      {"no version", R"({"pid": 1, "started": 900, "beat": 1000})", false, std::nullopt, false, std::nullopt,
       nullptr, nullptr},
      {"system shut down", R"({"pid": 1, "version": "0.5.0", "started": 900, "beat": 1000})", true, 1000.0, false,
       "info the last run ended with the system shutting down or restarting", nullptr, nullptr},
      {"stopped", R"({"pid": 1, "version": "0.5.0", "started": 900, "beat": 1000})", false, 1000.0, true,
       "warning the last run (started 01 Jan 00:15) stopped unexpectedly", 1000.0, 900},
      {"no beat", R"({"pid": 1, "version": "0.5.0", "started": 900})", false, 900.0, true,
       "warning the last run (started 01 Jan 00:15) stopped unexpectedly", 900.0, 900},
      {"beat 0", R"({"pid": 1, "version": "0.5.0", "started": 900, "beat": 0})", false, 900.0, true,
       "warning the last run (started 01 Jan 00:15) stopped unexpectedly", 900.0, 900},
      {"neither time", R"({"pid": 1, "version": "0.5.0"})", false, 5000.0, true,
       "warning the last run (started 01 Jan 01:23) stopped unexpectedly", 5000.0, nullptr},
  };
  for (const auto& k : cases) {
    Folders f;
    if (k.running) write_text(f.data / "running.json", *k.running);
    // Present in every case, because the trace must be copied when there is a stop record and
    // emptied whether or not there is one.
    write_text(f.logs / "faults.txt", "old trace");
    std::optional<double> asked;
    LogCapture cap("reelkit.crash");
    auto result = crash::start(f.data, f.logs, "0.5.0", [] { return 5000.0; },
                               [&](double since) {
                                 asked = since;
                                 return k.probe_answer;
                               });
    EXPECT_EQ(asked, k.probe_asked) << k.name;
    EXPECT_EQ(result.has_value(), k.record) << k.name;
    EXPECT_EQ(fs::exists(f.data / "last-stop.json"), k.record) << k.name;
    auto lines = cap.lines();
    if (k.log_line) {
      ASSERT_EQ(lines.size(), 1u) << k.name;
      EXPECT_EQ(lines[0], *k.log_line) << k.name;
    } else {
      EXPECT_TRUE(lines.empty()) << k.name << ": " << (lines.empty() ? "" : lines[0]);
    }
    if (result) {
      EXPECT_EQ((*result)["kind"], "stopped");
      EXPECT_EQ((*result)["at"], k.expect_at) << k.name;
      EXPECT_EQ((*result)["started"], k.expect_started) << k.name;
      EXPECT_EQ((*result)["faults"], "old trace") << k.name;
      EXPECT_EQ(crash::read_record(f.data / "last-stop.json"), result);
    }
    auto run = crash::read_record(f.data / "running.json");
    ASSERT_TRUE(run) << k.name;
    // Comparing text also checks what comparing values would let pass: the order of the keys, and
    // that both times are written as 5000.0 and not 5000.
    EXPECT_EQ(util::py_dumps(*run), "{\"pid\": " + std::to_string(::getpid()) +
                                        ", \"version\": \"0.5.0\", \"started\": 5000.0, \"beat\": 5000.0}");
    EXPECT_EQ(read_text(f.logs / "faults.txt"), "") << k.name;
    EXPECT_FALSE(fs::exists(f.data / "running.tmp"));
  }
}

TEST(RunRecordStart, StopRecordKeepsTheTailsAndNamesTheDump) {
  Folders f;
  write_text(f.data / "running.json", R"({"pid": 1, "version": "0.5.0", "started": 900.5, "beat": 1000})");
  std::string log;
  for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\n";
  write_text(f.logs / "agent.log", log);
  write_text(f.logs / "agent.log.1", "rotated\n");
  // 3000 a's and then 12000 b's: a tail of 12000 characters is all b's, so a single a in the
  // record would show that the cut was made too early.
  std::string faults(3000, 'a');
  faults += std::string(12000, 'b');
  write_text(f.logs / "faults.txt", faults);
  write_text(f.logs / "stuck-early.txt", "x");
  // The run began at 900.5, so this dump is from before it. The dumps at 950 and 990 fall within
  // the run, and the later one is named.
  set_mtime(f.logs / "stuck-early.txt", 899.5);
  write_text(f.logs / "stuck-1.txt", "x");
  set_mtime(f.logs / "stuck-1.txt", 950.0);
  write_text(f.logs / "stuck-2.txt", "x");
  set_mtime(f.logs / "stuck-2.txt", 990.0);
  auto rec = crash::start(f.data, f.logs, "0.5.0", [] { return 5000.0; }, [](double) { return false; });
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  // items() walks the keys in the order the object holds them, so the comparison below checks the
  // order of the fields as well as their names.
  for (auto& [k, v] : rec->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "at", "version", "started", "log", "faults", "stuck"}));
  ASSERT_EQ((*rec)["log"].size(), 200u);
  EXPECT_EQ((*rec)["log"][0], "line 51");
  EXPECT_EQ((*rec)["log"][199], "line 250");
  EXPECT_EQ((*rec)["faults"], std::string(12000, 'b'));
  EXPECT_EQ((*rec)["stuck"], "stuck-2.txt");
  EXPECT_EQ((*rec)["started"], 900.5);
}

TEST(RunRecordStart, FaultTraceArmingAndItsFailure) {
  {
    Folders f;
    // An earlier test may have left the handler armed. Without this, the check below could not
    // tell whether this start armed it.
    disarm_fault_handler();
    crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; }, false);
    EXPECT_FALSE(fault_handler_armed());
    EXPECT_TRUE(fs::exists(f.logs / "faults.txt"));
  }
  {
    Folders f;
    crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; });
    EXPECT_TRUE(fault_handler_armed());
    write_text(f.logs / "faults.txt", "written meanwhile");
    // A second start in the same process must empty the file again and arm the handler anew,
    // without keeping the earlier descriptor open.
    crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; });
    EXPECT_TRUE(fault_handler_armed());
    EXPECT_EQ(read_text(f.logs / "faults.txt"), "");
    // Only one descriptor of this process still leads to faults.txt.
    int open_count = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The error_code form keeps an entry that has vanished since it was listed from throwing.
      // Linux shows a removed file as "faults.txt (deleted)", so a trace still open from another
      // test's deleted folder is not counted.
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.filename() == "faults.txt") ++open_count;
    }
    EXPECT_EQ(open_count, 1);
  }
  {
    Folders f;
    // The trace file cannot be made below a plain file. That costs one warning and nothing more:
    // the run is still marked in running.json.
    write_text(f.logs, "a file where the logs folder should be");
    LogCapture cap("reelkit.crash");
    EXPECT_NO_THROW(crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; }));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning couldn't set up the crash trace file: ", 0), 0u) << lines[0];
    EXPECT_TRUE(fs::exists(f.data / "running.json"));
  }
  {
    TempDir tmp;
    write_text(tmp / "data", "a file where the data folder should be");
    // Without a usable data folder the run cannot be marked at all, and this failure does reach
    // the caller.
    EXPECT_ANY_THROW(crash::start(tmp / "data", tmp / "logs", "0.5.0"));
  }
}

// Whatever stands at the name of a run-record file (a FIFO, a link, a device, a folder, a huge
// file) is never waited on, read whole or written through: the start goes on and marks this run.
TEST(RunRecordStart, WhatIsNoFileAtARecordsNameNeverHoldsUpTheStart) {
  const char* names[] = {"running.json", "last-stop.json", "logs/faults.txt", "logs/agent.log"};
  for (const char* name : names) {
    for (const auto& c : reelkit::testing::odd_cases()) {
      Folders f;
      const std::string what = std::string(name) + " as " + c.name;
      // The other names need a valid record of the last run, so that start goes on to read the
      // logs and write last-stop.json. When running.json is itself the odd file there is nothing
      // to judge, hence no record is expected.
      if (std::string(name) != "running.json")
        write_text(f.data / "running.json", R"({"pid": 1, "version": "0.5.0", "started": 900, "beat": 1000})");
      reelkit::testing::OddFile odd(f.data / name, c.kind, f.tmp / "victims");
      auto rec = crash::start(f.data, f.logs, "0.5.0", [] { return 5000.0; }, [](double) { return false; }, false);
      EXPECT_FALSE(odd.waited_on()) << what;
      EXPECT_TRUE(odd.victim_unchanged()) << what;
      EXPECT_EQ(rec.has_value(), std::string(name) != "running.json") << what;
      auto run = crash::read_record(f.data / "running.json");
      ASSERT_TRUE(run) << what;
      EXPECT_EQ((*run)["pid"], ::getpid()) << what;
      EXPECT_EQ(read_text(f.logs / "faults.txt"), "") << what;
      struct stat st {};
      // lstat does not follow links. With stat, a link left at this name would pass as the regular
      // file it points to.
      ASSERT_EQ(::lstat((f.logs / "faults.txt").c_str(), &st), 0) << what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
    }
  }
}

// A data folder restored with `cp -al` shares faults.txt with the backup: emptying it for this
// run would empty the backup's copy too. It is set aside, and the run gets one of its own; the
// trace the last run left is still read for its record.
TEST(RunRecordStart, AFaultTraceWithAnotherNameIsSetAsideNotEmptied) {
  for (bool trace : {false, true}) {
    Folders f;
    write_text(f.data / "running.json", R"({"pid": 1, "version": "0.5.0", "started": 900, "beat": 1000})");
    reelkit::testing::OddFile odd(f.logs / "faults.txt", reelkit::testing::Odd::hard_link, f.tmp / "backup");
    LogCapture log("reelkit.crash");
    auto rec = crash::start(f.data, f.logs, "0.5.0", [] { return 5000.0; }, [](double) { return false; }, trace);
    EXPECT_TRUE(odd.victim_unchanged());
    EXPECT_TRUE(odd.set_aside());
    EXPECT_TRUE(odd.regular_now());
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["faults"], reelkit::testing::VICTIM_TEXT);
    EXPECT_EQ(log.count("faults.txt was a file of 57 bytes with 2 names (a hard link)"), 1u);
    // Leaves no handler armed on a file in a folder that is about to be deleted.
    if (trace) disarm_fault_handler();
  }
}

// Whether this process has the file at `p` (its inode) open.
bool held_open(const fs::path& p) {
  // Compares device and inode instead of paths, because a hard link or a renamed file keeps both.
  // stat on an entry of /proc/self/fd looks at the open file itself. A path that cannot be read
  // counts as not held.
  struct stat target {};
  if (::stat(p.c_str(), &target) != 0) return false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
  }
  return false;
}

// Linked from a backup while the agent runs, the armed fault trace would take a crash's stacks
// into the backup's file: the next heartbeat arms a file of its own.
TEST(RunRecordBeat, AFaultTraceLinkedWhileArmedIsReplacedAtTheNextBeat) {
  Folders f;
  crash::start(f.data, f.logs, "0.5.0", [] { return 5000.0; }, [](double) { return false; }, true);
  fs::create_directories(f.tmp / "backup");
  fs::create_hard_link(f.logs / "faults.txt", f.tmp / "backup" / "faults.txt");
  // Shows that the trace is open under its second name first; otherwise the wait below could
  // succeed at once without a beat having done anything.
  ASSERT_TRUE(held_open(f.tmp / "backup" / "faults.txt"));
  util::Event stop;
  std::thread t([&] { crash::beat(f.data, stop, 0.01); });
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !held_open(f.tmp / "backup" / "faults.txt"); }));
  // running.json is still there, so beat would go on running and the join would hang without this.
  stop.set();
  t.join();
  EXPECT_TRUE(fault_handler_armed());
  EXPECT_TRUE(held_open(f.logs / "faults.txt"));
  EXPECT_TRUE(fs::exists(f.logs / "faults.txt.refused"));
  disarm_fault_handler();
}

TEST(RunRecordBeat, RenewsOnlyTheBeatAndStopsAfterACleanStop) {
  Folders f;
  // The foreign pid and the extra key show that beat rewrites the record it finds instead of
  // building a new one from this process.
  crash::write_record(f.data / "running.json",
                      json::parse(R"({"pid": 7, "version": "0.5.0", "started": 1.0, "beat": 1.0, "extra": "kept"})"));
  util::Event stop;
  std::atomic<double> clock{100.0};
  std::thread t([&] { crash::beat(f.data, stop, 0.01, [&] { return clock.load(); }); });
  // Waits for the first beat, up to 500 times 5 ms. A missing record counts as an empty object
  // whose beat is null, so the loop goes on.
  for (int i = 0; i < 500 && crash::read_record(f.data / "running.json").value_or(json::object())["beat"] != 100.0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(util::py_dumps(*crash::read_record(f.data / "running.json")),
            R"({"pid": 7, "version": "0.5.0", "started": 1.0, "beat": 100.0, "extra": "kept"})");
  crash::stopped_cleanly(f.data);
  t.join();  // ends by itself: the record is gone
  EXPECT_FALSE(fs::exists(f.data / "running.json"));
  // Calling it again with no record left must do no harm.
  EXPECT_NO_THROW(crash::stopped_cleanly(f.data));

  crash::write_record(f.data / "running.json", json::parse(R"({"version": "0.5.0"})"));
  // The event is set before beat is entered, so beat has to look at it first. With an interval of
  // 60 seconds, a beat that ignored the event would be plain to see.
  stop.set();
  crash::beat(f.data, stop, 60.0);  // returns at once, without writing
  EXPECT_EQ(util::py_dumps(*crash::read_record(f.data / "running.json")), R"({"version": "0.5.0"})");
}

TEST(RunRecordFroze, RecordsTheFreezeAndLeavesTheRunRecord) {
  Folders f;
  crash::write_record(f.data / "running.json", json::parse(R"({"pid": 7, "version": "0.5.0", "started": 500, "beat": 600})"));
  write_text(f.logs / "faults.txt", "not copied into a freeze");
  write_text(f.logs / "agent.log", "one\ntwo\n");
  write_text(f.logs / "stuck-20260101-000000.txt", "dump");
  set_mtime(f.logs / "stuck-20260101-000000.txt", 700.0);
  auto rec = crash::froze(f.data, f.logs, "0.5.0", [] { return 800.0; });
  // started stays the integer 500 from the run record, while at comes from the clock as 800.0. The
  // trace is left empty although faults.txt has text in it.
  EXPECT_EQ(util::py_dumps(rec), R"({"kind": "froze", "at": 800.0, "version": "0.5.0", "started": 500, )"
                                 R"("log": ["one", "two"], "faults": "", "stuck": "stuck-20260101-000000.txt"})");
  EXPECT_EQ(crash::read_record(f.data / "last-stop.json"), rec);
  // A freeze is not the end of the run, and beat stops once this file is gone, so froze must not
  // remove it.
  EXPECT_TRUE(fs::exists(f.data / "running.json"));

  Folders g;  // no run record: started null, dumps looked for in the last hour
  write_text(g.logs / "stuck-x.txt", "dump");
  // 4400 is exactly 3600 seconds before the clock's 8000, so this dump sits on the edge of the
  // hour and still counts.
  set_mtime(g.logs / "stuck-x.txt", 8000.0 - 3600.0);
  auto rec2 = crash::froze(g.data, g.logs, "0.5.0", [] { return 8000.0; });
  EXPECT_TRUE(rec2["started"].is_null());
  EXPECT_EQ(rec2["stuck"], "stuck-x.txt");
  EXPECT_EQ(rec2["log"], json::array());
}

// The system counts as having shut down when it booted at or after the time given: a beat at 1500
// and a boot at 2000 fit, a beat at 2500 does not. An unknown boot time gives false, so in that
// case start treats the stop as unexpected.
TEST(RunRecordShutdowns, BootTimeAgainstTheLastBeat) {
  auto boot = [](std::optional<double> t) { return [t] { return t; }; };
  EXPECT_TRUE(crash::system_shutdowns(1500.0, boot(2000.0)));
  EXPECT_TRUE(crash::system_shutdowns(2000.0, boot(2000.0)));
  EXPECT_FALSE(crash::system_shutdowns(2500.0, boot(2000.0)));
  EXPECT_FALSE(crash::system_shutdowns(1500.0, boot(std::nullopt)));
  auto live = crash::boot_time();
  ASSERT_TRUE(live);
  EXPECT_LT(*live, crash::wall_clock());
  EXPECT_FALSE(crash::system_shutdowns(crash::wall_clock()));  // this boot is older than now
}

TEST(ThreadStacks, AThreadThatCannotAnswerIsListedWithoutBlockingTheCapture) {
  util::Event release, ready;
  std::atomic<pid_t> tid{0};
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    // Blocks signals for this thread alone, which is what keeps it from answering the capture.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Stored before ready is set, so the id is known by the time the main thread wakes up.
    tid = static_cast<pid_t>(::gettid());
    ready.set();
    release.wait();
  });
  ready.wait();
  auto t0 = std::chrono::steady_clock::now();
  auto stacks = capture_thread_stacks(0.2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The thread is let go and joined before anything is checked, because destroying a std::thread
  // that is still joinable would end the whole test program.
  release.set();
  deaf.join();
  bool found = false;
  for (const auto& st : stacks)
    if (st.tid == tid) {
      found = true;
      EXPECT_FALSE(st.answered);
      EXPECT_TRUE(st.frames.empty());
    }
  EXPECT_TRUE(found);
  EXPECT_LT(took, 15.0);  // bounded by the wait, not by the deaf thread
  EXPECT_NE(format_thread_stacks(stacks).find("  (no answer)\n"), std::string::npos);
  // The next capture, with the thread gone, is complete again.
  for (const auto& st : capture_thread_stacks(2.0)) EXPECT_TRUE(st.answered) << st.name;
}

// ---- with a real process ---------------------------------------------------------------------

std::string crasher() { return std::string(RK_BINARY_DIR) + "/tests/probes_crasher"; }

// Starts the stand-in, waits for "ready", returns it.
std::unique_ptr<util::ChildProcess> start_crasher(const std::string& mode, const Folders& f) {
  util::ChildProcess::Options o;
  o.pipe_stdout = true;
  auto child = std::make_unique<util::ChildProcess>(
      std::vector<std::string>{crasher(), mode, f.data.string(), f.logs.string()}, o);
  // Reads one byte at a time and stops right after "ready\n". If the child dies early, read
  // returns 0 and the loop ends, so the check below fails instead of hanging. By "ready" the child
  // has been through start and flushed its log.
  std::string got;
  char c;
  while (got.find("ready\n") == std::string::npos && ::read(child->stdout_fd(), &c, 1) == 1) got += c;
  EXPECT_NE(got.find("ready"), std::string::npos);
  return child;
}

TEST(RunRecordProcess, KilledRunIsFoundAtTheNextStartWithItsLog) {
  Folders f;
  auto child = start_crasher("hang", f);
  // SIGKILL cannot be caught, so the child gets no chance to remove its record or write a trace.
  // This is why running.json stays behind and the faults field is empty.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  ASSERT_TRUE(child->wait(10.0));
  auto left = crash::read_record(f.data / "running.json");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["pid"], child->pid());
  auto rec = crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; });
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["kind"], "stopped");
  EXPECT_EQ((*rec)["started"], (*left)["started"]);
  EXPECT_EQ((*rec)["faults"], "");
  ASSERT_FALSE((*rec)["log"].empty());
  std::string last = (*rec)["log"].back();
  EXPECT_NE(last.find("INFO    reelkit.crasher: working on item 5"), std::string::npos) << last;
}

TEST(RunRecordProcess, FaultLeavesEveryThreadsStackForTheNextStart) {
  for (const char* mode : {"segv", "abort", "overflow"}) {
    Folders f;
    auto child = start_crasher(mode, f);
    ASSERT_TRUE(child->wait(20.0)) << mode;
    // Running out of stack shows up as SIGSEGV too, so abort is the one mode with a signal of its
    // own.
    int expected_signal = std::string(mode) == "abort" ? SIGABRT : SIGSEGV;
    EXPECT_EQ(child->exit_code(), 128 + expected_signal) << mode;
    // Read before start is called, since start empties the file.
    std::string faults = read_text(f.logs / "faults.txt");
    EXPECT_EQ(faults.rfind("Fatal signal " + std::to_string(expected_signal), 0), 0u) << faults;
    // On Linux the main thread's tid equals the pid, so the child's pid is enough to find the
    // thread that faulted.
    EXPECT_NE(faults.find("Thread \"main\" (tid " + std::to_string(child->pid()) + ", current thread)"),
              std::string::npos)
        << faults;
    EXPECT_NE(faults.find("Thread \"worker-a\""), std::string::npos) << faults;
    EXPECT_NE(faults.find("probes_crasher("), std::string::npos) << faults;  // frames name the program
    auto rec = crash::start(f.data, f.logs, "0.5.0", crash::wall_clock, [](double) { return false; });
    ASSERT_TRUE(rec) << mode;
    EXPECT_EQ((*rec)["faults"], crash::last_chars(faults, crash::STACK_CHARS));
    EXPECT_EQ(read_text(f.logs / "faults.txt"), "");
  }
}

}  // namespace
