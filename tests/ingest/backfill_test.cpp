/*
 * Checks two kinds of upkeep on an index and its thumbnails: embedding again the shots that lack
 * the current model's vector, and deleting thumbnail folders whose file is no longer indexed. The
 * fixture keeps a real database and the thumbnails in one scratch folder, while a fake embedder
 * returns fixed vectors and notes the size of each batch, so the tests see how work is divided
 * without a model. Results are read back from the database and the disk. The prune tests set
 * folder times by hand, since a folder's age counts as well as its name.
 */
#include "reelkit/ingest/backfill.h"

#include <gtest/gtest.h>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/thumb_prune.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

// Vectors [1, 0, ...]; records the job's detail as each call begins.
class CountingEmbedder : public models::ImageEmbedder {
 public:
  // Shots stored under this id count as done; those under "pic-old" or no model are the work to
  // do.
  std::string model_id() const override { return "pic-new"; }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    // Noted before `on_call` runs, so a hook that looks at `batches` already counts the call it is
    // in.
    batches.push_back(jpegs.size());
    if (on_call) on_call();
    models::Matrix m;
    // One row more than there were images breaks the one-to-one match between vectors and shots,
    // which the backfill has to refuse.
    m.rows = jpegs.size() + (extra_row ? 1 : 0);
    m.cols = 4;
    for (size_t i = 0; i < m.rows; ++i) m.data.insert(m.data.end(), {1.0f, 0.0f, 0.0f, 0.0f});
    return m;
  }
  models::Matrix embed_text(const std::vector<std::string>&) override { return {}; }
  std::vector<size_t> batches;
  std::function<void()> on_call;
  bool extra_row = false;
};

class BackfillAndPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(dir_ / "index.db");
    db_->session([&](index::Connection& c) {
      lib_ = index::create_library(c, dir_.root()).id;
      job_ = index::create_job(c, lib_, "index").id;
    });
  }
  // A file with n shots whose keyframe thumbnails exist (or not), embedded by `model`.
  std::string file_with_shots(const std::string& name, int n, const std::optional<std::string>& model,
                              bool thumbs = true) {
    return db_->session([&](index::Connection& c) {
      std::string id = index::upsert_asset(c, lib_, {(dir_ / name).string(), 1, "fp-" + name}).first;
      std::vector<index::ShotRow> rows;
      for (int i = 0; i < n; ++i) {
        // The row names this path even when `thumbs` is false, which gives a shot whose thumbnail
        // is missing from the disk.
        std::string rel = id + "/" + std::to_string(i) + ".jpg";
        if (thumbs) {
          fs::create_directories(dir_ / "thumbs" / id);
          testing::write_text(dir_ / "thumbs" / rel, "jpeg" + std::to_string(i));
        }
        // With a model the shot holds [0, 1, 0, 0] as 16-bit floats, unlike the embedder's vector;
        // without one it has no embedding.
        rows.push_back(
            {double(i), double(i) + 1, double(i) + 0.5, rel,
             model ? std::optional<std::string>(util::to_float16_bytes(std::vector<float>{0, 1, 0, 0})) : std::nullopt,
             0.0});
      }
      index::replace_shots(c, id, rows, model);
      return id;
    });
  }
  // Tests also call this from inside `on_call`, to see the progress stored while a backfill is
  // still running.
  std::optional<std::string> detail() {
    return db_->session([&](index::Connection& c) { return index::get_job(c, job_)->detail; });
  }
  int64_t count(const std::string& sql) {
    return db_->session([&](index::Connection& c) { return c.query_one(sql)->integer(0); });
  }
  int64_t run() {
    return backfill_embeddings(*db_, dir_ / "thumbs", embedder_, job_, lib_, [this] { ++checkpoints_; });
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database file lies in this folder.
  testing::Scratch dir_{"rk-backfill"};
  std::optional<index::Database> db_;
  std::string lib_, job_;
  CountingEmbedder embedder_;
  int checkpoints_ = 0;
};

TEST_F(BackfillAndPrune, NothingToDoWritesNothing) {
  file_with_shots("a.mkv", 3, "pic-new");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(detail(), std::nullopt);
  EXPECT_TRUE(embedder_.batches.empty());
}

TEST_F(BackfillAndPrune, BatchesOf64WithProgress) {
  file_with_shots("a.mkv", 100, "pic-old");
  file_with_shots("b.mkv", 30, std::nullopt);
  std::vector<std::optional<std::string>> seen;
  embedder_.on_call = [&] { seen.push_back(detail()); };
  EXPECT_EQ(run(), 130);
  // Batches run across files: 130 shots go as 64, 64 and 2, where batching each file alone would
  // give 64, 36 and 30.
  EXPECT_EQ(embedder_.batches, (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(checkpoints_, 3);
  // Progress is written after a batch, so the first call still finds no detail and the second
  // finds 64.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "Updating visual search (64/130 shots)",
                                                           "Updating visual search (128/130 shots)"}));
  EXPECT_EQ(detail(), std::optional<std::string>("Updating visual search (130/130 shots)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE model = 'pic-new' AND embedding IS NOT NULL"), 130);
  EXPECT_EQ(run(), 0);
}

