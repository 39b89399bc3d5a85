// Show covers: searches racing for one show's cover each leave a whole file and nothing
// behind, and a search whose cover downloads stall answers with the covers that are ready.
#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "reelkit/image/image.h"
#include "reelkit/people/covers.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/task_pool.h"
#include "reelkit/util/threads.h"
#include "tests/support/support.h"

namespace reelkit::people::testing {
namespace {

std::string picture(int w, int h, uint8_t shade) {
  util::RgbImage img(w, h);
  for (auto& p : img.pixels) p = shade;
  return util::encode_jpeg(img, {.quality = 92});
}

std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

TEST(Covers, RacingSearchesForOneShowEachLeaveAWholeCover) {
  reelkit::testing::Scratch scratch;
  const auto folder = scratch / "covers";
  std::filesystem::create_directories(folder);
  constexpr int kSearches = 8;
  // Every download is held until all have started, so the writes meet.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto fetch_as = [&](uint8_t shade) -> CoverFetch {
    return [&, shade](const std::string&) {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived == kSearches; });
      return picture(64, 96, shade);
    };
  };
  std::vector<std::string> errors(kSearches);
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i)
    searches.emplace_back([&, i] {
      try {
        store_cover(folder, 7, "https://s4.anilist.co/c/7.jpg", fetch_as(static_cast<uint8_t>(20 * i)));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : searches) t.join();
  EXPECT_THAT(errors, ::testing::Each(""));
  const auto cover = util::decode_rgb(util::read_file(folder / "7.jpg").value());
  EXPECT_EQ(cover.width, 64);
  EXPECT_EQ(cover.height, 96);
  EXPECT_THAT(leftovers(folder), ::testing::IsEmpty());
}

TEST(Covers, AnotherWritersTemporaryNameDoesNotCostTheCover) {
  reelkit::testing::Scratch scratch;
  const auto folder = scratch / "covers";
  // The name a writer that shares one temporary name per cover would be using right now.
  std::filesystem::create_directories(folder / "7.jpg.tmp");
  store_cover(folder, 7, "https://s4.anilist.co/c/7.jpg", [](const std::string&) { return picture(32, 32, 90); });
  EXPECT_EQ(util::decode_rgb(util::read_file(folder / "7.jpg").value()).width, 32);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "7.jpg.tmp"));
}

TEST(Covers, StalledDownloadsLeaveTheSearchWithTheReadyCovers) {
  reelkit::testing::Scratch scratch;
  const auto folder = scratch / "covers";
  std::filesystem::create_directories(folder);
  util::write_file_atomic(folder / "4.jpg", picture(8, 8, 10));  // kept from an earlier search
  util::Event release;
  std::mutex m;
  std::vector<std::string> asked;
  auto make_fetch = [&]() -> CoverFetch {
    return [&](const std::string& address) {
      {
        std::lock_guard lock(m);
        asked.push_back(address);
      }
      if (address.ends_with("/2.jpg")) release.wait_for(120);  // a stalled download
      if (address.ends_with("/3.jpg")) throw std::runtime_error("HTTP 404");
      return picture(16, 16, 200);
    };
  };
  util::TaskPool threads("cover", 4, 64);
  const std::vector<CoverJob> jobs = {{1, "https://s4.anilist.co/c/1.jpg"},
                                      {2, "https://s4.anilist.co/c/2.jpg"},
                                      {3, "https://s4.anilist.co/c/3.jpg"},
                                      {4, "https://s4.anilist.co/c/4.jpg"},
                                      {5, "https://s4.anilist.co/c/5.jpg"}};
  const auto covers = fetch_covers(threads, folder, jobs, make_fetch, 10.0);
  const bool stalled_still_waiting = !release.is_set();
  release.set();
  ASSERT_EQ(covers.size(), 5u);
  EXPECT_TRUE(stalled_still_waiting);
  EXPECT_EQ(covers[0], util::data_url(folder, "1.jpg"));
  EXPECT_EQ(covers[1], std::nullopt);
  EXPECT_EQ(covers[2], std::nullopt);
  EXPECT_EQ(covers[3], util::data_url(folder, "4.jpg"));
  EXPECT_EQ(covers[4], util::data_url(folder, "5.jpg"));
  EXPECT_TRUE(covers[0] && covers[0]->starts_with("data:image/jpeg;base64,"));
  // The stalled download still finishes into the folder, ready for the next search.
  threads.stop();
  EXPECT_TRUE(std::filesystem::exists(folder / "2.jpg"));
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(jobs[0].address, jobs[1].address, jobs[2].address,
                                                     jobs[4].address));
  EXPECT_THAT(leftovers(folder), ::testing::IsEmpty());
}

// However many searches come, their downloads share the agent's one pool: at most its threads'
// worth run at once, and a stop does not start the ones still queued.
TEST(Covers, SearchesShareOneBoundedPool) {
  reelkit::testing::Scratch scratch;
  const auto folder = scratch / "covers";
  std::filesystem::create_directories(folder);
  util::TaskPool pool("cover-test", 2, 64);
  util::Event release;
  std::mutex m;
  std::condition_variable changed;
  int running = 0, most = 0, fetched = 0;
  auto make_fetch = [&]() -> CoverFetch {
    return [&](const std::string&) {
      {
        std::lock_guard lock(m);
        most = std::max(most, ++running);
        ++fetched;
        changed.notify_all();
      }
      release.wait_for(120);
      std::lock_guard lock(m);
      --running;
      return picture(16, 16, 200);
    };
  };
  auto jobs_from = [](int first) {
    std::vector<CoverJob> jobs;
    for (int id = first; id < first + 4; ++id) jobs.push_back({id, "https://s4.anilist.co/c/" + std::to_string(id) + ".jpg"});
    return jobs;
  };
  // Two searches answer without their stalled covers; their downloads stay with the pool.
  std::thread other([&] { fetch_covers(pool, folder, jobs_from(1), make_fetch, 0.0); });
  const auto covers = fetch_covers(pool, folder, jobs_from(10), make_fetch, 0.0);
  other.join();
  EXPECT_EQ(covers, std::vector<std::optional<std::string>>(4));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return running == 2; }));
  }
  // The pool stops while two download and six wait: those six never start.
  std::thread stopping([&] { pool.stop(); });
  while (!pool.stopping().is_set()) std::this_thread::yield();
  release.set();
  stopping.join();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(fetched, 2);
}

}  // namespace
}  // namespace reelkit::people::testing
