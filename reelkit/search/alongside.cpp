#include "reelkit/search/alongside.h"

#include <algorithm>
#include <optional>

#include "reelkit/host/trace.h"
#include "reelkit/index/database.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::search::detail {

namespace {

bool one_file(const index::Connection& conn) {
  const std::string path = conn.path().string();
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

}  // namespace

Alongside::Alongside(index::Connection& conn, const SearchModels& m, Work work)
    : conn_(conn), caller_(m), models_(m), work_(std::move(work)) {
  models_.left_out = &left_out_;
  if (!one_file(conn) || conn.in_transaction()) {
    run_here();
    return;
  }
  apart_ = true;
  const auto path = conn.path();
  const auto files = only_files();
  const TimingRecord* timed_by = current_timing();
  TimingClock clock = timed_by ? timed_by->clock() : TimingClock{};
  // A caller that may walk away from its model loads (the warm-up) may from this part's too.
  auto leave = util::current_leave();
  beside_.emplace("search-side", [this, path, files, clock = std::move(clock), leave] {
    std::optional<util::WalkAwayScope> walk_away;
    if (leave) walk_away.emplace(leave);
    std::optional<index::Lent> lent;
    std::optional<index::Connection> opened;
    index::Connection* side = nullptr;
    try {
      // Never creates a file: an index moved or removed meanwhile leaves the work to the
      // caller's connection, which still reads the file the search began on.
      if (auto kept = index::lend(path)) lent.emplace(std::move(*kept));
      if (lent) {
        side = &**lent;
      } else {
        index::Connection::OpenOptions o;
        o.create = false;
        o.busy_timeout_s = index::BUSY_TIMEOUT_S;
        opened.emplace(index::Connection::open(path, o));
        side = &*opened;
      }
    } catch (...) {
      return;
    }
    std::optional<reelkit::timing> timed;
    if (clock) timed.emplace(clock);
    try {
      std::optional<LimitedTo> scope;
      if (files) scope.emplace(*files);
      work_(*side, models_);
      ran_ = true;
    } catch (...) {
      error_ = std::current_exception();
      ran_ = true;
    }
    if (timed) timings_ = timed->record().entries();
  });
}

void Alongside::run_here() {
  try {
    work_(conn_, models_);
  } catch (...) {
    error_ = std::current_exception();
  }
  ran_ = true;
}

Alongside::~Alongside() { beside_.reset(); }

void Alongside::wait() {
  if (waited_) return;
  waited_ = true;
  TimingRecord* record = current_timing();
  const double from = record ? record->clock()() : 0.0;
  if (beside_) beside_->wait();  // the work's own errors are kept in error_
  if (!ran_) run_here();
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
      // To a tenth of a millisecond, as every other part's time.
      record->set(ALONGSIDE,
                  util::round_half_even(record->get(ALONGSIDE).value_or(0.0) + std::max(0.0, spent - blocked), 4));
    }
  }
  for (const auto& part : left_out_) caller_.leave_out(part);
  if (error_) std::rethrow_exception(error_);
}

}  // namespace reelkit::search::detail
