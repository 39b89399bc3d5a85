// Applying the schema steps of schema.h to an index file, and the steps that are code rather
// than SQL. A step and the version number naming it commit together, so a file is always at
// the version of its last completed step. Functions take a connection used by one thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/index/schema.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// Applies every step of `steps` numbered above the file's user_version, each in a
// transaction of its own; returns steps.size(). The first failing step ends the call with its
// error after rolling itself back.
// `progress` (when given) hears how far the pending steps are, 0..1. `before_commit` (when
// given) is called with each step's work done and its transaction still open, before that
// transaction commits: an update holds its first commit there until its backup is durable. A
// throw from it rolls the step back and ends the call.
int migrate(Connection& conn, const std::vector<Migration>& steps = MIGRATIONS, const StepProgress& progress = {},
            const std::function<void()>& before_commit = {});

// Makes the whole schema of `version` on an empty file with one script (the steps' result,
// written out at build time), in one transaction: the file is at `version` or unchanged.
void make_schema(Connection& conn, std::string_view script, int version);

// PRAGMA user_version of the open file.
int user_version(Connection& conn);

// Column names of `table` (a name from the fixed schema, never from input).
std::set<std::string> _columns(Connection& conn, const std::string& table);

// Step 11: characters stop belonging to a library and duplicates are merged.
void _shared_characters(Connection& conn);
// Step 19: columns, tables and the index that some earlier builds already made.
void _add_missing_20_oct(Connection& conn);
// Step 23: a show named as another show plus more words joins that show, in every library.
void _group_series(Connection& conn);

// Within one library (or every library that has files, when none is given), gives the files
// of a show whose case-folded name starts with another show's case-folded name and a blank
// that shorter show's name. Returns the number of files changed. Never commits.
int64_t regroup_series(Connection& conn, const std::optional<std::string>& library_id = std::nullopt);

}  // namespace reelkit::index
