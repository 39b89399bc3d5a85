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

// `serve` and `index` build their scan here; the processor saved in the preferences must be in
// force from then on, not "auto" until the user picks it again.
TEST(ScanSetup, TheSavedProcessorIsPutInForce) {
  reelkit::testing::Scratch scratch;
  Settings settings;
  settings.data_dir = scratch / "data";
  std::filesystem::create_directories(settings.data_dir);
  index::Database db(settings.db_path());
  struct Case {
    std::string saved;
    bool gpu_setting;
    std::string in_force;
  };
  const Case cases[] = {{"cpu", true, "cpu"}, {"gpu:1", true, "gpu:1"}, {"auto", true, "auto"}, {"gpu:1", false, "cpu"}};
  for (const auto& c : cases) {
    std::vector<std::string> set;
    ingest::stages::ModelProbes probes;
    probes.set_processor = [&](const std::string& choice) { set.push_back(choice); };
    settings.gpu = c.gpu_setting;
    Preferences prefs;
    prefs.processor = c.saved;
    Scan scan = make_scan(db, settings, prefs, agent_factories(), probes);
    EXPECT_EQ(set, std::vector<std::string>{c.in_force}) << c.saved << " " << c.gpu_setting;
    scan.runner->shutdown();
  }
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
