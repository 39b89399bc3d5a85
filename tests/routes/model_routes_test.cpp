// The model and preference routes on a real scan runner and model registry (providers that
// load nothing): the models answer, saving and applying preferences, the refusals, and the
// clean-up of unused model files.
#include "reelkit/api/routes/model_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/models/hub.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/speech/whisper_plan.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

// The tests compare this list as a vector, so the order counts as well as the names: a member
// added, dropped or moved in the answer fails them. Both the GET and each accepted PUT answer are
// held to it.
const std::vector<std::string> MODELS_KEYS = {
    "selected",        "effective",     "device",       "threads",          "fast_indexing", "describe_shots",
    "describe_shots_active", "find_characters", "find_characters_active", "face_model_installed",
    "search_models",   "search_models_active", "scan_order", "processor", "locked_by_env", "options",
    "effective_downloaded", "effective_download_error"};

// Gives the keys in the order the JSON object iterates them. The expected list is not
// alphabetical, so the comparison rests on the JSON type keeping the order of insertion.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// RouteFixture is constructed first and supplies state, database and an application; this class
// then replaces the application with one that serves the model routes alone.
class ModelRoutes : public ::testing::Test, public RouteFixture {
 protected:
  ModelRoutes() {
    state.prefs = std::make_shared<PreferenceStore>(state.settings.prefs_path());
    ingest::stages::ModelFactories f;
    // The detector holds a dummy object, and its availability is read from face_file at the time
    // of the call, not when the factory is made.
    f.face_detector = [this](const Settings&, int) {
      auto h = std::make_shared<ingest::stages::Held>();
      h->object = std::make_shared<int>(0);
      h->available_fn = [this] { return face_file; };
      return h;
    };
    // The held object is the model's own name, so a test can read back from the transcriber which
    // model was chosen.
    f.transcriber = [this](const Settings&, const std::string& model, bool) {
      ++transcribers;
      auto h = std::make_shared<ingest::stages::Held>();
      h->object = std::make_shared<std::string>(model);
      return h;
    };
    ingest::stages::ModelProbes probes;
    // A fixed machine keeps the "auto" choices the same on every computer that runs the tests. The
    // routes get the same figures further down; change both together.
    probes.hardware = [] { return Hardware{16, 32.0, false, false}; };
    probes.processor = [this] { return processor; };
    // Applying a processor is only recorded: the processor probe goes on answering "auto" whatever
    // was set.
    probes.set_processor = [this](const std::string& c) { processor_set.push_back(c); };
    probes.dml_available = [] { return false; };
    probes.list_gpus = [] { return std::vector<models::Gpu>{}; };
    // The order matters: the runner takes the models as its features, so they are made first, and
    // attach then gives them the finished runner and the database. No ownership passes with those
    // plain pointers.
    models = std::make_shared<ingest::stages::ModelsMixin>(state.settings, ingest::ScanChoices{}, f, probes);
    ingest::RunnerOptions o;
    o.features = models;
    runner = std::make_shared<ingest::IngestRunner>(*state.db, state.settings, std::move(o));
    models->attach(runner.get(), state.db.get());
    state.runner = runner;
    state.models = models;
    api::AppState* st = &state;
    api::Router root;
    // The guards capture a pointer to state. RouteFixture declares app after state, so the
    // application is destroyed before what they point to.
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api::Router settings;
    api::routes::add_model_routes(settings, state, {[] { return Hardware{16, 32.0, false, false}; }});
    api_router.include(settings);
    root.include(api_router);
    // Replaces the application that the base constructor built, and call() goes through whichever
    // one is here. Calling build() in a test would bring back the base routes and lose these.
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }
  // Derived members are destroyed before the base's state. Without these resets, state would keep
  // the runner and models alive after processor_set and the other members their callbacks reach
  // through this.
  ~ModelRoutes() override {
    state.runner.reset();
    state.models.reset();
    runner.reset();
  }

  bool face_file = true;
  int transcribers = 0;
  std::string processor = "auto";
  // Each applied processor in order, repeats included, so a test can tell an application from a
  // mere save.
  std::vector<std::string> processor_set;
  std::shared_ptr<ingest::stages::ModelsMixin> models;
  std::shared_ptr<ingest::IngestRunner> runner;
};

TEST_F(ModelRoutes, TheModelsAnswer) {
  auto r = call("GET", "/api/models");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = parsed(r);
  EXPECT_EQ(keys_of(a), MODELS_KEYS);
  EXPECT_EQ(a["selected"], "auto");
  EXPECT_EQ(a["find_characters_active"], true);
  EXPECT_EQ(a["face_model_installed"], true);
  EXPECT_EQ(a["describe_shots_active"], true);  // 16 threads and 32 GB
  EXPECT_EQ(a["search_models_active"], "standard");
  EXPECT_EQ(a["locked_by_env"], false);
  EXPECT_EQ(a["processor"]["locked_by_env"], false);
  // The order inside the nested object is fixed too: the lock flag comes last.
  EXPECT_EQ(keys_of(a["processor"]).back(), "locked_by_env");
  EXPECT_EQ(a["options"].size(), 6u);
}

