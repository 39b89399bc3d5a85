// The dialogue stages in a real scan with the agent's own text model and translator: the
// multilingual embedder on ONNX Runtime (stand-in graph and tokenizer seeded at its pinned
// hub-cache paths) and the translator behind the model-server manager (the stand-in
// llama-server answers every line). A stand-in speech engine hears two Japanese lines.
#include <gtest/gtest.h>

#include "reelkit/app/scan_setup.h"
#include "reelkit/app/served_models.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::app {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::EnvGuard;

// Any file gives the same two lines, so the counts checked later (2 lines, 4 utterances, 2
// exchanges) depend on this class and not on what the sound says.
class JapaneseEngine : public speech::SpeechEngine {
 public:
  models::Transcript run(const fs::path&, const std::optional<std::string>&, const models::ProgressFn& progress,
                         bool) override {
    // The callback may be empty, and calling an empty std::function throws.
    if (progress) progress(1.0);
    models::TranscriptSegment a{0.1, 0.9, "konnichiwa", {}};
    models::TranscriptSegment b{1.0, 1.8, "sayounara", {}};
    // The language has to differ from the search language set in the test ("en"), or the translate
    // step would have nothing to turn into English.
    return models::Transcript(std::string("ja"), {a, b});
  }
};

// Handed to the runner as its features; every other switch keeps the default of ScanFeatures.
class TranslationOn : public ingest::ScanFeatures {
 public:
  bool translation_enabled() override { return true; }
};

