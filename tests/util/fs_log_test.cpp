#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <fstream>

#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/log_escape.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

using namespace reelkit::util;

namespace {
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("rk-util-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

TEST(Fs, AtomicWriteLeavesNoTemporaryAndKeepsMode) {
  auto dir = temp_dir("fs");
  auto file = dir / "sub" / "agent.json";
  write_json_file(file, json{{"token", "x"}}, -1, 0600);
  EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"agent.json"});
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), std::optional<std::string>(R"({"token": "x"})"));

  std::ofstream(dir / "bad.json") << "{not json";
  EXPECT_FALSE(read_json_file(dir / "bad.json"));
  EXPECT_FALSE(read_json_file(dir / "missing.json"));
  create_private_dir(dir / "private");
  ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

// Writers of one file at the same moment (a search and a scan storing one picture, two agents
// accepting the terms): the file is always one of the texts, whole, and no temporary is left.
TEST(Fs, AtomicWritesAtOnceLeaveOneWholeText) {
  auto dir = temp_dir("fs-race");
  const fs::path file = dir / "state.json";
  // Large enough that a write takes several system calls' worth of time.
  const std::string texts[] = {std::string(96 * 1024, 'a'), std::string(64 * 1024, 'b') + std::string(32 * 1024, 'c')};
  write_file_atomic(file, texts[0]);
  constexpr int kRounds = 150;
  std::atomic<int> writing{2};
  std::vector<std::string> errors(2);
  auto writer = [&](int who) {
    try {
      for (int i = 0; i < kRounds; ++i) write_file_atomic(file, texts[who]);
    } catch (const std::exception& e) {
      errors[who] = e.what();
    }
    --writing;
  };
  std::thread first(writer, 0), second(writer, 1);
  // A reader meanwhile: never a missing file, never a mix of the two.
  int reads = 0, odd = 0;
  while (writing > 0 || reads == 0) {
    auto text = read_file(file);
    ++reads;
    if (!text || (*text != texts[0] && *text != texts[1])) ++odd;
  }
  first.join();
  second.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(odd, 0) << "of " << reads << " reads";
  auto last = read_file(file);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == texts[0] || *last == texts[1]) << last->size() << " bytes";
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  fs::remove_all(dir);
}

TEST(Fs, AFailedAtomicWriteLeavesNoTemporary) {
  auto dir = temp_dir("fs-fail");
  struct Case {
    const char* name;
    fs::path target;
    std::function<void()> before, after;
    bool fails = true;
  };
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const std::vector<Case> cases = {
      // A folder holds the name: it is set aside and the write goes on.
      {"a folder in the way", dir / "taken", [&] { fs::create_directories(dir / "taken" / "inside"); },
       [&] { EXPECT_TRUE(fs::is_directory(dir / "taken.refused" / "inside")); }, false},
      // The write fails part way, as on a full disk: files may not grow past 1 KiB.
      {"a write cut short", dir / "big.json",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit small = saved;
         small.rlim_cur = 1024;
         setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         setrlimit(RLIMIT_FSIZE, &saved);
         signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const auto& c : cases) {
    c.before();
    if (c.fails)
      EXPECT_THROW(write_file_atomic(c.target, std::string(64 * 1024, 'x')), fs::filesystem_error) << c.name;
    else
      EXPECT_NO_THROW(write_file_atomic(c.target, std::string(64 * 1024, 'x'))) << c.name;
    c.after();
    for (const auto& n : names_in(dir)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << c.name << ": " << n;
  }
  EXPECT_FALSE(fs::exists(dir / "big.json"));
  fs::remove_all(dir);
}

// A writer killed mid-write leaves its temporary; the sweep at start removes such files once
// they are old enough to belong to no live writer, and nothing else.
TEST(Fs, StaleTemporariesOfKilledWritersAreSwept) {
  const fs::path dir = temp_dir("stale");
  // A real writer, killed by the kernel once its file passes 1 KiB.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0}, small{1024, 1024};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &small);
    signal(SIGXFSZ, SIG_DFL);
    write_file_atomic(dir / "installation.json", std::string(64 * 1024, 'x'));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-write";
  const std::vector<std::string> left = names_in(dir);
  ASSERT_EQ(left.size(), 1u);
  const std::string killed = left[0];

  struct Case {
    std::string name;
    bool old;
    bool swept;
  };
  const std::vector<Case> cases = {
      {killed, true, true},
      {"terms.json.AbC_d-12.tmp", true, true},
      {"a.jpg.zzzzzzzz.tmp", true, true},
      {"terms.json.Fresh123.tmp", false, false},  // a live writer's
      {"terms.json.tmp", true, false},
      {"terms.json.AbCd-12.tmp", true, false},    // 7 characters
      {"terms.json.AbCde-123.tmp", true, false},  // 9 characters
      {"terms.json.AbC*d-12.tmp", true, false},
      {"terms.json.AbC_d-12.tmp.bak", true, false},
      {".AbC_d-12.tmp", true, false},  // no file name before it
      {"terms.jsonAbC_d-12.tmp", true, false},
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& c : cases) {
    if (c.name != killed) std::ofstream(dir / c.name) << "part";
    if (c.old) fs::last_write_time(dir / c.name, long_ago);
  }
  fs::create_directories(dir / "folder.AbC_d-99.tmp");
  fs::last_write_time(dir / "folder.AbC_d-99.tmp", long_ago);

  EXPECT_EQ(remove_stale_temporaries(dir, std::chrono::minutes(10)), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "folder.AbC_d-99.tmp"));
  EXPECT_EQ(remove_stale_temporaries(dir / "missing", std::chrono::minutes(10)), 0);
  fs::remove_all(dir);
}

// A folder is flushed; what is not a folder is an error that names it.
TEST(Fs, SyncFolderFlushesFoldersAndRefusesTheRest) {
  const fs::path dir = temp_dir("sync");
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path path;
    bool ok;
  };
  const Case cases[] = {{dir / "folder", true}, {dir / "missing", false}, {dir / "file", false}};
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(sync_folder(c.path)) << c.path;
      continue;
    }
    try {
      sync_folder(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), c.path);
    }
  }
  fs::remove_all(dir);
}

