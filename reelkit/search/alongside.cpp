#include "reelkit/search/alongside.h"

#include <algorithm>
#include <optional>

#include "reelkit/host/trace.h"
#include "reelkit/index/database.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/threads.h"

namespace reelkit::search::detail {

namespace {

bool one_file(const index::Connection& conn) {
  const std::string path = conn.path().string();
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

}  // namespace

Alongside::Alongside(index::Connection& conn, const SearchModels& m, Work work) : caller_(m), models_(m) {
  models_.left_out = &left_out_;
  if (!one_file(conn) || conn.in_transaction()) {
    try {
      work(conn, models_);
    } catch (...) {
      error_ = std::current_exception();
    }
    return;
  }
  apart_ = true;
  const auto path = conn.path();
  const auto files = only_files();
  const TimingRecord* timed_by = current_timing();
  TimingClock clock = timed_by ? timed_by->clock() : TimingClock{};
  thread_ = util::start_thread("search-side", [this, path, files, clock = std::move(clock), work = std::move(work)] {
    std::optional<reelkit::timing> timed;
    if (clock) timed.emplace(clock);
    try {
      std::optional<LimitedTo> scope;
      if (files) scope.emplace(*files);
      auto side = index::connect(path);
      work(side, models_);
    } catch (...) {
      error_ = std::current_exception();
    }
    if (timed) timings_ = timed->record().entries();
  });
}

Alongside::~Alongside() {
  if (thread_.joinable()) thread_.join();
}

void Alongside::wait() {
  if (waited_) return;
  waited_ = true;
  TimingRecord* record = current_timing();
  const double from = record ? record->clock()() : 0.0;
  if (thread_.joinable()) thread_.join();
  if (record) {
    // The parts' seconds overlap the caller's now; "alongside" says by how much, so that the
    // search's own time stays total minus the parts plus this.
    double spent = 0;
    for (const auto& [name, seconds] : timings_) {
      if (name == "total") continue;
      record->set(name, record->get(name).value_or(0.0) + seconds);
      spent += seconds;
    }
    if (apart_) {
      const double blocked = record->clock()() - from;
      record->set(ALONGSIDE, record->get(ALONGSIDE).value_or(0.0) + std::max(0.0, spent - blocked));
    }
  }
  for (const auto& part : left_out_) caller_.leave_out(part);
  if (error_) std::rethrow_exception(error_);
}

}  // namespace reelkit::search::detail
