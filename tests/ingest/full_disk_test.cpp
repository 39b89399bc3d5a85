// The sentence a scan stopped by a full disk ends with: the drive, what is free, and what the
// scan's own checks need freed (the reserve the settings keep, less what is free), never
// SQLite's or the file system's own words, and a rescan as the next step.
#include "reelkit/ingest/full_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "reelkit/index/sqlite.h"
#include "reelkit/settings/storage.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

// Each row of the table pairs a reserve and a faked amount of free space with the whole sentence
// expected, so a change of wording, rounding or unit shows up here.
TEST(FullDiskSentence, WhatToFreeFollowsTheReserve) {
  reelkit::testing::Scratch scratch;
  Settings settings;
  settings.data_dir = scratch.root() / "data";
  fs::create_directories(settings.data_dir);
  // The expected sentences name the drive through the same helper, so the test does not depend on
  // where the scratch folder is mounted.
  const std::string drive = drive_of(settings.storage_root());
  const index::SqliteError sqlite_full("database or disk is full", 13, 13);
  // Only the exception object is built: nothing is written, and the thumbs folder need not exist.
  // The error code marks it as a full disk.
  const fs::filesystem_error file_full("can't write the file", settings.data_dir / "thumbs" / "a.jpg",
                                       std::make_error_code(std::errc::no_space_on_device));
  constexpr std::int64_t MiB = 1048576;
  struct Case {
    const char* name;
    double reserve_gb;
    std::int64_t free;
    const std::exception* error;
    std::string sentence;
  };
  // Units step by 1024: a 1.0 GB reserve is 1024 MB, so with 300 MB free the sentence asks for
  // 724.0 MB, and 5.0 / 1024 GB prints as 5.0 MB. With a reserve of 0 there is no amount to work
  // out, so the sentence asks for "some space".
  const std::vector<Case> cases = {
      {"default reserve, nothing free", 1.0, 0, &sqlite_full,
       "The disk is full: " + drive +
           " has 0 B free, so the scan could not go on. Free up more than 1.0 GB there (the scan keeps 1.0 GB free), "
           "then rescan to continue."},
      {"a floor of 5 MB", 5.0 / 1024, 0, &sqlite_full,
       "The disk is full: " + drive +
           " has 0 B free, so the scan could not go on. Free up more than 5.0 MB there (the scan keeps 5.0 MB free), "
           "then rescan to continue."},
      {"some of the reserve free", 1.0, 300 * MiB, &sqlite_full,
       "The disk is full: " + drive +
           " has 300.0 MB free, so the scan could not go on. Free up more than 724.0 MB there (the scan keeps 1.0 GB "
           "free), then rescan to continue."},
      {"no reserve", 0.0, 0, &sqlite_full,
       "The disk is full: " + drive + " has 0 B free, so the scan could not go on. Free up some space there, then "
                                      "rescan to continue."},
      {"a file write", 0.0, 2 * MiB, &file_full,
       "The disk is full: " + drive + " has 2.0 MB free, so the scan could not go on. Free up some space there, then "
                                      "rescan to continue."},
  };
  for (const auto& c : cases) {
    settings.min_free_gb = c.reserve_gb;
    // The override must be in place before the sentence is built, and it ends with this pass of
    // the loop. It gives the row's figure whatever path is asked about.
    FreeBytesOverride fake([&](const fs::path&) { return c.free; });
    auto sentence = full_disk_sentence(*c.error, settings);
    ASSERT_TRUE(sentence) << c.name;
    EXPECT_EQ(*sentence, c.sentence) << c.name;
    EXPECT_EQ(sentence->find("database or disk is full"), std::string::npos) << c.name;
  }
  // An error that is not about a full disk gives no sentence at all.
  const std::runtime_error other("something else");
  EXPECT_FALSE(full_disk_sentence(other, settings));
}

}  // namespace
}  // namespace reelkit::ingest
