// Matrix building (memory and matrix files, chunking), old-file removal, the store's write
// check, builds beside the searches, the scoring kernel and the lazy descending order.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <random>

#include "reelkit/search/vectors.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/thread_group.h"
#include "reelkit/util/threads.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/support.h"
#include "tests/support/threads.h"

namespace reelkit::search {
namespace {

std::string row_bytes(size_t d, float base) {
  std::vector<float> v(d);
  for (size_t j = 0; j < d; ++j) v[j] = base + float(j) * 0.25f;
  return util::to_float16_bytes(v);
}

// The files made in a folder (inotify's creations) since the last call: a probe written and
// removed at once leaves nothing else to see.
class FolderCreations {
 public:
  explicit FolderCreations(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) throw std::runtime_error("no inotify");
  }
  ~FolderCreations() { ::close(fd_); }
  size_t since() {
    size_t n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* at = buf; at < buf + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        n += (reinterpret_cast<inotify_event*>(at)->mask & IN_CREATE) != 0;
    return n;
  }

 private:
  int fd_;
};

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MatrixWriter, ChunksHoldEveryRowInOrderInMemoryAndInFiles) {
  reelkit::testing::Scratch scratch;
  for (size_t n : {size_t(1), VECTOR_CHUNK, VECTOR_CHUNK + 1}) {
    for (bool store : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (store ? " store" : " memory"));
      MatrixWriter w(store ? std::optional(scratch / "vectors") : std::nullopt, "shots");
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(w.add(row_bytes(4, float(i % 1000))));
      const auto m = w.finish();
      ASSERT_EQ(m->rows(), n);
      ASSERT_EQ(m->cols(), 4u);
      EXPECT_EQ(m->row(n - 1)[0], float((n - 1) % 1000));
      EXPECT_EQ(m->row(n - 1)[3], float((n - 1) % 1000) + 0.75f);
      EXPECT_EQ(m->file().has_value(), store);
      if (store) {
        const auto names = files_in(scratch / "vectors");
        ASSERT_EQ(names.size(), 1u);  // the previous build's file is gone
        EXPECT_EQ(names[0].size(), std::string("shots-").size() + 12 + 4);
        EXPECT_EQ(names[0].substr(names[0].size() - 4), ".f32");
        EXPECT_EQ(std::filesystem::file_size(*m->file()), n * 4 * sizeof(float));
      }
    }
  }
}

// Below the free-space floor a matrix stays in memory, row for row the one its file would
// have held, whether the first chunk or a later one finds the drive full; no file is left.
TEST(MatrixWriter, ALowDiskKeepsTheMatrixInMemory) {
  struct Case {
    const char* name;
    size_t full_from;  // the chunk write from which the drive is short of space
  };
  const size_t n = 2 * VECTOR_CHUNK + 5;
  for (const Case c : {Case{"first chunk", 0}, Case{"second chunk", 1}, Case{"last chunk", 2}}) {
    SCOPED_TRACE(c.name);
    reelkit::testing::Scratch scratch;
    std::atomic<size_t> asked{0};
    FreeBytesOverride space([&](const std::filesystem::path&) {
      return asked++ >= c.full_from ? int64_t(1) << 20 : int64_t(1) << 50;
    });
    MatrixWriter w(scratch / "vectors", "shots");
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(w.add(row_bytes(4, float(i % 1000))));
    const auto m = w.finish();
    EXPECT_TRUE(w.in_memory_for_space());
    ASSERT_EQ(m->rows(), n);
    ASSERT_EQ(m->cols(), 4u);
    EXPECT_FALSE(m->file().has_value());
    for (size_t i : {size_t(0), VECTOR_CHUNK - 1, VECTOR_CHUNK, n - 1}) {
      EXPECT_EQ(m->row(i)[0], float(i % 1000)) << i;
      EXPECT_EQ(m->row(i)[3], float(i % 1000) + 0.75f) << i;
    }
    EXPECT_TRUE(files_in(scratch / "vectors").empty());
  }
}

TEST(MatrixWriter, NoRowsGiveAnEmptyMatrixAndNoFile) {
  reelkit::testing::Scratch scratch;
  std::filesystem::create_directories(scratch / "v");
  MatrixWriter w(scratch / "v", "lines");
  const auto m = w.finish();
  EXPECT_EQ(m->rows(), 0u);
  EXPECT_EQ(m->cols(), 0u);
  EXPECT_TRUE(files_in(scratch / "v").empty());
}

