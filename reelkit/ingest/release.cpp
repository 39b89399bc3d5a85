#include "reelkit/ingest/release.h"

namespace reelkit::ingest {

namespace {

// Steps 2 to 6 under the held lock; returns the speech engine taken out.
std::shared_ptr<ClosableEngine> release_locked(ModelSlots& slots) {
  auto enhanced = slots.enhanced;  // over a copy: a stop may touch the mapping
  for (auto& [role, model] : enhanced) {
    if (!model) continue;
    if (!model->stop()) model->stop_server();
    model->unload();
  }
  slots.enhanced.clear();
  for (auto* m : {&slots.face_detector, &slots.tagger, &slots.captioner})
    if (*m) (*m)->unload();
  for (auto* m : {&slots.embedder, &slots.text_embedder})
    if (*m) (*m)->drop_sessions();
  return std::exchange(slots.transcriber, nullptr);
}

}  // namespace

bool release_files(ModelSlots& slots, std::chrono::milliseconds wait) {
  std::unique_lock lock(slots.lock, std::defer_lock);
  if (!lock.try_lock_for(wait)) {
    slots.release_pending = true;
    // The holder may have let go between the failed wait and the mark.
    if (lock.try_lock()) {
      slots.release_pending = false;
    } else {
      return false;
    }
  }
  slots.release_pending = false;
  std::shared_ptr<ClosableEngine> transcriber;
  try {
    transcriber = release_locked(slots);
  } catch (...) {
    throw;  // the lock is released on the way out
  }
  lock.unlock();
  if (transcriber) transcriber->close();
  return true;
}

void release_if_pending(ModelSlots& slots) {
  if (slots.release_pending.exchange(false)) release_files(slots);
}

}  // namespace reelkit::ingest
