/*
 * Turns the agent's command line into one action and an exit status. run() readies the process,
 * registers the subcommands, parses, then asks each command in turn whether it was chosen and
 * returns the status of the one that was. The index, search and transcribe commands are registered
 * elsewhere and come back as callables, while the small reports and exports are functions here
 * that read the shared settings and print to standard output. Failures inside a command are mostly
 * thrown as exceptions, which run() lets through to its caller; only parse errors are caught here.
 */
#include "reelkit/app/cli.h"

#include <CLI/CLI.hpp>
#include <Eigen/Core>
#ifndef ONNX_NAMESPACE
// Must come before the onnx version header, which declares its contents inside this namespace
// macro; self_test() then reads the release number as onnx::LAST_RELEASE_VERSION.
#define ONNX_NAMESPACE onnx
#endif
#include <onnx/common/version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "reelkit/util/branding.h"
#include "reelkit/account/feedback.h"
#include "reelkit/index/database.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/speech/engine.h"
#include "reelkit/speech/whisper_cpp.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/app/index_command.h"
#include "reelkit/app/search_command.h"
#include "reelkit/app/launcher.h"
#include "reelkit/app/transcribe_command.h"
#include "reelkit/models/gpus.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/settings/settings.h"
#include "reelkit/host/system.h"
#include "reelkit/host/trace.h"
#include "reelkit/image/image.h"
#include "reelkit/util/data_files.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/version.h"

