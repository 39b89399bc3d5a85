/*
 * Runs the agent's care work as loops that wait on a stop event, do one round and wait again. The
 * maintenance round asks the probes whether the PC is idle, in a game or short of memory, and then
 * hands work to the runner and the services. The memory guard runs beside it and shares one thing
 * with it, the atomic low-memory flag, which holds back or stops idle-time model work. Warm-up has
 * its own lock and stop flag, so it never overlaps itself and can be left halfway.
 */
#include "reelkit/api/background.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "reelkit/account/feedback_sending.h"
#include "reelkit/account/maker_client.h"
#include "reelkit/api/state.h"
#include "reelkit/host/editors.h"
#include "reelkit/host/games.h"
#include "reelkit/host/system.h"
#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/index/maintenance.h"
#include "reelkit/util/log.h"

namespace reelkit::api {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.api.background"); }

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mtime_seconds(const fs::path& p) {
  // file_clock and system_clock differ by a fixed offset; measure it once per call.
  auto t = fs::last_write_time(p);
  // The two clocks are read one after the other, so the result is off by the moment between the
  // reads, which is nothing against the day it is compared with.
  auto offset = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()) -
                std::chrono::duration<double>(fs::file_time_type::clock::now().time_since_epoch());
  return (std::chrono::duration<double>(t.time_since_epoch()) + offset).count();
}

}  // namespace

CareProbes CareProbes::real() {
  CareProbes p;
  p.game_running = [] { return reelkit::game_running(); };
  p.editor_running = [] { return reelkit::editor_running(); };
  p.now = monotonic_now;
  p.input_idle = [] { return reelkit::seconds_since_input(); };
  p.available = [] { return reelkit::available_memory_bytes(); };
  return p;
}

CareServices CareServices::real(AppState& state) {
  CareServices s;
  s.check = [](const fs::path& db) { return index::check(db); };
  s.compact = [](const fs::path& db) { return index::compact(db); };
  AppState* st = &state;
  s.send_feedback_due = [st] { return account::send_due(st->settings, *st->db); };
  s.wall_now = wall_clock_now;
  s.storage_missing = [] { return std::optional<std::string>(); };
  return s;
}

Background::Background(AppState& state, std::shared_ptr<CareRunner> runner, CareProbes probes,
                       CareServices services, std::shared_ptr<Warmer> warmer)
    : state_(state),
      runner_(std::move(runner)),
      probes_(std::move(probes)),
      services_(std::move(services)),
      warmer_(std::move(warmer)) {
  // Fills in just the probes left empty, so a test can replace one and keep the rest. Services get
  // no such filling: an empty one is handled where it is called, for example a missing check
  // counts as "ok" and a missing compact gives back 0 bytes.
  CareProbes real = CareProbes::real();
  if (!probes_.game_running) probes_.game_running = real.game_running;
  if (!probes_.editor_running) probes_.editor_running = real.editor_running;
  if (!probes_.now) probes_.now = real.now;
  if (!probes_.input_idle) probes_.input_idle = real.input_idle;
  if (!probes_.available) probes_.available = real.available;
}

const Settings& Background::settings() const { return state_.settings; }

// ---- maintenance --------------------------------------------------------------------------

void Background::maintenance_loop(const util::Event& stop, double first_delay, double every) {
  if (stop.wait_for(first_delay)) return;
  check_index();
  while (true) {
    try {
      // An exception from one step skips the remaining steps of this pass but not the loop: the
      // next pass starts again from the first step.
      maintenance_pass();
    } catch (const std::exception& e) {
      log()->warn("maintenance: {}", e.what());
    }
    if (stop.wait_for(every)) return;
  }
}

void Background::check_index() {
  try {
    std::string answer = services_.check ? services_.check(settings().db_path()) : "ok";
    if (answer != "ok") {
      // Once this is set, daily_backup and compact_when_idle leave the index alone. A check that
      // throws sets nothing, so both carry on as for a sound index.
      state_.set_index_damaged(answer);
      log()->error("the index is damaged: {} (restore a backup in Settings)", answer);
    }
  } catch (const std::exception& e) {
    log()->warn("couldn't check the index: {}", e.what());
  }
}

