// The editor-copy stage on a real index with files ffmpeg makes: what it skips, the copy it
// makes and stores, reusing a copy that fits and remaking one that does not.
#include <gtest/gtest.h>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/stages/edit_copy.h"
#include "reelkit/media/encoders.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 120;
  auto r = util::run_process(cmd, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class EditCopyStage : public ::testing::Test {
 protected:
  void SetUp() override {
    media::detail::reset_encoders();
    settings.data_dir = dir.root() / "data";
    settings.min_free_gb = 0.0;
    fs::create_directories(lib_root);
  }

  index::Asset add(const std::string& name, const std::vector<std::string>& codec_args, const std::string& kind) {
    const fs::path p = lib_root / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi",
                                     "-i", "sine=duration=2"};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(p.string());
    make_media(args);
    return db.session([&](index::Connection& conn) {
      auto lib = index::create_library(conn, lib_root);
      auto [id, changed] = index::upsert_asset(conn, lib.id, index::AssetFile{p.string(), 0, p.string()});
      conn.execute("UPDATE media_assets SET kind = ? WHERE id = ?", {kind, id});
      return *index::get_asset(conn, id);
    });
  }

  std::optional<std::string> stored(const std::string& id) {
    return db.session([&](index::Connection& c) { return index::get_asset(c, id)->edit_copy; });
  }

  std::string run_stage(const index::Asset& a) {
    StageRegistry registry;
    add_edit_copy_stage(registry);
    StageContext ctx;
    ctx.job_id = "";
    ctx.stage = "edit_copy";
    ctx.asset = a;
    ctx.db = &db;
    ctx.settings = &settings;
    return (*registry.find("edit_copy"))(ctx);
  }

  testing::Scratch dir{"rk-editcopy"};
  fs::path lib_root = dir.root() / "Show A";
  index::Database db{dir.root() / "index.db"};
  Settings settings;
};

TEST_F(EditCopyStage, SkipsWhatOpensAndFilesThatAreNotVideos) {
  auto mp4 = add("ok.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "video");
  db.session([&](index::Connection& c) { c.execute("UPDATE media_assets SET edit_copy = '/old' WHERE id = ?", {mp4.id}); });
  try {
    run_stage(mp4);
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.what(), "opens in Premiere as it is");
  }
  EXPECT_EQ(stored(mp4.id), std::nullopt);
  auto wav = add("a.mkv", {"-map", "1", "-c:a", "flac"}, "audio");
  try {
    run_stage(wav);
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.what(), "not a video");
  }
  EditCopies copies(db, settings);
  EXPECT_EQ(copies.file_for_editor(wav.id), fs::path(wav.path));
  EXPECT_THROW(copies.file_for_editor("nope"), AssetNotFound);
}

TEST_F(EditCopyStage, MakesStoresAndReusesTheCopy) {
  auto mkv = add("Ep 01.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac"}, "video");
  EXPECT_EQ(run_stage(mkv),
            "Ep 01.mp4: video copied as it is; flac audio to AAC (.mkv files don't open in Premiere; flac audio)");
  const fs::path copy = dir.root() / "Show A (MP4)" / "Ep 01.mp4";
  EXPECT_EQ(stored(mkv.id), copy.string());
  // The row read before the copy was made still says none: the copy at its place is taken up.
  EXPECT_EQ(run_stage(mkv), "Ep 01.mp4: copy already there");
  // A stored copy that fits is used where it lies; a relative or broken one is not.
  const fs::path elsewhere = dir.root() / "elsewhere.mp4";
  fs::copy_file(copy, elsewhere);
  mkv.edit_copy = elsewhere.string();
  EditCopies copies(db, settings);
  EXPECT_EQ(copies.edit_copy(mkv).first, elsewhere);
  mkv.edit_copy = "elsewhere.mp4";
  EXPECT_EQ(copies.edit_copy(mkv).first, copy);
  // A copy without the kept audio track does not fit and is made again.
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", copy.string()});
  mkv.edit_copy.reset();
  auto [path, done] = copies.edit_copy(mkv);
  EXPECT_EQ(path, copy);
  EXPECT_EQ(done, "video copied as it is; flac audio to AAC (.mkv files don't open in Premiere; flac audio)");
}

}  // namespace
}  // namespace reelkit::ingest::stages
