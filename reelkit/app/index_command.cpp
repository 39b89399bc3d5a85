#include "reelkit/app/index_command.h"
#include "reelkit/app/launcher.h"
#include "reelkit/app/scan_setup.h"

#include <CLI/CLI.hpp>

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

namespace reelkit::cli {

namespace fs = std::filesystem;

int index_folder(const std::string& folder, bool verbose) {
  // The scan's own log lines on standard error are the command's progress display.
  util::setup_logging(verbose);
  util::install_crash_hooks();
  const Settings& settings = get_settings();
  if (settings.low_priority) lower_process_priority();
  // The folder's one agent owns its scans; a second process scanning the same libraries would
  // run their jobs twice.
  // Recorded as an index run, so that a `serve` started meanwhile says so at once.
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
  index::Job job;
  try {
    job = runner.run_index_sync(lib.id);
  } catch (...) {
    runner.shutdown();
    throw;
  }
  runner.shutdown();

  auto assets = db.session([&](index::Connection& conn) { return index::list_assets(conn, lib.id); });
  std::vector<const index::Asset*> errors;
  for (const auto& a : assets)
    if (a.status == "error" || a.status == "partial") errors.push_back(&a);
  std::cout << job.status << ": " << assets.size() << " assets in '" << lib.name << "' (" << errors.size()
            << " with errors)\n";
  for (const auto* a : errors) std::cout << "  ! " << a->path << ": " << a->error.value_or("None") << "\n";
  std::cout.flush();
  if (job.status != "completed") {
    std::cerr << "job error: " << job.error.value_or("None") << "\n";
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
