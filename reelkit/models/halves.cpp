/*
 * Keeps loaded sessions by key, remembers failed loads for a while, and offers helpers that fetch
 * model files and shape pictures and outputs. Halves::get is the centre: it waits for a thread
 * already making the same key, lets failed_ refuse a recent failure, builds outside the mutex and
 * then records the outcome. FailedLoads takes no lock of its own, so Halves calls it with mutex_
 * held, and any other user must serialise its calls.
 */
#include "reelkit/models/halves.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "reelkit/image/image.h"
#include "reelkit/models/hashes.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::models {

// A steady clock does not jump when the system time is changed. Only differences between two
// readings mean anything.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void require_pinned(const ModelSource& source) {
  if (source.repo.empty())
    throw std::runtime_error(
        "no model repository is pinned for this model yet: put its files in "
        "the models folder by hand, or update the agent");
  if (source.revision.empty())
    throw std::runtime_error("no pinned revision for " + source.repo +
                             ": downloads from it are refused until one is pinned with its digests");
}

// The pin check comes first, so an unpinned source is refused even when its file is already
// cached. Free space is checked only when a download is really needed.
std::string model_file(const ModelSource& source, const std::string& file, const DownloadNeed& need,
                       const std::string& logger, const HubClient& hub) {
  require_pinned(source);
  if (auto cached = hub.cached(source.repo, file, source.revision, need.models_dir)) return cached->string();
  ensure_free(need.models_dir, need.bytes, need.min_free_gb, need.purpose);
  if (!logger.empty()) util::get_logger(logger)->info("downloading {} ({})", file, source.repo);
  return checked_download(source.repo, file, source.revision, need.models_dir.string(), hub);
}

void normalise_rows(Matrix& m) {
  for (size_t r = 0; r < m.rows; ++r) {
    float* row = m.row(r);
    double sum = 0;
    for (size_t c = 0; c < m.cols; ++c) sum += double(row[c]) * double(row[c]);
    // The squares are summed in double to limit rounding. The floor leaves a row of zeros as zeros
    // instead of NaN; a row (3, 4) becomes (0.6, 0.8).
    float norm = std::max(float(std::sqrt(sum)), 1e-8f);
    for (size_t c = 0; c < m.cols; ++c) row[c] /= norm;
  }
}

FailedLoads::FailedLoads(std::function<double()> monotonic, double retry_sec)
    : monotonic_(monotonic ? std::move(monotonic) : std::function<double()>(monotonic_seconds)),
      retry_sec_(retry_sec) {}

// Throws the stored error again while the delay lasts, then forgets it so that the caller may try.
// With a delay of 60 s and a failure at 100, a check at 159 throws and one at 160 passes.
void FailedLoads::check(const std::string& key) {
  auto it = failed_.find(key);
  if (it == failed_.end()) return;
  if (monotonic_() - it->second.first < retry_sec_) std::rethrow_exception(it->second.second);
  failed_.erase(it);
}

void FailedLoads::ended(const std::string& key, const std::exception_ptr& error) {
  if (!error) {
    failed_.erase(key);
    return;
  }
  // Throwing the error again is how its type is found out. The two types caught first leave no
  // record, so the next call may try at once.
  try {
    std::rethrow_exception(error);
  } catch (const util::WalkedAway&) {
    // the caller stopped waiting: the load itself did not fail
  } catch (const util::ThreadUnavailable&) {
    // the machine had no thread for it then: a later call, on a thread of its own, may load it
  } catch (...) {
    // The delay counts from the end of the load, so a load that took long to fail is still held
    // off for the full time.
    failed_[key] = {monotonic_(), error};
  }
}

void FailedLoads::run(const std::string& key, const std::function<void()>& load) {
  check(key);
  std::exception_ptr error;
  try {
    load();
  } catch (...) {
    error = std::current_exception();
  }
  ended(key, error);
  if (error) std::rethrow_exception(error);
}

// failed_ copies the member monotonic_, since the parameter may have been moved from. The member
// must therefore be declared before failed_.
Halves::Halves(std::function<double()> monotonic)
    : monotonic_(monotonic ? std::move(monotonic) : std::function<double()>(monotonic_seconds)), failed_(monotonic_) {}

