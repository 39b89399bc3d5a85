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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Which files changed, for updating an index set instead of building it again: table
// "index_file_changes" holds one row per file with, per index, the value of its counter when
// a row of that file last changed (a shot's extra frames count for the shot's file). A file's
// removal deletes its row and moves the counter "files_gone" instead, so the table holds no
// more rows than there are files. "<counter>_files" is the counter's value when the table was
// made: earlier changes are not in it. Every statement is IF NOT EXISTS; applied with the
// counters by `install_change_counters`.
extern const std::string FILE_CHANGES_SQL;
inline constexpr const char* GENERATION_FILES_GONE = "files_gone";

// Where the file changes of one index stood: its counter, and how many removals of files.
struct ChangeMark {
  int64_t generation = 0;
  int64_t gone = 0;
  bool operator==(const ChangeMark&) const = default;
};
// The mark now for counter `name` (GENERATION_PICTURES or GENERATION_MEANING); none when the
// index keeps no file changes. Read it before the rows it stands for.
std::optional<ChangeMark> change_mark(index::Connection& conn, const char* name);

// The files changed since a set read at `since` was built: every file whose rows of the index
// changed at or after it (a few too many is harmless: a file read again gives the same rows),
// and whether files were removed since (`now.gone` differs). None when the table cannot vouch
// for it: no table, a set older than the table, or counters that went back (another file in
// the index's place).
struct FileChanges {
  std::vector<std::string> files;
  bool removals = false;
};
std::optional<FileChanges> files_changed_since(index::Connection& conn, const char* name, const ChangeMark& since,
                                               const ChangeMark& now);

// What an index's next update starts from: the last whole build, the last set built from it,
// where the file changes stood when that set was read, and the rows of the whole build the set
// leaves out. `Set` has `files` (entries with `asset_id`), `rows` and `size()`.
template <class Set>
struct KeptForUpdates {
  std::shared_ptr<const Set> base;
  std::shared_ptr<const Set> set;
  ChangeMark mark;
  std::string model;
  std::vector<uint8_t> dropped;  // one flag a row of `base`
  size_t dropped_count = 0;
  std::unordered_map<std::string_view, std::vector<uint32_t>> base_rows;  // by file, made on the first update
};

// The files whose rows an update of an index set reads again: those `changes` names, and with
// removals every file of the whole build `base` or the last set `last` that the index no longer
// holds. `Set` has `files` (entries with `asset_id`), `rows` and `size()`.
template <class Set>
std::unordered_set<std::string> files_to_update(index::Connection& conn, const FileChanges& changes, const Set& base,
                                                const Set& last) {
  std::unordered_set<std::string> changed(changes.files.begin(), changes.files.end());
  if (changes.removals) {
    std::unordered_set<std::string> present;
    index::Statement st(conn, "SELECT id FROM media_assets");
    while (st.step()) present.insert(st.row().text(size_t(0)));
    for (const auto* files : {&base.files, &last.files})
      for (const auto& f : *files)
        if (!present.count(f.asset_id)) changed.insert(f.asset_id);
  }
  return changed;
}

// The rows of the whole build an update leaves out: those `kept` left out already and every row
// of the `changed` files, in `dropped` (one flag a row) and `count`. False when more than
// `limit` would be: the set is then built whole.
template <class Set>
bool drop_rows_of(KeptForUpdates<Set>& kept, const std::unordered_set<std::string>& changed, size_t limit,
                  std::vector<uint8_t>& dropped, size_t& count) {
  const Set& base = *kept.base;
  if (kept.base_rows.empty() && base.size() > 0) {
    for (size_t i = 0; i < base.size(); ++i) kept.base_rows[base.rows[i].asset_id()].push_back(uint32_t(i));
    kept.dropped.assign(base.size(), 0);
  }
  dropped = kept.dropped;
  count = kept.dropped_count;
  for (const auto& f : changed) {
    auto it = kept.base_rows.find(f);
    if (it == kept.base_rows.end()) continue;
    for (uint32_t i : it->second)
      if (!dropped[i]) dropped[i] = 1, ++count;
  }
  return count <= limit;
}

// Applies CHANGE_COUNTERS_SQL in a transaction of its own and commits it.
void install_change_counters(index::Connection& conn);

// The counter's value; none when the index has no counters.
std::optional<int64_t> generation(index::Connection& conn, const char* name);

}  // namespace reelkit::search
