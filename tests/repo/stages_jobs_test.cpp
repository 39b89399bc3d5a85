#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "tests/repo/repo_fixture.h"

namespace reelkit::index::testing {
namespace {

using Stages = RepoTest;
using Jobs = RepoTest;

TEST_F(Stages, SetStageReplacesTheRecordWhole) {
  auto lib = library("L");
  auto id = asset(lib.id, "/a.mkv");
  EXPECT_TRUE(stage_states(conn(), id).empty());
  EXPECT_TRUE(stage_states(conn(), "nope").empty());
  set_stage(conn(), id, "probe", 1, "error", std::string("boom"), std::string("r1"));
  conn().execute("UPDATE asset_stages SET updated_at = '2000-01-01 00:00:00'");
  set_stage(conn(), id, "probe", 2, "done");
  set_stage(conn(), id, "audio", 1, "skipped", std::string("no audio"));
  auto states = stage_states(conn(), id);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.begin()->first, "audio");  // ascending stage names
  const auto& probe = states.at("probe");
  EXPECT_EQ(probe.version, 2);
  EXPECT_EQ(probe.status, "done");
  EXPECT_FALSE(probe.detail);
  EXPECT_FALSE(probe.recipe);
  EXPECT_NE(probe.updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(states.at("audio").detail, "no audio");
}

TEST_F(Stages, SetStageForAMissingAssetFailsAndWritesNothing) {
  EXPECT_THROW(set_stage(conn(), "nope", "probe", 1, "done"), SqliteError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_stages"), 0);
}

TEST_F(Stages, AssetsNeedingTable) {
  auto lib = library("L");
  auto other = library("O");
  struct Case {
    std::string path;
    std::optional<int64_t> version;  // none: no record
    std::string status;
    bool needed;
  };
  const Case cases[] = {
      {"b-none", std::nullopt, "", true},   {"a-done", 2, "done", false},
      {"c-skipped", 2, "skipped", false},   {"d-error", 2, "error", true},
      {"e-older", 1, "done", true},         {"f-newer", 3, "done", true},
      {"B-upper", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    auto id = asset(lib.id, c.path);
    if (c.version) set_stage(conn(), id, "visual", *c.version, c.status);
  }
  asset(other.id, "elsewhere");
  std::vector<std::string> got;
  for (const auto& a : assets_needing(conn(), lib.id, "visual", 2)) got.push_back(a.path);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.needed) want.push_back(c.path);
  }
  std::sort(want.begin(), want.end());  // byte order: "B-upper" first
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.front(), "B-upper");
  EXPECT_TRUE(assets_needing(conn(), "nope", "visual", 2).empty());
}

TEST_F(Jobs, CreateUpdateAndRead) {
  auto lib = library("L");
  auto job = create_job(conn(), lib.id, "index");
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.total, 0);
  EXPECT_EQ(job.done, 0);
  EXPECT_EQ(job.library_id, lib.id);
  conn().execute("UPDATE jobs SET updated_at = '2000-01-01 00:00:00'");
  update_job(conn(), job.id, {{"total", int64_t{10}}, {"done", int64_t{4}}});
  update_job(conn(), job.id, {{"status", "failed"}, {"error", "disk"}, {"detail", "stopped"}});
  auto got = get_job(conn(), job.id);
  EXPECT_EQ(got->total, 10);
  EXPECT_EQ(got->done, 4);
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->error, "disk");
  EXPECT_EQ(got->detail, "stopped");
  EXPECT_NE(got->updated_at, "2000-01-01 00:00:00");
  update_job(conn(), job.id, {{"error", Null{}}});
  EXPECT_FALSE(get_job(conn(), job.id)->error);
  update_job(conn(), "nope", {{"status", "running"}});
  EXPECT_FALSE(get_job(conn(), "nope"));
  EXPECT_THROW(create_job(conn(), "nope", "index"), SqliteError);
}

