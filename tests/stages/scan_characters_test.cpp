// The characters stage inside a real scan: the runner dispatches it after the file's shots,
// stores its step, calls the after-characters work, and a byte copy takes the faces over.
#include <gtest/gtest.h>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/characters.h"
#include "reelkit/ingest/stages/visual.h"
#include "tests/stages/scan_fixture.h"

namespace reelkit::ingest::stages {
namespace {

struct CharacterFeatures : ScanFeatures {
  bool characters_enabled() override { return true; }
};

struct AfterCharacters : ScanHooks {
  std::vector<std::string> files;
  void after_characters(index::Connection&, const std::string&, const std::string& asset_id) override {
    files.push_back(asset_id);
  }
};

class ScanCharacters : public testing::ScanStageTest {
 protected:
  void SetUp() override {
    ScanStageTest::SetUp();
    models_.emplace(settings_.models_dir());
    add_characters_stage(*registry_, models_->services(embedder_));
    hooks_ = std::make_shared<AfterCharacters>();
    start_runner(hooks_, std::make_shared<CharacterFeatures>());
  }

  std::optional<testing::StandInCharacterModels> models_;
  std::shared_ptr<AfterCharacters> hooks_;
};

TEST_F(ScanCharacters, AScanStoresFacesAndTheCopyTakesThemOver) {
  index::Job job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  std::string a = id_of("a.mkv"), b = id_of("b.mkv");
  for (const auto& id : {a, b}) {
    auto s = step(id, "characters");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, "done") << s->detail.value_or("");
    EXPECT_EQ(s->version, STAGE_VERSIONS.at("characters"));
    ASSERT_TRUE(s->detail.has_value());
    EXPECT_NE(s->detail->find(" in 3 shots, "), std::string::npos) << *s->detail;
  }
  const int64_t fa = count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a});
  EXPECT_GT(fa, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {b}), fa);
  std::sort(hooks_->files.begin(), hooks_->files.end());
  std::vector<std::string> both{a, b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(hooks_->files, both);

  // A second scan finds the step done at its version and leaves the faces as they are.
  job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a}), fa);
}

}  // namespace
}  // namespace reelkit::ingest::stages
