/*
 * Checks two kinds of trace: the timing of one search, kept in memory, and the steps of a scan,
 * kept as one JSON object per line in a file named after the job. In the search tests a timing
 * object opens a record, spans add to the one that is current on their thread, and the total
 * appears when the timing closes. The tests therefore hold the record by shared_ptr and read it
 * afterwards. The scan tests write through ScanTrace, read back with read_scan and latest_scan,
 * and compare the export with a stored file.
 */
#include "reelkit/host/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <stdexcept>
#include <thread>

#include "probes_test_support.h"
#include "tests/support/odd_files.h"
#include "reelkit/util/pyjson.h"

namespace {

using namespace reelkit;
namespace fs = std::filesystem;
using probes_test::TempDir;
using probes_test::read_text;
using probes_test::write_text;

// A clock the test moves by hand.
struct FakeClock {
  double now = 0.0;
  TimingClock fn() {
    // The returned function holds a pointer to this object, so the clock must outlive each timing
    // that uses it. The tests declare it first for that reason.
    return [this] { return now; };
  }
};

// The two "pictures" spans merge into one entry, 0.25 + 0.5 = 0.75, which keeps the place of its
// first finish. The total comes last because it is added when the timing closes.
TEST(SearchTiming, SpansAddUpPerNameInFirstFinishOrder) {
  FakeClock c{10.0};
  std::shared_ptr<TimingRecord> rec;
  {
    timing t(c.fn());
    rec = t.shared_record();
    {
      span s("pictures");
      c.now += 0.25;
    }
    {
      span s("words");
      c.now += 0.1;
    }
    {
      span s("pictures");
      c.now += 0.5;
    }
  }
  ASSERT_EQ(rec->entries().size(), 3u);
  EXPECT_EQ(rec->entries()[0].first, "pictures");
  EXPECT_DOUBLE_EQ(rec->entries()[0].second, 0.75);
  EXPECT_EQ(rec->entries()[1].first, "words");
  // The clock starts at 10, so 10.35 - 10.25 in doubles is slightly off 0.1. The comparison holds
  // because the stored seconds are rounded.
  EXPECT_DOUBLE_EQ(*rec->get("words"), 0.1);
  EXPECT_EQ(rec->entries()[2].first, "total");
  EXPECT_DOUBLE_EQ(*rec->get("total"), 0.85);
  EXPECT_EQ(util::py_dumps(rec->to_json()), R"({"pictures": 0.75, "words": 0.1, "total": 0.85})");
}

// An elapsed 0.00004 s is below half of the fourth decimal and becomes 0.0, while 0.123456 becomes
// 0.1235. In the last row 9 seconds pass, but the caller's 1.5 isn't overwritten on closing.
TEST(SearchTiming, TotalRoundsToFourPlacesAndCallerTotalStays) {
  struct Case {
    const char* name;
    double start, end;
    std::optional<double> caller_total;
    double expected;
  } cases[] = {
      {"tiny elapsed rounds to zero", 1.0, 1.00004, std::nullopt, 0.0},
      {"four places", 2.0, 2.123456, std::nullopt, 0.1235},
      {"caller's total kept", 0.0, 9.0, 1.5, 1.5},
  };
  for (const auto& k : cases) {
    FakeClock c{k.start};
    std::shared_ptr<TimingRecord> rec;
    {
      timing t(c.fn());
      rec = t.shared_record();
      c.now = k.end;
      if (k.caller_total) t.record().set("total", *k.caller_total);
    }
    EXPECT_DOUBLE_EQ(*rec->get("total"), k.expected) << k.name;
  }
}

TEST(SearchTiming, ErrorsPassThroughAfterRecording) {
  FakeClock c{0.0};
  std::shared_ptr<TimingRecord> rec;
  // Unwinding destroys the span before the timing, the reverse of their declaration, so the span
  // can still store its time in the open record. The clock is moved before the throw, hence both
  // read 0.3.
  EXPECT_THROW(
      {
        timing t(c.fn());
        rec = t.shared_record();
        span s("reranker");
        c.now = 0.3;
        throw std::runtime_error("model failed");
      },
      std::runtime_error);
  EXPECT_DOUBLE_EQ(*rec->get("reranker"), 0.3);
  EXPECT_DOUBLE_EQ(*rec->get("total"), 0.3);
  // The current slot must be cleared on the error path too, or later spans would find a record
  // whose timing has ended.
  EXPECT_EQ(current_timing(), nullptr);
}

TEST(SearchTiming, NoTimingMeansNoTraceAndNestingRestoresTheOuter) {
  {
    span s("outside");  // nothing open: must not crash or record anywhere
  }
  EXPECT_EQ(current_timing(), nullptr);

  FakeClock c{0.0};
  std::shared_ptr<TimingRecord> outer, inner;
  {
    timing t1(c.fn());
    outer = t1.shared_record();
    {
      // The inner timing takes over the slot, so "words" goes to its record only. When the block
      // ends, the outer timing must be current again, which the pointer comparison below checks.
      timing t2(c.fn());
      inner = t2.shared_record();
      span s("words");
      c.now += 1.0;
    }
    EXPECT_EQ(current_timing(), outer.get());
    span s("meaning");
    c.now += 2.0;
  }
  EXPECT_FALSE(outer->contains("words"));
  EXPECT_DOUBLE_EQ(*inner->get("words"), 1.0);
  EXPECT_DOUBLE_EQ(*outer->get("meaning"), 2.0);
  EXPECT_FALSE(outer->contains("outside"));
  {
    // The outer record is still alive through its shared_ptr, but being alive isn't being current:
    // this span must not be added to it.
    span s("after");  // the slot is empty again
  }
  EXPECT_FALSE(outer->contains("after"));
}

// Both threads have a timing open while they record 200 spans each, and the yield encourages them
// to interleave. If the current slot were shared between threads, names would turn up in the wrong
// record.
TEST(SearchTiming, ThreadsKeepTheirOwnRecords) {
  auto run = [](const std::string& part, std::shared_ptr<TimingRecord>& out) {
    timing t;
    out = t.shared_record();
    for (int i = 0; i < 200; ++i) {
      span s(part);
      std::this_thread::yield();
    }
  };
  std::shared_ptr<TimingRecord> a, b;
  // std::thread copies its arguments, so std::ref is needed for the records to reach a and b. They
  // are read only after both joins.
  std::thread ta(run, "words", std::ref(a)), tb(run, "pictures", std::ref(b));
  ta.join();
  tb.join();
  EXPECT_TRUE(a->contains("words"));
  EXPECT_FALSE(a->contains("pictures"));
  EXPECT_TRUE(b->contains("pictures"));
  EXPECT_FALSE(b->contains("words"));
}

// Sets access and modification time to the same whole second. The function returns void because an
// ASSERT needs that, and a failure leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, long t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// The constructor makes the folder but no file, and reading at that point gives an empty list, not
// an error. Times are kept to three decimals: 12.34567 is written as 12.346 and 1.0005 as 1.0.
TEST(ScanTraces, StepLinesAreRoundedAsciiAndReadBack) {
  TempDir tmp;
  fs::path folder = tmp / "traces";
  ScanTrace trace(folder, "job-1");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(trace.path()));  // no step, no file
  EXPECT_TRUE(read_scan(folder, "job-1").empty());
  EXPECT_EQ(latest_scan(folder), std::nullopt);