// The build's own copy comes first, then the one in the Node test packages. The second path is
// returned unchecked, so the caller must test that it exists.
fs::path ort_library() {
  fs::path built = fs::path(RK_BINARY_DIR) / "deps" / "libonnxruntime.so.1";
  if (fs::exists(built)) return built;
  return fs::path(RK_SOURCE_DIR) / "tests/node/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

// Puts a file where the hub client's own cache_path says it belongs, so the models are found there
// by the same rule the agent uses. An empty `from` means the file is written from `text`;
// otherwise `from` is copied and `text` is ignored.
void seed(const fs::path& models, const std::string& repo, const std::string& file, const std::string& rev,
          const fs::path& from, const std::string& text = "") {
  fs::path p = models::HubClient::cache_path(models, repo, file, rev);
  fs::create_directories(p.parent_path());
  if (from.empty()) {
    reelkit::testing::write_text(p, text);
  } else {
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  }
}

TEST(ServedScan, MeaningVectorsAndTranslationsComeFromTheAgentsModels) {
  if (!fs::exists(ort_library())) GTEST_SKIP() << "no ONNX Runtime library";
  models::set_ort_library_path(ort_library());
  reelkit::testing::Scratch scratch("rk-served-scan");
  // The guard has to live to the end of the test: the translator is made and used well after this
  // line.
  EnvGuard env("RK_LLAMA_SERVER", (fs::path(RK_BINARY_DIR) / "tests" / "fake_llama_server").string());
  const fs::path media = scratch / "media";
  fs::create_directories(media);
  auto spoken = util::run_process({"espeak-ng", "-w", (media / "spoken.wav").string(), "Hello there."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;

  Settings settings;
  settings.data_dir = scratch / "data";
  settings.model_idle_unload_sec = 0;
  settings.keep_awake_while_scanning = false;
  settings.low_priority = false;
  settings.search_language = "en";
  settings.gpu = false;
  namespace te = models::text_embed;
  const fs::path fixtures = fs::path(RK_SOURCE_DIR) / "tests" / "fixtures";
  seed(settings.models_dir(), te::REPO, te::FILES().at("model"), te::REVISION,
       fixtures / "models" / "text_embed" / "model_quantized.onnx");
  seed(settings.models_dir(), te::REPO, te::FILES().at("tokenizer"), te::REVISION,
       fixtures / "tokenizers" / "unigram_spm.json");
  const auto& tm = models::translate::MODEL;
  seed(settings.models_dir(), tm.repo, tm.file, tm.revision, {}, "{\"loading_polls\": 1}");

  index::Database db(settings.db_path());
  const std::string lib = db.session([&](index::Connection& c) { return index::create_library(c, media).id; });
  speech::TranscriberOptions topts;
  topts.factory = [](const speech::EnginePlan&, const fs::path&, double) { return std::make_unique<JapaneseEngine>(); };
  topts.hardware = [] { return Hardware{4, 8.0, false, false}; };
  auto whisper = std::make_shared<speech::WhisperTranscriber>(
      settings, speech::EnginePlan{"whisper.cpp", "cpu", "small", 4, "q8_0", 1, 8, 1}, std::nullopt, false, topts);
  auto text = make_e5(settings, 1);
  auto translator = make_translator(settings);
  ingest::stages::DialogueServices services;
  // Each lambda holds its shared pointer by value, so every stage call gets the same transcriber,
  // embedder or translator.
  services.transcriber = [whisper](const ingest::StageContext&) { return whisper; };
  services.text_embedder = [text](const ingest::StageContext&) { return text; };
  services.translator = [translator](const ingest::StageContext&) { return translator; };
  // Free space is not checked here or in the runner's options below, so a full disk on the test
  // machine doesn't decide the result.
  services.ensure_free = [](const fs::path&, int64_t, double, const std::string&) {};
  auto registry = std::make_shared<ingest::StageRegistry>();
  ingest::stages::add_probe_stages(*registry);
  ingest::stages::add_dialogue_stages(*registry, services);
  ingest::RunnerOptions options;
  options.stages = registry;
  options.features = std::make_shared<TranslationOn>();
  options.keep_awake = [](bool) { return false; };
  options.ensure_free = [](const fs::path&, double, const std::string&) {};
  auto runner = std::make_unique<ingest::IngestRunner>(db, settings, options);
  index::Job job = runner->run_index_sync(lib);
  runner->shutdown();
  // Comes before the first check of the job: a failed ASSERT leaves the test at once and would
  // skip this stop.
  models::LlamaServer::stop_all();
  ASSERT_EQ(job.status, "completed") << job.error.value_or("");

  // Gives "status: detail" with the detail cut at its last " [", so "2 lines into en; m [x]"
  // becomes "2 lines into en; m". Without a " [" rfind gives npos and the whole detail stays. The
  // query names no asset, which is enough with one file in the library.
  auto step = [&](const std::string& stage) -> std::string {
    return db.session([&](index::Connection& c) {
      auto row = c.query_one("SELECT status, detail FROM asset_stages WHERE stage = ?", {stage});
      if (!row) return std::string("(none)");
      std::string d = row->text("detail");
      return row->text("status") + ": " + d.substr(0, d.rfind(" ["));
    });
  };
  // Counts the two heard lines only, though the two translations have vectors as well.
  EXPECT_EQ(step("semantic"), "done: 2 lines, 0 descriptions; e5-small-multilingual-q8");
  EXPECT_EQ(step("translate"), "done: 2 lines into en; qwen3-4b-instruct-2507-q4km");
  db.session([&](index::Connection& c) {
    auto rows = c.query("SELECT text FROM utterances WHERE source = 'translation' ORDER BY start_sec");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("text"), "a fixed answer");
    // Every line, its translation included, has a vector of the text model, 384 float16 values.
    auto vectors = c.query("SELECT vec_model, LENGTH(vec) AS bytes FROM utterances");
    // Two heard lines and two translations; 384 values of 2 bytes make the 768 below.
    EXPECT_EQ(vectors.size(), 4u);
    for (const auto& v : vectors) {
      EXPECT_EQ(v.text("vec_model"), "e5-small-multilingual-q8");
      EXPECT_EQ(v.integer("bytes"), 768);
    }
  });

  // Scans plan no exchanges (meaning search does not read them), but the stage the agent's own
  // registry holds works with the agent's text model: run for the file, it stores the file's
  // exchanges with vectors of that model.
  auto registry_models =
      std::make_shared<ingest::stages::ModelsMixin>(settings, ingest::ScanChoices{}, agent_factories());
  auto agent_stages = scan_stages(registry_models, settings);
  // Points into agent_stages, which must outlive the call.
  const ingest::StageFn* exchanges = agent_stages->find("exchanges");
  ASSERT_NE(exchanges, nullptr);
  // The stage is called without a runner, so its context is filled by hand. It borrows the
  // database, settings and features as plain pointers, and all three outlive the call.
  ingest::StageContext ctx;
  ctx.stage = "exchanges";
  // The library's one file; at(0) throws if the list is empty, where [0] would be undefined.
  ctx.asset = db.session([&](index::Connection& c) { return index::queue(c, lib).at(0); });
  ctx.db = &db;
  ctx.settings = &settings;
  ctx.features = registry_models.get();
  EXPECT_EQ((*exchanges)(ctx), "2 exchanges; e5-small-multilingual-q8");
  db.session([&](index::Connection& c) {
    auto windows = c.query("SELECT vec_model, LENGTH(vec) AS bytes FROM dialogue_windows");
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& w : windows) {
      EXPECT_EQ(w.text("vec_model"), "e5-small-multilingual-q8");
      EXPECT_EQ(w.integer("bytes"), 768);
    }
  });
}

}  // namespace
}  // namespace reelkit::app
