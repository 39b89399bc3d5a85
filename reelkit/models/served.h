// What the served models (the text embedder and re-ranker, the translator, the video embedder,
// the shot recorder and the moment describer) share: reading their servers' answers, the
// in-order worker pool their batch calls run on, and the small text rules of their requests.
// Stateless functions; run_in_order owns its threads for the length of one call.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/base.h"
#include "reelkit/util/errors.h"

namespace reelkit::models::served {

// A server's answer lacked a field the model's protocol promises.
class MissingField : public Error {
 public:
  explicit MissingField(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// The first `n` code points of `text` (the whole text when it is shorter).
std::string first_chars(std::string_view text, size_t n);

// answer["choices"][0]["message"]["content"] as text; MissingField when any step is absent.
std::string reply_content(const nlohmann::json& answer);

// `key` of an object; MissingField naming it when absent or when `where` is not an object.
const nlohmann::json& field(const nlohmann::json& where, const char* key);

// The numbers of a JSON list as float32.
std::vector<float> floats(const nlohmann::json& list);

// Divides by max(L2 norm, `floor`); a zero vector stays zero.
void normalise(std::vector<float>& v, float floor = 1e-8f);

// Rows stacked into a float32 matrix (all rows as wide as the first), each row divided by
// max(norm, `floor`). No rows: a 0 x 0 matrix.
Matrix matrix_of(const std::vector<std::vector<float>>& rows, float floor = 1e-8f);

// True for the failures of an exchange with a running server (no answer in time, a refused or
// broken connection, an HTTP error status): the input/output failures that batch calls may
// survive. Model servers that cannot run, full disks and malformed answers are not.
bool is_io_failure(const std::exception_ptr& error);

// Calls task(0) .. task(n - 1) on min(threads, n) worker threads named "<name>_<k>", in index
// order of starting. The calling thread takes the outcomes in index order and calls
// done(i + 1) after the outcome of task i. A failing task stops every task that has not
// started yet; the calling thread waits for those running and rethrows the first error in
// index order; no later done() follows.
void run_in_order(size_t n, size_t threads, const std::string& name, const std::function<void(size_t)>& task,
                  const std::function<void(size_t)>& done = {});

}  // namespace reelkit::models::served