TEST(Crypto, KnownDigestsAndTokens) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(blake2b128_hex(""), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(token_urlsafe(32).size(), 43u);
  EXPECT_EQ(base64_decode(base64_encode("any carnal pleas")), "any carnal pleas");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").fullmatch(uuid4()));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
}

TEST(Log, LineFormatRotationAndUncaughtThreadErrors) {
  auto dir = temp_dir("log");
  auto file = dir / "logs" / "agent.log";
  // A detached agent has standard error on /dev/null: lines then go to the file only.
  int saved_err = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  close(devnull);
  setup_logging(false, file);
  auto log = get_logger("reelkit.test");
  log->warn("careful {}", 1);
  log->info("plain");
  log->debug("hidden");

  std::thread t = start_thread("maintenance", [] { throw std::runtime_error("boom"); });
  t.join();
  flush_logs();
  std::string text = read_file(file).value_or("");
  Regex warn_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING reelkit\.test: careful 1\n)");
  EXPECT_TRUE(warn_line.search(text)) << text;
  EXPECT_NE(text.find(" INFO    reelkit.test: plain\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("CRITICAL reelkit.crash: uncaught error in thread maintenance\n"), std::string::npos) << text;
  EXPECT_NE(text.find("boom"), std::string::npos);

  // Past the size limit several times over: three backups, never a fourth.
  std::string filler(1000, 'x');
  for (int i = 0; i < 22000; ++i) log->info("{}", filler);
  flush_logs();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir / "logs")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
  for (auto& n : names) EXPECT_LT(fs::file_size(dir / "logs" / n), LOG_MAX_BYTES);
  setup_logging(false);
  dup2(saved_err, 2);
  close(saved_err);
  fs::remove_all(dir);
}

TEST(Threads, EventWaitsAndNamesAreRegistered) {
  Event e;
  EXPECT_FALSE(e.wait_for(0.01));
  std::thread t = start_thread("setter", [&] {
    bool seen = false;
    for (auto& entry : registered_threads()) seen = seen || entry.name == "setter";
    if (seen) e.set();
  });
  EXPECT_TRUE(e.wait_for(5));
  t.join();
  e.clear();
  EXPECT_FALSE(e.is_set());
}