TEST(MatrixWriter, RefusesRowsOfAnotherWidth) {
  MatrixWriter w(std::nullopt, "shots");
  EXPECT_TRUE(w.add(row_bytes(4, 1)));
  EXPECT_FALSE(w.add(row_bytes(3, 1)));
  EXPECT_FALSE(w.add(std::string("\x01", 1)));
  EXPECT_FALSE(w.add(""));
  EXPECT_TRUE(w.add(row_bytes(4, 2)));
  EXPECT_EQ(w.refused(), 3u);
  EXPECT_EQ(w.finish()->rows(), 2u);
}

TEST(MatrixWriter, AMappedMatrixOutlivesItsRemovedFile) {
  reelkit::testing::Scratch scratch;
  MatrixWriter a(scratch / "v", "shots");
  a.add(row_bytes(4, 7));
  const auto first = a.finish();
  MatrixWriter b(scratch / "v", "shots");
  b.add(row_bytes(4, 9));
  const auto second = b.finish();
  EXPECT_FALSE(std::filesystem::exists(*first->file()));
  EXPECT_EQ(first->row(0)[0], 7.0f);
  EXPECT_EQ(second->row(0)[0], 9.0f);
}

// The blocks of a replaced file go back only when its matrix goes: a mapping must never lose
// its pages under a search (a read past a shortened file is a SIGBUS), and once it has gone no
// descriptor of the process holds the removed file's blocks.
TEST(MatrixWriter, AReplacedFileIsGivenBackOnlyWhenItsMatrixGoes) {
  reelkit::testing::Scratch scratch;
  const size_t rows = 3 * VECTOR_CHUNK;
  MatrixWriter a(scratch / "v", "lines");
  for (size_t i = 0; i < rows; ++i) a.add(row_bytes(256, float(i % 100)));
  auto first = a.finish();
  const std::string name = first->file()->filename().string();
  auto held = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.filename().string().rfind(name, 0) == 0) ++n;
    }
    return n;
  };
  MatrixWriter b(scratch / "v", "lines");
  b.add(row_bytes(256, 9));
  const auto second = b.finish();
  ASSERT_FALSE(std::filesystem::exists(scratch / "v" / name));
  EXPECT_EQ(held(), 1u);
  for (size_t i = 0; i < rows; i += 97) ASSERT_EQ(first->row(i)[0], float(i % 100)) << i;
  EXPECT_EQ(first->row(rows - 1)[255], float((rows - 1) % 100) + 255 * 0.25f);
  first.reset();
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(second->row(0)[0], 9.0f);
  EXPECT_EQ(files_in(scratch / "v"), std::vector<std::string>{second->file()->filename().string()});
}

TEST(Leftovers, RemovesTheEarlierProcessFilesWholeAndKeepsLaterOnes) {
  reelkit::testing::Scratch scratch;
  const auto store = scratch / "v";
  std::filesystem::create_directories(store);
  reelkit::testing::write_text(store / "lines-aaa.f32", std::string(3 << 20, 'x'));
  reelkit::testing::write_text(store / "lines-bbb.tmp", "x");
  Leftovers left(store, {"lines"});
  EXPECT_EQ(left.waiting(), 2u);
  reelkit::testing::write_text(store / "lines-ccc.f32", "written since");
  EXPECT_EQ(left.remove(), 2u);
  EXPECT_EQ(left.waiting(), 0u);
  EXPECT_EQ(files_in(store), std::vector<std::string>{"lines-ccc.f32"});
}

// What an earlier process (or another program) left in the store under a matrix file's name is
// removed by name without waiting on it, and nothing it links to loses a byte.
TEST(Leftovers, NeverWaitOnAFifoNorShortenWhatTheyLinkTo) {
  reelkit::testing::Scratch scratch;
  const auto store = scratch / "v";
  std::filesystem::create_directories(store);
  const std::string kept(3 << 20, 'k');
  reelkit::testing::write_text(scratch / "linked.bin", kept);
  reelkit::testing::write_text(scratch / "hard.bin", kept);
  std::filesystem::create_symlink(scratch / "linked.bin", store / "lines-link.f32");
  std::filesystem::create_hard_link(scratch / "hard.bin", store / "lines-hard.f32");
  std::filesystem::create_symlink("/dev/zero", store / "lines-zero.f32");
  std::filesystem::create_directories(store / "lines-folder.f32" / "inside");
  reelkit::testing::FifoGuard fifo(store / "lines-fifo.tmp", "");
  Leftovers left(store, {"lines"});
  EXPECT_EQ(left.waiting(), 5u);
  EXPECT_EQ(left.remove(), 4u);  // a folder with something in it stays
  EXPECT_FALSE(fifo.released) << "the removal waited on the FIFO";
  EXPECT_EQ(files_in(store), std::vector<std::string>{"lines-folder.f32"});
  EXPECT_EQ(reelkit::testing::read_text(scratch / "linked.bin"), kept);
  EXPECT_EQ(reelkit::testing::read_text(scratch / "hard.bin"), kept);
}

