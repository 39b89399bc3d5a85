/*
 * Plans a file's work by walking the stages once in run order. Each stage is added when its own
 * stored row calls for it or when an earlier stage already added would change its input, so the
 * order of the checks carries the dependencies. not_built_row and may_be_pending supply the row
 * test and the feature switches. Nothing is written; only the recipe codes cached in the inputs
 * change.
 */
#include "reelkit/ingest/needs.h"

#include <algorithm>
#include <map>
#include <optional>

#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/recipes.h"

namespace reelkit::ingest {

// pending_stages does not read this list but appends in the same order by hand, so a stage added
// or moved here must be added or moved there too.
const std::vector<std::string> RUN_ORDER = {"visual",  "transcribe", "unloop", "semantic", "loudness",
                                            "exchanges", "frames",   "characters", "records", "looks",
                                            "moments", "voices",     "edit_copy", "translate"};

bool not_built_row(const index::StageRecord& row) {
  return row.version == 0 && row.status == "skipped" && row.detail && *row.detail == NOT_BUILT;
}

bool may_be_pending(const std::string& stage, bool characters_on, ScanFeatures& features) {
  // Stages without a switch fall through to true.
  if (stage == "characters") return characters_on;
  if (stage == "records") return features.records_enabled();
  if (stage == "looks") return features.looks_enabled();
  if (stage == "moments") return features.moments_enabled();
  if (stage == "edit_copy") return features.edit_copies_enabled();
  if (stage == "translate") return features.translation_enabled();
  return true;
}

std::vector<std::string> pending_stages(index::Connection& conn, const index::Asset& asset, bool characters_on,
                                        const NeedsInputs& in) {
  const auto rows = index::stage_states(conn, asset.id);
  auto probe = rows.find("probe");
  // Without a successful probe nothing is planned, whatever the other rows say.
  if (probe == rows.end() || probe->second.status != "done") return {};
  const std::optional<std::string> text_model = in.features.text_model_id();
  const RecipeSource src{in.choices, in.settings, in.features};

  std::vector<std::string> list;
  auto listed = [&](const char* s) { return std::find(list.begin(), list.end(), s) != list.end(); };
  auto row_of = [&](const std::string& s) -> const index::StageRecord* {
    auto it = rows.find(s);
    return it == rows.end() ? nullptr : &it->second;
  };
  // Judges a stage by its own row only; the effects of earlier stages are added at each call
  // below. An improvement counts only when accepted, while a redo needs no consent.
  auto due = [&](const std::string& s) {
    const index::StageRecord* row = row_of(s);
    // Recorded once, and again over a row an older build left as a skip.
    if (in.registry && !in.registry->has(s)) return row == nullptr || not_built_row(*row);
    if (row && not_built_row(*row)) return true;
    std::optional<index::StageRecord> state;
    if (row) state = *row;
    auto code = in.codes.find(s);
    // The codes are computed once per stage and then shared by every file planned with the same
    // inputs.
    if (code == in.codes.end()) code = in.codes.emplace(s, fingerprints(s, src)).first;
    std::string v = verdict(state, s, code->second);
    return v == "redo" || (v == "improvement" && in.accepted && in.accepted(s));
  };
  // A finished step names its text model in the row's detail; if the current model's id is not in
  // it, the step was made with another one. A missing or unfinished row is left to due.
  auto stale_text = [&](const std::string& s) {
    const index::StageRecord* row = row_of(s);
    if (!row || row->status != "done" || !text_model) return false;
    return row->detail.value_or("").find(*text_model) == std::string::npos;
  };

  const bool video = asset.kind && *asset.kind == "video";
  if (due("visual")) list.push_back("visual");
  const index::StageRecord* visual_row = row_of("visual");
  // Picture stages need shots, either stored already or coming from the visual stage in this plan.
  // If visual did not finish and is not due, they are all held back.
  const bool has_shots = listed("visual") || (visual_row && visual_row->status == "done");
  if (due("transcribe")) list.push_back("transcribe");
  // A new transcript always goes through unloop again. If only transcribe is due on an otherwise
  // current file, the plan is transcribe, unloop, semantic, loudness and voices, plus moments (for
  // a video with shots) and translate where switched on.
  if (listed("transcribe") || due("unloop")) list.push_back("unloop");
  // A pending unloop alone counts as changed speech only if loops are found in the stored lines;
  // otherwise the stages built on the text need not run again.
  bool speech_changes = listed("transcribe");
  if (!speech_changes && listed("unloop"))
    speech_changes = in.loops ? index::has_loops(conn, asset.id, in.loops) : false;
  if (speech_changes || listed("visual") || due("semantic") || stale_text("semantic")) list.push_back("semantic");
  if (speech_changes || due("loudness")) list.push_back("loudness");
  if (SEARCH_EXCHANGES && (speech_changes || due("exchanges") || stale_text("exchanges")))
    list.push_back("exchanges");
  if (video && has_shots && (listed("visual") || due("frames"))) list.push_back("frames");
  auto on = [&](const char* s) { return may_be_pending(s, characters_on, in.features); };
  // The library's setting is queried last, so the database is read only when the step would
  // otherwise be added.
  if (on("characters") && video && has_shots && due("characters") && !index::faces_off(conn, asset.library_id))
    list.push_back("characters");
  if (video && has_shots && on("records") &&
      (listed("visual") || listed("characters") || due("records")))
    list.push_back("records");
  if (video && has_shots && on("looks") && (listed("visual") || listed("frames") || due("looks")))
    list.push_back("looks");
  if (video && has_shots && on("moments") &&
      (listed("visual") || listed("characters") || listed("transcribe") || due("moments")))
    list.push_back("moments");
  if (speech_changes || due("voices")) list.push_back("voices");
  if (video && on("edit_copy") && due("edit_copy") && in.features.may_need_copy(asset.path))
    list.push_back("edit_copy");
  if (on("translate")) {
    // Only a new transcript forces translation; an unloop that changes lines does not. Otherwise
    // the step must be due and also either accepted or have foreign lines to work on, so a file
    // without any is not planned again and again.
    bool add = listed("transcribe");
    if (!add && due("translate")) {
      add = (in.accepted && in.accepted("translate")) ||
            !index::foreign_lines(conn, asset.id, in.settings.search_language).empty();
    }
    if (add) list.push_back("translate");
  }
  return list;
}

}  // namespace reelkit::ingest
