// The agent's stop while its work beside the searches runs: the shutdown joins that work before
// it returns, so nothing of it is left for the process's end (where the objects it reads with
// are destroyed under it).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "reelkit/app/agent.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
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

}  // namespace