// A matrix is mapped only from a regular file at the name of exactly its size: a link is not
// followed, a FIFO not waited on, and a size that overflows is no size.
TEST(VectorMatrix, MapsOnlyARegularFileOfItsExactSize) {
  reelkit::testing::Scratch scratch;
  const auto store = scratch / "v";
  MatrixWriter w(store, "shots");
  ASSERT_TRUE(w.add(row_bytes(4, 1)));
  const auto good = w.finish();
  ASSERT_TRUE(good->file());
  EXPECT_EQ(VectorMatrix::map_file(*good->file(), 1, 4)->row(0)[0], 1.0f);
  std::filesystem::create_symlink(*good->file(), store / "link.f32");
  reelkit::testing::write_text(store / "four.f32", std::string(4, '\0'));
  struct Case {
    const char* name;
    std::filesystem::path file;
    size_t rows, cols;
  };
  const std::vector<Case> cases = {
      {"a link to a matrix file", store / "link.f32", 1, 4},
      {"two rows where one is", *good->file(), 2, 4},
      {"no rows", *good->file(), 0, 4},
      {"rows x columns x 4 overflowing to the file's size", store / "four.f32", (size_t(1) << 62) + 1, 1},
      {"missing", store / "missing.f32", 1, 1},
      {"a folder", store, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(VectorMatrix::map_file(c.file, c.rows, c.cols));
  }
  reelkit::testing::FifoGuard fifo(store / "fifo.f32", std::string(16, '\0'));
  EXPECT_ANY_THROW(VectorMatrix::map_file(store / "fifo.f32", 1, 4));
  EXPECT_FALSE(fifo.released) << "the map waited on the FIFO";
}

// A writer maps only the very file it wrote: another file put at its temporary name while it
// writes (of the right size, other values) is refused, never taken for the matrix.
TEST(MatrixWriter, MapsOnlyTheFileItWrote) {
  reelkit::testing::Scratch scratch;
  const auto store = scratch / "v";
  bool swapped = false;
  // Asked right before the chunk is written, with the temporary file open.
  FreeBytesOverride space([&](const std::filesystem::path&) {
    for (const auto& e : std::filesystem::directory_iterator(store)) {
      if (swapped || e.path().extension() != ".tmp") continue;
      const std::vector<float> other = {9, 9, 9, 9};
      reelkit::testing::write_text(scratch / "impostor",
                                   std::string(reinterpret_cast<const char*>(other.data()), 16));
      std::filesystem::rename(scratch / "impostor", e.path());
      swapped = true;
    }
    return int64_t(1) << 50;
  });
  MatrixWriter w(store, "shots");
  ASSERT_TRUE(w.add(row_bytes(4, 1)));
  EXPECT_ANY_THROW(w.finish());
  EXPECT_TRUE(swapped);
}

TEST(RemoveOldVectors, RemovesThatNameOnlyAndKeepsTheOneAsked) {
  reelkit::testing::Scratch scratch;
  for (const char* f : {"shots-aaa.f32", "shots-bbb.tmp", "shots-ccc.f32", "frames-aaa.f32", "shotsx.f32"})
    reelkit::testing::write_text(scratch / f, "x");
  remove_old_vectors(scratch.root(), "shots", scratch / "shots-ccc.f32");
  EXPECT_EQ(files_in(scratch.root()), (std::vector<std::string>{"frames-aaa.f32", "shots-ccc.f32", "shotsx.f32"}));
  remove_old_vectors(scratch / "missing", "shots");  // a missing folder is no error
}

TEST(ScoreRows, ThreadedKernelMatchesThePlainLoop) {
  for (size_t n : {size_t(3), size_t(70001)}) {
    for (size_t d : {size_t(5), size_t(64), size_t(100)}) {
      SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(d));
      std::mt19937 rng(42);
      std::uniform_real_distribution<float> u(-1, 1);
      std::vector<float> values(n * d);
      for (auto& v : values) v = u(rng);
      std::vector<float> q(d);
      for (auto& v : q) v = u(rng);
      VectorMatrix m(n, d, values);
      std::vector<float> want(n);
      score_rows_plain(m, q, want);
      const auto got = score_rows(m, q);
      for (size_t i = 0; i < n; i += 997) EXPECT_NEAR(got[i], want[i], 1e-4);
      EXPECT_NEAR(got[n - 1], want[n - 1], 1e-4);
    }
  }
  VectorMatrix m(1, 2, {1, 2});
  EXPECT_THROW(score_rows(m, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

TEST(DescendingOrder, GivesEveryRowOnceBestFirst) {
  struct Case {
    size_t n, batch;
    int distinct;  // how many different values (few: many ties)
  };
  for (const auto& c :
       std::vector<Case>{{5000, 3, 1000000}, {5000, 1, 4}, {0, 8, 10}, {1, 8, 10}, {7, 100, 3}, {3000, 256, 1000000}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.batch) + "/" + std::to_string(c.distinct));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u(0, c.distinct - 1);
    std::vector<float> scores(c.n);
    for (auto& s : scores) s = float(u(rng)) / float(c.distinct);
    if (c.n > 10) scores[10] = std::numeric_limits<float>::quiet_NaN();
    DescendingOrder order(scores, c.batch);
    std::vector<uint32_t> seen;
    while (auto i = order.next()) seen.push_back(*i);
    ASSERT_EQ(seen.size(), scores.size());
    if (c.n > 10) {
      EXPECT_EQ(seen.back(), 10u);  // NaN last
    }
    for (size_t i = 1; i + (c.n > 10 ? 1 : 0) < seen.size(); ++i) ASSERT_GE(scores[seen[i - 1]], scores[seen[i]]);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
}

// With the agent's background work lowered: a serving thread's scan runs its helpers at that
// thread's niceness (on the helpers of its pool, which stay for the next scan), and a rebuild
// that thread starts is a named, listed thread at the background niceness, joined by its
// owner's close. Run in a child process: a niceness once lowered stays. Exit status 0 when
// every thread runs where it should.
int scan_and_rebuild_priorities() {
  auto nice_of = [](pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const int base = nice_of(0);
  const int low = std::min(base + 10, 19);
  util::HelperPool pool("scan-test");
  util::Event lowered;
  std::vector<int> helper_nices;
  int rebuild_nice = -100;
  std::string rebuild_name;
  bool listed = false, joined = false;
  std::thread serving = util::start_serving_thread("serving", [&] {
    lowered.wait_for(60);
    util::HelperScope scope(&pool);
    const size_t n = 70000, d = 128;
    std::vector<float> values(n * d, 0.5f), q(d, 1.0f);
    VectorMatrix m(n, d, values);
    const auto scores = score_rows(m, q);
    if (scores[n - 1] != 64.0f) return;
    for (const auto& t : util::registered_threads())
      if (t.name == "scan-test" || t.name == "vector-scan") helper_nices.push_back(nice_of(t.tid));
    BackgroundBuild build;
    util::Event started, release;
    build.start([&] {
      rebuild_nice = nice_of(0);
      rebuild_name = util::this_thread_name();
      started.set();
      release.wait_for(60);
    });
    started.wait_for(60);
    for (const auto& t : util::registered_threads()) listed = listed || t.name == "index-rebuild";
    release.set();
    build.close();
    joined = true;
    for (const auto& t : util::registered_threads()) joined = joined && t.name != "index-rebuild";
  });
  util::lower_serving_apart(low);
  lowered.set();
  serving.join();
  pool.stop();
  const bool helpers_ok = !helper_nices.empty() && std::all_of(helper_nices.begin(), helper_nices.end(),
                                                               [&](int n) { return n == base; });
  const bool ok = helpers_ok && rebuild_nice == low && rebuild_name == "index-rebuild" && listed && joined;
  if (!ok)
    std::fprintf(stderr, "helpers %zu (at base %d) rebuild %d (low %d) named %s listed %d joined %d\n",
                 helper_nices.size(), int(helpers_ok), rebuild_nice, low, rebuild_name.c_str(), int(listed),
                 int(joined));
  return ok ? 0 : 1;
}

TEST(ScoreRows, HelpersRunAtTheirCallersPriorityAndARebuildAtTheBackgrounds) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the scan has no helpers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(scan_and_rebuild_priorities()), ::testing::ExitedWithCode(0), "");
}

// A store the check found writable stands while its folder stays as it was and for a few
// seconds: the searches that ask meanwhile write no probe. A changed folder or the time gone by
// look again. It wrote a probe for every search that asked.
TEST(StoreCheck, LooksAgainOnlyWhenSomethingCanHaveChanged) {
  reelkit::testing::Scratch scratch;
  const auto store = scratch / "vectors";
  std::filesystem::create_directories(store);
  double now = 100;
  StoreCheck check([&] { return now; });
  FolderCreations made(store);
  struct Step {
    const char* what;
    std::function<void()> before;
    size_t probes;
  };
  const std::vector<Step> steps = {
      {"the first look", [] {}, 1},
      {"asked again at once", [] {}, 0},
      {"asked again just within the time", [&] { now += STORE_RECHECK_SEC - 0.1; }, 0},
      {"the time gone by", [&] { now += 0.1; }, 1},
      {"a file made in the folder", [&] { reelkit::testing::write_text(store / "lines-1.f32", "x"); }, 1},
      {"the folder's mode changed", [&] { ::chmod(store.c_str(), 0700); }, 1},
      {"nothing changed", [] {}, 0},
  };
  made.since();  // the test's own file counts for nothing
  for (const auto& step : steps) {
    step.before();
    made.since();
    EXPECT_TRUE(check.passes(store)) << step.what;
    EXPECT_EQ(made.since(), step.probes) << step.what;
    EXPECT_EQ(check.problem(), std::nullopt) << step.what;
  }
  // A file at the folder's place is refused without a probe, and seen once it is gone.
  std::filesystem::remove_all(store);
  reelkit::testing::write_text(store, "x");
  EXPECT_FALSE(check.passes(store));
  EXPECT_NE(check.problem(), std::nullopt);
  EXPECT_FALSE(check.passes(store));
  std::filesystem::remove(store);
  EXPECT_TRUE(check.passes(store));
  EXPECT_EQ(check.problem(), std::nullopt);
}

// A build that can't get a thread is not counted as running: nothing waits for it, and the
// next start, once a thread can be had, runs. The build counted itself running before its
// thread existed, and the agent's stop waited for it for ever.
TEST(BackgroundBuild, AStartWithNoThreadToBeHadLeavesNoBuildRunning) {
  const int status = reelkit::testing::in_child_with_threads(0, [] {
    BackgroundBuild build;
    bool ran = false;
    try {
      build.start([&] { ran = true; });
      return 1;
    } catch (const std::exception&) {
    }
    if (build.running() || ran) return 2;
    build.settle();
    build.close();
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: the close waited for a build that never began";
}

// What the searches let go of is freed on a thread of its own; the agent's stop joins that
// thread, so none is left running when the process's statics go, and what is let go of after
// the stop is freed by whoever lets go of it.
TEST(FreeLater, TheStopJoinsTheFreeingThreadAndLaterSetsAreFreedInPlace) {
  struct Noted {
    explicit Noted(std::promise<std::thread::id>* p) : freed_on(p) {}
    std::promise<std::thread::id>* freed_on;
    ~Noted() { freed_on->set_value(std::this_thread::get_id()); }
  };
  auto freer_alive = [] {
    for (const auto& t : util::registered_threads())
      if (t.name == "vectors-free") return true;
    return false;
  };
  std::promise<std::thread::id> first, second, third;
  free_later(std::make_shared<const Noted>(&first));
  EXPECT_NE(first.get_future().get(), std::this_thread::get_id());
  ASSERT_TRUE(freer_alive());

  stop_freeing();
  EXPECT_FALSE(freer_alive());
  auto after = second.get_future();
  free_later(std::make_shared<const Noted>(&second));
  ASSERT_EQ(after.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(after.get(), std::this_thread::get_id());
  EXPECT_FALSE(freer_alive());

  resume_freeing();
  free_later(std::make_shared<const Noted>(&third));
  EXPECT_NE(third.get_future().get(), std::this_thread::get_id());
  stop_freeing();
  resume_freeing();
}

// A set let go of where no thread can be had (its last holder's deleter, which must not throw)
// is freed by that holder at once.
TEST(FreeLater, WithNoThreadToBeHadASetIsFreedInPlace) {
  // No freeing thread in this process now: the child must start one.
  stop_freeing();
  resume_freeing();
  const int status = reelkit::testing::in_child_with_threads(0, [] {
    struct Noted {
      explicit Noted(std::thread::id* at) : freed_on(at) {}
      std::thread::id* freed_on;
      ~Noted() { *freed_on = std::this_thread::get_id(); }
    };
    std::thread::id freed_on;
    free_later(std::make_shared<const Noted>(&freed_on));
    return freed_on == std::this_thread::get_id() ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "125: letting go of the set threw";
}

}  // namespace
}  // namespace reelkit::search
