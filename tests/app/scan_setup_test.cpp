// The runner `serve` and `index` really build: every catalogue stage has its operation, and the
// stages that need a model go through the memory of failed downloads.
#include "reelkit/app/scan_setup.h"

#include <gtest/gtest.h>

#include <set>

#include "reelkit/ingest/stage_base.h"
#include "tests/support/support.h"

namespace reelkit::app {
namespace {

TEST(ScanSetup, EveryCatalogueStageIsRegistered) {
  reelkit::testing::Scratch scratch;
  Settings settings;
  settings.data_dir = scratch / "data";
  std::filesystem::create_directories(settings.data_dir);
  index::Database db(settings.db_path());
  Scan scan = make_scan(db, settings, Preferences{});
  const auto names = scan.runner->stages().names();
  const std::set<std::string> registered(names.begin(), names.end());
  for (const auto& [stage, version] : ingest::STAGE_VERSIONS)
    EXPECT_TRUE(registered.count(stage)) << stage << " has no operation in the built agent";
  // The runner's feature switches are the registry's.
  EXPECT_EQ(&scan.runner->features(), scan.models.get());
}

TEST(ScanSetup, EveryModelStageNamesItsModel) {
  for (const auto& [stage, version] : ingest::STAGE_VERSIONS) {
    const bool needs_model = stage != "probe" && stage != "subtitles" && stage != "loudness" && stage != "edit_copy";
    EXPECT_EQ(stage_model(stage).has_value(), needs_model) << stage;
  }
  EXPECT_EQ(stage_model("transcribe"), "the speech model");
}

}  // namespace
}  // namespace reelkit::app