  trace.step("ep01.mkv", "probe", 12.34567, 13.0, "picture");
  trace.step("Café \xE3\x81\x82.mkv", "shots", 1.0005, 2.0, "quick (several files at once)");
  EXPECT_EQ(read_text(trace.path()),
            "{\"file\": \"ep01.mkv\", \"stage\": \"probe\", \"start\": 12.346, \"end\": 13.0, \"lane\": "
            "\"picture\"}\n"
            "{\"file\": \"Caf\\u00e9 \\u3042.mkv\", \"stage\": \"shots\", \"start\": 1.0, \"end\": 2.0, "
            "\"lane\": \"quick (several files at once)\"}\n");
  auto steps = read_scan(folder, "job-1");
  ASSERT_EQ(steps.size(), 2u);
  // The escapes in the file are turned back into UTF-8 on reading, so the name equals what was
  // passed to step.
  EXPECT_EQ(steps[1]["file"], "Café \xE3\x81\x82.mkv");
  EXPECT_EQ(latest_scan(folder), "job-1");
}

TEST(ScanTraces, ReadSkipsBlankLinesAcceptsAnyLineEndAndRejectsBadJson) {
  TempDir tmp;
  // One text mixes the line ends \r\n, \r alone and \n, with empty lines between; only the three
  // objects count.
  write_text(tmp / "a.jsonl", "{\"x\": 1}\r\n\r\n{\"x\": 2}\r{\"x\": 3}\n\n");
  auto steps = read_scan(tmp.path(), "a");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2]["x"], 3);
  write_text(tmp / "b.jsonl", "{\"x\": 1}\nnot json\n");
  // A line that isn't JSON fails the whole read rather than being skipped, even though the line
  // before it is valid.
  EXPECT_THROW(read_scan(tmp.path(), "b"), nlohmann::json::parse_error);
}

