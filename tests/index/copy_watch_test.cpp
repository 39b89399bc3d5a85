/*
 * Feeds a PageLedger writes and truncations given in pages, turned into byte offsets and sizes,
 * and checks what it then reports. The first test replays whole sequences on a fresh ledger and
 * reads the block flags, soundness and completeness at the end. The second checks where blocks lie
 * and what each single write returns, so there the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/index/copy_watch.h"

namespace reelkit::index::testing {
namespace {

// 512-byte pages, 4 to a block, 11 pages: page 1 apart, blocks of pages 2-5, 6-9 and 10-11.
constexpr uint32_t PAGE = 512;
constexpr uint64_t PAGES = 11;

struct Op {
  uint64_t page;   // first page written (1-based), or the size in pages a truncation leaves
  uint64_t count;  // pages written; 0: a truncation
  // Bytes added to a write's offset: 100 starts it inside a page, which must make the ledger
  // unsound and count no page. Truncations ignore it.
  uint64_t offset_skew = 0;
};

TEST(PageLedgerTest, BlocksBecomeWholeOnlyWhenEveryPageIsWrittenOnce) {
  struct Case {
    const char* name;
    // A 1-based page its block doesn't wait for, 0 for none. With 7, pages 2-6 and 8-11 complete
    // the copy, while a write that includes page 7 makes it unsound.
    uint64_t never_written;
    std::vector<Op> ops;
    std::vector<bool> whole;
    // Whole blocks don't imply this: rewriting page 9, or cutting to 9 pages once 10 and 11 are
    // written, leaves all three whole but the ledger unsound.
    bool sound;
    // Needs every block whole and a sound ledger, but not page 1, which "in_order" never writes.
    bool complete;
  } cases[] = {
      {"in_order", 0, {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}},
       {true, true, true}, true, true},
      {"backwards_in_runs_page_1_twice", 0, {{1, 1}, {10, 2}, {6, 4}, {1, 1}, {2, 4}}, {true, true, true}, true, true},
      {"one_page_missing", 0, {{2, 4}, {6, 3}, {10, 2}}, {true, false, true}, true, false},
      {"page_1_alone_counts_for_nothing", 0, {{1, 1}}, {false, false, false}, true, false},
      {"one_write_across_page_1", 0, {{1, 5}}, {true, false, false}, true, false},
      {"never_written_page_is_not_waited_for", 7, {{2, 5}, {8, 4}}, {true, true, true}, true, true},
      {"never_written_page_written", 7, {{2, 10}}, {true, false, false}, false, false},
      {"a_page_written_twice", 0, {{2, 4}, {6, 4}, {10, 2}, {9, 1}}, {true, true, true}, false, false},
      {"a_part_of_a_page", 0, {{2, 4, 100}}, {false, false, false}, false, false},
      {"past_the_end", 0, {{2, 10}, {12, 1}}, {true, true, true}, false, false},
      {"truncated_before_any_write", 0, {{0, 0}, {2, 10}}, {true, true, true}, true, true},
      {"truncated_to_its_size", 0, {{2, 10}, {11, 0}}, {true, true, true}, true, true},
      {"truncated_below_a_written_page", 0, {{2, 10}, {9, 0}}, {true, true, true}, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PageLedger ledger(PAGE, PAGES, k.never_written, 4 * PAGE);
    ASSERT_EQ(ledger.blocks(), 3u);
    for (const auto& op : k.ops) {
      if (op.count == 0)
        ledger.truncated(op.page * PAGE);
      else
        ledger.written((op.page - 1) * PAGE + op.offset_skew, op.count * PAGE);
    }
    std::vector<bool> whole;
    for (uint64_t b = 0; b < ledger.blocks(); ++b) whole.push_back(ledger.whole(b));
    EXPECT_EQ(whole, k.whole);
    EXPECT_EQ(ledger.sound(), k.sound);
    EXPECT_EQ(ledger.complete(), k.complete);
  }
}

TEST(PageLedgerTest, BlockPlacesAndTheWriteThatCompletesThem) {
  PageLedger ledger(PAGE, PAGES, 0, 4 * PAGE);
  struct Block {
    uint64_t offset, size;
  };
  // Page 1 is skipped, so block 0 starts at byte 512; the 10 pages left split 4 + 4 + 2, which
  // makes the last block 1024 bytes.
  const std::vector<Block> expected{{PAGE, 4 * PAGE}, {5 * PAGE, 4 * PAGE}, {9 * PAGE, 2 * PAGE}};
  for (uint64_t b = 0; b < ledger.blocks(); ++b) {
    EXPECT_EQ(ledger.block_offset(b), expected[b].offset) << b;
    EXPECT_EQ(ledger.block_size(b), expected[b].size) << b;
  }
  // Each write returns the first block it made whole, or -1.
  struct Step {
    uint64_t page, count;
    int64_t made;
  } steps[] = {{7, 3, -1}, {2, 3, -1}, {10, 2, 2}, {5, 2, 0}, {1, 1, -1}};
  // Pages 5-6 finish block 0 (2-4 came earlier) and block 1 (7-9 came first) in one write, yet
  // only 0 is returned.
  for (const auto& s : steps) EXPECT_EQ(ledger.written((s.page - 1) * PAGE, s.count * PAGE), s.made) << s.page;
  EXPECT_TRUE(ledger.complete());

  // With page 1 alone there is no block to wait for, so the ledger is complete before any write.
  PageLedger one_page(PAGE, 1, 0, 4 * PAGE);
  EXPECT_EQ(one_page.blocks(), 0u);
  EXPECT_TRUE(one_page.complete());
}

}  // namespace
}  // namespace reelkit::index::testing