// The agent's lower priority for its background work leaves the threads that answer requests
// where they were, and whatever a serving thread starts through start_thread (a scan asked for
// over HTTP) runs low all the same. Run in a child process: a niceness once lowered stays.
// Exit status 0 when every thread runs where it should (see the test below).
int priorities_after_lowering() {
  auto nice_of = [] { return ::getpriority(PRIO_PROCESS, 0); };
  const int base = nice_of();
  const int low = std::min(base + 10, 19);
  std::atomic<int> background{-100}, serving_nice{-100}, started_by_serving{-100}, serving_by_serving{-100},
      started_after{-100};
  Event lowered;
  std::thread before = start_thread("before", [&] {
    lowered.wait_for(30);
    background = nice_of();
  });
  std::thread serving = start_serving_thread("serving", [&] {
    lowered.wait_for(30);
    serving_nice = nice_of();
    std::thread scan = start_thread("scan", [&] { started_by_serving = nice_of(); });
    std::thread part = start_serving_thread("part", [&] { serving_by_serving = nice_of(); });
    scan.join();
    part.join();
  });
  lower_serving_apart(low);
  lowered.set();
  std::thread after = start_thread("after", [&] { started_after = nice_of(); });
  before.join();
  serving.join();
  after.join();
  const bool ok = nice_of() == low && background == low && serving_nice == base && started_by_serving == low &&
                  serving_by_serving == base && started_after == low;
  if (!ok)
    std::fprintf(stderr, "main %d background %d serving %d started by serving %d serving by serving %d after %d\n",
                 nice_of(), background.load(), serving_nice.load(), started_by_serving.load(),
                 serving_by_serving.load(), started_after.load());
  return ok ? 0 : 1;
}

// The agent's lower priority for its background work leaves the threads that answer requests
// where they were, and whatever a serving thread starts through start_thread (a scan asked for
// over HTTP) runs low all the same. Run in a child process: a niceness once lowered stays.
TEST(Threads, BackgroundWorkRunsLowAndServingThreadsKeepTheirPriority) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(priorities_after_lowering()), ::testing::ExitedWithCode(0), "");
}

// A line that comes on every request while a state lasts is said once per stretch: again only
// after it has not come for the quiet time, with the count of those left out.
TEST(Log, ALineThatKeepsComingIsSaidOncePerStretch) {
  double now = 0;
  OncePerStretch gate(60, [&] { return now; });
  struct Step {
    double at;
    const char* key;
    bool said;
    size_t left_out;  // when said
  };
  const Step steps[] = {
      {0, "no thread", true, 0},   {1, "no thread", false, 0}, {2, "model missing", true, 0},
      {50, "no thread", false, 0}, {100, "no thread", false, 0},  // still coming: the same stretch
      {161, "no thread", true, 3}, {162, "model missing", true, 0},
  };
  for (const auto& step : steps) {
    now = step.at;
    size_t left_out = 99;
    EXPECT_EQ(gate.say(step.key, &left_out), step.said) << step.key << " at " << step.at;
    if (step.said) {
      EXPECT_EQ(left_out, step.left_out) << step.key << " at " << step.at;
    }
  }
}

TEST(Log, ControlCharactersInLoggedValuesAreEscaped) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"line end", "ep\n01.mkv", "ep\\n01.mkv"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control", "x\xc2\x9b" "2J", "x\\u009b2J"},
      {"letters outside ASCII stay", "caf\xc3\xa9 \xc2\xa0\xe2\x80\xae", "caf\xc3\xa9 \xc2\xa0\xe2\x80\xae"},
      {"ill-formed bytes are escaped byte by byte", "\xc2\n\xff\x9b\xe2\x82", "\\xc2\\n\\xff\\x9b\\xe2\\x82"},
      {"a C1 lead cut off at the end", "a\x1b\xc2", "a\\x1b\\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.name;
  EXPECT_EQ(escape_controls("a\nb", true), "a\nb");

  auto dir = temp_dir("logesc");
  auto file = dir / "logs" / "agent.log";
  int saved_err = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  close(devnull);
  setup_logging(false, file);
  get_logger("reelkit.test")
      ->warn("couldn't read {}", "ep01\n2026-01-01 00:00:00,000 INFO    reelkit: forged\x1b]0;title\x07.mkv");
  flush_logs();
  std::string text = read_file(file).value_or("");
  setup_logging(false);
  dup2(saved_err, 2);
  close(saved_err);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("couldn't read ep01\\n2026-01-01 00:00:00,000 INFO    reelkit: forged\\x1b]0;title\\x07.mkv\n"),
            std::string::npos)
      << text;
  fs::remove_all(dir);
}
