// Helpers the scan runner's files share: its logger, the clocks, names, a scope guard, closing
// the rows of jobs that never ran.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::detail {

namespace fs = std::filesystem;

inline util::Logger log() { return util::get_logger("reelkit.ingest.pipeline"); }

inline double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Closes the rows of jobs that never ran ("cancelled"), in the caller's unit of work.
void close_rows(index::Connection& conn, const std::vector<std::string>& jobs);

inline std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

inline std::vector<std::string> to_strings(const auto& group) { return std::vector<std::string>(group.begin(), group.end()); }

}  // namespace reelkit::ingest::detail