// A trace's name is one of the agent's own: a FIFO, a link, a device, a folder or a huge file
// there is neither waited on, read whole nor written through.
TEST(ScanTraces, WhatIsNoTraceFileAtItsNameIsNeverReadOrWrittenThrough) {
  for (const auto& c : reelkit::testing::odd_cases()) {
    TempDir tmp;
    // Puts one kind of odd file where the trace is expected. Reading must give no steps, move the
    // odd file out of the way and leave its victim as it was.
    reelkit::testing::OddFile odd(tmp / "traces" / "job-1.jsonl", c.kind, tmp / "victims");
    EXPECT_TRUE(read_scan(tmp / "traces", "job-1").empty()) << c.name;
    EXPECT_TRUE(odd.set_aside()) << c.name;
    EXPECT_FALSE(odd.waited_on()) << c.name;
    // A second odd file under another job name tests the writing side from a fresh start, since
    // the read above has already cleared the first name.
    reelkit::testing::OddFile again(tmp / "traces" / "job-2.jsonl", c.kind, tmp / "victims2");
    {
      ScanTrace trace(tmp / "traces", "job-2");
      trace.step("ep01.mkv", "probe", 1.0, 2.0, "picture");
    }
    EXPECT_FALSE(again.waited_on()) << c.name;
    EXPECT_TRUE(odd.victim_unchanged() && again.victim_unchanged()) << c.name;
    // For the other kinds, the one step must have landed in a new ordinary file at the name.
    if (c.kind != reelkit::testing::Odd::huge) {
      EXPECT_EQ(read_scan(tmp / "traces", "job-2").size(), 1u) << c.name;
    }
  }
}

// A backup of the storage folder that links the trace of a scan under way: the scan's next steps
// go to a file of its own at the name, the backup's copy keeps what it had.
TEST(ScanTraces, ATraceLinkedWhileItIsWrittenIsNotWrittenThrough) {
  TempDir tmp;
  ScanTrace trace(tmp / "traces", "job-1");
  trace.step("ep01.mkv", "probe", 1.0, 2.0, "picture");
  fs::create_directories(tmp / "backup");
  // A hard link makes both names the same file, so an append through the trace's name would also
  // change the backup.
  fs::create_hard_link(tmp / "traces" / "job-1.jsonl", tmp / "backup" / "job-1.jsonl");
  const std::string backed_up = read_text(tmp / "backup" / "job-1.jsonl");
  trace.step("ep01.mkv", "shots", 2.0, 3.0, "picture");
  EXPECT_EQ(read_text(tmp / "backup" / "job-1.jsonl"), backed_up);
  // Only the second step is found at the name, because a new file was begun there; the linked one
  // was moved aside with ".refused" added.
  EXPECT_EQ(read_scan(tmp / "traces", "job-1").size(), 1u);
  EXPECT_TRUE(fs::exists(tmp / "traces" / "job-1.jsonl.refused"));
}

