/*
 * Keeps covers as JPEG files in a folder and answers a search with those that are ready in time.
 * fetch_covers posts a store_cover task for each missing file, counts the unfinished ones in a
 * shared Round, and sleeps until that count is zero or the time is up. The answer is then read
 * back from the folder, whether a cover was stored earlier or just now.
 */
#include "reelkit/people/covers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "reelkit/image/image.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"

namespace reelkit::people {

namespace {

util::Logger& log() {
  static util::Logger l = util::get_logger("reelkit.people.covers");
  return l;
}

std::string cover_name(int64_t show_id) { return std::to_string(show_id) + ".jpg"; }

// What the waiting search and its downloads share; the downloads may outlive the search.
struct Round {
  std::mutex mutex;
  std::condition_variable changed;
  size_t left = 0;
  std::vector<bool> ready;
};

}  // namespace

void store_cover(const std::filesystem::path& folder, int64_t show_id, const std::string& address,
                 const CoverFetch& fetch) {
  const std::filesystem::path target = folder / cover_name(show_id);
  std::error_code ec;
  // A check that fails reads as absent through ec, so the cover is fetched rather than the check
  // throwing.
  if (std::filesystem::exists(target, ec)) return;
  const std::string jpeg = util::encode_jpeg(util::decode_rgb(fetch(address)), {.quality = 90});
  util::write_file_atomic(target, jpeg);
}

std::vector<std::optional<std::string>> fetch_covers(util::TaskPool& pool, const std::filesystem::path& folder,
                                                     const std::vector<CoverJob>& jobs,
                                                     const std::function<CoverFetch()>& make_fetch,
                                                     double wait_seconds) {
  auto round = std::make_shared<Round>();
  round->ready.assign(jobs.size(), false);
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::error_code ec;
    if (std::filesystem::exists(folder / cover_name(jobs[i].show_id), ec)) {
      round->ready[i] = true;
      continue;
    }
    {
      std::lock_guard lock(round->mutex);
      // Counted before the post: a quick task could otherwise lower left from 0, and the unsigned
      // count would wrap.
      ++round->left;
    }
    CoverFetch fetch = make_fetch();
    const util::Event* stopping = &pool.stopping();
    // round, folder and the job are captured by value because the task may still run after this
    // call has returned.
    const bool started = pool.post([round, i, folder, job = jobs[i], fetch = std::move(fetch), stopping] {
      bool ok = false;
      // A download queued when the agent began to stop is not started.
      if (!stopping->is_set()) {
        try {
          store_cover(folder, job.show_id, job.address, fetch);
          ok = true;
        } catch (const std::exception& e) {
          log()->warn("cover of AniList {} couldn't be used: {}", job.show_id, e.what());
        }
      }
      std::lock_guard lock(round->mutex);
      round->ready[i] = ok;
      --round->left;
      round->changed.notify_all();
    });
    // A refused task never reaches its own countdown, so the count is taken back here; otherwise
    // the wait would last its full time.
    if (!started) {
      std::lock_guard lock(round->mutex);
      --round->left;
    }
  }
  std::vector<bool> ready;
  {
    std::unique_lock lock(round->mutex);
    round->changed.wait_for(lock, std::chrono::duration<double>(wait_seconds), [&] { return round->left == 0; });
    // Copied so that a download finishing after the wait can't change the answer while it is built
    // without the lock.
    ready = round->ready;
  }
  std::vector<std::optional<std::string>> out(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i)
    if (ready[i]) out[i] = util::data_url(folder, cover_name(jobs[i].show_id));
  return out;
}

}  // namespace reelkit::people
