// Relearning after the user corrects characters: correction requests queue library and media
// file ids and return at once; one worker ("relearn") waits for work, pauses `delay` seconds so
// corrections made in quick succession fold into one pass, then places the libraries' waiting
// faces again and re-ties the files' voice groups, each on its own short unit of work.
//
// Ownership: made once by the agent's start-up with the index; the work itself is done by the
// two functions given (character assignment and voice linking live in higher layers). The
// worker lives until the Relearner is destroyed, which stops and joins it (a batch in progress
// finishes its current step first).
//
// A pass that fails because another writer holds the index puts the libraries and files it had
// not finished back into the pending sets and runs again after the pause; any other failure is
// logged and its pass dropped.
//
// Threads: `request` and `wait` are safe from any thread. The lock guards only the queued ids
// and the idle decision; it is never held during the work or while touching the index.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "reelkit/index/database.h"

namespace reelkit::api {

class Relearner {
 public:
  // Places the faces of one library that have neither a character nor a placement yet.
  using PlaceFn = std::function<void(index::Connection&, const std::string& lib_id)>;
  // Ties each voice group of one media file to the named character on screen while it speaks.
  using LinkFn = std::function<void(index::Connection&, const std::string& asset_id)>;

  Relearner(const index::Database& db, PlaceFn place, LinkFn link, double delay = 1.5);
  ~Relearner();
  Relearner(const Relearner&) = delete;
  Relearner& operator=(const Relearner&) = delete;

  void request(const std::set<std::string>& libs, const std::set<std::string>& assets = {});
  // True once nothing is queued and no batch runs; false after `timeout` seconds.
  bool wait(double timeout = 60);

 private:
  void loop();

  const index::Database& db_;
  PlaceFn place_;
  LinkFn link_;
  double delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> libs_;
  std::set<std::string> assets_;
  bool wake_ = false;
  bool idle_ = true;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace reelkit::api
