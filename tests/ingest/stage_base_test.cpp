/*
 * Checks the fixed facts about ingest stages and the two pieces of logic built on them. The tables
 * of versions and groups are compared with each other, so a stage added to one but not the others
 * shows up here. file_status turns a file's stored stage rows into one status, and StageRegistry
 * ties stage names from the catalogue to the functions that run them.
 */
#include "reelkit/ingest/stage_base.h"

#include <gtest/gtest.h>

#include "reelkit/ingest/stage.h"

namespace reelkit::ingest {
namespace {

// An empty detail leaves the field unset, so a row without a message differs from one with empty
// text.
index::StageRecord row(const std::string& stage, const std::string& status,
                       const std::string& detail = "") {
  index::StageRecord r;
  r.stage = stage;
  r.status = status;
  r.version = 1;
  if (!detail.empty()) r.detail = detail;
  return r;
}

// Keys the rows by stage name. The map sorts them, so the order in which a case lists its rows
// does not reach file_status, and a repeated stage would keep its last row.
std::map<std::string, index::StageRecord> rows(std::vector<index::StageRecord> list) {
  std::map<std::string, index::StageRecord> out;
  for (auto& r : list) out[r.stage] = r;
  return out;
}

TEST(Catalogue, VersionsGroupsAndLimits) {
  EXPECT_EQ(STAGE_VERSIONS.size(), 17u);
  EXPECT_EQ(STAGE_VERSIONS.at("probe"), 3);
  EXPECT_EQ(STAGE_VERSIONS.at("visual"), 2);
  EXPECT_EQ(STAGE_VERSIONS.at("characters"), 4);
  EXPECT_EQ(STAGE_VERSIONS.at("captions"), 2);
  EXPECT_EQ(STAGE_VERSIONS.at("edit_copy"), 2);
  EXPECT_EQ(OPTIONAL_STAGES.size(), 13u);
  // Four required stages and thirteen optional ones make up the seventeen, so together with the
  // counts this loop shows that OPTIONAL_STAGES holds no name without a version.
  for (const auto& [stage, v] : STAGE_VERSIONS) {
    bool required = stage == "probe" || stage == "subtitles" || stage == "visual" || stage == "transcribe";
    EXPECT_EQ(OPTIONAL_STAGES.count(stage) == 0, required) << stage;
  }
  // The searchable pass is the picture stages followed by the dialogue lane, in order.
  for (size_t i = 0; i < DIALOGUE_LANE.size(); ++i) EXPECT_EQ(SEARCHABLE_STAGES[3 + i], DIALOGUE_LANE[i]);
  EXPECT_EQ(SEARCHABLE_STAGES[0], "visual");
  // captions has a version but belongs to neither pass, while characters belongs to both.
  EXPECT_FALSE(in_group(SEARCHABLE_STAGES, "captions"));
  EXPECT_FALSE(in_group(DEEP_STAGES, "captions"));
  EXPECT_TRUE(in_group(DEEP_STAGES, "characters"));
  EXPECT_TRUE(in_group(SEARCHABLE_STAGES, "characters"));
  for (auto s : AFTER_SPEECH) EXPECT_TRUE(in_group(DIALOGUE_LANE, s));
  EXPECT_EQ(WAV_EXTS, (std::set<std::string>{".bwf", ".wav", ".rf64"}));
  EXPECT_EQ(IO_WORKERS, 4);
  EXPECT_DOUBLE_EQ(FACE_MARGIN, 0.3);
}

TEST(Catalogue, SignalsCarryTheirText) {
  StageSkipped skipped("no audio");
  EXPECT_STREQ(skipped.reason(), "no audio");
  JobCancelled cancelled;
  EXPECT_STREQ(cancelled.what(), "");
  // A handler for Error also catches a cancellation, so code that must tell them apart has to
  // catch JobCancelled first.
  EXPECT_THROW(throw JobCancelled(), Error);
}

struct StatusCase {
  const char* name;
  std::vector<index::StageRecord> steps;
  // Empty means that the rows do not settle a status.
  std::optional<FileStatus> want;
};

TEST(Catalogue, FileStatusRule) {
  // A failed probe decides alone and gives its bare detail. Other failures give partial, each as
  // "stage: detail", and they count even while a required stage has no row, as in the third case.
  // Without failures each required stage needs a row, and skipped serves as well as done.
  const std::vector<StatusCase> cases = {
      {"probe failed wins over others",
       {row("probe", "error", "bad file"), row("voices", "error", "x")},
       FileStatus{"error", "bad file"}},
      {"optional step failed",
       {row("probe", "done"), row("subtitles", "done"), row("visual", "done"),
        row("transcribe", "done"), row("voices", "error", "model gone")},
       FileStatus{"partial", "voices: model gone"}},
      {"two failures listed in stage order",
       {row("probe", "done"), row("visual", "error", "v"), row("transcribe", "error", "t")},
       FileStatus{"partial", "transcribe: t; visual: v"}},
      {"all required skipped",
       {row("probe", "skipped"), row("subtitles", "skipped"), row("visual", "skipped"),
        row("transcribe", "skipped")},
       FileStatus{"indexed", std::nullopt}},
      {"subtitles missing keeps status",
       {row("probe", "done"), row("visual", "done"), row("transcribe", "done")},
       std::nullopt},
      {"nothing stored", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_status(rows(c.steps)), c.want) << c.name;
}

TEST(Registry, AddFindAndRefusals) {
  StageRegistry reg;
  reg.add("probe", [](StageContext&) { return std::string("ok"); });
  EXPECT_TRUE(reg.has("probe"));
  EXPECT_FALSE(reg.has("visual"));
  EXPECT_THROW(reg.add("probe", [](StageContext&) { return std::string(); }), std::invalid_argument);
  EXPECT_THROW(reg.add("bogus", [](StageContext&) { return std::string(); }), std::invalid_argument);
  // A null function is refused when added, not when the stage is run.
  EXPECT_THROW(reg.add("visual", nullptr), std::invalid_argument);
  StageContext ctx;
  // The first function still answers, so the refused second add of probe did not replace it.
  EXPECT_EQ((*reg.find("probe"))(ctx), "ok");
  EXPECT_EQ(reg.names(), std::vector<std::string>{"probe"});
  ctx.checkpoint();  // a hand-made context has no job to stop
  EXPECT_EQ(ctx.prepared(), nullptr);
}

}  // namespace
}  // namespace reelkit::ingest