TEST_F(BackfillAndPrune, MissingThumbnailsAreSkippedButCounted) {
  file_with_shots("a.mkv", 64, "pic-old", /*thumbs=*/false);
  file_with_shots("b.mkv", 2, "pic-old");
  EXPECT_EQ(run(), 66);
  // The 64 shots without a picture count towards the progress but never reach the embedder, which
  // is not called with an empty batch either.
  EXPECT_EQ(embedder_.batches, (std::vector<size_t>{2}));
  EXPECT_EQ(detail(), std::optional<std::string>("Updating visual search (66/66 shots)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE model = 'pic-new'"), 2);
  EXPECT_EQ(run(), 64);  // still lacking, tried again at every scan
}

TEST_F(BackfillAndPrune, FailuresStopWithoutStoringTheBatch) {
  file_with_shots("a.mkv", 70, "pic-old");
  embedder_.on_call = [&] {
    // Of 70 shots the first call takes 64 and the second 6. Only the second answers with a row too
    // many, so its 6 shots must stay as they were.
    if (embedder_.batches.size() == 2) embedder_.extra_row = true;
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE model = 'pic-new'"), 64);  // the first batch stays

  embedder_.extra_row = false;
  embedder_.on_call = nullptr;
  // A type of its own shows that the checkpoint's exception comes out unchanged, not replaced by
  // another runtime_error.
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("cancelled") {}
  };
  // Six shots are still to do after the failure above, so this run has work and gets as far as the
  // checkpoint.
  EXPECT_THROW(backfill_embeddings(*db_, dir_ / "thumbs", embedder_, job_, lib_, [] { throw Stop(); }), Stop);
}

TEST_F(BackfillAndPrune, PruningDeletesOnlyFoldersOfFilesNoLongerIndexed) {
  fs::path thumbs = dir_ / "thumbs";
  EXPECT_EQ(prune_thumbnails(*db_, thumbs), 0);  // no folder yet

  std::string kept = file_with_shots("a.mkv", 1, "pic-new");
  std::string gone = util::uuid4();
  // Like `gone`, an id with no row in the index; only its folder's later time sets it apart.
  std::string fresh = util::uuid4();
  std::string outside = util::uuid4();
  fs::create_directories(thumbs / gone / "faces");
  testing::write_text(thumbs / gone / "0000.jpg", "x");
  fs::create_directories(thumbs / fresh);
  fs::create_directories(thumbs / ".staging-x");
  fs::create_directories(thumbs / (".staging-" + gone));
  fs::create_directories(thumbs / (".old-" + kept));
  fs::create_directories(thumbs / "notes");
  testing::write_text(thumbs / "readme.txt", "plain file");
  fs::create_directories(dir_ / "elsewhere");
  testing::write_text(dir_ / "elsewhere" / "keep.jpg", "x");
  // The link has the name of an unindexed file's folder, but what it points to lies outside the
  // thumbnails and must survive.
  fs::create_directory_symlink(dir_ / "elsewhere", thumbs / outside);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(thumbs / gone, old);
  fs::last_write_time(thumbs / (".staging-" + gone), old);
  fs::last_write_time(thumbs / (".old-" + kept), old);
  // Written after the prune read its ids: another scan's new file.
  fs::last_write_time(thumbs / fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));

  // The two are the folder of `gone` and its staging folder; the link is not counted.
  EXPECT_EQ(prune_thumbnails(*db_, thumbs), 2);
  EXPECT_FALSE(fs::exists(thumbs / gone));
  EXPECT_FALSE(fs::exists(thumbs / (".staging-" + gone)));
  EXPECT_TRUE(fs::exists(thumbs / (".old-" + kept)));  // its file is indexed: the stage tidies it
  EXPECT_TRUE(fs::exists(thumbs / kept / "0.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / fresh));
  // What follows the prefix is not an id, so no file can be looked up for it and it is left alone.
  EXPECT_TRUE(fs::exists(thumbs / ".staging-x"));
  EXPECT_TRUE(fs::exists(thumbs / "notes"));
  EXPECT_TRUE(fs::exists(thumbs / "readme.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep.jpg"));

  // The file's row goes: its folder goes at the next prune.
  db_->session([&](index::Connection& c) { c.execute("DELETE FROM media_assets WHERE id = ?", {kept}); });
  // Set back so that its recent creation does not protect it as it does `fresh`.
  fs::last_write_time(thumbs / kept, old);
  // This time the two are the folder of `kept` and its ".old-" folder, whose time was set back
  // earlier.
  EXPECT_EQ(prune_thumbnails(*db_, thumbs), 2);
  EXPECT_FALSE(fs::exists(thumbs / kept));
  EXPECT_FALSE(fs::exists(thumbs / (".old-" + kept)));
}

TEST(AssetIdNames, Shape) {
  EXPECT_TRUE(looks_like_asset_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(looks_like_asset_id(util::uuid4()));
  // Among the near misses are an id one character short, one with a letter in place of its first
  // hyphen, and one ending in "g", which is no hex digit. A prefixed name does not pass as a whole
  // either.
  for (const char* bad :
       {"", "notes", ".staging-0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5bxd9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(looks_like_asset_id(bad)) << bad;
}

}  // namespace
}  // namespace reelkit::ingest
