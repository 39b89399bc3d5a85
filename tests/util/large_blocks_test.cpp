#include "reelkit/util/large_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace reelkit::util {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

long minor_faults_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Allocates, fills and frees a block of `bytes` twice on a thread of its own, and returns the
// page faults of the second fill, with the number of pages filled.
std::pair<long, long> faults_of_second_use(size_t bytes) {
  long faults = 0;
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      char* p = static_cast<char*>(std::malloc(bytes));
      const long before = minor_faults_of_this_thread();
      std::memset(p, round + 1, bytes);
      faults = minor_faults_of_this_thread() - before;
      // Keeps the fill from being dropped as unused.
      volatile char seen = p[bytes / 2];
      (void)seen;
      std::free(p);
    }
  }).join();
  return {faults, long(bytes) / sysconf(_SC_PAGESIZE)};
}

TEST(LargeBlocks, AnAnswerSizedBlockFreedIsReusedWithoutFaultingItsPagesInAgain) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator takes no glibc options";
  map_large_blocks_apart();
  // A search answer with its forty thumbnails, made and sent on a worker thread per request.
  const auto [faults, pages] = faults_of_second_use(800 * 1024);
  EXPECT_LT(faults, pages / 10) << "of " << pages << " pages";
}

TEST(LargeBlocks, BlocksFromTheThresholdUpAreMappedApartAndGivenBackWhenFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator takes no glibc options";
  map_large_blocks_apart();
  struct Case {
    size_t bytes;
    bool mapped;
  };
  for (const Case c : {Case{LARGE_BLOCK_BYTES, true}, Case{13 << 20, true}, Case{LARGE_BLOCK_BYTES / 2, false}}) {
    const size_t before = mallinfo2().hblkhd;
    void* p = std::malloc(c.bytes);
    ASSERT_NE(p, nullptr);
    const size_t held = mallinfo2().hblkhd;
    std::free(p);
    EXPECT_EQ(held > before, c.mapped) << c.bytes << " bytes";
    EXPECT_EQ(mallinfo2().hblkhd, before) << c.bytes << " bytes";
  }
}

}  // namespace
}  // namespace reelkit::util
