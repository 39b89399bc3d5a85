#include "reelkit/ingest/needs.h"

#include <gtest/gtest.h>

#include "reelkit/index/repo/lines.h"
#include "reelkit/ingest/recipes.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

using Stages = std::vector<std::string>;

struct Switches : ScanFeatures {
  bool records = false, looks = false, translation = false, copies = false;
  std::optional<std::string> text_model;
  bool records_enabled() override { return records; }
  bool looks_enabled() override { return looks; }
  bool translation_enabled() override { return translation; }
  bool edit_copies_enabled() override { return copies; }
  bool may_need_copy(const std::filesystem::path& p) override { return p.extension() == ".mkv"; }
  std::optional<std::string> text_model_id() override { return text_model; }
};

struct NeedsTest : ::testing::Test, testing::IndexFixture {
  Switches features;
  ScanChoices choices;
  std::set<std::string> accepted;
  std::string lib_id;
  bool loops_found = false;

  void SetUp() override { lib_id = library(media_folder()).id; }

  Stages pending(const std::string& id, bool chars_on = false, const StageRegistry* registry = nullptr) {
    NeedsInputs in{features, choices, settings, [&](const std::string& s) { return accepted.count(s) > 0; },
                   registry,
                   [&](const std::vector<index::LineRow>&) {
                     return loops_found ? std::vector<std::pair<size_t, size_t>>{{0, 1}}
                                        : std::vector<std::pair<size_t, size_t>>{};
                   }};
    auto a = get(id);
    return db->session([&](index::Connection& c) { return pending_stages(c, a, chars_on, in); });
  }
  std::string code(const std::string& stage) { return fingerprint(stage, RecipeSource{choices, settings, features}); }
  // A file after the quick pass.
  std::string fresh(const std::string& name, const std::string& kind = "video") {
    auto id = asset(lib_id, (media_folder() / name).string(), kind);
    step(id, "probe", 3, "done", "video", code("probe"));
    step(id, "subtitles", 1, "skipped", "no subtitles", code("subtitles"));
    return id;
  }
  // A file every searchable stage has run on.
  std::string finished(const std::string& name) {
    auto id = fresh(name);
    for (auto s : {"visual", "transcribe", "unloop", "semantic", "loudness", "frames", "voices"})
      step(id, s, STAGE_VERSIONS.at(s), "done", std::string("ok model-a"), code(s));
    return id;
  }
};

TEST_F(NeedsTest, ProbeNotDone) {
  auto id = asset(lib_id, "/x/a.mkv");
  EXPECT_EQ(pending(id), Stages{});
  for (auto status : {"error", "skipped"}) {
    step(id, "probe", 3, status);
    EXPECT_EQ(pending(id), Stages{}) << status;
  }
}

TEST_F(NeedsTest, FreshFiles) {
  auto video = fresh("a.mkv");
  EXPECT_EQ(pending(video), (Stages{"visual", "transcribe", "unloop", "semantic", "loudness", "frames", "voices"}));
  features.copies = true;
  features.translation = true;
  EXPECT_EQ(pending(video), (Stages{"visual", "transcribe", "unloop", "semantic", "loudness", "frames", "voices",
                                    "edit_copy", "translate"}));
  auto audio = fresh("b.wav", "audio");
  EXPECT_EQ(pending(audio), (Stages{"visual", "transcribe", "unloop", "semantic", "loudness", "voices", "translate"}));
  features.records = features.looks = true;
  EXPECT_EQ(pending(video, true), (Stages{"visual", "transcribe", "unloop", "semantic", "loudness", "frames",
                                          "characters", "records", "looks", "moments", "voices", "edit_copy",
                                          "translate"}));
}

