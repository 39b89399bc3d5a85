// The frame the joint picture/text embedders share: two halves ("vision" and "text") that load
// on first use and are freed when idle, model files found in the hub cache or downloaded after a
// free-space check, row normalisation, and the seams tests use (hub, clock, pinned source).
//
// Ownership: a Halves object owns its sessions map and the last-use times; each run takes its
// own reference to the session it uses, so emptying the map never frees a running session.
// Thread safety: Halves locks itself, and makes a session with no lock held: a model load can
// wait (on the disk, on threads for its pool) and nothing else of the model (its other half, an
// unload, a check) waits for it; a caller that needs the same half meanwhile waits for that
// load to end, not for a lock. Its owners therefore never hold a lock of their own around
// `get`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/onnx_runtime.h"

namespace reelkit::models {

// Where a downloaded model comes from: the repository and the pinned commit every look-up and
// download names. An empty revision means none is pinned yet: downloads are refused.
struct ModelSource {
  std::string repo;
  std::string revision;
};

// The effects an image model has on the world, replaceable in tests. Unset members take the
// agent's own: the public hub and the steady clock.
struct ModelHooks {
  const HubClient* hub = nullptr;
  std::function<double()> monotonic;  // seconds
  std::optional<ModelSource> source;  // in place of the module's pinned source
};

// Seconds on the steady clock.
double monotonic_seconds();

// What a model file download asks of the free-space check.
struct DownloadNeed {
  std::filesystem::path models_dir;
  long long bytes = 0;
  double min_free_gb = 1.0;
  std::string purpose;  // "downloading the visual search model"
};

// The local path of `file` of the source: the hub cache copy when there is one (no free-space
// check, no log line, no digest check), else a checked download after ensure_free asked for
// the whole model's size and "downloading %s (%s)" was logged on `logger` (when not empty).
// Throws std::runtime_error "no pinned revision for <repo>: ..." before any look-up when the
// source pins no revision.
std::string model_file(const ModelSource& source, const std::string& file, const DownloadNeed& need,
                       const std::string& logger, const HubClient& hub);

// Refuses a source without a pinned repository and revision, with a sentence naming it.
void require_pinned(const ModelSource& source);

// Every row divided by max(its L2 norm, 1e-8), in float32.
void normalise_rows(Matrix& m);

// How long a model load that failed is answered with the same failure before it is tried
// again. Without its files (offline, never downloaded) every call would look the files up and
// try the download anew: searches asked twice each, for a second or more.
inline constexpr double LOAD_RETRY_SEC = 60;

// Loads that failed lately, by key. Not locked itself: its owner's lock guards it.
class FailedLoads {
 public:
  explicit FailedLoads(std::function<double()> monotonic, double retry_sec = LOAD_RETRY_SEC);
  // Runs `load` unless a load of `key` failed less than retry_sec ago, in which case that
  // failure is thrown again at once. A failure is remembered and passed on; a success forgets.
  void run(const std::string& key, const std::function<void()>& load);
  // The same in steps, for an owner that loads with its lock let go: `check` throws the recent
  // failure of `key` again, `ended` records how a load ended (null: it worked). A caller that
  // walked away from the load (util::WalkedAway), or a load that found no thread to be had
  // (util::ThreadUnavailable), is no failure of the model.
  void check(const std::string& key);
  void ended(const std::string& key, const std::exception_ptr& error);

 private:
  std::function<double()> monotonic_;
  double retry_sec_;
  std::map<std::string, std::pair<double, std::exception_ptr>> failed_;
};

// The loaded halves of one model and when each was last fetched for work.
class Halves {
 public:
  explicit Halves(std::function<double()> monotonic);

  // The session of `key`, made with `make` when absent (with no lock held, see above; a half
  // being made by another call is waited for); records the fetch time either way. A make that
  // failed is remembered (see FailedLoads); freeing the halves does not forget it. A half freed
  // while it was being made serves the call that made it and is not kept.
  std::shared_ptr<Session> get(const std::string& key, const std::function<std::shared_ptr<Session>()>& make);
  // Other files a model loads beside its halves (its tokenizer), under the same memory. `load`
  // runs with this object's lock let go (its owner guards what it sets).
  void load(const std::string& key, const std::function<void()>& load);
  // Frees each half last fetched strictly more than `limit` seconds ago.
  void unload_idle(double limit);
  void unload_all();
  void drop(const std::string& key);
  bool loaded(const std::string& key) const;
  std::optional<double> last_used(const std::string& key) const;

 private:
  std::function<double()> monotonic_;
  mutable std::mutex mutex_;
  std::condition_variable made_;
  std::set<std::string> making_;
  // Moves on at every freeing: a half whose making began before is not kept.
  uint64_t freed_ = 0;
  FailedLoads failed_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, double> last_used_;
};

// Pictures jpegs[start .. start + n) turned into model input by `prepare` side by side (see
// for_each_parallel) and stacked into one n x `plane` buffer, in order. Each prepared picture
// must be exactly `plane` values long.
std::vector<float> stack_pictures(const std::vector<std::string>& jpegs, size_t start, size_t n, size_t plane,
                                  const std::function<std::vector<float>(std::string_view)>& prepare);

// One encoded picture squeezed to size x size (bilinear, aspect not kept), channels first,
// values scaled to -1..1. util::BadImage when the bytes are not a picture.
std::vector<float> squeezed_picture(std::string_view jpeg, int size);

// Rows of a float output: a [n, width] (or [n, ..., width], first of each row taken as the
// whole trailing block) tensor as a matrix.
Matrix rows_of(const Tensor& t);

}  // namespace reelkit::models