namespace reelkit::cli {

namespace fs = std::filesystem;
using util::json;

namespace {

// Stands as the value of report keys whose component is absent, so self_test()'s JSON keeps those
// keys instead of dropping them.
constexpr const char* NOT_IN_BUILD = "not in this build";

// First line of `program -hide_banner -version`, "not found: ..." when it cannot start.
std::string program_version(const std::string& program) {
  try {
    // Only a program that cannot be started is turned into text below. One that starts but hangs
    // past the limit throws out of this function and so fails self_test().
    auto r = util::run_process({program, "-hide_banner", "-version"}, {.timeout_s = 60});
    if (r.timed_out) throw std::runtime_error(program + " -version ran past 60 s");
    // With no newline in the output, find() gives npos and substr() keeps the whole text; empty
    // output gives an empty string.
    return r.out.substr(0, r.out.find('\n'));
  } catch (const util::ProgramNotFound&) {
    // The start only says that it failed; the file tells why, in the system's own words.
    int reason = ENOENT;
    // A bare name such as "ffmpeg" has no single path to examine, so it keeps ENOENT. Only a name
    // with a slash can be looked at directly.
    if (program.find('/') != std::string::npos) {
      struct stat st{};
      // Example: a path that names a folder, or a file without execute permission, gives EACCES;
      // an executable file that still would not start gives ENOEXEC.
      if (stat(program.c_str(), &st) != 0)
        reason = errno;
      else
        reason = S_ISDIR(st.st_mode) || access(program.c_str(), X_OK) != 0 ? EACCES : ENOEXEC;
    }
    return std::string("not found: ") + std::strerror(reason);
  }
}

int write_launch() {
  const Settings& settings = get_settings();
  launcher::write_launch_file(settings);
  std::cout << fs::absolute(settings.launch_file()).string() << "\n";
  return 0;
}

// The report is gathered in full and printed at the end, so standard output holds either one
// complete JSON object or nothing. Any throw on the way ends the command without a report.
int self_test() {
  // Libraries first: one that is missing stops the command before anything is printed.
  const std::string vips_version = util::picture_library_version();
  auto ort = models::ort_library();
  if (!ort->available()) throw std::runtime_error("ONNX Runtime failed to load: " + ort->reason());
  if (auto missing = util::missing_data_files()) throw std::runtime_error(*missing);
  auto ort_providers = ort->available_providers();
  const Settings& settings = get_settings();
  const Hardware& hw = detect_hardware();
  // The runtime's own list is narrowed by what this machine has, so the report can show fewer
  // providers than the library offers.
  ort_providers = models::providers_usable_here(ort_providers, hw.cuda, !models::list_gpus().empty());
  json out = json::object();
  out["ffmpeg_path"] = settings.ffmpeg_path;
  out["ffprobe_path"] = settings.ffprobe_path;
  // A missing ffmpeg or ffprobe shows up as a "not found: ..." value and does not fail the test by
  // itself, unlike the speech engine below.
  out["ffmpeg"] = program_version(settings.ffmpeg_path);
  out["ffprobe"] = program_version(settings.ffprobe_path);
  out["onnxruntime"] = ort->version();
  out["providers"] = ort_providers;
  // The CTranslate2 speech engine and its Whisper wrapper are not part of this build; the
  // speech engine it carries is whisper.cpp's program, run here for its version: a missing or
  // broken program fails the smoke test.
  out["ctranslate2"] = NOT_IN_BUILD;
  out["ctranslate2_cpu"] = NOT_IN_BUILD;
  auto whisper_cpp = speech::find_whisper_cpp(settings.models_dir());
  if (!whisper_cpp) throw std::runtime_error("no speech engine: whisper.cpp isn't installed");
  out["whisper.cpp"] = speech::whisper_cpp_version(*whisper_cpp);
  out["vad"] = NOT_IN_BUILD;
  const std::string engine =
      speech::plan_engine(settings, hw, PreferenceStore(settings.prefs_path()).load().whisper_model).engine;
  // An unavailable planned engine is a note on standard error only: the JSON on standard output
  // stays parseable and the status stays 0.
  if (auto reason = speech::engine_unavailable_reason(engine))
    std::cerr << "speech engine " << engine << ": " << *reason << "\n";
  out["onnx"] = onnx::LAST_RELEASE_VERSION;
  out["tokenizers"] = std::string("reelkit ") + VERSION;
  out["eigen"] = std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
                 std::to_string(EIGEN_MINOR_VERSION);
  out["vips"] = vips_version;
  out["sqlite"] = index::sqlite_library_version();
  json data_files = json::object();
  for (const auto& f : util::data_files()) data_files[f.name] = util::data_file_path(f.name).string();
  out["data_files"] = data_files;
  std::cout << util::py_dumps(out) << "\n";
  return 0;
}

int info() {
  const Settings& settings = get_settings();
  json agent = nullptr;
  // symlink_status() does not follow links, so a dangling link counts as present and goes on to
  // the read below instead of passing for "no agent".
  if (fs::exists(fs::symlink_status(settings.agent_file()))) {
    // The agent's file, read beside the agent: what is no file is left for the agent to set aside.
    auto text = util::read_own_file(settings.agent_file(), util::STATE_FILE_MAX_BYTES, /*leave_refused=*/true);
    if (!text) throw std::runtime_error("cannot read " + settings.agent_file().string());
    agent = json::parse(*text);  // not JSON: the command fails, as a damaged file should be seen
    // The token must not reach the output, which users may paste or pipe elsewhere; this has to
    // happen before agent is put into the report.
    if (agent.is_object()) agent.erase("token");
    // A file left behind by an agent that ended abruptly names no running agent: its process is
    // gone, or nothing holds the data folder's instance lock.
    bool dead = agent.is_object() && agent.contains("pid") && agent["pid"].is_number_integer() &&
                !util::pid_alive(static_cast<pid_t>(agent["pid"].get<int64_t>()));
    // Both tests are needed. A recorded process id may have been taken over by another program,
    // which the lock test catches; a record without an integer id skips the first test and rests
    // on the lock alone.
    if (dead || !launcher::instance_lock_held(settings.data_dir)) agent = nullptr;
  }
  const Hardware& hw = detect_hardware();
  Preferences prefs = PreferenceStore(settings.prefs_path()).load();
  speech::EnginePlan plan = speech::plan_engine(settings, hw, prefs.whisper_model);
  json out = {{"data_dir", settings.data_dir.string()},
              {"db", settings.db_path().string()},
              {"agent", agent},
              {"hardware", {{"cpu_cores", hw.cpu_cores}, {"ram_gb", hw.ram_gb}, {"cuda", hw.cuda}, {"apple_silicon", hw.apple_silicon}}},
              {"transcription", {{"engine", plan.engine}, {"device", plan.device}, {"model", plan.model}, {"threads", plan.threads}}}};
  // The key exists only when there is a reason, so its absence means that no obstacle was reported
  // for the planned engine.
  if (auto reason = speech::engine_unavailable_reason(plan.engine)) out["transcription"]["unavailable"] = *reason;
  util::DumpOptions o;
  o.indent = 2;
  std::cout << util::py_dumps(out, o) << "\n";
  return 0;
}

int feedback_export(const std::string& out_path) {
  const Settings& settings = get_settings();
  index::Database db(settings.db_path());
  // The searches are read before the output file is touched, so a database failure leaves an
  // existing file at that path as it was.
  auto searches = db.session([](index::Connection& conn) { return feedback::export_searches(conn); });
  fs::path out = fs::absolute(out_path);
  size_t rated = feedback::write_feedback_file(out, searches);
  std::cout << searches.size() << " searches, " << rated << " results rated -> " << out.string() << "\n";
  return 0;
}

int trace_export(const std::string& out_path, const std::string& job) {
  const Settings& settings = get_settings();
  fs::path folder = settings.storage_root() / "traces";
  std::optional<std::string> scan = job.empty() ? reelkit::latest_scan(folder) : std::optional<std::string>(job);
  std::vector<json> steps;
  if (scan) steps = reelkit::read_scan(folder, *scan);
  // Covers both no scan at all and a --job id for which no steps were read: each prints the same
  // sentence, writes no file and ends with status 1.
  if (!scan || steps.empty()) {
    std::cout << "No scan timeline found (one is written for each scan).\n";
    return 1;
  }
  json exported = reelkit::chrome_trace(steps);
  fs::path out = fs::absolute(out_path);
  util::write_output_file(out, util::py_dumps(exported));
  std::cout << steps.size() << " steps of scan " << *scan << " -> " << out.string() << "\n";
  return 0;
}

// An output path: need not exist, must not be a folder.
CLI::Validator output_file() {
  // The parser takes an empty returned string as acceptance and any other text as the error
  // message, which run() reports with status 2.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (fs::is_directory(value)) return "Path is a folder: " + value;
        value = fs::absolute(value).string();
        return "";
      },
      "FILE");
}

}  // namespace