// Each step asks the runner and probes afresh instead of sharing one reading, so a job queued by
// names_when_idle already counts as busy for the steps after it.
void Background::maintenance_pass() {
  runner_->follow_editing(probes_.editor_running());
  if (settings().model_idle_unload_sec > 0) runner_->unload_idle_models();
  free_for_games();
  names_when_idle();
  looks_when_idle();
  small_models_when_idle();
  send_feedback();
  compact_when_idle();
  daily_backup();
}

bool Background::daily_backup() {
  if (!settings().daily_backup || runner_->busy()) return false;
  auto damaged = state_.index_damaged();
  if (damaged && !damaged->empty()) return false;
  auto backups = index::list_backups(settings().backups_dir());
  double now = services_.wall_now ? services_.wall_now() : wall_clock_now();
  // Only the front entry's age counts, so the list has to come newest first. A backup 86400
  // seconds old still blocks a new one; at 86401 the next is made.
  if (!backups.empty() && now - mtime_seconds(backups.front()) <= 86400) return false;
  return index::backup(settings().db_path(), settings().backups_dir(), "daily").has_value();
}

void Background::free_for_games() {
  std::optional<std::string> game;
  // While a job runs the game is not looked up and freed_for_ is cleared below. A game still
  // running when the job ends therefore gets the models freed then, and otherwise once per stretch
  // of play.
  if (!runner_->busy()) game = probes_.game_running();
  if (game && !freed_for_) {
    int n = runner_->free_models();
    if (n > 0) log()->info("freed {} models: {} is running", n, *game);
  }
  freed_for_ = game;
}

bool Background::send_feedback() {
  double now = probes_.now();
  // The last try starts at minus 3600, so even at clock 0 the first call passes: 0 + 3600 is not
  // below 3600. Only the two postponing errors below move it on; any other exception leaves
  // through the maintenance pass.
  if (now - feedback_tried_ < FEEDBACK_RETRY_SEC) return false;
  if (!services_.send_feedback_due) return false;
  bool sent = false;
  try {
    sent = services_.send_feedback_due();
  } catch (const account::AccountUnavailable& e) {
    feedback_tried_ = now;
    log()->info("feedback report postponed: {}", e.what());
    return false;
  } catch (const account::ServerRefused& e) {
    feedback_tried_ = now;
    log()->info("feedback report postponed: {}", e.what());
    return false;
  }
  if (sent) log()->info("sent yesterday's feedback report");
  return sent;
}

// ---- idle-time work -----------------------------------------------------------------------

bool Background::search_quiet(double now) const { return now - state_.last_search() >= IDLE_FOR_LOOKS_SEC; }

// An unknown idle time counts as quiet, so a PC that can't report input still gets its idle work.
// 299 seconds is not quiet, 300 is.
bool Background::input_quiet(std::optional<double> idle) { return !idle || *idle >= IDLE_FOR_LOOKS_SEC; }

// Oldest library first. The ids are copied out so that the database session is over before the
// runner is asked to start anything.
std::vector<std::string> Background::library_ids() {
  return state_.db->session([](index::Connection& conn) {
    std::vector<std::string> ids;
    for (const auto& row : conn.query("SELECT id FROM libraries ORDER BY created_at")) ids.push_back(row.text(0));
    return ids;
  });
}