TEST(ScanTraces, NewTraceKeepsTheNineteenNewestOthers) {
  TempDir tmp;
  for (int i = 0; i < 25; ++i) {
    fs::path p = tmp / ("old-" + std::to_string(i) + ".jsonl");
    write_text(p, "{}\n");
    // Distinct times are set by hand, as files written this quickly could share one. old-0 is the
    // oldest and old-24 the newest.
    set_mtime(p, 1000000 + i);
  }
  write_text(tmp / "notes.txt", "kept");
  ScanTrace trace(tmp.path(), "new");
  int left = 0;
  for (auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().extension() == ".jsonl") ++left;
  // Pruning happens in the constructor, before the new trace has a file: 25 - 6 = 19 remain, old-6
  // to old-24. The first step then brings the count to 20. Files with another extension are
  // neither counted nor removed.
  EXPECT_EQ(left, 19);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(tmp / ("old-" + std::to_string(i) + ".jsonl"))) << i;
  for (int i = 6; i < 25; ++i) EXPECT_TRUE(fs::exists(tmp / ("old-" + std::to_string(i) + ".jsonl"))) << i;
  EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
  trace.step("f", "s", 0, 1, "l");
  left = 0;
  for (auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().extension() == ".jsonl") ++left;
  EXPECT_EQ(left, 20);
}

// The names sort against the times on purpose: "zzz" is last by name but older. A step then stamps
// it with the present time, far later than second 2000.
TEST(ScanTraces, LatestIsByModificationTimeNotName) {
  TempDir tmp;
  write_text(tmp / "zzz.jsonl", "{}\n");
  set_mtime(tmp / "zzz.jsonl", 1000);
  write_text(tmp / "aaa.jsonl", "{}\n");
  set_mtime(tmp / "aaa.jsonl", 2000);
  EXPECT_EQ(latest_scan(tmp.path()), "aaa");
  ScanTrace older(tmp.path(), "zzz");
  older.step("f", "s", 0, 1, "l");  // writing makes it the newest
  EXPECT_EQ(latest_scan(tmp.path()), "zzz");
  EXPECT_EQ(latest_scan(tmp / "missing"), std::nullopt);
}

TEST(ScanTraces, ConcurrentStepsNeverMixWithinALine) {
  TempDir tmp;
  ScanTrace trace(tmp.path(), "job");
  std::vector<std::thread> lanes;
  const std::string long_name(300, 'x');
  for (int t = 0; t < 8; ++t)
    lanes.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) trace.step(long_name, "stage", i, i + 1, "lane" + std::to_string(t));
    });
  for (auto& l : lanes) l.join();
  auto steps = read_scan(tmp.path(), "job");  // throws if any line were torn
  // 8 threads with 200 steps each make 1600 lines, so the count shows that none was lost.
  EXPECT_EQ(steps.size(), 1600u);
}

TEST(ScanTraces, ExportMatchesTheStoredReference) {
  TempDir tmp;
  ScanTrace trace(tmp.path(), "job");
  trace.step("ep01.mkv", "probe", 100.5, 100.75, "quick (several files at once)");
  trace.step("ep01.mkv", "transcribe", 101.0, 104.25, "dialogue");
  // Starts at 100.25, before the first step written, so the export is given steps that aren't in
  // order of time.
  trace.step("\xC3\xA9p02.mkv", "shots", 100.25, 102.0, "picture");
  trace.step("ep01.mkv", "looks (PE-Core)", 105.0, 105.0005, "looks");
  auto steps = read_scan(tmp.path(), "job");
  // Kept to show that the export leaves its input unchanged. The comparison with the stored file
  // is by exact text, so a changed key order or spacing fails as well.
  auto before = steps;
  std::string got = util::py_dumps(chrome_trace(steps));
  EXPECT_EQ(got, read_text(fs::path(RK_SOURCE_DIR) / "tests/fixtures/probes/scan_trace_export.json"));
  EXPECT_EQ(steps, before);
}

TEST(ScanTraces, ExportEdgeCases) {
  EXPECT_EQ(util::py_dumps(chrome_trace({})), R"({"traceEvents": [], "displayTimeUnit": "ms"})");
  util::json missing_lane = {{"file", "f"}, {"stage", "s"}, {"start", 0.0}, {"end", 1.0}};
  // A step without its lane is an error, not an event with a default lane.
  EXPECT_THROW(chrome_trace({missing_lane}), nlohmann::json::exception);
}

}  // namespace
