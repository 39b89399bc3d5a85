// The looks stage in a scan the agent's own way (make_scan with this build's factories), on a PC
// where picture re-ranking is on: the scan's video embedder behind the model-server manager (the
// stand-in llama-server answers the video model's requests) and a stand-in PE-Core. The
// search's picture re-ranker comes from the same registry. Stages this build is given no model
// for fail their step, so the file reads partial instead of indexed.
#include <gtest/gtest.h>

#include "reelkit/app/scan_setup.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/video_embed.h"
#include "tests/stages/picture_fixture.h"
#include "tests/support/support.h"

namespace reelkit::app {
namespace {

namespace fs = std::filesystem;
using ingest::stages::Held;
using ingest::stages::testing::FakeEmbedder;
using reelkit::testing::EnvGuard;

class FakePe : public FakeEmbedder, public models::Unloadable {
 public:
  FakePe() : FakeEmbedder("pe-core-l14-336") {}
  void unload() override { ++unloads; }
  void unload_idle(std::optional<double>) override {}
  std::atomic<int> unloads{0};
};

void seed(const fs::path& models, const std::string& repo, const std::string& file, const std::string& rev,
          const std::string& text) {
  fs::path p = models::HubClient::cache_path(models, repo, file, rev);
  fs::create_directories(p.parent_path());
  reelkit::testing::write_text(p, text);
}

struct Recorded {
  std::shared_ptr<FakePe> pe = std::make_shared<FakePe>();
  std::shared_ptr<FakeEmbedder> pictures = std::make_shared<FakeEmbedder>();
};

// This build's factories with stand-in picture models and no speech, caption or face models.
ingest::stages::ModelFactories looks_factories(const Recorded& r) {
  auto f = agent_factories();
  f.transcriber = {};
  f.voice_model = {};
  f.captioner = {};
  f.face_detector = {};
  f.embedder = [p = r.pictures](const Settings&, int) {
    auto h = std::make_shared<Held>();
    h->offer<models::ImageEmbedder>(p);
    return h;
  };
  f.pe_core = [p = r.pe](const Settings&, int) {
    auto h = std::make_shared<Held>();
    h->offer<models::ImageEmbedder>(p);
    return h;
  };
  return f;
}

ingest::stages::ModelProbes card_probes() {
  ingest::stages::ModelProbes p;
  p.hardware = [] { return Hardware{8, 16.0, true, false}; };
  p.processor = [] { return std::string("auto"); };
  p.set_processor = [](const std::string&) {};
  p.dml_available = [] { return false; };
  p.list_gpus = [] { return std::vector<models::Gpu>{}; };
  return p;
}

TEST(LooksScan, ShotsGetPictureAndVideoVectorsFromTheRegistrysModels) {
  reelkit::testing::Scratch scratch("rk-looks-scan");
  EnvGuard env("RK_LLAMA_SERVER", (fs::path(RK_BINARY_DIR) / "tests" / "fake_llama_server").string());
  const fs::path media = scratch / "media";
  fs::create_directories(media);
  fs::copy_file(ingest::testclips::cut_clip(), media / "cuts.mkv");

  Settings settings;
  settings.data_dir = scratch / "data";
  settings.gpu = true;
  settings.llama = true;
  settings.looks_when_idle = false;  // the scan's deep pass does the looks
  settings.model_idle_unload_sec = 0;
  settings.keep_awake_while_scanning = false;
  settings.low_priority = false;
  const auto& vm = models::video_embed::MODEL;
  seed(settings.models_dir(), vm.repo, vm.file, vm.revision, "{\"loading_polls\": 1}");
  seed(settings.models_dir(), vm.repo, *vm.mmproj, vm.revision, "projector");
  Preferences prefs;
  prefs.search_models = "enhanced";
  prefs.describe_shots = "off";
  prefs.find_characters = "off";

  index::Database db(settings.db_path());
  const std::string lib = db.session([&](index::Connection& c) { return index::create_library(c, media).id; });
  Recorded r;
  Scan scan = make_scan(db, settings, prefs, looks_factories(r), card_probes());
  ASSERT_TRUE(scan.runner->stages().has("looks"));
  ASSERT_TRUE(scan.models->looks_enabled());
  index::Job job = scan.runner->run_index_sync(lib);

  // The search's picture re-ranker is made of the same PE-Core and a text-only video model.
  auto search = make_search_models(scan.models, nullptr, settings);
  auto ranker = search->video_ranker();
  ASSERT_NE(ranker, nullptr);
  EXPECT_EQ(ranker->pe(), r.pe);
  ASSERT_NE(ranker->vle(), nullptr);
  EXPECT_EQ(ranker->vle()->model_id(), models::video_embed::MODEL_ID);
  EXPECT_EQ(ranker->vle()->embed_query("a red room").size(), 3u);

  scan.runner->shutdown();
  models::LlamaServer::stop_all();
  ASSERT_EQ(job.status, "completed") << job.error.value_or("");

  db.session([&](index::Connection& c) {
    auto asset = c.query_one("SELECT id, status, error FROM media_assets");
    ASSERT_TRUE(asset);
    const std::string id = asset->text("id");
    const int64_t shots = c.query_one("SELECT COUNT(*) AS n FROM shots WHERE asset_id = ?", {id})->integer("n");
    ASSERT_GE(shots, 2);
    auto looks = c.query_one("SELECT status, detail FROM asset_stages WHERE asset_id = ? AND stage = 'looks'", {id});
    ASSERT_TRUE(looks);
    EXPECT_EQ(looks->text("status"), "done") << looks->text("detail");
    for (const char* model : {"pe-core-l14-336", models::video_embed::MODEL_ID}) {
      auto n = c.query_one(
          "SELECT COUNT(*) AS n FROM shot_vectors v JOIN shots s ON s.id = v.shot_id "
          "WHERE s.asset_id = ? AND v.model = ?",
          {id, std::string(model)});
      EXPECT_EQ(n->integer("n"), shots) << model;
    }
    // The speech stages have no model in this build: their steps fail, and the file says so.
    auto transcribe =
        c.query_one("SELECT status, detail FROM asset_stages WHERE asset_id = ? AND stage = 'transcribe'", {id});
    ASSERT_TRUE(transcribe);
    EXPECT_EQ(transcribe->text("status"), "error");
    EXPECT_EQ(transcribe->text("detail"), ingest::NOT_BUILT);
    EXPECT_EQ(asset->text("status"), "partial");
    EXPECT_NE(asset->text("error").find("transcribe: not in this build"), std::string::npos) << asset->text("error");
  });
  // PE-Core was let go after its half of the work (the pass and the stage each unload it).
  EXPECT_GE(r.pe->unloads.load(), 1);
  // The library's PE-Core pass shows in the scan's trace on its own lane.
  std::string trace;
  for (const auto& e : fs::directory_iterator(settings.storage_root() / "traces"))
    trace += reelkit::testing::read_text(e.path());
  EXPECT_NE(trace.find("looks (PE-Core)"), std::string::npos) << trace;
}

}  // namespace
}  // namespace reelkit::app