std::shared_ptr<Session> Halves::get(const std::string& key, const std::function<std::shared_ptr<Session>()>& make) {
  std::unique_lock g(mutex_);
  // The wait also ends when nobody is making the key any more, as after a failed load. This thread
  // then goes on to meet the recorded error or to make the session itself.
  made_.wait(g, [&] { return sessions_.count(key) > 0 || making_.count(key) == 0; });
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    last_used_[key] = monotonic_();
    return it->second;
  }
  failed_.check(key);
  making_.insert(key);
  const uint64_t freed = freed_;
  // make may take long, so it runs without the mutex and other keys stay usable. The entry in
  // making_ holds back other callers of the same key.
  g.unlock();
  std::shared_ptr<Session> sess;
  std::exception_ptr error;
  try {
    sess = make();
  } catch (...) {
    error = std::current_exception();
  }
  g.lock();
  // Must happen on failure too, or the threads waiting for this key would never go on.
  making_.erase(key);
  failed_.ended(key, error);
  if (!error) {
    // If unload_all or drop ran during make, freed_ has changed. The session then goes to this
    // caller but is not stored, so an unload is not undone by a load that began before it. A drop
    // of another key has the same effect.
    if (freed == freed_) sessions_[key] = sess;
    last_used_[key] = monotonic_();
  }
  g.unlock();
  // Waiters for all keys share one condition variable, so waking a single thread could pick one
  // that waits for a different key.
  made_.notify_all();
  if (error) std::rethrow_exception(error);
  return sess;
}

// Adds only the failure memory to a load that keeps its own result. It does not use making_, so
// two threads may run `load` for the same key at once.
void Halves::load(const std::string& key, const std::function<void()>& load) {
  {
    std::lock_guard g(mutex_);
    failed_.check(key);
  }
  std::exception_ptr error;
  try {
    load();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard g(mutex_);
  failed_.ended(key, error);
  if (error) std::rethrow_exception(error);
}

void Halves::unload_idle(double limit) {
  std::lock_guard g(mutex_);
  double now = monotonic_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto used = last_used_.find(it->first);
    double last = used == last_used_.end() ? 0.0 : used->second;
    // Erasing gives up only this reference; a caller still holding the session keeps it alive.
    // freed_ is left alone, so a session being made meanwhile is still stored.
    if (now - last > limit)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

void Halves::unload_all() {
  std::lock_guard g(mutex_);
  sessions_.clear();
  ++freed_;
}

void Halves::drop(const std::string& key) {
  std::lock_guard g(mutex_);
  sessions_.erase(key);
  ++freed_;
}

bool Halves::loaded(const std::string& key) const {
  std::lock_guard g(mutex_);
  return sessions_.count(key) > 0;
}

std::optional<double> Halves::last_used(const std::string& key) const {
  std::lock_guard g(mutex_);
  auto it = last_used_.find(key);
  if (it == last_used_.end()) return std::nullopt;
  return it->second;
}

// Picture i fills its own slice from i * plane, so the parallel workers need no lock. `prepare`
// must return no more than `plane` values and be callable from several threads, and start + n must
// not exceed the number of pictures.
std::vector<float> stack_pictures(const std::vector<std::string>& jpegs, size_t start, size_t n, size_t plane,
                                  const std::function<std::vector<float>(std::string_view)>& prepare) {
  std::vector<float> stacked(n * plane);
  util::for_each_parallel(n, [&](size_t i) {
    auto one = prepare(jpegs[start + i]);
    std::copy(one.begin(), one.end(), stacked.begin() + std::ptrdiff_t(i * plane));
  });
  return stacked;
}

std::vector<float> squeezed_picture(std::string_view jpeg, int size) {
  auto rgb = util::decode_rgb(jpeg);
  auto sized = util::resize(rgb, size, size, util::Filter::Bilinear);
  return util::to_chw(sized, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
}

Matrix rows_of(const Tensor& t) {
  Matrix m;
  auto values = t.to_floats();
  const auto& shape = t.shape();
  if (shape.empty()) throw std::runtime_error("model output has no rows");
  m.rows = size_t(shape[0]);
  // Every dimension after the first is flattened into the columns: a shape of (2, 3, 4) gives 2
  // rows of 12. The test for zero rows avoids a division by zero.
  m.cols = m.rows == 0 ? 0 : values.size() / m.rows;
  m.data = std::move(values);
  return m;
}

}  // namespace reelkit::models
