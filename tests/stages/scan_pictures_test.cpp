// The picture stages inside a real scan: the runner, its passes and step records, with a
// stand-in probe and a deterministic picture model.
#include <gtest/gtest.h>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/backfill.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/ingest/thumb_prune.h"
#include "tests/stages/scan_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;

struct PictureHooks : ScanHooks {
  const index::Database* db = nullptr;
  fs::path thumbs;
  models::ImageEmbedder* embedder = nullptr;
  IngestRunner* runner = nullptr;
  std::vector<std::optional<std::string>> details;  // the job's detail right after each backfill

  void backfill_embeddings(const std::string& job_id, const std::string& lib_id) override {
    ingest::backfill_embeddings(*db, thumbs, *embedder, job_id, lib_id, [&] { runner->checkpoint(job_id); });
    details.push_back(db->session([&](index::Connection& c) { return index::get_job(c, job_id)->detail; }));
  }
  void prune_thumbnails() override { ingest::prune_thumbnails(*db, thumbs); }
};

class ScanPictures : public testing::ScanStageTest {
 protected:
  void SetUp() override {
    ScanStageTest::SetUp();
    hooks_ = std::make_shared<PictureHooks>();
    hooks_->db = &*db_;
    hooks_->thumbs = settings_.thumbs_dir();
    hooks_->embedder = &embedder_;
    start_runner(hooks_);
    hooks_->runner = runner_.get();
  }

  std::string detail_of(const std::string& id, const std::string& stage) {
    auto s = step(id, stage);
    if (!s || !s->detail) return "(none)";
    // The runner appends the running time: " [0.4 s]".
    return s->detail->substr(0, s->detail->rfind(" ["));
  }

  std::shared_ptr<PictureHooks> hooks_;
};

TEST_F(ScanPictures, IndexesCopiesReembedsAndPrunes) {
  index::Job job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  std::string a = id_of("a.mkv"), b = id_of("b.mkv");
  EXPECT_EQ(detail_of(a, "visual"), "3 shots, 2 extra frames; fake-pic-1");
  // The visual stage stored the frames; the frames step that follows it finds them there.
  EXPECT_EQ(detail_of(a, "frames"), "2 extra frames already stored");
  EXPECT_EQ(detail_of(b, "visual"), "reused 3 shots of an identical file");
  // The copied shots got their extra frames from the frames stage (sampled again).
  EXPECT_EQ(step(b, "frames")->status, "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND model = 'fake-pic-1'", {b}), 2);
  EXPECT_TRUE(fs::exists(thumbs() / b / "0001_1.jpg"));
  EXPECT_TRUE(fs::exists(thumbs() / a / "0000.jpg"));
  EXPECT_TRUE(fs::exists(thumbs() / b / "0002.jpg"));
  EXPECT_EQ(shots(b).size(), 3u);

  // A new picture model: the next scan's backfill re-embeds every shot from its thumbnail.
  embedder_.id_ = "fake-pic-2";
  hooks_->details.clear();
  job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  ASSERT_FALSE(hooks_->details.empty());
  EXPECT_EQ(hooks_->details.front(), std::optional<std::string>("Updating visual search (6/6 shots)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE model = 'fake-pic-2'", {}), 6);

  // A file deleted from disk: its row goes with the next scan, its thumbnails at its end.
  fs::remove(media_ / "a.mkv");
  fs::last_write_time(thumbs() / a, fs::file_time_type::clock::now() - std::chrono::hours(1));
  job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  EXPECT_FALSE(fs::exists(thumbs() / a));
  EXPECT_TRUE(fs::exists(thumbs() / b / "0000.jpg"));
}

}  // namespace
}  // namespace reelkit::ingest::stages
