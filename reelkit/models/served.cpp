/*
 * Checks and converts the JSON answers of model servers, scales vectors into matrices, and runs
 * numbered tasks on a short-lived thread pool. The readers build on `field`, so an answer of the
 * wrong shape mostly surfaces as MissingField. In the pool, workers draw indices from a shared
 * counter and report through one promise per task, while the calling thread waits on the matching
 * futures in index order.
 */
#include "reelkit/models/served.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

#include "reelkit/models/llama_server.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::models::served {

using json = nlohmann::json;

std::string first_chars(std::string_view text, size_t n) {
  // substr counts bytes, so the code point count is first turned into a byte offset; cutting at
  // byte `n` could split a multi-byte character.
  return std::string(text.substr(0, util::code_point_offset(text, n)));
}

// The result refers into `where`, which must outlive it. A key that holds null counts as present,
// so callers check the type themselves.
const json& field(const json& where, const char* key) {
  if (!where.is_object()) throw MissingField(std::string("the model server's answer has no \"") + key + "\"");
  auto it = where.find(key);
  if (it == where.end()) throw MissingField(std::string("the model server's answer has no \"") + key + "\"");
  return *it;
}

std::string reply_content(const json& answer) {
  const json& choices = field(answer, "choices");
  if (!choices.is_array() || choices.empty()) throw MissingField("the model server's answer has no choice");
  const json& content = field(field(choices.front(), "message"), "content");
  // A null content is an empty reply, whereas a missing content key has already thrown in `field`.
  if (content.is_null()) return "";
  if (!content.is_string()) throw MissingField("the model server's reply is not text");
  return content.get<std::string>();
}

std::vector<float> floats(const json& list) {
  if (!list.is_array()) throw MissingField("the model server's vector is not a list");
  std::vector<float> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (!v.is_number()) throw MissingField("the model server's vector holds something other than numbers");
    out.push_back(v.get<float>());
  }
  return out;
}

void normalise(std::vector<float>& v, float floor) {
  double sum = 0.0;
  for (float x : v) sum += double(x) * x;
  // The floor avoids a division by zero. For {3, 4} the norm is 5 and the result {0.6, 0.8}.
  float n = std::max(static_cast<float>(std::sqrt(sum)), floor);
  for (float& x : v) x /= n;
}

Matrix matrix_of(const std::vector<std::vector<float>>& rows, float floor) {
  Matrix m;
  if (rows.empty()) return m;
  m.cols = rows.front().size();
  // Taken by value on purpose: normalise works in place, and the caller's rows must stay as they
  // are.
  for (auto row : rows) {
    if (row.size() != m.cols) throw MissingField("the model server's vectors differ in width");
    normalise(row, floor);
    m.data.insert(m.data.end(), row.begin(), row.end());
    ++m.rows;
  }
  return m;
}

// Rethrowing is the way to learn the type behind an exception_ptr. `error` must hold an exception,
// as rethrowing a null one is undefined.
bool is_io_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LlamaRequestFailed&) {
    return true;
  } catch (...) {
    return false;
  }
}

void run_in_order(size_t n, size_t threads, const std::string& name, const std::function<void(size_t)>& task,
                  const std::function<void(size_t)>& done) {
  if (n == 0) return;
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> abort{false};
    std::vector<std::promise<void>> promises;
  };
  auto shared = std::make_shared<Shared>();
  shared->promises.resize(n);
  std::vector<std::future<void>> futures;
  futures.reserve(n);
  for (auto& p : shared->promises) futures.push_back(p.get_future());

  size_t workers = std::max<size_t>(1, std::min(threads, n));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t k = 0; k < workers; ++k) {
    // Fewer threads than asked, when no more can be had: those there take every task in turn.
    std::thread t;
    try {
      // `task` is captured by reference, which holds only because Join below ends every worker
      // before this call returns.
      t = util::start_thread(name + "_" + std::to_string(k), [shared, &task, n] {
        while (!shared->abort.load()) {
          size_t i = shared->next.fetch_add(1);
          if (i >= n) break;
          try {
            task(i);
            shared->promises[i].set_value();
          } catch (...) {
            // Every task before this one has started already (they start in index order), so
            // stopping the queue now leaves only later tasks unsent.
            shared->abort.store(true);
            shared->promises[i].set_exception(std::current_exception());
          }
        }
      });
    } catch (const util::ThreadUnavailable&) {
      // With no worker at all, nobody would fill the promises and the wait below would never end.
      if (pool.empty()) throw;
      break;
    }
    pool.push_back(std::move(t));
  }
  struct Join {
    std::vector<std::thread>& pool;
    Shared& shared;
    // Runs on every way out from here on, also when `done` throws: queued tasks are dropped and
    // running ones waited for.
    ~Join() {
      shared.abort.store(true);
      for (auto& t : pool)
        if (t.joinable()) t.join();
    }
  } join{pool, *shared};

  // Tasks skipped after an abort leave their promises unset, yet this loop cannot hang on one:
  // indices are handed out in order, so it meets the failed task first and leaves by the throw.
  for (size_t i = 0; i < n; ++i) {
    try {
      futures[i].get();
    } catch (...) {
      shared->abort.store(true);
      throw;
    }
    if (done) done(i + 1);
  }
}

}  // namespace reelkit::models::served
