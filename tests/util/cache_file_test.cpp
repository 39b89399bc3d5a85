// Cache files read back: only regular files of their own at the name and of an allowed size are
// read, a sealed one only when its body matches its digest, and writing one replaces whatever
// stood at its name without opening it.
#include "reelkit/util/cache_file.h"
#include "reelkit/datadir/own_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/support/fifo_guard.h"
#include "tests/support/support.h"

namespace reelkit::util {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::FifoGuard;

constexpr std::string_view kTag = "test cache 1\n";

std::string le64(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xff);
  return out;
}

// `b` with the lowest bit of its byte at `at` flipped.
std::string flipped(const std::string& b, size_t at) {
  std::string out = b.substr(0, at);
  out += char(b.at(at) ^ 1);
  out += b.substr(at + 1);
  return out;
}

TEST(CacheFile, OnlyARegularFileOfItsOwnWithinItsSizeIsRead) {
  reelkit::testing::Scratch dir("rk-cache-file");
  const fs::path outside = dir / "outside.txt";
  reelkit::testing::write_text(outside, "someone else's file");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& p) { reelkit::testing::write_text(p, "kept"); }, "kept"},
      {"empty file", [](const fs::path& p) { reelkit::testing::write_text(p, ""); }, ""},
      {"at the size allowed", [](const fs::path& p) { reelkit::testing::write_text(p, std::string(64, 'x')); },
       std::string(64, 'x')},
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"a byte past the size allowed", [](const fs::path& p) { reelkit::testing::write_text(p, std::string(65, 'x')); },
       std::nullopt},
      {"link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); }, std::nullopt},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
      {"sparse file of 1 GiB",
       [](const fs::path& p) {
         reelkit::testing::write_text(p, "");
         fs::resize_file(p, uintmax_t(1) << 30);
       },
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / ("case" + std::to_string(n++));
    c.make(p);
    EXPECT_EQ(datadir::read_regular(p, 64), c.want);
  }
  EXPECT_EQ(reelkit::testing::read_text(outside), "someone else's file");
}

TEST(CacheFile, AFifoIsNeverWaitedOn) {
  reelkit::testing::Scratch dir("rk-cache-file");
  FifoGuard fifo(dir / "pipe", "a body nobody should read");
  EXPECT_FALSE(datadir::read_regular(dir / "pipe", 1 << 20).has_value());
  EXPECT_FALSE(read_sealed_cache_file(dir / "pipe", kTag, 1 << 20).has_value());
  EXPECT_FALSE(fifo.released) << "the read waited on the FIFO";
}

TEST(CacheFile, ReadsAtOffsetsWithoutOverflow) {
  reelkit::testing::Scratch dir("rk-cache-file");
  reelkit::testing::write_text(dir / "f", "0123456789");
  auto f = CacheFile::open(dir / "f", 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 10u);
  char buf[4] = {};
  EXPECT_TRUE(f->read_at(6, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_TRUE(f->read_at(10, buf, 0));
  EXPECT_FALSE(f->read_at(7, buf, 4));
  EXPECT_FALSE(f->read_at(11, buf, 0));
  EXPECT_FALSE(f->read_at(UINT64_MAX, buf, 1));
  EXPECT_FALSE(f->read_at(1, buf, SIZE_MAX));
}

TEST(CacheFile, ASealedFileIsReadOnlyWhole) {
  reelkit::testing::Scratch dir("rk-cache-file");
  const std::string body = "state:42" + std::string(1000, '\x07') + "tail";
  const fs::path good = dir / "good";
  write_sealed_cache_file(good, kTag, body);
  ASSERT_EQ(read_sealed_cache_file(good, kTag, 1 << 20), body);
  ASSERT_EQ(read_sealed_cache_file(good, kTag, 1 << 20, "state:42"), body);
  const std::string bytes = reelkit::testing::read_text(good);
  const size_t head = kTag.size() + 8 + 32;
  ASSERT_EQ(bytes.size(), head + body.size());
  const std::string long_start(2000, 's');
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    std::string_view starts_with = {};
    uint64_t max_body = 1 << 20;
  };
  const std::vector<Case> cases = {
      {"another version's tag", [](std::string b) { return b.replace(kTag.size() - 2, 1, "2"); }},
      {"no seal (the body alone)", [&](std::string) { return std::string(kTag) + body; }},
      {"empty", [](std::string) { return std::string(); }},
      {"head only", [&](std::string b) { return b.substr(0, head); }},
      {"cut by one byte", [](std::string b) { return b.substr(0, b.size() - 1); }},
      {"a byte more", [](std::string b) { return b + "x"; }},
      {"a flipped byte in the body", [&](std::string b) { return flipped(b, head + 500); }},
      {"the last byte of the body", [](std::string b) { return flipped(b, b.size() - 1); }},
      {"a flipped digit of the digest", [&](std::string b) { return flipped(b, kTag.size() + 8); }},
      {"a size of 2^63", [&](std::string b) { return b.replace(kTag.size(), 8, le64(uint64_t(1) << 63)); }},
      {"a size of 2^64 - 1", [&](std::string b) { return b.replace(kTag.size(), 8, le64(UINT64_MAX)); }},
      {"a size one short", [&](std::string b) { return b.replace(kTag.size(), 8, le64(body.size() - 1)); }},
      {"another start", [](std::string b) { return b; }, "state:43"},
      {"a start longer than the body", [](std::string b) { return b; }, long_start},
      {"a body past the size allowed", [](std::string b) { return b; }, {}, 1000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / ("case" + std::to_string(n++));
    reelkit::testing::write_text(p, c.damage(bytes));
    EXPECT_FALSE(read_sealed_cache_file(p, kTag, c.max_body, c.starts_with).has_value());
  }
}

TEST(CacheFile, WritingReplacesWhateverStoodAtTheName) {
  reelkit::testing::Scratch dir("rk-cache-file");
  const fs::path outside = dir / "outside.txt";
  reelkit::testing::write_text(outside, "someone else's file");
  fs::create_symlink(outside, dir / "link");
  write_cache_file(dir / "link", "new");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(datadir::read_regular(dir / "link", 100), "new");
  EXPECT_EQ(reelkit::testing::read_text(outside), "someone else's file");
  {
    FifoGuard fifo(dir / "pipe", "");
    write_sealed_cache_file(dir / "pipe", kTag, "body");
    EXPECT_FALSE(fifo.released) << "the write waited on the FIFO";
  }
  EXPECT_EQ(read_sealed_cache_file(dir / "pipe", kTag, 100), "body");
  // Nothing is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "outside.txt", "pipe"}));
  // A folder at the name fails the write, which leaves no temporary behind.
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_THROW(write_cache_file(dir / "folder", "x"), fs::filesystem_error);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.root())) left += e.path().extension() == ".tmp";
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace reelkit::util