TEST_F(NeedsTest, FinishedFileConditions) {
  auto id = finished("a.mkv");
  EXPECT_EQ(pending(id), Stages{});

  // A failed transcript redoes the speech chain (and moments on a video with shots).
  features.records = true;  // moments follow records
  step(id, "records", 1, "done", "r", code("records"));
  step(id, "moments", 1, "done", "m", code("moments"));
  step(id, "transcribe", 1, "error", "whisper crashed");
  EXPECT_EQ(pending(id), (Stages{"transcribe", "unloop", "semantic", "loudness", "moments", "voices"}));
  step(id, "transcribe", 1, "done", "ok", code("transcribe"));
  features.records = false;

  // Another text model: semantic only.
  features.text_model = "model-b";
  EXPECT_EQ(pending(id), Stages{"semantic"});
  features.text_model = "model-a";
  EXPECT_EQ(pending(id), Stages{});

  // Another speech model: nothing until the improvement is accepted.
  step(id, "transcribe", 1, "done", "ok", std::string("0123456789ab"));
  EXPECT_EQ(pending(id), Stages{});
  accepted.insert("transcribe");
  EXPECT_EQ(pending(id), (Stages{"transcribe", "unloop", "semantic", "loudness", "voices"}));
  accepted.clear();
  step(id, "transcribe", 1, "done", "ok", code("transcribe"));

  // Unloop missing: with no loop, unloop alone; with a loop, the speech chain without transcribe.
  db->session([&](index::Connection& c) {
    index::replace_utterances(c, id, "transcript", {{0.0, 1.0, "hello", std::nullopt, std::nullopt, std::nullopt}});
  });
  step(id, "loudness", 1, "done", "ok", code("loudness"));
  db->session([&](index::Connection& c) { c.execute("DELETE FROM asset_stages WHERE stage = 'unloop'"); });
  EXPECT_EQ(pending(id), Stages{"unloop"});
  loops_found = true;
  EXPECT_EQ(pending(id), (Stages{"unloop", "semantic", "loudness", "voices"}));
}

TEST_F(NeedsTest, ShotsCharactersAndTranslation) {
  auto id = finished("a.mkv");
  // Characters on: listed, unless the library's faces are off.
  EXPECT_EQ(pending(id, true), Stages{"characters"});
  db->session([&](index::Connection& c) { c.execute("UPDATE libraries SET faces_off = 1 WHERE id = ?", {lib_id}); });
  features.records = true;
  step(id, "records", 1, "done", "r", code("records"));
  step(id, "moments", 1, "done", "m", code("moments"));
  EXPECT_EQ(pending(id, true), Stages{});

  // A skipped visual step means no shots: no frames, characters, records, looks, moments.
  auto skipped = fresh("b.mkv");
  step(skipped, "visual", 2, "skipped", "no video", code("visual"));
  features.looks = true;
  EXPECT_EQ(pending(skipped, true), (Stages{"transcribe", "unloop", "semantic", "loudness", "voices"}));

  // Translation due but every line in the search language: not listed; a foreign line: listed.
  features.records = features.looks = false;
  features.translation = true;
  EXPECT_EQ(pending(id), Stages{});
  db->session([&](index::Connection& c) {
    index::replace_utterances(c, id, "transcript", {{0.0, 1.0, "hallo", std::string("de"), std::nullopt, std::nullopt}});
  });
  // Replacing the transcript cleared loudness; the stage list shows it with the translation.
  EXPECT_EQ(pending(id), (Stages{"loudness", "translate"}));
}

TEST_F(NeedsTest, StagesNotBuiltAreRecordedOnceAndRunWhenBuilt) {
  StageRegistry none;
  auto id = fresh("a.mkv");
  EXPECT_EQ(pending(id, false, &none), (Stages{"visual", "transcribe", "unloop", "semantic", "loudness", "frames",
                                               "voices"}));
  // A skip an older build stored is recorded again (as the failure it is), once.
  step(id, "visual", 0, "skipped", std::string(NOT_BUILT));
  for (auto s : {"transcribe", "unloop", "semantic", "loudness", "frames", "voices"})
    step(id, s, STAGE_VERSIONS.at(s), "error", std::string(NOT_BUILT));
  // (New shots would call for the stages built on them.)
  EXPECT_EQ(pending(id, false, &none), (Stages{"visual", "semantic", "frames"}));
  step(id, "visual", STAGE_VERSIONS.at("visual"), "error", std::string(NOT_BUILT));
  EXPECT_EQ(pending(id, false, &none), Stages{});
  StageRegistry with_visual;
  with_visual.add("visual", [](StageContext&) { return std::string("shots"); });
  // The newly built stage runs; it counts as new shots for the stages built on them.
  EXPECT_EQ(pending(id, false, &with_visual), (Stages{"visual", "semantic", "frames"}));
}

}  // namespace
}  // namespace reelkit::ingest
