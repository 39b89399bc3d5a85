/*
 * Tests the offer to report a crash: whether to ask, what record is waiting, and the sentence and
 * log lines the report holds. State passes between the calls through two files in a folder,
 * crash-prompt.json for the switch and last-stop.json for the record, so each test works in a
 * temporary folder of its own. The order of steps inside a test matters, since later checks read
 * what earlier calls left on disk. The expected strings are compared exactly, down to key order
 * and indentation.
 */
#include "reelkit/host/report_offer.h"

#include <gtest/gtest.h>

#include <ctime>

#include "probes_test_support.h"

namespace {

using namespace reelkit;
using crash::json;
namespace fs = std::filesystem;
using probes_test::read_text;
using probes_test::TempDir;
using probes_test::write_text;

// The value of never_ask is judged by truthiness, so null, 0 and "" keep the asking on while 1 and
// "yes" turn it off. A missing, unparsable or non-object file also counts as on.
TEST(ReportOffer, SwitchFileReadsAsOnUnlessTrulyOff) {
  struct Case {
    std::optional<std::string> file;
    bool asks;
  } cases[] = {
      {std::nullopt, true},
      {"not json", true},
      {"[true]", true},
      {R"({"never_ask": false})", true},
      {R"({"never_ask": null})", true},
      {R"({"never_ask": 0})", true},
      {R"({"never_ask": ""})", true},
      {R"({})", true},
      {R"({"never_ask": true})", false},
      {R"({"never_ask": 1})", false},
      {R"({"never_ask": "yes"})", false},
  };
  for (const auto& k : cases) {
    TempDir tmp;
    if (k.file) write_text(tmp / "crash-prompt.json", *k.file);
    EXPECT_EQ(crash::asks(tmp.path()), k.asks) << k.file.value_or("(none)");
  }
  TempDir tmp;
  crash::set_asks(tmp.path(), false);
  // The file stores the opposite of the argument: set_asks(false) writes never_ask as true.
  EXPECT_EQ(read_text(tmp / "crash-prompt.json"), "{\n \"never_ask\": true\n}");
  EXPECT_FALSE(crash::asks(tmp.path()));
  crash::set_asks(tmp.path(), true);
  EXPECT_EQ(read_text(tmp / "crash-prompt.json"), "{\n \"never_ask\": false\n}");
  EXPECT_TRUE(crash::asks(tmp.path()));
}

TEST(ReportOffer, PendingDismissAndTheSwitch) {
  TempDir tmp;
  EXPECT_EQ(crash::pending(tmp.path()), std::nullopt);
  EXPECT_NO_THROW(crash::dismiss(tmp.path()));  // nothing to forget
  // An empty object counts as no record, although the file exists.
  write_text(tmp / "last-stop.json", "{}");
  EXPECT_EQ(crash::pending(tmp.path()), std::nullopt);

  json rec = json::parse(R"({"kind": "stopped", "at": 1000.5, "version": "0.5.0", "started": 900,
                             "log": ["a"], "faults": "trace", "stuck": null})");
  crash::write_record(tmp / "last-stop.json", rec);
  // The offer carries just these three keys of the record; the log, trace and start time stay
  // behind.
  EXPECT_EQ(util::py_dumps(*crash::pending(tmp.path())), R"({"kind": "stopped", "at": 1000.5, "version": "0.5.0"})");
  crash::set_asks(tmp.path(), false);
  EXPECT_EQ(crash::pending(tmp.path()), std::nullopt);
  // Switching off hides the offer but keeps the record, so switching on again brings it back.
  EXPECT_EQ(crash::last_stop(tmp.path()), rec);
  crash::set_asks(tmp.path(), true);
  EXPECT_TRUE(crash::pending(tmp.path()));

  // Without the second argument dismiss removes the record and leaves the switch alone; passing
  // true, as below, turns the asking off too.
  crash::dismiss(tmp.path());
  EXPECT_EQ(crash::last_stop(tmp.path()), std::nullopt);
  EXPECT_TRUE(crash::asks(tmp.path()));

