// Releasing model files: lets go of every model the scan holds (model servers, ONNX sessions,
// the speech engine) so the data folder can be moved and unused model files deleted. Nothing is
// lost: each model is made or loaded again on its next use.
//
// Ownership: ModelSlots is the scan's model holder (filled lazily by the model registry under
// `lock`). Threads: release_files runs on the caller's thread; it holds `lock` while it stops
// and unloads, and closes the taken-out speech engine only after releasing the lock. A holder of
// the lock that may wait for a long time (a scan paused inside a model's use) must call
// `release_if_pending` when it lets go, so a release that could not wait is carried out then.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace reelkit::ingest {

// A model as release_files sees it; every operation defaults to "has none".
class HeldModel {
 public:
  virtual ~HeldModel() = default;
  // Ends the model's own server process; false when it has no stop of its own.
  virtual bool stop() { return false; }
  // Stops the local model server it keeps (asked only when `stop` answered false).
  virtual void stop_server() {}
  virtual void unload() {}
  // Empties its table of loaded ONNX sessions, when it keeps one.
  virtual void drop_sessions() {}
};

class ClosableEngine {
 public:
  virtual ~ClosableEngine() = default;
  virtual void close() = 0;
};

struct ModelSlots {
  std::timed_mutex lock;  // the model lock
  std::vector<std::pair<std::string, std::shared_ptr<HeldModel>>> enhanced;
  std::shared_ptr<HeldModel> face_detector, tagger, captioner;
  std::shared_ptr<HeldModel> embedder, text_embedder;
  std::shared_ptr<ClosableEngine> transcriber;
  std::atomic<bool> release_pending{false};
};

// Releases every model. Waits at most `wait` for the model lock: when a holder keeps it longer,
// the release is recorded as pending (done by that holder's `release_if_pending`) and false is
// answered. Errors of a model's stop, unload or close pass to the caller.
bool release_files(ModelSlots& slots, std::chrono::milliseconds wait = std::chrono::seconds(3));
// For a holder of the lock, right after unlocking it.
void release_if_pending(ModelSlots& slots);

}  // namespace reelkit::ingest
