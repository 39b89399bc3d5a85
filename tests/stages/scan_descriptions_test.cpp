// The shot records and moments stages inside a real scan: with shot descriptions enabled the
// runner dispatches both after the file's shots and stores their steps; a byte copy takes the
// records over without a request; a second scan leaves them alone.
#include <gtest/gtest.h>

#include <mutex>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/descriptions.h"
#include "reelkit/ingest/stages/served_descriptions.h"
#include "reelkit/ingest/stages/visual.h"
#include "tests/models/scripted_server.h"
#include "tests/stages/scan_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Turns on shot descriptions and names the text model. The id has to agree with `Texts::model_id`
// and with the `vec_model` value the test looks for in the shots table.
struct RecordFeatures : ScanFeatures {
  bool records_enabled() override { return true; }
  std::optional<std::string> text_model_id() override { return "text-1"; }
};

class Texts : public PassageEmbedder {
 public:
  std::string model_id() const override { return "text-1"; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    models::Matrix m{texts.size(), 2, {}};
    // Every passage gets the same two-component unit vector, as the test checks only which model
    // the vectors are stored under, not how they compare.
    for (size_t i = 0; i < texts.size(); ++i) m.data.insert(m.data.end(), {1.0f, 0.0f});
    return m;
  }
};

class ScanDescriptions : public testing::ScanStageTest {
 protected:
  void SetUp() override {
    // The base setup comes first because it adds the probe and picture stages to the registry. The
    // runner is started last, once both description stages are registered too.
    ScanStageTest::SetUp();
    factory_.server->answer([this](const models::test::Call& c) {
      // The lock keeps the request count right if calls arrive on different threads.
      std::lock_guard g(m_);
      ++requests_;
      std::string text = c.body->at("messages")[0]["content"].back()["text"];
      // Both stages talk to the same server, and the prompt's last text part tells them apart: one
      // containing "Dialogue:" is answered as a moment, any other as a shot. The stored texts, "a
      // shot." and "a moment.", show that the "Action:" label is removed on the way in.
      const bool moment = text.find("Dialogue:") != std::string::npos;
      return json{
          {"choices", {json{{"message", json{{"content", moment ? "Action: a moment." : "Action: a shot."}}}}}}};
    });
    DescriptionServices d;
    d.recorder = [this] {
      return std::make_shared<models::vlm::ShotRecorder>("/m", 2.0, true, std::nullopt, 300, factory_.fn());
    };
    d.describer = [this] {
      return std::make_shared<models::moments::MomentDescriber>("/m", 2.0, true, std::nullopt, 300, factory_.fn());
    };
    d.text_embedder = [] { return std::make_shared<Texts>(); };
    add_records_stage(*registry_, d);
    add_moments_stage(*registry_, d);
    start_runner(nullptr, std::make_shared<RecordFeatures>());
  }

  // The registered stages reach back into these members. The base `TearDown` destroys the runner
  // before they go, so an override here would have to do the same.
  models::test::ScriptedFactory factory_;
  std::mutex m_;
  int requests_ = 0;
};

TEST_F(ScanDescriptions, AScanRecordsShotsAndMomentsAndTheCopyTakesTheRecordsOver) {
  index::Job job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  const std::string a = id_of("a.mkv"), b = id_of("b.mkv");
  const int64_t shots = count("SELECT COUNT(*) FROM shots WHERE asset_id = ?", {a});
  // Without this check a scan that found no shots would satisfy the comparisons below with 0 on
  // both sides.
  ASSERT_GT(shots, 0);
  std::vector<std::string> records;
  for (const auto& id : {a, b}) {
    auto r = step(id, "records");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "done") << r->detail.value_or("");
    // The summaries are gathered for later because either file may be the one the model recorded.
    records.push_back(r->detail.value_or(""));
    auto m = step(id, "moments");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->status, "done") << m->detail.value_or("");
    EXPECT_EQ(m->detail.value_or("").rfind("1 of 1 moments described; qwen3-vl-4b-mom1", 0), 0u) << *m->detail;
    EXPECT_EQ(count("SELECT COUNT(*) FROM shots WHERE asset_id = ? AND caption = 'a shot.' AND caption_model = ? "
                    "AND vec_model = 'text-1'",
                    {id, std::string(RECORD_MODEL_ID)}),
              shots);
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE asset_id = ? AND text = 'a moment.'", {id}), 1);
  }
  // One file was recorded by the model, the other copied from it.
  std::sort(records.begin(), records.end());
  // Both summaries start with the same count, so sorting orders them by what follows: "copied"
  // comes before "qwen3", which puts the copy at 0 whichever file it was.
  const std::string n = std::to_string(shots);
  EXPECT_EQ(records[0].rfind(n + " of " + n + " shots described; copied from an identical file", 0), 0u) << records[0];
  EXPECT_EQ(records[1].rfind(n + " of " + n + " shots described; qwen3-vl-2b-rec1", 0), 0u) << records[1];
  const int after_first = requests_;
  // With 3 shots that is 5 requests: 3 for the file recorded first, none for the copy's shots, and
  // one moment for each file, since moments aren't taken over from the copy.
  EXPECT_EQ(after_first, shots + 2);  // one file's shots, and one moment per file

  // A second scan finds both steps done and asks nothing.
  job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  EXPECT_EQ(requests_, after_first);
}

}  // namespace
}  // namespace reelkit::ingest::stages