std::optional<std::string> Background::looks_when_idle() {
  if (!settings().looks_when_idle) return std::nullopt;
  auto idle = probes_.input_idle();
  bool quiet = search_quiet(probes_.now()) && input_quiet(idle);
  // Asked before busy(), because a running picture job may itself make the runner busy and would
  // then never be stopped when the user, a game or low memory needs the PC.
  if (!runner_->looks_running().empty()) {
    if (!quiet || memory_low.load() || probes_.game_running()) runner_->stop_looks();
    return std::nullopt;
  }
  if (runner_->busy() || !quiet || memory_low.load() || probes_.game_running()) return std::nullopt;
  for (const auto& id : library_ids()) {
    // At most one library is started per pass; those with nothing to do are passed over, and the
    // rest wait for a later pass.
    if (runner_->submit_looks(id)) {
      log()->info("PC idle: improving picture search in library {}", id);
      return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Background::names_when_idle() {
  auto idle = probes_.input_idle();
  if (runner_->busy() || memory_low.load() || probes_.game_running() || !search_quiet(probes_.now()) ||
      !input_quiet(idle))
    return std::nullopt;
  for (const auto& id : library_ids()) {
    if (runner_->submit_library_steps(id)) {
      log()->info("PC idle: updating character names in library {}", id);
      return id;
    }
  }
  return std::nullopt;
}

int64_t Background::compact_when_idle() {
  auto idle = probes_.input_idle();
  if (runner_->busy() || !runner_->looks_running().empty()) return 0;
  auto damaged = state_.index_damaged();
  if (damaged && !damaged->empty()) return 0;
  if (!search_quiet(probes_.now()) || !input_quiet(idle)) return 0;
  // A data move copies the index file: it is never compacted under the copy.
  std::unique_lock files(state_.index_file_work, std::try_to_lock);
  // The lock is only tried, so maintenance never waits behind a move, and it stays held until
  // compact returns. A skipped compaction gets its next chance on the following pass.
  if (!files.owns_lock() || state_.moving_status() == "moving" || state_.data_moved_away) return 0;
  return services_.compact ? services_.compact(settings().db_path()) : 0;
}

// Unlike the input probe, an unknown amount of free memory counts as too little here.
std::optional<bool> Background::small_models_when_idle() {
  if (small_models_done_ || !runner_->looks_enabled()) return std::nullopt;
  auto idle = probes_.input_idle();
  auto free = probes_.available();
  if (runner_->editing() || runner_->busy() || !runner_->looks_running().empty() || probes_.game_running() ||
      memory_low.load() || !free || static_cast<double>(*free) < SMALL_MODELS_FREE_GB * GIB ||
      !search_quiet(probes_.now()) || !input_quiet(idle))
    return std::nullopt;
  auto answer = runner_->make_small_text();
  // Tests whether there is an answer, not what it says: ready and failed both end the attempts for
  // this process, while none (not downloaded yet) is asked again on a later pass.
  if (answer) small_models_done_ = true;
  return answer;
}

// ---- memory guard -------------------------------------------------------------------------

void Background::memory_guard(const util::Event& stop, double every) {
  while (!stop.wait_for(every)) {
    try {
      check_memory(probes_.available());
    } catch (const std::exception& e) {
      log()->warn("memory guard: {}", e.what());
    }
  }
}

// Two thresholds keep scans from flapping. Below 3 GB the guard pauses and frees; from 6 GB it
// starts a 60-second clock and then resumes; a reading between them, say 4 GB, changes nothing. An
// unknown reading changes nothing either.
void Background::check_memory(std::optional<int64_t> free) {
  if (!free) return;
  double gb = static_cast<double>(*free) / GIB;
  if (gb < LOW_MEMORY_GB) {
    memory_ok_since_.reset();
    // Raised before any scan is paused for it, so whoever sees a scan paused for memory also
    // sees the flag.
    const bool was_low = memory_low.exchange(true);
    std::vector<std::string> to_pause;
    // Scans the user paused are not listed as scanning, so they never enter the set and the guard
    // never resumes them. One that is already in the set but running again is left to run.
    for (const auto& id : runner_->scanning())
      if (!paused_for_memory_.count(id)) to_pause.push_back(id);
    for (const auto& id : to_pause)
      if (runner_->pause(id)) {
        std::lock_guard<std::mutex> g(memory_mutex_);
        paused_for_memory_.insert(id);
      }
    double now = probes_.now();
    // Models are freed at once on the first low reading, then at most every 60 seconds while
    // memory stays low, and not under a running job.
    bool due = !was_low || now - freed_at_ >= 60;
    int freed = due && !runner_->busy() ? runner_->free_models() : 0;
    if (due) freed_at_ = now;
    // Logs on the first low reading or when scans were paused, not on every check of a long
    // shortage.
    if (!to_pause.empty() || !was_low) {
      std::string what = !to_pause.empty() ? "paused " + std::to_string(to_pause.size()) + " scan(s)"
                         : freed > 0       ? "freed " + std::to_string(freed) + " models"
                                           : "nothing left to free";
      log()->warn("the PC is low on memory ({:.1f} GB left): {}", gb, what);
    }
    return;
  }
  if (gb >= RESUME_MEMORY_GB) {
    double now = probes_.now();
    if (!memory_ok_since_) memory_ok_since_ = now;
    if (now - *memory_ok_since_ >= RESUME_AFTER_SEC) {
      if (!paused_for_memory_.empty())
        log()->info("memory is free again ({:.1f} GB): resuming {} scan(s)", gb, paused_for_memory_.size());
      // Resumes before the set and the flag are cleared: if a resume throws, both stay as they
      // were and the next check tries again. Reading the set without the lock is fine here, as
      // this thread is its only writer.
      for (const auto& id : paused_for_memory_) runner_->resume(id);
      {
        std::lock_guard<std::mutex> g(memory_mutex_);
        paused_for_memory_.clear();
      }
      memory_low = false;
    }
  }
}

// ---- warm-up, resumption, storage ---------------------------------------------------------

void Background::warm_search() {
  if (!warmer_ || stop_warming_ || runner_->busy()) return;
  util::WalkAwayScope scope(leave_warming_);
  double started = monotonic_now();
  try {
    warmer_->quick_search();
    if (stop_warming_) return;  // a part the search left out for the stop is no warm-up
    log()->info("search warmed up in {:.0f} s", monotonic_now() - started);
  } catch (const util::WalkedAway& e) {
    log()->info("search warm-up stopped: {}", e.what());
  } catch (const std::exception& e) {
    log()->warn("couldn't warm up search: {}", e.what());
  }
}

void Background::warm_everything(bool said) {
  // A second caller returns at once instead of queuing for a warm-up that is already being done.
  std::unique_lock lock(warming_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  warming_flag_ = true;
  // Lowers the flag on every way out. It is declared after the lock and so destroyed before it,
  // which keeps a finished warm-up from clearing the flag of the next one.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{warming_flag_};
  warm_search();
  if (!warmer_) return;
  if (stop_warming_) return;
  util::WalkAwayScope scope(leave_warming_);
  try {
    for (auto& [name, step] : warmer_->steps(said)) {
      if (stop_warming_) return;
      try {
        step();
      } catch (const util::WalkedAway&) {
        // Walking away has to end the whole warm-up, so it is passed on to the outer handler; an
        // ordinary failure costs only its own step.
        throw;
      } catch (const std::exception& e) {
        log()->info("couldn't warm {}: {}", name, e.what());
      }
    }
  } catch (const util::WalkedAway& e) {
    log()->info("search warm-up stopped: {}", e.what());
  }
}

std::vector<std::string> Background::resume_scans(const std::vector<std::string>& libraries,
                                                  const util::Event& stop, std::optional<double> delay) {
  std::vector<std::string> done;
  // The stop event is heeded only during this wait and gives an empty answer. After it every
  // library is submitted, and one that fails is logged and left out of the result.
  if (stop.wait_for(delay.value_or(RESUME_SCANS_AFTER_SEC))) return done;
  for (const auto& id : libraries) {
    try {
      runner_->submit_index(id);
      done.push_back(id);
      log()->info("resuming the scan of library {} (it was running when the agent stopped)", id);
    } catch (const std::exception& e) {
      log()->warn("couldn't resume the scan of library {}: {}", id, e.what());
    }
  }
  return done;
}

void Background::wait_for_storage(const util::Event& stop, double every) {
  while (true) {
    if (stop.wait_for(every)) return;
    // Waits first and asks afterwards, so a restart comes no sooner than one interval after the
    // start.
    if (services_.storage_missing && services_.storage_missing()) continue;
    log()->info("storage folder is back; restarting");
    if (state_.restart) state_.restart();
    return;
  }
}

}  // namespace reelkit::api
