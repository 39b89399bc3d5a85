// The lines holding a string of one or two characters, read from a trigram table's own pages.
//
// Such a string is where a trigram beginning with it is (substrings.h): every term from the
// string up to the next string of its length. Through the instance table, that is one row per
// place, each stepped through SQLite's virtual table: for a common kana, 190,000 places took
// longer than ranking a broad English word whole. The pages hold them packed by term and line,
// so reading them here costs a few pages and one pass over their bytes.
//
// The reader knows FTS5's leaf pages as SQLite 3.40 to 3.54 write them for a table of one
// column and full detail (the default, and the lines' table's), and nothing more: a record or
// page that is not as it expects (another format, a damaged page) gives none, and the caller
// asks the instance table instead, which says what is wrong with the table. Those pages are
// FTS5's own, not an interface SQLite keeps: the first read of a process checks the reader
// against FTS5 on a small table in memory, and where the two disagree (a SQLite that writes
// its pages otherwise) the reader is left off for the process and says so in the log.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/index/substrings.h"

namespace reelkit::index {

// The lines of the trigram table `table` (its shadow tables `table`_data and `table`_idx) holding
// a term from `lo` (inclusive) to `hi` (exclusive), each with its count of places at offsets up
// to `max_offset`, in row id order; lines of negative row id are left out, as the instance table
// is read. None when the pages are not as this reader knows them, or when the connection's own
// write may hold terms not yet on the pages.
// A read is also none while the reader is off (trigram_pages_in_use).
std::optional<std::vector<LineCount>> lines_from_trigram_pages(Connection& conn, std::string_view table,
                                                               std::string_view lo, std::string_view hi,
                                                               int64_t max_offset);

}  // namespace reelkit::index

namespace reelkit::index {

// Whether the reader reads the trigram pages and length records of the SQLite in use as FTS5
// does: on a small table in memory, every line it finds for a few strings against the instance
// table, and each line's length record against FTS5's xColumnSize. False when they disagree or
// the check fails. Runs the check at each call.
bool trigram_pages_read_as_fts5();

// The check's answer, made once per process at the first call (logged when it leaves the
// reader off). Thread-safe. It governs every read of FTS5's own records the check covers, not
// the page reader's alone: while it is false, no length record is read either (full_text.h and
// substrings.h take the lines' lengths from FTS5 or its tokenizer, and keep none in memory).
bool trigram_pages_in_use();

// Leaves the reader off (false) or on again (true) for the rest of the process, as a failed
// check does. For tests.
void set_trigram_pages_in_use(bool on);

}  // namespace reelkit::index
