// The lines' lengths kept between runs (the cache file line-lengths.bin): a start finds the file
// damaged in every way a crash, another program or a bad disk can leave it, refuses it, reads
// the lengths from the index again, answers exactly as a start without the file, and writes the
// file over, so the start after it takes the file again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>

#include "reelkit/index/full_text.h"
#include "reelkit/index/substrings.h"
#include "reelkit/search/keyword.h"
#include "reelkit/util/crypto.h"
#include "tests/search/search_fixture.h"
#include "tests/support/fifo_guard.h"

namespace reelkit::search {
namespace {

namespace fs = std::filesystem;

std::string le64(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xff);
  return out;
}
uint64_t get64(const std::string& s, size_t at) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t(static_cast<unsigned char>(s[at + size_t(i)])) << (8 * i);
  return n;
}

// Where the parts a damage touches stand in a kept file: its tag ends at the first line end,
// the body follows its size (8 bytes) and digest (32 hex digits); the lines' first row id and
// their count are followed by a byte per line, and the kinds' part (the same first row id and
// count, a byte per line) comes after the CJK lines' part.
struct Layout {
  size_t body = 0;         // where the body begins
  size_t lines_first = 0;  // the lines' first row id; their lengths follow at + 16
  size_t kinds_first = 0;  // the kinds' first row id; the kinds follow at + 16
  size_t span = 0;
};

class KeptLengthsFile : public testing::SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    const auto lib = library("/media/kept");
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(asset(lib, "/media/kept/ep" + std::to_string(i) + ".mkv"));
    const char* sources[] = {"transcript", "subtitle", "translation", "transcript"};
    kept_lengths_corpus(files, [&](uint64_t draw) { return std::string(sources[draw % std::size(sources)]); });
    // Hundreds of lines tied on rank, of every kind: a search walks past a full list of them by
    // their kinds. The last line is not CJK, so the CJK lines' part is shorter than the lines'.
    for (int i = 0; i < 900; ++i)
      line(files[size_t(i) % files.size()], 30000.0 + i, 30001.0 + i, "storm", sources[size_t(i) % 3]);
    conn().commit();
    index::keep_lengths_between_runs(db(), file());
    index::set_kept_lengths_hold([this] { ++reads; });
  }
  void TearDown() override {
    index::set_kept_lengths_hold({});
    index::keep_lengths_between_runs(db(), {});
    index::forget_kept_lengths(db());
    SearchTest::TearDown();
  }

  fs::path db() const { return dir() / "index.db"; }
  fs::path file() const { return dir() / "cache" / "vectors" / "line-lengths.bin"; }

  // A new start of the agent on the same index: nothing in memory, the lengths taken from the
  // file or read again.
  void new_run() {
    index::forget_kept_lengths(db());
    index::start_kept_lengths(conn());
    index::wait_for_kept_lengths(db());
  }

  std::vector<std::vector<SearchHit>> answers() {
    std::vector<std::vector<SearchHit>> out;
    for (const auto& q : {"kato", "kat", "katori home", "storm", "灯台", "港 kato", "の", "went night"})
      for (int limit : {5, 30}) out.push_back(keyword_search(conn(), q, std::nullopt, limit));
    return out;
  }

  Layout layout(const std::string& bytes) {
    Layout l;
    const auto r = conn().query_one("SELECT min(id), max(id) FROM utterances_fts_docsize");
    const int64_t first = r->integer(size_t{0});
    l.span = size_t(r->integer(size_t{1}) - first + 1);
    l.body = bytes.find('\n') + 1 + 8 + 32;
    const std::string head = le64(uint64_t(first)) + le64(l.span);
    l.lines_first = bytes.find(head, l.body);
    l.kinds_first = bytes.find(head, l.lines_first + 16 + l.span);
    EXPECT_NE(l.lines_first, std::string::npos);
    EXPECT_NE(l.kinds_first, std::string::npos);
    for (size_t i = 0; i < l.span; ++i) EXPECT_LE(uint8_t(bytes[l.kinds_first + 16 + i]), 3) << i;
    return l;
  }

  std::atomic<int> reads{0};
};

// The body sealed again after a change: a file damaged by someone who knew its seal.
std::string resealed(const std::string& bytes, const Layout& l) {
  const std::string body = bytes.substr(l.body);
  return bytes.substr(0, l.body - 40) + le64(body.size()) + util::blake2b128_hex(body) + body;
}