TEST_F(ModelRoutes, TheAnswerSaysWhetherTheSpeechModelIsDownloaded) {
  json before = parsed(call("GET", "/api/models"));
  // The resolved model rather than the saved "auto", since it has to be a name in the file table.
  const std::string model = before["effective"];
  ASSERT_TRUE(speech::WHISPER_CPP_FILES.count(model)) << model;
  EXPECT_EQ(before["effective_downloaded"], false);
  EXPECT_EQ(before["effective_download_error"], nullptr);
  // A scan could not download it: the answer says why, instead of a download to come.
  const std::string offline = "couldn't download the speech model (ggml.bin): no network connection";
  // The failing job surfaces as Error, and its text is kept for the next answer. That text joins
  // the label given here, the file name and the reason; the "x" does not appear in it.
  EXPECT_THROW(models->downloads().run("the speech model",
                                       [&]() -> std::string { throw models::HubError("x", "ggml.bin", "no network connection"); }),
               Error);
  EXPECT_EQ(parsed(call("GET", "/api/models"))["effective_download_error"], offline);
  // The file must lie exactly where the hub cache would put this repository, name and revision.
  const auto file = models::HubClient::cache_path(state.settings.models_dir(), speech::WHISPER_CPP_REPO,
                                                  speech::WHISPER_CPP_FILES.at(model).name,
                                                  speech::WHISPER_CPP_REVISION);
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next request. Five bytes are enough: the answer goes by the file's presence and not by its
  // size.
  std::ofstream(file) << "model";
  json present = parsed(call("GET", "/api/models"));
  EXPECT_EQ(present["effective_downloaded"], true);
  EXPECT_EQ(present["effective_download_error"], nullptr);
  // Another model chosen: its file is not there.
  const std::string other = model == "tiny" ? "base" : "tiny";
  ASSERT_EQ(call("PUT", "/api/preferences", json{{"whisper_model", other}}.dump()).status, 200);
  json after = parsed(call("GET", "/api/models"));
  ASSERT_EQ(after["effective"], other);
  EXPECT_EQ(after["effective_downloaded"], false);
}

