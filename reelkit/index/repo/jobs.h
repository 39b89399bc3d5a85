// Job rows: the records through which scans report what they do and how they ended, and the
// start-up bookkeeping of jobs a previous process left unfinished. Every function takes the
// caller's open connection first and never commits; stateless and lock-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// Named job fields in the order they are written, e.g. {{"status", "failed"}, {"error", "..."}}.
using JobFields = std::vector<std::pair<std::string, Value>>;

// A new "queued" job of `kind` ("index", "looks" or "names") for the library.
Job create_job(Connection& conn, const std::string& lib_id, const std::string& kind);
// Sets the given fields (only status, done, detail, total and error) and updated_at. Any other
// name throws std::invalid_argument "unknown job fields: {'a', 'b'}" and writes nothing; an
// unknown job id changes nothing.
void update_job(Connection& conn, const std::string& job_id, const JobFields& fields);
std::optional<Job> get_job(Connection& conn, const std::string& job_id);
// Newest first, at most `limit`; a none or empty library id lists every library's jobs.
std::vector<Job> list_jobs(Connection& conn, const std::optional<std::string>& lib_id = std::nullopt,
                           int64_t limit = 50);
// Libraries (still existing) whose "index" jobs were queued or running, each once, oldest job
// first. Call before fail_interrupted_jobs.
std::vector<std::string> interrupted_scans(Connection& conn);
// Libraries (still existing) whose newest completed scan ("index" job) left files for later
// because they were still being downloaded (its detail says so), oldest such job first.
std::vector<std::string> libraries_left_downloading(Connection& conn);
// Every queued, running or paused job becomes "failed" with error "agent restarted".
int64_t fail_interrupted_jobs(Connection& conn);

}  // namespace reelkit::index