TEST_F(KeptLengthsFile, EveryDamagedFileIsReadAgainAndWrittenOver) {
  // A start without the file: the lengths are read from the index and the file is written.
  new_run();
  ASSERT_EQ(reads, 1);
  ASSERT_TRUE(fs::is_regular_file(file()));
  const auto want = answers();
  const std::string good = reelkit::testing::read_text(file());
  const Layout at = layout(good);
  ASSERT_FALSE(HasFailure());
  const fs::path outside = dir() / "elsewhere" / "line-lengths.bin";
  fs::create_directories(outside.parent_path());
  reelkit::testing::write_text(outside, good);

  using Damage = std::function<void(std::string&)>;
  auto set64 = [](size_t where, uint64_t v) { return [=](std::string& b) { b.replace(where, 8, le64(v)); }; };
  auto add64 = [](size_t where, int64_t d) {
    return [=](std::string& b) { b.replace(where, 8, le64(get64(b, where) + uint64_t(d))); };
  };
  const uint64_t min64 = uint64_t(std::numeric_limits<int64_t>::min());
  struct Case {
    const char* name;
    Damage bytes;                           // a change of the good file's bytes
    std::function<void()> place = nullptr;  // in place of a file of bytes
    bool refused = true;
    bool rewritten = true;
  };
  const std::vector<Case> cases = {
      {"intact", [](std::string&) {}, nullptr, false},
      {"lines' first row id -2^63", set64(at.lines_first, min64)},
      {"kinds' first row id -2^63", set64(at.kinds_first, min64)},
      {"lines' first row id +1", add64(at.lines_first, 1)},
      {"lines' first row id -1", add64(at.lines_first, -1)},
      {"kinds' first row id +1", add64(at.kinds_first, 1)},
      {"kinds' first row id -1", add64(at.kinds_first, -1)},
      {"every length 1",
       [&](std::string& b) { b.replace(at.lines_first + 16, at.span, std::string(at.span, '\x01')); }},
      {"every length 255",
       [&](std::string& b) { b.replace(at.lines_first + 16, at.span, std::string(at.span, '\xff')); }},
      {"1,000 lengths changed",
       [&](std::string& b) {
         for (size_t i = 0; i < 1000; ++i) {
           char& c = b[at.lines_first + 16 + (i * 7919) % at.span];
           c = char(uint8_t(c) % 200 + 7);
         }
       }},
      {"300 lines' kinds changed",
       [&](std::string& b) {
         for (size_t i = 0; i < 300; ++i) b[at.kinds_first + 16 + at.span - 1 - i * 3] = '\x02';
       }},
      {"a kind past the known ones", [&](std::string& b) { b[at.kinds_first + 16 + 5] = '\x07'; }},
      {"a flipped digit of the digest", [&](std::string& b) { b[at.body - 1] ^= 1; }},
      {"another version's tag", [&](std::string& b) { b[b.find('\n') - 1] ^= 1; }},
      {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"cut by one byte", [](std::string& b) { b.pop_back(); }},
      {"a byte more", [](std::string& b) { b.push_back('\0'); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"a body size of 2^63", set64(at.body - 40, uint64_t(1) << 63)},
      {"resealed: lines' first row id +1",
       [&](std::string& b) {
         add64(at.lines_first, 1)(b);
         b = resealed(b, at);
       }},
      {"resealed: kinds' first row id -2^63",
       [&](std::string& b) {
         set64(at.kinds_first, min64)(b);
         b = resealed(b, at);
       }},
      {"resealed: a kind past the known ones",
       [&](std::string& b) {
         b[at.kinds_first + 16] = '\x09';
         b = resealed(b, at);
       }},
      {"the earlier format (no seal, the state then the CJK state first)",
       [&](std::string& b) {
         const std::string body = b.substr(at.body);
         const size_t state = 8 + size_t(get64(body, 0));
         const size_t lines = 8 + 8 + at.span;
         const size_t cjk_state = 8 + size_t(get64(body, state + lines));
         b = "reelkit line lengths 3\n" + body.substr(0, state) + body.substr(state + lines, cjk_state) +
             body.substr(state, lines) + body.substr(state + lines + cjk_state);
       }},
      {"a sparse file of 1 GiB after a good head", [](std::string&) {},
       [&] {
         reelkit::testing::write_text(file(), good.substr(0, at.body + 64));
         fs::resize_file(file(), uintmax_t(1) << 30);
       }},
      {"a link to /dev/zero", [](std::string&) {}, [&] { fs::create_symlink("/dev/zero", file()); }},
      {"a link to a good file elsewhere", [](std::string&) {}, [&] { fs::create_symlink(outside, file()); }},
      {"a folder", [](std::string&) {}, [&] { fs::create_directories(file() / "inside"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    if (c.place) {
      c.place();
    } else {
      std::string bytes = good;
      c.bytes(bytes);
      reelkit::testing::write_text(file(), bytes);
    }
    const int before = reads;
    new_run();
    EXPECT_EQ(reads, before + (c.refused ? 1 : 0));
    EXPECT_TRUE(index::ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
    expect_same_answers(answers(), want);
    if (!c.rewritten) continue;
    // Written over: a regular file at the name, which the next start takes.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    const int after = reads;
    new_run();
    EXPECT_EQ(reads, after);
    expect_same_answers(answers(), want);
  }
  EXPECT_EQ(reelkit::testing::read_text(outside), good);
  fs::remove_all(file());
}

TEST_F(KeptLengthsFile, AFifoInPlaceOfTheFileIsNotWaitedOn) {
  fs::create_directories(file().parent_path());
  new_run();
  const auto want = answers();
  fs::remove(file());
  {
    reelkit::testing::FifoGuard fifo(file(), "");
    new_run();
    EXPECT_FALSE(fifo.released) << "the start waited on the FIFO";
  }
  expect_same_answers(answers(), want);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  const int before = reads;
  new_run();
  EXPECT_EQ(reads, before);
}

}  // namespace
}  // namespace reelkit::search
