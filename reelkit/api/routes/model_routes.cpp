#include "reelkit/api/routes/model_routes.h"

#include <memory>
#include <mutex>

#include "reelkit/api/deps.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/model_inventory.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/speech/whisper_plan.h"

namespace reelkit::api::routes {

namespace {

ingest::stages::ModelsMixin& registry(AppState& st) {
  if (!st.models || !st.runner) throw HttpError(503, "the scan runner isn't running");
  return *st.models;
}

// Whether the speech model the plan would use is already on this computer: a model that is not
// downloads at the next scan, and the settings must not read as if it were in use. Null for an
// engine whose files this build does not keep.
json speech_model_downloaded(const Settings& s, const speech::EnginePlan& plan) {
  if (plan.engine != "whisper.cpp") return nullptr;
  auto file = speech::WHISPER_CPP_FILES.find(plan.model);
  if (file == speech::WHISPER_CPP_FILES.end()) return nullptr;
  return models::default_hub()
      .cached(speech::WHISPER_CPP_REPO, file->second.name, speech::WHISPER_CPP_REVISION, s.models_dir())
      .has_value();
}

json models_answer(AppState& st, const ModelRouteHooks& hooks) {
  const Settings& s = app_settings(st);
  ingest::stages::ModelsMixin& m = registry(st);
  const Hardware hw = hooks.hardware();
  const ingest::ScanChoices choices = st.runner->choices();
  auto [model, fast] = m.speech_choice();
  const speech::EnginePlan plan = speech::plan_engine(s, hw, model, fast);
  auto faces = m.factories().face_detector ? m.face_detector() : nullptr;
  json processor = models::processor_options();
  processor["locked_by_env"] = !s.gpu;
  json answer;
  answer["selected"] = model;
  answer["effective"] = plan.model;
  answer["device"] = plan.device;
  answer["threads"] = plan.threads;
  answer["fast_indexing"] = fast;
  answer["describe_shots"] = choices.describe_shots;
  answer["describe_shots_active"] = m.captions_enabled();
  answer["find_characters"] = choices.find_characters;
  answer["find_characters_active"] = m.characters_enabled();
  answer["face_model_installed"] = faces && faces->available_fn && faces->available_fn();
  answer["search_models"] = choices.search_models;
  answer["search_models_active"] = m.enhanced_search_active() ? "enhanced" : "standard";
  answer["scan_order"] = choices.scan_order;
  answer["processor"] = processor;
  answer["locked_by_env"] = s.whisper_model != "auto";
  answer["options"] = speech::model_options(hw, plan.device);
  answer["effective_downloaded"] = speech_model_downloaded(s, plan);
  // A model that is not here and whose last download failed does not "download at the next
  // scan" as if nothing stood in the way: the panel says why it is missing.
  json failed = nullptr;
  if (answer["effective_downloaded"] == false)
    if (auto why = m.downloads().last_failure("the speech model")) failed = *why;
  answer["effective_download_error"] = failed;
  return answer;
}

}  // namespace

void add_model_routes(Router& r, AppState& state, ModelRouteHooks given) {
  AppState* st = &state;
  if (!given.hardware) given.hardware = [] { return detect_hardware(); };
  auto hooks = std::make_shared<ModelRouteHooks>(std::move(given));

  r.get("/models", [st, hooks](Request&) { return Response::json_body(models_answer(*st, *hooks)); });

  // One change of preferences at a time: each loads the saved record, changes the fields it was
  // sent and saves it whole, and copies the runner's choices the same way; two at once would
  // each save the record without the other's change.
  auto changing = std::make_shared<std::mutex>();
  r.put("/preferences", [st, hooks, changing](Request& req) {
    json body = validate_body(body_record("PreferencesBody"), req);
    std::lock_guard one_at_a_time(*changing);
    auto sent = [&](const char* key) { return body.contains(key) && !body[key].is_null(); };
    if (sent("whisper_model")) {
      const std::string w = body["whisper_model"].get<std::string>();
      if (w != "auto" && !speech::MODEL_IDS.count(w)) throw HttpError(400, "unknown model: " + w);
    }
    ingest::stages::ModelsMixin& m = registry(*st);
    if (!st->prefs) throw HttpError(503, "the preferences aren't available");
    Preferences prefs = st->prefs->load();
    ingest::ScanChoices choices = st->runner->choices();
    if (sent("whisper_model")) prefs.whisper_model = body["whisper_model"].get<std::string>();
    if (sent("fast_indexing")) prefs.fast_indexing = body["fast_indexing"].get<bool>();
    if (sent("describe_shots")) choices.describe_shots = prefs.describe_shots = body["describe_shots"].get<std::string>();
    if (sent("find_characters"))
      choices.find_characters = prefs.find_characters = body["find_characters"].get<std::string>();
    if (sent("scan_order")) choices.scan_order = prefs.scan_order = body["scan_order"].get<std::string>();
    st->runner->set_choices(choices);
    if (sent("search_models") && body["search_models"].get<std::string>() != prefs.search_models) {
      prefs.search_models = body["search_models"].get<std::string>();
      m.set_search_models(prefs.search_models);
    }
    // The processor is applied whenever it is sent, also when the saved choice already says the
    // same: picking "CPU" again must put the picture models on the processor whatever is in
    // force now.
    if (sent("processor")) {
      prefs.processor = body["processor"].get<std::string>();
      m.apply_processor(prefs.processor);
    }
    st->prefs->save(prefs);
    // The runner's own record of the speech choice follows the saved one.
    choices = st->runner->choices();
    choices.whisper_model = prefs.whisper_model;
    choices.fast_indexing = prefs.fast_indexing;
    st->runner->set_choices(choices);
    m.apply_preferences(prefs.whisper_model, prefs.fast_indexing);
    return Response::json_body(models_answer(*st, *hooks));
  });

  r.get("/models/unused", [st](Request&) {
    ingest::stages::ModelsMixin& m = registry(*st);
    ingest::stages::RegistryUse use(app_settings(*st), m);
    auto items = models::find_unused(ingest::stages::model_catalogue(), use);
    int64_t old_bytes = 0, off_bytes = 0;
    for (const auto& item : items) (item.kind == "old" ? old_bytes : off_bytes) += static_cast<int64_t>(item.bytes);
    return Response::json_body(json{{"items", models::as_dicts(items)}, {"old_bytes", old_bytes}, {"off_bytes", off_bytes}});
  });

  r.post("/models/remove", [st](Request& req) {
    json body = validate_body(body_record("RemoveModels"), req);
    ingest::stages::ModelsMixin& m = registry(*st);
    if (st->runner->busy()) throw HttpError(409, "Wait for the scan to finish, then remove model files.");
    m.release_files();
    ingest::stages::RegistryUse use(app_settings(*st), m);
    auto ids = body["ids"].get<std::vector<std::string>>();
    auto freed = models::remove(ingest::stages::model_catalogue(), use, ids);
    return Response::json_body(json{{"freed", static_cast<int64_t>(freed)}});
  });
}

}  // namespace reelkit::api::routes
