/*
 * Collects correction requests into two sets and works through them on one background thread.
 * request fills the sets and wakes the worker, which pauses, swaps the sets out and runs the place
 * and link functions with the lock released. One condition variable serves both the worker and the
 * callers of wait, hence notify_all.
 */
#include "reelkit/api/relearner.h"

#include <chrono>

#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"

namespace reelkit::api {

namespace {
util::Logger log() { return util::get_logger("reelkit.api.background"); }
}  // namespace

Relearner::Relearner(const index::Database& db, PlaceFn place, LinkFn link, double delay)
    : db_(db), place_(std::move(place)), link_(std::move(link)), delay_(delay) {
  worker_ = util::start_thread("relearn", [this] { loop(); });
}

Relearner::~Relearner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Relearner::request(const std::set<std::string>& libs, const std::set<std::string>& assets) {
  {
    std::lock_guard lock(mutex_);
    libs_.insert(libs.begin(), libs.end());
    assets_.insert(assets.begin(), assets.end());
    idle_ = false;
    wake_ = true;
  }
  changed_.notify_all();
}

bool Relearner::wait(double timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return idle_; });
}

void Relearner::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A request made during a pass leaves wake_ true, so this returns at once and the next pass
    // follows after its pause.
    changed_.wait(lock, [this] { return wake_ || stopping_; });
    if (stopping_) return;
    // The pause that folds a burst of corrections into one pass; a shutdown cuts it short.
    if (changed_.wait_for(lock, std::chrono::duration<double>(delay_), [this] { return stopping_; })) return;
    std::set<std::string> libs, assets;
    // Requests during the pause do not extend it, but they are in the sets by now: with a delay of
    // 1.5 s, corrections at 0 and 1.0 s share a pass, and one at 1.6 s waits for the next.
    libs.swap(libs_);
    assets.swap(assets_);
    wake_ = false;
    lock.unlock();

    auto started = std::chrono::steady_clock::now();
    // Libraries and files left to do; what fails on a lock held elsewhere goes back to the
    // pending sets for the next pass, since a correction is the user's work and must not be lost.
    std::set<std::string> libs_left = libs, assets_left = assets;
    bool retry = false;
    try {
      for (const auto& lib : libs) {
        db_.session([&](index::Connection& conn) { place_(conn, lib); });
        // Erased only after its session returns. If the second of three libraries meets a lock,
        // the second, the third and all the assets are queued again.
        libs_left.erase(lib);
      }
      for (const auto& asset : assets) {
        db_.session([&](index::Connection& conn) { link_(conn, asset); });
        assets_left.erase(asset);
      }
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      log()->info("relearned {} libraries, {} files' voices after corrections in {:.1f} s", libs.size(),
                  assets.size(), took);
    } catch (const index::SqliteError& e) {
      log()->warn("relearning after a correction failed: {}", e.what());
      retry = e.is_locked();
    } catch (const std::exception& e) {
      log()->warn("relearning after a correction failed: {}", e.what());
    }

    lock.lock();
    if (retry) {
      libs_.insert(libs_left.begin(), libs_left.end());
      assets_.insert(assets_left.begin(), assets_left.end());
      wake_ = true;
    }
    // Ids queued while the pass ran keep idle_ false, so wait does not report completion early.
    if (libs_.empty() && assets_.empty()) idle_ = true;
    changed_.notify_all();
  }
}

}  // namespace reelkit::api
