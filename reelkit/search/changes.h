// Change generations of the tables behind the two vector indexes. A count and a largest rowid
// miss a rescan of the newest rows (SQLite hands the freed highest rowids out again), so
// triggers bump a counter in the index on every write that can change what an index holds,
// from any connection of any process, and each index adds its counter to its signature.
//
// The counters are part of the index's schema: `CHANGE_COUNTERS_SQL` is idempotent and is
// applied where the index is opened (`install_change_counters`). An index file without them
// reads generation none and falls back to the count-and-rowid signature.
//
// Stateless; every function uses the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "reelkit/index/sqlite.h"

namespace reelkit::search {

// Counter names: what the picture index and the meaning index read.
inline constexpr const char* GENERATION_PICTURES = "pictures";
inline constexpr const char* GENERATION_MEANING = "meaning";
// The shows of files: labels and picked shows ("shows"), and the files themselves
// ("show_files": added, removed, moved, or their show read again from the name).
inline constexpr const char* GENERATION_SHOWS = "shows";
inline constexpr const char* GENERATION_SHOW_FILES = "show_files";
// Face rows added, removed, or their fingerprint, shot or file changed (not their character).
inline constexpr const char* GENERATION_FACES = "faces";
// Who faces are named after: a face placed on another character or by another hand, a
// character added, removed, merged or renamed by the user.
inline constexpr const char* GENERATION_NAMES = "names";

// Table "index_generations" (name, n) and its triggers; every statement is IF NOT EXISTS.
extern const std::string_view CHANGE_COUNTERS_SQL;

// Applies CHANGE_COUNTERS_SQL in a transaction of its own and commits it.
void install_change_counters(index::Connection& conn);

// The counter's value; none when the index has no counters.
std::optional<int64_t> generation(index::Connection& conn, const char* name);

}  // namespace reelkit::search
