/*
 * Builds a JSON recipe of what shapes a step's result, reduces it to a short code, and compares a
 * stored step's code with those valid now. _parts gathers the stage's inputs, recipe_of adds the
 * output version, and _code hashes the text. verdict then tests a stored record against the set
 * that fingerprints returns. Nothing is cached between calls, but a subtitles recipe reads file
 * details from disk.
 */
#include "reelkit/ingest/recipes.h"

#include <sys/stat.h>

#include "reelkit/media/subtitles.h"
#include "reelkit/util/text.h"

#include "reelkit/speech/whisper_plan.h"
#include "reelkit/util/crypto.h"

namespace reelkit::ingest {

const std::vector<std::pair<std::string, std::string>> IMPROVABLE = {
    {"transcribe", "Better speech recognition"},
    {"visual", "Better picture search"},
    {"frames", "Better picture search (moments inside shots)"},
    {"characters", "Better character recognition"},
    {"looks", "Better picture re-ranking"},
    {"translate", "Better translations of foreign dialogue"},
};

namespace {

// An unset value becomes JSON null, so the key stays in the recipe and setting the value later
// changes the code.
util::json opt_text(const std::optional<std::string>& v) { return v ? util::json(*v) : util::json(nullptr); }

util::json recipe_of(const std::string& stage, const RecipeSource& src) {
  util::json r = util::json::object();
  r["format"] = STAGE_VERSIONS.at(stage);
  const util::json parts = _parts(stage, src);
  for (auto it = parts.begin(); it != parts.end(); ++it) r[it.key()] = it.value();
  return r;
}

}  // namespace

util::json _parts(const std::string& stage, const RecipeSource& src) {
  util::json p = util::json::object();
  if (stage == "transcribe") {
    p["model"] = src.choices.whisper_model;
    p["vad"] = speech::VAD_ARGS;
    p["language"] = opt_text(src.settings.whisper_language);
  } else if (stage == "visual" || stage == "frames" || stage == "characters") {
    p["images"] = opt_text(src.features.image_model_id());
  } else if (stage == "looks") {
    p["frames"] = LOOKS_VLE_FRAMES;
  } else if (stage == "subtitles" && src.media_path) {
    // An edited, added or removed subtitle file beside the media file changes the recipe, so a
    // rescan reads the subtitles again.
    util::json files = util::json::array();
    for (const auto& side : media::find_sidecars(*src.media_path)) {
      struct stat st {};
      if (::stat(side.c_str(), &st) != 0) continue;
      // Modification time is kept in whole nanoseconds: 5 s and 7 ns give 5000000007, so two edits
      // within one second can still differ.
      files.push_back({util::utf8_replace(side.filename().string()), static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // Written even when the list is empty. Without media_path the key is missing, which gives a
    // different code, so codes to be compared must both be made with the path.
    p["sidecars"] = files;
  } else if (stage == "translate") {
    p["model"] = TRANSLATE_MODEL;
    p["into"] = src.settings.search_language;
    p["prompt"] = TRANSLATE_PROMPT_VERSION;
  }
  return p;
}

std::string _code(const util::json& recipe) {
  util::DumpOptions o;
  // Sorted keys make the code independent of the order in which parts were inserted.
  o.sort_keys = true;
  return util::sha1_hex(util::py_dumps(recipe, o)).substr(0, 12);
}

std::string fingerprint(const std::string& stage, const RecipeSource& src) {
  return _code(recipe_of(stage, src));
}

std::set<std::string> fingerprints(const std::string& stage, const RecipeSource& src) {
  util::json today = recipe_of(stage, src);
  std::set<std::string> out{_code(today)};
  // Three codes count as current here: without "fast", with false and with true. Switching speed
  // therefore never turns a finished transcription into an improvement.
  if (stage == "transcribe") {
    for (bool fast : {false, true}) {
      util::json r = today;
      r["fast"] = fast;
      out.insert(_code(r));
    }
  }
  return out;
}

std::string library_steps_recipe(ScanFeatures& features) {
  util::json r = util::json::object();
  r["images"] = opt_text(features.image_model_id());
  r["version"] = LIBRARY_STEPS_VERSION;
  return _code(r);
}

std::string verdict(const std::optional<index::StageRecord>& state, const std::string& stage,
                    const std::set<std::string>& current) {
  if (!state || state->status == "error") return "redo";
  // Tested before the recipe: the version is also part of the code, so a version change would
  // otherwise come out as "improvement".
  if (state->version != STAGE_VERSIONS.at(stage)) return "redo";
  if (!state->recipe) return "current";
  if (current.count(*state->recipe)) return "current";
  return "improvement";
}

std::string verdict(const std::optional<index::StageRecord>& state, const std::string& stage,
                    const std::string& current) {
  return verdict(state, stage, std::set<std::string>{current});
}

}  // namespace reelkit::ingest