int run(int argc, char** argv) {
  // A windowless start may have no usable standard streams; children inherit what we fix.
  windowless_streams();
  windowless_handles();
  trusted_certificates();

  CLI::App app{std::string(branding::APP_NAME) + " local agent."};
  app.name("reelkit-agent");
  // Exactly one subcommand is required; none is a parse error and ends with status 2.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("reelkit-agent ") + VERSION, "Print the agent's version and end.");

  // The parser keeps references to these fields, and to the output path strings below, and fills
  // them in during parse(). They must therefore outlive it and be read only afterwards.
  launcher::ServeOptions serve_opts;
  auto* serve = app.add_subcommand("serve", "Run the agent HTTP API that the panels connect to.");
  // The "!" marks the negative spelling: --no-reload sets the same field to false.
  serve->add_flag("--reload,!--no-reload", serve_opts.reload, "Auto-reload on code changes (development).");
  serve->add_flag("-v,--verbose", serve_opts.verbose);
  serve->add_flag("--wait,!--no-wait", serve_opts.wait, "Wait up to 30 s for the port (the agent restarting itself).");

  // These calls only register options. The returned callables must run after parse(), since each
  // looks at whether its command was chosen.
  auto run_index = add_index_command(app);
  auto run_search = add_search_commands(app);
  auto run_transcribe = add_transcribe_command(app);

  auto* write_launch_cmd = app.add_subcommand(
      "write-launch",
      "Write launch.json for this program (run by the installer, so a CEP panel can start the agent before the "
      "desktop app has ever run).");
  // An empty group name keeps the command out of the help listing while it can still be run.
  write_launch_cmd->group("");
  auto* self_test_cmd = app.add_subcommand(
      "self-test",
      "Load every native library a scan needs and print what it found. The release build's smoke test runs this: a "
      "compiled agent can start and answer while one of them is missing.");
  self_test_cmd->group("");

  auto* info_cmd = app.add_subcommand("info", "Print data locations, the transcription setup, and whether an agent is running.");

  std::string feedback_out;
  auto* feedback_cmd = app.add_subcommand(
      "feedback", "Write every logged search, with the owner's verdicts on its results, to OUT (JSON).");
  feedback_cmd->add_option("OUT", feedback_out)->required()->check(output_file());

  std::string trace_out, trace_job;
  auto* trace_cmd = app.add_subcommand(
      "trace",
      "Write a scan's timeline to OUT: open it in Perfetto (ui.perfetto.dev) to see every step of every file, one row "
      "per lane.");
  trace_cmd->add_option("OUT", trace_out)->required()->check(output_file());
  trace_cmd->add_option("--job", trace_job, "A scan's job id (default: the newest)");

  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // In CLI11 the help and version requests derive from ParseError too, so their handlers must
    // stand before that one; otherwise asking for help would end with status 2 instead of 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit() prints the message, but the library's own error code is dropped so that usage errors
    // share one status.
    app.exit(e, std::cout, std::cerr);
    return 2;
  }

  // A missing data file stops every command that could need one here, with one sentence, rather
  // than at the first query or tagged face; self-test reports them itself.
  if (!*self_test_cmd && !*write_launch_cmd && !*info_cmd)
    if (auto missing = util::missing_data_files()) throw std::runtime_error(*missing);

  if (*serve) return launcher::serve(serve_opts);
  // The condition tests whether a status is present, not its value: a chosen command that returns
  // 0 still ends run() here, and an empty result moves on to the next command.
  if (auto status = run_index()) return *status;
  if (auto status = run_search()) return *status;
  if (auto status = run_transcribe()) return *status;
  if (*write_launch_cmd) return write_launch();
  if (*self_test_cmd) return self_test();
  if (*info_cmd) return info();
  if (*feedback_cmd) return feedback_export(feedback_out);
  if (*trace_cmd) return trace_export(trace_out, trace_job);
  return 2;
}

}  // namespace reelkit::cli
