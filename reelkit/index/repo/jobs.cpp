#include "reelkit/index/repo/jobs.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {
namespace {

// The only columns update_job may name; the statement text is built from these constants,
// never from the caller's strings.
constexpr std::array<const char*, 5> kJobFields = {"status", "done", "detail", "total", "error"};

const char* job_field(const std::string& name) {
  for (const char* f : kJobFields) {
    if (name == f) return f;
  }
  return nullptr;
}

}  // namespace

Job create_job(Connection& conn, const std::string& lib_id, const std::string& kind) {
  const std::string id = new_id();
  conn.execute("INSERT INTO jobs (id, library_id, kind) VALUES (?, ?, ?)", {id, lib_id, kind});
  return *get_job(conn, id);
}

void update_job(Connection& conn, const std::string& job_id, const JobFields& fields) {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : fields) {
    if (!job_field(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
      unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    std::string names;
    for (const auto& n : unknown) names += (names.empty() ? "'" : ", '") + n + "'";
    throw std::invalid_argument("unknown job fields: {" + names + "}");
  }
  std::string sql = "UPDATE jobs SET ";
  std::vector<Value> params;
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += i ? ", " : "";
    sql += job_field(fields[i].first);
    sql += " = ?";
    params.push_back(fields[i].second);
  }
  // With no field this reads "SET , updated_at" and SQLite refuses it: an empty update is a
  // caller's mistake that must surface.
  sql += ", updated_at = datetime('now') WHERE id = ?";
  params.push_back(job_id);
  conn.execute(sql, params);
}

std::optional<Job> get_job(Connection& conn, const std::string& job_id) {
  auto row = conn.query_one("SELECT * FROM jobs WHERE id = ?", {job_id});
  if (!row) return std::nullopt;
  return repo_detail::job_from(*row);
}

std::vector<Job> list_jobs(Connection& conn, const std::optional<std::string>& lib_id,
                           int64_t limit) {
  std::vector<Row> rows;
  if (lib_id && !lib_id->empty()) {
    rows = conn.query(
        "SELECT * FROM jobs WHERE library_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
        {*lib_id, limit});
  } else {
    // created_at counts whole seconds: a job failed and its follow-up made in one second tie,
    // and the row order is what keeps "newest first" true for them.
    rows = conn.query("SELECT * FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT ?", {limit});
  }
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(repo_detail::job_from(r));
  return out;
}

std::vector<std::string> interrupted_scans(Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.query(
           "SELECT j.library_id FROM jobs j JOIN libraries l ON l.id = j.library_id "
           "WHERE j.kind = 'index' AND j.status IN ('queued', 'running') "
           "GROUP BY j.library_id ORDER BY MIN(j.created_at)")) {
    out.push_back(r.text(0));
  }
  return out;
}

std::vector<std::string> libraries_left_downloading(Connection& conn) {
  std::vector<std::string> out;
  // The detail is the scan's own sentence ("1 file still downloading: …", "7 files still
  // downloading: …"), after any note of models that could not be had.
  for (const auto& r : conn.query(
           "SELECT j.library_id FROM jobs j JOIN libraries l ON l.id = j.library_id "
           "WHERE j.kind = 'index' AND j.status = 'completed' AND j.detail LIKE ? "
           "AND j.rowid = (SELECT k.rowid FROM jobs k WHERE k.library_id = j.library_id AND k.kind = 'index' "
           "AND k.status = 'completed' ORDER BY k.created_at DESC, k.rowid DESC LIMIT 1) "
           "ORDER BY j.created_at, j.rowid",
           {std::string("%still downloading%")}))
    out.push_back(r.text(0));
  return out;
}

int64_t fail_interrupted_jobs(Connection& conn) {
  return conn.execute(
      "UPDATE jobs SET status = 'failed', error = 'agent restarted', "
      "updated_at = datetime('now') WHERE status IN ('queued', 'running', 'paused')");
}

}  // namespace reelkit::index
