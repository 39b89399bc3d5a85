// The agent's stop while its work beside the searches runs: the shutdown joins that work before
// it returns, so nothing of it is left for the process's end (where the objects it reads with
// are destroyed under it).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "reelkit/app/agent.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/shows.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/vectors.h"
#include "reelkit/util/threads.h"
#include "tests/support/support.h"

using namespace reelkit;
using namespace reelkit::api;
namespace fs = std::filesystem;

namespace {

using reelkit::testing::Scratch;

Settings settings_for(const fs::path& data) {
  Environment env = {{"RK_DATA_DIR", data.string()},
                     {"RK_WATCHDOG", "0"},
                     {"RK_LOW_PRIORITY", "0"},
                     {"RK_WARM_SEARCH", "0"}};
  BuildContext ctx;
  ctx.release = true;
  ctx.compiled = true;
  ctx.warn = [](const std::string&) {};
  return build_settings(env, ctx);
}

// An index whose files all have a show, more than one chunk of the map's build.
void index_with_shows(const Settings& s, size_t files) {
  index::Database db(s.db_path());
  db.session([&](index::Connection& conn) {
    fs::create_directories(s.data_dir / "media");
    const auto lib = index::create_library(conn, s.data_dir / "media", "media", std::nullopt);
    for (size_t i = 0; i < files; ++i) {
      const std::string path = (s.data_dir / "media" / ("Show - " + std::to_string(i) + ".mkv")).string();
      const auto id = index::upsert_asset(conn, lib.id, {path, 100, "fp-" + std::to_string(i)}).first;
      index::set_episode_info(conn, id, std::string("Show"), std::nullopt, double(i));
    }
  });
}

TEST(BackgroundStop, TheShutdownJoinsTheShowMapReadBesideTheSearches) {
  Scratch scratch("rk-stop-show-map");
  const Settings settings = settings_for(scratch.root());
  index_with_shows(settings, search::VECTOR_CHUNK + 100);

  // The build is held at its first chunk until the shows cache is closed.
  auto& shows = search::shared_file_shows();
  util::Event running;
  shows.watch_builds([&] {
    running.set();
    shows.closing().wait();
  });
  auto app = create_app(settings);
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  // The first search after a start has the map read beside it.
  app->state().db->session([](index::Connection& conn) { EXPECT_EQ(search::file_shows_ready(conn), nullptr); });
  const bool held = running.wait_for(120);
  // Only the shutdown: the stop signal's part ends every program of this process for good.
  app->shutdown();
  const bool left_running = shows.building();
  // Ends a build the shutdown left, so that the check's failure ends too.
  shows.close();
  shows.watch_builds({});
  ASSERT_TRUE(held);
  EXPECT_FALSE(left_running) << "the shutdown returned with the show map still being read";
}

// The watch of files still downloading is looking at one (found again after the start, from
// the last scan's word that it left it downloading) when the agent stops: the shutdown ends and
// joins it.
TEST(BackgroundStop, TheShutdownJoinsTheWatchOfFilesStillDownloading) {
  Scratch scratch("rk-stop-download-watch");
  Settings settings = settings_for(scratch.root());
  settings.download_recheck_sec = 0.05;
  {
    index::Database db(settings.db_path());
    fs::create_directories(settings.data_dir / "media");
    reelkit::testing::write_text(settings.data_dir / "media" / "arriving.mkv", "not yet");
    db.session([&](index::Connection& conn) {
      const auto lib = index::create_library(conn, settings.data_dir / "media", "media", std::nullopt);
      const auto job = index::create_job(conn, lib.id, "index");
      index::update_job(conn, job.id,
                        {{"status", std::string("completed")},
                         {"detail", std::string("1 file still downloading: it's scanned once complete (arriving.mkv)")}});
    });
  }
  std::atomic<int> looks{0};
  util::Event looking;
  AppHooks hooks;
  ingest::WatchProbes probes = ingest::WatchProbes::real();
  auto look = probes.look;
  probes.look = [&, look](const fs::path& p) {
    ++looks;
    looking.set();
    return look(p);
  };
  // Never complete: the watch only looks, and queues no scan.
  probes.check = [](const fs::path&, int64_t) { return media::DownloadCheck{true, true, 1}; };
  hooks.download_probes = probes;
  auto app = create_app(settings, std::move(hooks));
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  const auto& names = app->started_threads();
  EXPECT_NE(std::find(names.begin(), names.end(), "download-watch"), names.end());
  const bool looked = looking.wait_for(120);
  app->shutdown();
  const auto alive = util::registered_threads();
  const bool left_running = std::any_of(alive.begin(), alive.end(), [](const util::ThreadEntry& t) {
    return t.name == "download-watch";
  });
  ASSERT_TRUE(looked);
  EXPECT_FALSE(left_running) << "the shutdown returned with the watch still running";
}

}  // namespace
