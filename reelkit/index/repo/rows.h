// Shared plumbing of the data-access functions: reading records out of rows, turning optional
// values into bound parameters, and running one prepared statement over many parameter tuples.
// Internal to the repo_*.cpp files; nothing outside reelkit/index includes it.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index::repo_detail {

Library library_from(const Row& row);
Asset asset_from(const Row& row);
Job job_from(const Row& row);
StageRecord stage_from(const Row& row);
Shot shot_from(const Row& row);
Face face_from(const Row& row);

std::vector<Asset> assets_of(Connection& conn, std::string_view sql, const std::vector<Value>& params);

template <class T>
Value opt(const std::optional<T>& v) {
  if (!v) return Null{};
  if constexpr (std::is_same_v<T, std::string>) {
    return Value{*v};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value{static_cast<double>(*v)};
  } else {
    return Value{static_cast<int64_t>(*v)};
  }
}
inline Value blob(const std::optional<Bytes>& v) { return v ? Value{Blob{*v}} : Value{Null{}}; }
inline Value blob(const Bytes& v) { return Value{Blob{v}}; }

// One statement prepared once and stepped for every tuple: the batched form every replace uses.
class Batch {
 public:
  Batch(Connection& conn, std::string_view sql) : stmt_(conn, sql), conn_(&conn) {}
  // Runs the statement with `params`; returns the rows it changed.
  int64_t run(const std::vector<Value>& params);

 private:
  Statement stmt_;
  Connection* conn_;
};

}  // namespace reelkit::index::repo_detail