  // A version alone is enough for an offer, and the absent keys come back as null.
  crash::write_record(tmp / "last-stop.json", json::parse(R"({"version": "0.5.0"})"));
  EXPECT_EQ(util::py_dumps(*crash::pending(tmp.path())), R"({"kind": null, "at": null, "version": "0.5.0"})");
  crash::dismiss(tmp.path(), true);
  EXPECT_EQ(crash::last_stop(tmp.path()), std::nullopt);
  EXPECT_FALSE(crash::asks(tmp.path()));
}

// The expected times are in UTC, so the zone is fixed before any sentence is built. An unknown or
// absent kind reads as a stop, a null or absent time as the epoch.
TEST(ReportContents, Sentence) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* rec;
    const char* sentence;
  } cases[] = {
      {R"({"kind": "stopped", "at": 1797416100, "version": "0.5.0"})",
       "Tavelin stopped unexpectedly (16 Dec 2026 10:15, version 0.5.0)."},
      {R"({"kind": "froze", "at": 1797416100.9, "version": "0.5.0"})",
       "Tavelin froze and restarted itself (16 Dec 2026 10:15, version 0.5.0)."},
      {R"({"at": null, "version": "0.4.1"})", "Tavelin stopped unexpectedly (01 Jan 1970 00:00, version 0.4.1)."},
      {R"({"kind": "other"})", "Tavelin stopped unexpectedly (01 Jan 1970 00:00, version None)."},
  };
  for (const auto& k : cases) EXPECT_EQ(crash::what_happened(json::parse(k.rec)), k.sentence);
}

TEST(ReportContents, LogThenCrashTraceThenStuckDump) {
  TempDir tmp;
  json rec = json::parse(R"({"log": ["l1", "l2", "l3"], "faults": "f1\nf2\n", "stuck": null})");
  // The newline that ends the trace adds no empty line: 3 log lines, a blank, a heading and 2
  // trace lines make 7.
  EXPECT_EQ(crash::report_log(rec, tmp.path()),
            (std::vector<std::string>{"l1", "l2", "l3", "", "--- crash trace ---", "f1", "f2"}));

  rec["stuck"] = "stuck-gone.txt";  // deleted meanwhile: no section
  EXPECT_EQ(crash::report_log(rec, tmp.path()).size(), 7u);

  std::string dump;
  for (int i = 0; i < 2000; ++i) dump += "frame " + std::to_string(i % 10) + "\n";  // 8 chars a line
  dump.resize(20000, 'z');
  write_text(tmp / "stuck-1.txt", dump);
  rec["stuck"] = "stuck-1.txt";
  auto lines = crash::report_log(rec, tmp.path());
  // The dump is cut to its first 12000 characters: at 8 a line that is 1500 lines, ending with
  // number 1499, "frame 9". Keeping the tail instead would show the z filler.
  ASSERT_EQ(lines.size(), 7u + 2u + 1500u);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "--- what each thread was doing ---");
  EXPECT_EQ(lines[9], "frame 0");
  EXPECT_EQ(lines.back(), "frame 9");

  write_text(tmp / "stuck-2.txt", std::string(12003, 'y'));  // the last line is cut short
  rec = json::parse(R"({"stuck": "stuck-2.txt"})");
  lines = crash::report_log(rec, tmp.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2].size(), 12000u);

  // The file exists one level above logs, so the empty result comes from refusing the name, not
  // from a failed read.
  write_text(tmp / "secret.txt", "not a dump");
  fs::create_directories(tmp / "logs");
  rec = json::parse(R"({"stuck": "../secret.txt"})");  // only a bare name in the logs folder
  EXPECT_TRUE(crash::report_log(rec, tmp / "logs").empty());
  EXPECT_TRUE(crash::report_log(json::object(), tmp.path()).empty());
}

}  // namespace
