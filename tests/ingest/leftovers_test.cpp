/*
 * Puts one leftover work folder beside things that resemble it, and checks that the cleanup
 * removes and counts that folder alone.
 */
#include "reelkit/ingest/leftovers.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

TEST(Leftovers, RemovesOnlySubtitleWorkFolders) {
  reelkit::testing::Scratch s("rk-leftovers");
  fs::create_directories(s / "cache" / "subs-1a2b3c4d" / "inner");
  reelkit::testing::write_text(s / "cache" / "subs-1a2b3c4d" / "inner" / "0.srt", "x");
  fs::create_directories(s / "cache" / "vectors");
  reelkit::testing::write_text(s / "cache" / "subs-note.txt", "a file, not a work folder");
  fs::create_directories(s / "elsewhere");
  reelkit::testing::write_text(s / "elsewhere" / "keep.txt", "x");
  // The link carries the work folder prefix but leads outside the cache: following it would delete
  // keep.txt, and counting it would make the result 2.
  fs::create_directory_symlink(s / "elsewhere", s / "cache" / "subs-link");
  EXPECT_EQ(remove_leftover_work(s / "cache"), 1);
  EXPECT_FALSE(fs::exists(s / "cache" / "subs-1a2b3c4d"));
  EXPECT_TRUE(fs::exists(s / "cache" / "vectors"));
  EXPECT_TRUE(fs::exists(s / "cache" / "subs-note.txt"));
  EXPECT_TRUE(fs::exists(s / "elsewhere" / "keep.txt"));
  // A cache folder that does not exist is 0 removals, not an error.
  EXPECT_EQ(remove_leftover_work(s / "missing"), 0);
}

}  // namespace
}  // namespace reelkit::ingest
