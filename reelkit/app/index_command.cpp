#include "reelkit/app/index_command.h"
#include "reelkit/app/launcher.h"
#include "reelkit/app/scan_progress.h"
#include "reelkit/app/scan_setup.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "reelkit/host/system.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/log.h"
#include "reelkit/util/log_escape.h"
#include "reelkit/util/process.h"
#include "reelkit/util/work_children.h"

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

// A file's stored error as its steps' parts: "transcribe: …; visual: …" (a part's text may hold
// "; " itself, so a part starts only where a step's name does).
std::vector<std::pair<std::string, std::string>> step_errors(const std::string& error) {
  std::vector<std::pair<std::string, std::string>> parts;
  auto step_at = [&](size_t at) -> std::optional<std::string> {
    const size_t colon = error.find(": ", at);
    if (colon == std::string::npos) return std::nullopt;
    std::string name = error.substr(at, colon - at);
    if (!ingest::is_stage(name)) return std::nullopt;
    return name;
  };
  if (!step_at(0)) return parts;
  size_t at = 0;
  while (at < error.size()) {
    const std::string name = *step_at(at);
    const size_t text_at = at + name.size() + 2;
    size_t next = text_at;
    for (;;) {
      next = error.find("; ", next);
      if (next == std::string::npos || step_at(next + 2)) break;
      next += 2;
    }
    const size_t text_end = next == std::string::npos ? error.size() : next;
    parts.emplace_back(name, error.substr(text_at, text_end - text_at));
    at = next == std::string::npos ? error.size() : next + 2;
  }
  return parts;
}

}  // namespace

std::vector<std::string> error_lines(const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::optional<std::string>& job_detail) {
  // A missing model fails the same steps of every file with the same sentence; printed with
  // each file it buries what else went wrong. A sentence met in more than one file is said
  // once, after the files, unless the job's own line below already says it.
  std::map<std::string, size_t> seen;
  std::vector<std::vector<std::pair<std::string, std::string>>> parsed;
  for (const auto& [path, error] : files) {
    parsed.push_back(step_errors(error));
    std::set<std::string> in_file;
    for (const auto& part : parsed.back()) in_file.insert(part.second);
    for (const auto& text : in_file) ++seen[text];
  }
  auto repeated = [&](const std::string& text) {
    return seen[text] > 1 || (job_detail && !text.empty() && job_detail->find(text) != std::string::npos);
  };
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> said_once;
  std::set<std::string> listed;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, error] = files[i];
    std::string text = error;
    // The stored error begins with the file's own name, which the line has just shown.
    const std::string name = fs::path(path).filename().string();
    if (!name.empty() && text.rfind(name + ": ", 0) == 0) text = text.substr(name.size() + 2);
    if (!parsed[i].empty()) {
      std::string own, steps;
      for (const auto& [stage, detail] : parsed[i]) {
        if (repeated(detail)) {
          steps += (steps.empty() ? "" : ", ") + stage;
          if (!(job_detail && job_detail->find(detail) != std::string::npos) && listed.insert(stage + detail).second)
            said_once.emplace_back(stage, detail);
        } else {
          own += (own.empty() ? "" : "; ") + stage + ": " + detail;
        }
      }
      text = own;
      if (!steps.empty()) text += (own.empty() ? "" : "; ") + steps + ": as said below";
    }
    lines.push_back("  ! " + shown(path) + ": " + shown(text));
  }
  for (const auto& [stage, detail] : said_once) lines.push_back("  " + shown(stage) + ": " + shown(detail));
  return lines;
}

std::string busy_line(const fs::path& data_dir) {
  // Quitting the app leaves its agent serving, so "stop the agent" alone names nothing the
  // user can find: the line names the process and how to end it, but only a process the system
  // shows holding this folder's lock and running a reelkit-agent. The lock file's record alone
  // may name an ended agent's id that another program has now, or any process at all.
  const launcher::LockHolder holder = launcher::find_lock_holder(data_dir);
  const std::string where = shown(data_dir.string());
  using Kind = launcher::LockHolder::Kind;
  if (holder.kind == Kind::agent && holder.indexing) {
    const std::string pid = std::to_string(holder.pid);
    return "another index run (reelkit-agent, process " + pid + ") is scanning with " + where +
           "; wait for it to end, or end it with: kill " + pid;
  }
  if (holder.kind == Kind::agent) {
    const std::string pid = std::to_string(holder.pid);
    return "an agent is already running on " + where + " (reelkit-agent, process " + pid +
           "); add the folder in the app, or stop the agent first: it keeps running after the app quits, "
           "so end it with: kill " + pid;
  }
  if (holder.kind == Kind::other_program)
    return "another program, not a reelkit-agent, has locked the data folder " + where +
           " (its file agent.lock); end that program, then index again";
  return "an agent or another index run is using " + where +
         "; add the folder in the app, or stop the agent first: it keeps running after the app quits, "
         "and reelkit-agent info shows its process id";
}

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
    std::cerr << busy_line(settings.data_dir) << "\n";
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
  ingest::IngestRunner& runner = *runner_ptr;  // valid until end_scan below
  // One line redrawn in place, only for a person at a terminal: piped or redirected output
  // gets the summary alone.
  std::optional<ProgressLine> progress;
  if (!verbose && ::isatty(STDOUT_FILENO))
    progress.emplace(STDOUT_FILENO, [&db, &runner, id = lib.id] { return read_progress(db, runner, id); });
  // The scan's programs end with the runner and its models; then the thread they were started
  // from ends too, as at the agent's shutdown, so that none of the command's threads is left to
  // the process's exit.
  auto end_scan = [&] {
    progress.reset();
    runner.shutdown();
    runner_ptr.reset();
    models::LlamaServer::stop_all();
    util::stop_child_starter();
  };
  index::Job job;
  try {
    job = runner_ptr->run_index_sync(lib.id);
  } catch (...) {
    end_scan();
    throw;
  }
  end_scan();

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
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto* a : errors) failed.emplace_back(a->path, a->error.value_or("None"));
  const std::optional<std::string> said_below =
      job.status == "completed" ? job.detail : std::optional<std::string>{};
  for (const auto& line : error_lines(failed, said_below)) std::cout << line << "\n";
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
