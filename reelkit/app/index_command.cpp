#include "reelkit/app/index_command.h"
#include "reelkit/app/launcher.h"
#include "reelkit/app/scan_progress.h"
#include "reelkit/app/scan_setup.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>

#include "reelkit/host/system.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/log.h"
#include "reelkit/util/log_escape.h"

namespace reelkit::cli {

namespace fs = std::filesystem;

namespace {

bool scan_over(const index::Asset& a) { return a.status == "indexed" || a.status == "partial" || a.status == "error"; }

// What the progress line shows, read from the index and the runner (both safe off the main
// thread): the library's files, the one in work, and the scan job's time left.
ScanProgress read_progress(const index::Database& db, const ingest::IngestRunner& runner, const std::string& lib_id) {
  ScanProgress p;
  const std::optional<std::string> current = runner.current(lib_id);
  std::optional<index::Job> job;
  db.session([&](index::Connection& conn) {
    for (const auto& a : index::list_assets(conn, lib_id)) {
      ++p.total;
      if (scan_over(a)) ++p.done;
      if (current && a.id == *current) p.current = fs::path(a.path).filename().string();
    }
    auto jobs = index::list_jobs(conn, lib_id, 1);
    if (!jobs.empty() && jobs.front().kind == "index") job = jobs.front();
  });
  if (job) {
    util::json report = runner.progress_report(*job);
    if (report.contains("eta_sec") && report["eta_sec"].is_number()) p.seconds_left = report["eta_sec"].get<double>();
  }
  return p;
}

std::string plural(size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Paths, names and error texts come from the folder: a name holding escape sequences would
// otherwise reach the terminal.
std::string shown(const std::string& text) { return util::escape_controls(text); }

}  // namespace

std::string summary_line(const std::string& status, const std::string& library, const ScanSummary& c) {
  std::string line = status + ": " + plural(c.scanned, "file", "files") + " scanned in '" + shown(library) + "' (" +
                     std::to_string(c.with_errors) + " with errors)";
  if (c.unreadable > 0) line += ", " + std::to_string(c.unreadable) + " couldn't be read";
  if (c.unfinished > 0) line += ", " + std::to_string(c.unfinished) + " not scanned yet";
  if (c.waiting > 0) line += ", " + std::to_string(c.waiting) + " still downloading";
  return line;
}

size_t waiting_files(const std::optional<std::string>& detail) {
  if (!detail) return 0;
  for (const char* word : {" files still downloading", " file still downloading"}) {
    const size_t at = detail->find(word);
    if (at == std::string::npos) continue;
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>((*detail)[start - 1]))) --start;
    if (start < at) return std::stoul(detail->substr(start, at - start));
  }
  return 0;
}

int index_folder(const std::string& folder, bool verbose) {
  const Settings& settings = get_settings();
  // The folder's one agent owns its scans; a second process scanning the same libraries would
  // run their jobs twice. The lock comes first: it makes the data folder owner-only when it is
  // new, before the log folder is made in it. Recorded as an index run, so that a `serve`
  // started meanwhile says so at once.
  launcher::InstanceLock lock(settings.data_dir, "indexing");
  if (lock.state() == launcher::InstanceLock::State::Busy) {
    std::cerr << "an agent is already running on " << settings.data_dir.string()
              << "; add the folder in the app, or stop the agent first\n";
    return 1;
  }
  if (lock.state() == launcher::InstanceLock::State::Failed) {
    std::cerr << "can't use the data folder " << settings.data_dir.string() << ": " << lock.error() << "\n";
    return 1;
  }
  // The scan's log lines go to the agent's log file; on standard error only with -v, where
  // they are the progress display instead of the line below.
  util::setup_logging(verbose, settings.logs_dir() / "agent.log", verbose);
  util::install_crash_hooks();
  if (settings.low_priority) lower_process_priority();
  index::Database db(settings.db_path());
  // Holding the lock, any job still marked running was left by a process that died.
  index::Library lib = db.session([&](index::Connection& conn) { return index::create_library(conn, folder); });
  // The agent's other interrupted scans get a new waiting job each, so that it still resumes
  // them; this folder's is carried on here and now.
  db.session([&](index::Connection& conn) {
    auto interrupted = index::interrupted_scans(conn);
    index::fail_interrupted_jobs(conn);
    if (settings.resume_scans)
      for (const auto& lib_id : interrupted)
        if (lib_id != lib.id) index::create_job(conn, lib_id, "index");
  });
  Preferences prefs = PreferenceStore(settings.prefs_path()).load();

  auto runner_ptr = app::make_runner(db, settings, prefs);
  ingest::IngestRunner& runner = *runner_ptr;
  // One line redrawn in place, only for a person at a terminal: piped or redirected output
  // gets the summary alone.
  std::optional<ProgressLine> progress;
  if (!verbose && ::isatty(STDOUT_FILENO))
    progress.emplace(STDOUT_FILENO, [&db, &runner, id = lib.id] { return read_progress(db, runner, id); });
  index::Job job;
  try {
    job = runner.run_index_sync(lib.id);
  } catch (...) {
    progress.reset();
    runner.shutdown();
    throw;
  }
  progress.reset();
  runner.shutdown();

  auto assets = db.session([&](index::Connection& conn) { return index::list_assets(conn, lib.id); });
  std::vector<const index::Asset*> errors;
  ScanSummary counts;
  for (const auto& a : assets) {
    if (a.status == "error" || a.status == "partial") errors.push_back(&a);
    if (a.status == "error")
      ++counts.unreadable;
    else if (a.status == "indexed" || a.status == "partial")
      ++counts.scanned;
    else
      ++counts.unfinished;
    if (a.status == "partial") ++counts.with_errors;
  }
  if (job.status == "completed") counts.waiting = waiting_files(job.detail);
  std::cout << summary_line(job.status, lib.name, counts) << "\n";
  for (const auto* a : errors) std::cout << "  ! " << shown(a->path) << ": " << shown(a->error.value_or("None")) << "\n";
  // What the scan left undone (files still downloading, models it could not get).
  if (job.status == "completed" && job.detail) std::cout << "  " << shown(*job.detail) << "\n";
  std::cout.flush();
  if (job.status != "completed") {
    std::cerr << "job error: " << shown(job.error.value_or("None")) << "\n";
    return 1;
  }
  // A scan that could read none of its files did nothing the user asked for.
  if (!assets.empty() && counts.unreadable == assets.size()) {
    std::cerr << (assets.size() == 1 ? std::string("the file couldn't be scanned")
                                     : "none of the " + std::to_string(assets.size()) + " files could be scanned")
              << "\n";
    return 1;
  }
  return 0;
}

std::function<std::optional<int>()> add_index_command(CLI::App& app) {
  struct Args {
    std::string folder;
    bool verbose = false;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("index", "Add FOLDER as a library (if needed) and index it in the foreground.");
  cmd->add_option("FOLDER", args->folder)
      ->required()
      ->check(CLI::ExistingDirectory)
      ->transform([](std::string value) {
        std::error_code ec;
        auto full = fs::canonical(value, ec);
        return ec ? fs::absolute(value).string() : full.string();
      });
  cmd->add_flag("-v,--verbose", args->verbose);
  return [cmd, args]() -> std::optional<int> {
    if (!*cmd) return std::nullopt;
    return index_folder(args->folder, args->verbose);
  };
}

}  // namespace reelkit::cli