TEST_F(ModelRoutes, PreferencesAreCheckedSavedAndApplied) {
  struct Case {
    std::string body;
    int status;
    std::string detail;  // for 400
  };
  // Two kinds of refusal: a value of the wrong form is 422, a well-formed but unknown model name
  // is 400. So "xl" gets 400 while 65 letters get 422. A GPU number of one or two digits passes,
  // three digits or none do not. The rows share one fixture, so what an accepted row saves stays
  // for the later ones.
  for (const Case& c : std::vector<Case>{
           {R"({})", 200, ""},
           {R"({"whisper_model": "auto"})", 200, ""},
           {R"({"whisper_model": "Tiny"})", 400, "unknown model: Tiny"},
           {R"({"whisper_model": ""})", 400, "unknown model: "},
           {R"({"whisper_model": "xl"})", 400, "unknown model: xl"},
           {R"({"whisper_model": ")" + std::string(65, 'a') + R"("})", 422, ""},
           {R"({"processor": "gpu:1"})", 200, ""},
           {R"({"processor": "gpu:12"})", 200, ""},
           {R"({"processor": "gpu:123"})", 422, ""},
           {R"({"processor": "GPU:1"})", 422, ""},
           {R"({"processor": "gpu:"})", 422, ""},
           {R"({"describe_shots": null})", 200, ""},
           {R"({"describe_shots": "sometimes"})", 422, ""},
       }) {
    auto r = call("PUT", "/api/preferences", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(parsed(r)["detail"], c.detail) << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(keys_of(parsed(r)), MODELS_KEYS);
    }
  }
  // "gpu:12" was the last processor accepted; the refused rows after it changed neither the saved
  // value nor the one applied.
  EXPECT_EQ(state.prefs->load().processor, "gpu:12");
  EXPECT_EQ(processor_set, (std::vector<std::string>{"gpu:1", "gpu:12"}));

  // One request with three fields, followed to each place it must reach: the answer, the saved
  // preferences, the runner's choices and the speech model.
  auto r = call("PUT", "/api/preferences", R"({"find_characters": "off", "whisper_model": "tiny", "fast_indexing": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = parsed(r);
  EXPECT_EQ(a["find_characters"], "off");
  EXPECT_EQ(a["find_characters_active"], false);
  EXPECT_EQ(a["selected"], "tiny");
  EXPECT_EQ(a["fast_indexing"], true);
  Preferences saved = state.prefs->load();
  EXPECT_EQ(saved.find_characters, "off");
  EXPECT_EQ(saved.whisper_model, "tiny");
  EXPECT_EQ(runner->choices().find_characters, "off");
  // The pair is the model name and the fast indexing flag, both from the request above.
  EXPECT_EQ(models->speech_choice(), (std::pair<std::string, bool>{"tiny", true}));
  EXPECT_EQ(*std::static_pointer_cast<std::string>(models->transcriber()->object), "tiny");
}

// Each request changes only the fields it sends; requests at the same moment must not undo each
// other's choices (each used to load the saved record, change it and save it whole).
TEST_F(ModelRoutes, PreferenceChangesSentTogetherAreAllKept) {
  // Each body changes a different field, so no order of the four requests can excuse a missing
  // one.
  const std::vector<std::string> bodies = {R"({"fast_indexing": true})", R"({"scan_order": "dialogue_first"})",
                                           R"({"describe_shots": "off"})", R"({"find_characters": "off"})"};
  int lost = 0;
  // A lost update depends on timing, so one round proves little.
  for (int round = 0; round < 25; ++round) {
    // Sets each field to something other than what its request will send; otherwise a value left
    // from the round before could hide a loss.
    auto reset = call("PUT", "/api/preferences",
                      R"({"fast_indexing": false, "scan_order": "everything", "describe_shots": "auto", "find_characters": "auto"})");
    ASSERT_EQ(reset.status, 200) << reset.body;
    // Counts one arrival per thread, so the requests start together and not one by one as the
    // threads are created.
    std::latch go(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed.
    std::vector<int> statuses(bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        statuses[i] = call("PUT", "/api/preferences", bodies[i]).status;
      });
    // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    for (auto& t : threads) t.join();
    for (int st : statuses) ASSERT_EQ(st, 200);
    const Preferences saved = state.prefs->load();
    const ingest::ScanChoices running = runner->choices();
    // Saved and running choices are both checked, as a change could reach the file and still be
    // undone in the runner.
    if (!saved.fast_indexing || saved.scan_order != "dialogue_first" || saved.describe_shots != "off" ||
        saved.find_characters != "off" || running.scan_order != "dialogue_first" || running.describe_shots != "off" ||
        running.find_characters != "off" || !running.fast_indexing)
      ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(ModelRoutes, AnUnchangedSearchSetIsNotAppliedButAProcessorAlwaysIs) {
  // Sets the runner apart from the saved preferences: "enhanced" is running while "auto" is saved.
  // Only then can the test see whether the request was applied.
  ingest::ScanChoices c = runner->choices();
  c.search_models = "enhanced";
  runner->set_choices(c);
  auto r = call("PUT", "/api/preferences", R"({"search_models": "auto", "processor": "auto"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runner->choices().search_models, "enhanced");  // the saved value was already "auto"
  // The saved processor already says "auto", yet the one in force may not: it is applied.
  EXPECT_EQ(processor_set, std::vector<std::string>{"auto"});
  // Saved directly, past the route, so the request that follows repeats the saved value and must
  // still apply it.
  Preferences saved = state.prefs->load();
  saved.processor = "cpu";
  state.prefs->save(saved);
  r = call("PUT", "/api/preferences", R"({"processor": "cpu"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(processor_set, (std::vector<std::string>{"auto", "cpu"}));
  // Now the value differs from the saved "auto", so it reaches both the runner and the file.
  r = call("PUT", "/api/preferences", R"({"search_models": "standard"})");
  EXPECT_EQ(runner->choices().search_models, "standard");
  EXPECT_EQ(state.prefs->load().search_models, "standard");
}

TEST_F(ModelRoutes, UnusedModelsAndRemoval) {
  auto r = call("GET", "/api/models/unused");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r), json::parse(R"({"items": [], "old_bytes": 0, "off_bytes": 0})"));
  // An old speech model file: not used by this version at all.
  const auto file = models::HubClient::cache_path(state.settings.models_dir(), "someone/old-model", "model.bin",
                                                  std::string(40, 'a'));
  std::filesystem::create_directories(file.parent_path());
  write_text(file, std::string(1000, 'x'));
  // The cache folder of the whole repository: "someone/old-model" becomes
  // "models--someone--old-model".
  const auto old = state.settings.models_dir() / "models--someone--old-model";
  json items = parsed(call("GET", "/api/models/unused"));
  // An unknown id is no error and frees nothing, while an empty list is refused.
  r = call("POST", "/api/models/remove", R"({"ids": ["no such item"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r), json::parse(R"({"freed": 0})"));
  EXPECT_EQ(call("POST", "/api/models/remove", R"({"ids": []})").status, 422);
  ASSERT_EQ(items["items"].size(), 1u) << items.dump();
  EXPECT_EQ(items["items"][0]["kind"], "old");
  EXPECT_EQ(items["old_bytes"], items["items"][0]["bytes"]);
  std::string id = items["items"][0]["id"];
  // The inner braces make an array of one id. The freed bytes are compared with the size the list
  // reported, not with the 1000 written.
  r = call("POST", "/api/models/remove", json{{"ids", {id}}}.dump());
  EXPECT_EQ(parsed(r)["freed"], items["old_bytes"]);
  // The repository's whole folder goes, not just the file in it.
  EXPECT_FALSE(std::filesystem::exists(old));
}

}  // namespace
}  // namespace reelkit::testing