TEST_F(Jobs, UnknownFieldsAreRefusedBeforeWriting) {
  auto lib = library("L");
  auto job = create_job(conn(), lib.id, "index");
  struct Case {
    JobFields fields;
    std::string message;
  };
  const Case cases[] = {
      {{{"kind", "looks"}}, "unknown job fields: {'kind'}"},
      {{{"status", "running"}, {"id", "x"}}, "unknown job fields: {'id'}"},
      {{{"id", "x"}, {"library_id", "y"}, {"id", "z"}}, "unknown job fields: {'id', 'library_id'}"},
  };
  for (const auto& c : cases) {
    try {
      update_job(conn(), job.id, c.fields);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  auto after = get_job(conn(), job.id);
  EXPECT_EQ(after->status, "queued");
  EXPECT_EQ(after->kind, "index");
  EXPECT_THROW(update_job(conn(), job.id, {}), SqliteError);
}

TEST_F(Jobs, ListingNewestFirstWithLimits) {
  auto a = library("A");
  auto b = library("B");
  auto j1 = create_job(conn(), a.id, "index");
  auto j2 = create_job(conn(), b.id, "index");
  auto j3 = create_job(conn(), a.id, "looks");
  const std::pair<std::string, const char*> times[] = {
      {j1.id, "2024-01-01 00:00:01"}, {j2.id, "2024-01-01 00:00:02"}, {j3.id, "2024-01-01 00:00:03"}};
  for (const auto& [id, t] : times) {
    conn().execute("UPDATE jobs SET created_at = ? WHERE id = ?", {std::string(t), id});
  }
  auto ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(ids(list_jobs(conn())), (std::vector<std::string>{j3.id, j2.id, j1.id}));
  EXPECT_EQ(ids(list_jobs(conn(), std::string(""))), (std::vector<std::string>{j3.id, j2.id, j1.id}));
  EXPECT_EQ(ids(list_jobs(conn(), a.id)), (std::vector<std::string>{j3.id, j1.id}));
  EXPECT_EQ(ids(list_jobs(conn(), std::nullopt, 1)), (std::vector<std::string>{j3.id}));
  EXPECT_TRUE(list_jobs(conn(), std::nullopt, 0).empty());

  // A failed scan and the scan started right after it share a second: the later one still leads.
  conn().execute("UPDATE jobs SET created_at = '2024-01-01 00:00:05'");
  EXPECT_EQ(ids(list_jobs(conn())), (std::vector<std::string>{j3.id, j2.id, j1.id}));
  EXPECT_EQ(ids(list_jobs(conn(), a.id)), (std::vector<std::string>{j3.id, j1.id}));
}

TEST_F(Jobs, InterruptedScansThenFailInterruptedJobs) {
  struct Case {
    std::string library;
    std::string kind;
    std::string status;
    const char* created;
  };
  const Case cases[] = {
      {"late", "index", "running", "2024-01-01 00:00:05"},
      {"early", "index", "queued", "2024-01-01 00:00:01"},
      {"early", "index", "running", "2024-01-01 00:00:02"},
      {"paused", "index", "paused", "2024-01-01 00:00:00"},
      {"looks", "looks", "running", "2024-01-01 00:00:00"},
      {"done", "index", "completed", "2024-01-01 00:00:00"},
      {"cancelled", "index", "cancelled", "2024-01-01 00:00:00"},
      {"failed", "index", "failed", "2024-01-01 00:00:00"},
      {"deleted", "index", "running", "2024-01-01 00:00:00"},
  };
  std::map<std::string, std::string> libs;
  for (const auto& c : cases) {
    if (!libs.count(c.library)) libs[c.library] = library(c.library).id;
    auto j = create_job(conn(), libs[c.library], c.kind);
    conn().execute("UPDATE jobs SET status = ?, created_at = ? WHERE id = ?",
                   {c.status, std::string(c.created), j.id});
  }
  // A deleted library takes its jobs with it; it must not be resumed.
  delete_library(conn(), libs["deleted"]);
  EXPECT_EQ(interrupted_scans(conn()),
            (std::vector<std::string>{libs["early"], libs["late"]}));
  EXPECT_EQ(fail_interrupted_jobs(conn()), 5);  // late, early x2, paused, looks
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'failed' AND error = 'agent restarted'"),
            5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status IN ('completed', 'cancelled')"), 2);
  EXPECT_TRUE(interrupted_scans(conn()).empty());
  EXPECT_EQ(fail_interrupted_jobs(conn()), 0);
}

// The libraries whose newest completed scan says it left files downloading: only that scan
// counts (an older one that said so, or a later one that did not finish, does not change it).
TEST_F(Jobs, LibrariesLeftDownloadingByTheirNewestCompletedScan) {
  struct Case {
    std::string library;
    std::string kind;
    std::string status;
    std::optional<std::string> detail;
    const char* created;
  };
  const std::string one = "1 file still downloading: it's scanned once complete (a.mkv)";
  const std::string seven = "speech: no model yet. 7 files still downloading: they're scanned once complete (a.mkv)";
  const Case cases[] = {
      {"waiting", "index", "completed", one, "2024-01-01 00:00:05"},
      {"waiting", "index", "failed", std::nullopt, "2024-01-01 00:00:06"},
      {"after models note", "index", "completed", seven, "2024-01-01 00:00:01"},
      {"done since", "index", "completed", one, "2024-01-01 00:00:01"},
      {"done since", "index", "completed", std::nullopt, "2024-01-01 00:00:02"},
      {"refine job", "looks", "completed", one, "2024-01-01 00:00:00"},
      {"never said", "index", "completed", std::nullopt, "2024-01-01 00:00:00"},
      {"deleted", "index", "completed", one, "2024-01-01 00:00:00"},
  };
  std::map<std::string, std::string> libs;
  for (const auto& c : cases) {
    if (!libs.count(c.library)) libs[c.library] = library(c.library).id;
    auto j = create_job(conn(), libs[c.library], c.kind);
    Value detail = Null{};
    if (c.detail) detail = *c.detail;
    conn().execute("UPDATE jobs SET status = ?, detail = ?, created_at = ? WHERE id = ?",
                   {c.status, detail, std::string(c.created), j.id});
  }
  delete_library(conn(), libs["deleted"]);
  EXPECT_EQ(libraries_left_downloading(conn()),
            (std::vector<std::string>{libs["after models note"], libs["waiting"]}));
}

}  // namespace
}  // namespace reelkit::index::testing
