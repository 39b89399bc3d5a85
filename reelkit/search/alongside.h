// Retrievers of one search that need nothing from each other run at the same time: the keyword
// statements keep one core busy in SQLite while the picture and meaning matrices are scored on
// the others. `Alongside` hands one such job to a thread beside the caller's (a helper of the
// app's pool when the caller has one, see util::Beside) with its own connection to the same index file, the caller's file scope and a private list of the parts
// it leaves out; `wait` hands its timings and left-out parts to the caller's search and passes
// its error on. Waiting in the order the work would have run one after another keeps the
// left-out parts in the order they were first met, so the answer is the same either way.
//
// The work runs on the caller's thread with the caller's connection, at construction, when a
// second connection could see a different index: an in-memory index, or a caller's connection
// inside a transaction (its writes are not yet visible to any other connection); and in `wait`
// when the second connection cannot be opened.
//
// Ownership: the work's captures must outlive the `Alongside`; declare it after them, so that
// its destructor (which waits, dropping any error) runs first.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/util/thread_group.h"

namespace reelkit::search::detail {

// The timing entry of the seconds that parts of a search ran beside the search's own thread.
inline constexpr const char* ALONGSIDE = "alongside";

class Alongside {
 public:
  using Work = std::function<void(index::Connection& conn, const SearchModels& m)>;

  Alongside(index::Connection& conn, const SearchModels& m, Work work);
  ~Alongside();
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;

  // Waits for the work; adds its timing spans to the caller's search, names the parts it left
  // out and rethrows what it threw. Only the first call does anything.
  void wait();

  // Whether the work was run beside the caller (false: it ran on the caller's thread at
  // construction).
  bool apart() const { return apart_; }

 private:
  void run_here();

  index::Connection& conn_;
  const SearchModels& caller_;
  SearchModels models_;
  Work work_;
  bool ran_ = false;
  std::vector<std::string> left_out_;
  std::vector<std::pair<std::string, double>> timings_;
  std::exception_ptr error_;
  std::optional<util::Beside> beside_;
  bool apart_ = false;
  bool waited_ = false;
};

}  // namespace reelkit::search::detail
