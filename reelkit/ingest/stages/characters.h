// The "characters" stage: per shot of a video file, the whole-frame tags of its keyframe and
// every face in it (box, 128-pixel thumbnail, the tagger's character name, an appearance
// fingerprint), for searches by tag and character and for character assignment.
//
// Shots repeated from another finished file of the folder are copied from it; a shot showing
// the same picture as the one before it takes that shot's result; the rest go through the
// models, a few at a time on worker threads named "characters-N" when a graphics card is
// likely, in shot order. Each shot's tags, faces and progress are written in one unit of work,
// so a stop at any moment leaves every shot either whole or untouched, and a rerun starts the
// file over.
//
// Thumbnails: <thumbs_dir>/<asset id>/faces/0012_0.jpg (shot index, face number) and
// rep_<8 characters of the shot id>_<k>.jpg for copied repeats; the index keeps them as
// "<asset id>/faces/<name>".
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reelkit/index/repo/faces.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/ingest/twins.h"
#include "reelkit/models/base.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/tagger.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest::stages {

// What the characters stage uses beyond the stage context; filled by the composition root.
// The models are made on first use and shared by every file's stage.
struct CharacterServices {
  std::function<models::AnimeFaceDetector&()> detector;
  std::function<models::AnimeTagger&()> tagger;
  // The picture embedder whose vectors of the face crops become the fingerprints.
  std::function<models::ImageEmbedder&()> embedder;
  // Stops the local vision-model servers; may be left empty.
  std::function<void()> stop_vision_servers;
  // A graphics card the image models can use; left empty, none.
  std::function<bool()> gpu_likely;
  // "same picture" threshold by picture model id; left empty, default_same_picture.
  std::function<double(const std::string&)> same_picture;
};

// Registers "characters".
void add_characters_stage(StageRegistry& registry, CharacterServices services);

// The "characters" step of one file: its summary, StageSkipped("no shots") without shots.
std::string run_characters(StageContext& ctx, const CharacterServices& services);

// Whether `stage` of the file is stored "done" at its current version.
bool stage_done(index::Connection& conn, const std::string& asset_id, const std::string& stage);

// One shot's result: the shot tag text and its faces.
struct ShotLook {
  std::optional<std::string> tags;
  std::vector<index::FaceRow> faces;
};

// The look at one keyframe (JPEG bytes): tags, faces, thumbnails written into face_dir (named by
// the shot index), names, fingerprints (identity's vectors when given, else the tagger's).
// Callable from several threads at once.
ShotLook recognise(const std::string& frame, models::AnimeFaceDetector& detector, models::AnimeTagger& tagger,
                   const std::filesystem::path& face_dir, int64_t idx, models::ImageEmbedder* identity = nullptr);

// One flag per shot: true when it shows the same picture as the entry before it in the list.
std::vector<bool> reuse_plan(const std::vector<index::Shot>& shots,
                             const std::function<double(const std::string&)>& same_picture = {});

// Copies the twins' tags, faces and face thumbnails onto this file's shots; the face rows written.
int64_t copy_twin_faces(index::Connection& conn, const index::Asset& asset, const Twins& twins,
                        const std::filesystem::path& face_dir, const std::filesystem::path& thumbs_dir);

// Runs `work` over `items` on `workers` named threads, handing results back in item order with
// at most 2 x workers items outstanding. Leaving (the destructor) waits for every handed item.
template <typename Item, typename Result>
class LookAhead {
 public:
  LookAhead(std::function<Result(const Item&)> work, const std::vector<Item>& items, int workers)
      : work_(std::move(work)), items_(items), workers_(std::max(1, workers)) {
    // The work is the constructing job's: a stop or a cancel of the job ends the programs it runs.
    // Fewer workers when no more threads can be had; none is an error (nothing left running).
    for (int i = 0; i < workers_; ++i) {
      try {
        threads_.push_back(
            util::start_thread("characters-" + std::to_string(i + 1), [this, owner = util::WorkOwner::current()] {
              util::WorkOwner work(owner);
              serve();
            }));
      } catch (const util::ThreadUnavailable&) {
        if (threads_.empty()) throw;
        workers_ = int(threads_.size());
      }
    }
    while (fed_ < items_.size() && fed_ < size_t(2 * workers_)) feed();
  }
  ~LookAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The next result in item order; an error of the work is raised here.
  Result next() {
    auto f = std::move(ahead_.front());
    ahead_.pop_front();
    Result r = f.get();
    if (fed_ < items_.size()) feed();
    return r;
  }
  size_t fed() const { return fed_; }

 private:
  void feed() {
    const Item* item = &items_[fed_++];
    std::packaged_task<Result()> task([this, item] { return work_(*item); });
    ahead_.push_back(task.get_future());
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Queued items still run when the pool closes, so leaving waits for all handed work.
  void serve() {
    for (;;) {
      std::packaged_task<Result()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::function<Result(const Item&)> work_;
  const std::vector<Item>& items_;
  int workers_;  // as many as could be started
  std::deque<std::future<Result>> ahead_;
  size_t fed_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace reelkit::ingest::stages
