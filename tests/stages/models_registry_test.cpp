// The scan model registry with call-recording providers: thread counts, the small-PC test, the
// card test for the model servers, the processor and speech-model changes, the feature
// switches, the search-model sets, the vision servers, the freeing operations and their order,
// and the memory of failed downloads.
#include "reelkit/ingest/stages/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/models/hub.h"
#include "tests/ingest/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace reelkit::ingest::stages {
namespace {

// What the providers were asked to do, in order ("unload face", "stop vle", ...).
struct Calls {
  // Guards the list, so providers may record from more than one thread.
  std::mutex m;
  std::vector<std::string> list;
  void add(const std::string& s) {
    std::lock_guard g(m);
    list.push_back(s);
  }
  // Hands over what was recorded and leaves the list empty, so a check sees only the calls made
  // since the previous take. Tests also call it just to throw away the calls of their set-up.
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(list, {});
  }
};

// A provider that records its freeing; `server`: a real model server object, never started.
std::shared_ptr<Held> recorder(Calls& calls, const std::string& name, bool unload = true, bool server = false,
                               double idle = 300) {
  auto h = std::make_shared<Held>();
  // The object is the provider's name by default. Registry::make replaces it with the thread count
  // for local models and with the model name for speech.
  h->object = std::make_shared<std::string>(name);
  // With unload false the function stays empty, so freeing such a provider leaves no "unload"
  // entry in the list.
  if (unload) h->unload_fn = [&calls, name] { calls.add("unload " + name); };
  // An empty age is recorded as "own", a given one as whole seconds: 120.0 becomes "120". The
  // tests can thus tell a provider's own idle time from one the registry passes in.
  h->unload_idle_fn = [&calls, name](std::optional<double> older) {
    calls.add("idle " + name + " " + (older ? std::to_string(static_cast<int>(*older)) : "own"));
  };
  h->drop_sessions_fn = [&calls, name] { calls.add("drop " + name); };
  h->close_fn = [&calls, name] { calls.add("close " + name); };
  // The server object carries the idle time it was made with, which lets a test read back what the
  // registry later does to it through idle_sec().
  if (server) {
    models::LlamaServerOptions o;
    o.name = name;
    o.idle_sec = idle;
    h->server = models::LlamaServer::make(o);
  }
  return h;
}

// The machine as the registry's probes see it. The probes read these fields at each call, so a
// test may change them after make(). The first three hardware values are cores, RAM in GB and
// CUDA.
struct Machine {
  Hardware hw{16, 32.0, false, false};
  std::string processor = "auto";
  bool dml = false;
  int dml_asked = 0;  // asking loads ONNX Runtime
  std::vector<models::Gpu> gpus;
  std::vector<std::string> processor_set;
};

// Everything one test needs around a registry. The factories and probes capture this object by
// pointer, so it has to stay where it is for as long as the registry lives.
struct Registry {
  Settings settings;
  ScanChoices choices;
  Machine machine;
  Calls calls;
  // Counts the local and speech models built, not the served ones. Atomic because one test has two
  // threads ask for a model at once.
  std::atomic<int> made{0};
  // The arguments of the served models in the order they were built. It has no lock, so servers
  // are to be asked for from one thread.
  std::vector<ServedArgs> served_args;
  bool face_file = true;
  // Declared last and so destroyed first, while the settings, machine and call list that its
  // functions point to still exist.
  std::unique_ptr<ModelsMixin> reg;

  // Builds the registry. A factory the test passes in wins; the empty ones listed below get
  // recording versions. The translator, text embedder and video ranker are not filled in, so a
  // test that needs one must supply it. No factory runs here: a model is built when a test asks
  // for it.
  ModelsMixin& make(ModelFactories extra = {}) {
    ModelFactories f = std::move(extra);
    auto local = [this](const std::string& name) {
      return [this, name](const Settings&, int threads) {
        ++made;
        auto h = recorder(calls, name);
        // Replaces the name with the thread count the registry passed, which threads_of() reads
        // back.
        h->object = std::make_shared<int>(threads);
        // Reads face_file when asked, not when the detector is made, so the flag can change in
        // between.
        if (name == "face") h->available_fn = [this] { return face_file; };
        return h;
      };
    };
    if (!f.embedder) f.embedder = local("embedder");
    if (!f.face_detector) f.face_detector = local("face");
    if (!f.tagger) f.tagger = local("tagger");
    if (!f.captioner) f.captioner = local("captioner");
    if (!f.pe_core) f.pe_core = local("pe");
    if (!f.transcriber)
      f.transcriber = [this](const Settings&, const std::string& model, bool fast) {
        // The recorded name holds the model and the fast flag, so closing a "small" transcriber
        // shows up as "close speech small", or "close speech small fast" in fast mode.
        ++made;
        auto h = recorder(calls, "speech " + model + (fast ? " fast" : ""));
        h->object = std::make_shared<std::string>(model);
        return h;
      };
    auto served = [this](const std::string& name, bool server) {
      return [this, name, server](const ServedArgs& a) {
        // The arguments are kept before the provider is built, so index 0 belongs to the first
        // served model asked for. A model with a server gets no unload function, because freeing
        // it goes through its server.
        served_args.push_back(a);
        return recorder(calls, name, !server, server, a.idle_sec);
      };
    };
    if (!f.recorder) f.recorder = served("records", true);
    if (!f.describer) f.describer = served("moments", true);
    if (!f.video_embedder) f.video_embedder = served("vle", true);
    if (!f.query_embedder) f.query_embedder = served("vle_query", true);
    if (!f.enhanced_text) f.enhanced_text = served("text", true);
    if (!f.reranker) f.reranker = served("rerank", true);
    ModelProbes p;
    p.hardware = [this] { return machine.hw; };
    p.processor = [this] { return machine.processor; };
    // Records the choice and also makes it the one the processor probe returns from then on, as a
    // stored preference would be.
    p.set_processor = [this](const std::string& c) {
      machine.processor_set.push_back(c);
      machine.processor = c;
    };
    // Counts the questions, so a test can show that the registry decided without asking.
    p.dml_available = [this] {
      ++machine.dml_asked;
      return machine.dml;
    };
    p.list_gpus = [this] { return machine.gpus; };
    reg = std::make_unique<ModelsMixin>(settings, choices, std::move(f), std::move(p));
    return *reg;
  }
  // The cast is unchecked. It is valid only for models built by the local factories above; the
  // object of a speech or served model is a string.
  int threads_of(const std::shared_ptr<Held>& h) { return *std::static_pointer_cast<int>(h->object); }
};

TEST(ModelRegistry, ThreadCount) {
  struct Case {
    int setting, cores;
    bool fast;
    int want;
  };
  // A set count wins in both modes. With 0 the count comes from the cores: half of them normally,
  // all but one in fast mode, and at least 1. So 8 cores give 4 or 7, 3 cores give 1 or 2, and 1
  // core gives 1 in both modes, where the sums alone would give 0.
  for (const Case& c : std::vector<Case>{{3, 16, false, 3}, {3, 16, true, 3}, {0, 8, false, 4}, {0, 8, true, 7},
                                         {0, 1, false, 1}, {0, 1, true, 1}, {0, 3, false, 1}, {0, 3, true, 2}}) {
    Registry r;
    r.settings.whisper_threads = c.setting;
    r.machine.hw.cpu_cores = c.cores;
    r.choices.fast_indexing = c.fast;
    EXPECT_EQ(r.make().threads(), c.want) << c.setting << " " << c.cores << " " << c.fast;
  }
}

TEST(ModelRegistry, ModelsKeepTheThreadCountTheyWereMadeWith) {
  Registry r;
  auto& m = r.make();
  EXPECT_EQ(r.threads_of(m.embedder()), 8);
  EXPECT_EQ(r.threads_of(m.face_detector()), 8);
  m.apply_preferences("auto", true);
  // 16 cores give 8 threads normally and 15 in fast mode. The tagger is first made after the
  // switch and gets 15, while the embedder already exists and is handed out again with its 8.
  EXPECT_EQ(r.threads_of(m.tagger()), 15);
  EXPECT_EQ(r.threads_of(m.embedder()), 8);
}

TEST(ModelRegistry, SmallPcAndCardForModelServers) {
  // The limit is 12 GB, and exactly 12.0 no longer counts as small.
  for (auto [ram, small] : std::vector<std::pair<double, bool>>{{11.9, true}, {12.0, false}, {64.0, false}}) {
    Registry r;
    r.machine.hw.ram_gb = ram;
    EXPECT_EQ(r.make().small_pc(), small) << ram;
  }
  struct Case {
    bool gpu_setting;
    std::string processor;
    bool cuda, apple, dml, listed, want;
  };
  // Switching the GPU off or choosing "cpu" overrules any card. Otherwise CUDA or Apple silicon is
  // enough alone, while DirectML counts only together with a listed card: either of the two
  // without the other gives false.
  for (const Case& c : std::vector<Case>{{false, "auto", true, false, false, false, false},
                                         {true, "cpu", false, true, false, false, false},
                                         {true, "auto", false, false, true, false, false},
                                         {true, "auto", false, false, true, true, true},
                                         {true, "gpu:1", true, false, false, false, true},
                                         {true, "auto", false, true, false, false, true},
                                         {true, "auto", false, false, false, true, false}}) {
    Registry r;
    r.settings.gpu = c.gpu_setting;
    r.machine.processor = c.processor;
    r.machine.hw.cuda = c.cuda;
    r.machine.hw.apple_silicon = c.apple;
    r.machine.dml = c.dml;
    if (c.listed) r.machine.gpus = {{0, "card", 8192}};
    EXPECT_EQ(r.make().gpu_for_llama(), c.want) << c.gpu_setting << c.processor << c.cuda << c.apple << c.dml;
    // Without a card there is nothing for DirectML to run on: ONNX Runtime is not loaded to ask.
    if (!c.listed) {
      EXPECT_EQ(r.machine.dml_asked, 0) << c.gpu_setting << c.processor << c.cuda << c.apple << c.dml;
    }
  }
}

TEST(ModelRegistry, ProcessorChoiceFreesTheImageModelsOnly) {
  Registry r;
  // With the GPU switched off, a request for "gpu:1" is stored as "cpu", which the first check
  // below shows.
  r.settings.gpu = false;
  auto& m = r.make();
  m.apply_processor("gpu:1");  // nothing made yet: only the preference changes
  EXPECT_EQ(r.machine.processor_set, std::vector<std::string>{"cpu"});
  EXPECT_TRUE(r.calls.take().empty());
  auto embedder = m.embedder();
  m.face_detector();
  m.tagger();
  m.captioner();
  m.apply_processor("auto");
  // The face detector and tagger are unloaded, but the embedder only drops its sessions and stays
  // the same object for those who hold it. The captioner was made too and must not appear here.
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"unload face", "unload tagger", "drop embedder"}));
  EXPECT_EQ(m.embedder(), embedder);
}

TEST(ModelRegistry, SpeechChoiceReplacesTheTranscriberOnlyWhenItChanges) {
  Registry r;
  r.choices.whisper_model = "small";
  auto& m = r.make();
  auto first = m.transcriber();
  // The same model and the same mode: the transcriber must survive, since replacing it would mean
  // loading the model again for nothing.
  m.apply_preferences("small", false);
  EXPECT_EQ(m.transcriber(), first);
  EXPECT_TRUE(r.calls.take().empty());
  m.apply_preferences("tiny", false);
  // The old transcriber is closed by the change itself, before anyone asks for a new one. The new
  // one is built at the next transcriber() call.
  EXPECT_EQ(r.calls.take(), std::vector<std::string>{"close speech small"});
  auto second = m.transcriber();
  EXPECT_NE(second, first);
  EXPECT_EQ(*std::static_pointer_cast<std::string>(second->object), "tiny");
}

TEST(ModelRegistry, TwoThreadsGetOneEmbedder) {
  Registry r;
  auto& m = r.make();
  // Each thread writes only its own pointer, and both are read after the joins, so the test itself
  // adds no race.
  std::shared_ptr<Held> a, b;
  std::thread t1([&] { a = m.embedder(); });
  std::thread t2([&] { b = m.embedder(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Equal pointers alone would not show a second embedder that was built and thrown away; the
  // count of 1 does.
  EXPECT_EQ(r.made.load(), 1);
}

TEST(ModelRegistry, AModelNotInThisBuildSaysSo) {
  Registry r;
  auto& m = r.make();
  try {
    // make() leaves the translator factory empty, so asking for the model throws instead of
    // returning null. FAIL() returns from the test without throwing, so the catch below cannot
    // swallow it.
    m.translator();
    FAIL();
  } catch (const ModelNotInBuild& e) {
    EXPECT_STREQ(e.what(), "the translation model is not in this build");
  }
}

TEST(FeatureSwitches, Characters) {
  struct Case {
    std::string choice;
    bool face_file;
    int cores;
    double ram;
    bool cuda, want;
  };
  // "on" needs only the face model's file, even with 1 core and 2 GB. "auto" needs the file and
  // either CUDA or at least 4 cores with 8 GB: 3 cores or 7.9 GB are refused, yet 2 cores and 4 GB
  // pass with CUDA. Without the file the answer is no, whatever the machine.
  for (const Case& c : std::vector<Case>{{"on", false, 16, 32, false, false},
                                         {"on", true, 1, 2, false, true},
                                         {"auto", true, 4, 8.0, false, true},
                                         {"auto", true, 4, 7.9, false, false},
                                         {"auto", true, 3, 32, false, false},
                                         {"auto", true, 2, 4, true, true},
                                         {"auto", false, 16, 32, true, false}}) {
    Registry r;
    r.choices.find_characters = c.choice;
    r.face_file = c.face_file;
    r.machine.hw = {c.cores, c.ram, c.cuda, false};
    EXPECT_EQ(r.make().characters_enabled(), c.want) << c.choice << c.face_file << c.cores << c.ram << c.cuda;
  }
  Registry off;
  off.choices.find_characters = "off";
  EXPECT_FALSE(off.make().characters_enabled());
  // "off" has to be answered before the detector is asked for its file, because asking would build
  // it.
  EXPECT_EQ(off.made.load(), 0) << "no face detector is made when the choice is off";
}

TEST(FeatureSwitches, CaptionsRecordsAndMoments) {
  struct Case {
    std::string describe;
    int cores;
    double ram;
    bool llama, card, captions, records;
  };
  // "on" gives captions on any machine here, even without llama, while "auto" refuses the 7.9 GB
  // and the 6-core machines. Records need more: "on", llama and a card together. The first row has
  // llama and a card but stays without records because its choice is "auto".
  for (const Case& c : std::vector<Case>{{"auto", 8, 8.0, true, true, true, false},
                                         {"auto", 8, 7.9, true, false, false, false},
                                         {"auto", 6, 16, true, false, false, false},
                                         {"on", 1, 2, true, false, true, false},
                                         {"on", 1, 2, true, true, true, true},
                                         {"on", 8, 16, false, true, true, false},
                                         {"off", 16, 64, true, true, false, false}}) {
    Registry r;
    r.choices.describe_shots = c.describe;
    r.settings.llama = c.llama;
    r.machine.hw = {c.cores, c.ram, false, false};
    // CUDA is false in these rows, so a card takes both parts: DirectML available and a GPU in the
    // list.
    if (c.card) {
      r.machine.dml = true;
      r.machine.gpus = {{0, "card", 8192}};
    }
    auto& m = r.make();
    EXPECT_EQ(m.captions_enabled(), c.captions) << c.describe << c.cores << c.ram;
    EXPECT_EQ(m.records_enabled(), c.records) << c.describe << c.llama << c.card;
    // Moments follow the same rule as records, so both are compared with one column.
    EXPECT_EQ(m.moments_enabled(), c.records);
  }
}

TEST(FeatureSwitches, SearchSetTranslationAndLooks) {
  struct Case {
    std::string search, translate;
    bool llama, card, given_text, enhanced, translation, looks;
  };
  // "auto" picks the enhanced set only with a card, while "enhanced" also works without one; both
  // need llama. An unknown choice such as "odd" acts like "auto". Translation on "auto" follows
  // the enhanced set, but "on" and "off" decide by themselves. Looks need the enhanced set and a
  // card, so "enhanced" without a card has none.
  for (const Case& c : std::vector<Case>{
           {"auto", "auto", true, true, false, true, true, true},
           {"auto", "auto", true, false, false, false, false, false},
           {"enhanced", "auto", true, false, false, true, true, false},
           {"standard", "auto", true, true, false, false, false, false},
           {"enhanced", "auto", false, true, false, false, false, false},
           {"odd", "auto", true, true, false, true, true, true},
           {"standard", "on", true, false, false, false, true, false},
           {"enhanced", "off", true, true, false, true, false, true},
       }) {
    Registry r;
    r.choices.search_models = c.search;
    r.settings.translate_dialogue = c.translate;
    r.settings.llama = c.llama;
    if (c.card) r.machine.hw.cuda = true;
    auto& m = r.make();
    EXPECT_EQ(m.enhanced_search_active(), c.enhanced) << c.search << c.llama << c.card;
    EXPECT_EQ(m.translation_enabled(), c.translation) << c.search << c.translate;
    EXPECT_EQ(m.looks_enabled(), c.looks) << c.search << c.card;
    // The reranker belongs to the enhanced set. With the standard set the registry returns null,
    // so callers must check for it.
    EXPECT_EQ(m.reranker() != nullptr, c.enhanced);
  }
}

TEST(SearchModels, SwitchingSetsClearsMeaningStepsOnce) {
  ingest::testing::IndexFixture fx;
  auto lib = fx.library(fx.media_folder());
  auto id = fx.asset(lib.id, "/m/a.mkv");
  // Two steps that depend on the text embeddings and one that does not, all marked done.
  for (const char* s : {"semantic", "exchanges", "transcribe"}) fx.step(id, s, 1, "done");
  Registry r;
  r.choices.search_models = "standard";
  auto& m = r.make();
  // The registry clears steps in this database, so it has to be attached before the set is
  // switched.
  m.attach(nullptr, fx.db.get());
  reelkit::testing::LogCapture log("reelkit.ingest.stages.models");
  // Choosing the set already in use reports no change and must leave the finished steps alone.
  EXPECT_FALSE(m.set_search_models("standard"));
  EXPECT_TRUE(m.set_search_models("enhanced"));
  auto rows = fx.db->session([&](index::Connection& c) { return index::stage_states(c, id); });
  // The sum is 0 only if both steps are gone, so the next scan does them again. The transcription
  // does not depend on the search models and keeps its row.
  EXPECT_EQ(rows.count("semantic") + rows.count("exchanges"), 0u);
  EXPECT_EQ(rows.count("transcribe"), 1u);
  EXPECT_EQ(log.count("search models now enhanced; text re-embeds on next scan"), 1u);
  // Switching back is a change of its own: it returns true and logs again, although the first
  // switch left no meaning steps to clear.
  EXPECT_TRUE(m.set_search_models("standard"));
  EXPECT_EQ(log.count("search models now standard; text re-embeds on next scan"), 1u);
}

TEST(VisionServers, SlotsMemoryAndIdleTimes) {
  struct Case {
    std::vector<int64_t> cards;
    int parallel;
    std::optional<int64_t> vram;
  };
  // The largest card decides, not the first and not the sum: 4096 and 12288 give 12288. From 12000
  // MB there are 8 slots, from 6000 there are 4, and below that or without a card 2. Without a
  // card the memory is empty, not 0.
  for (const Case& c : std::vector<Case>{{{}, 2, std::nullopt},
                                         {{4096, 12288}, 8, 12288},
                                         {{12000}, 8, 12000},
                                         {{11999}, 4, 11999},
                                         {{6000}, 4, 6000},
                                         {{5999}, 2, 5999}}) {
    Registry r;
    for (size_t i = 0; i < c.cards.size(); ++i) r.machine.gpus.push_back({static_cast<int>(i), "card", c.cards[i]});
    auto& m = r.make();
    m.video_embedder();
    m.recorder();
    // The video embedder was asked for first, so index 0 holds its arguments and index 1 the
    // recorder's.
    ASSERT_EQ(r.served_args.size(), 2u);
    EXPECT_EQ(r.served_args[0].parallel, c.parallel);
    EXPECT_EQ(r.served_args[1].vram_mb, c.vram);
  }
  Registry r;
  // Two different values, so that a mix-up of the two settings shows.
  r.settings.model_idle_unload_sec = 1800;
  r.settings.search_model_idle_sec = 300;
  auto& m = r.make();
  // The second call returns the first server, which is why only two sets of arguments exist below:
  // the recorder's and the query embedder's.
  EXPECT_EQ(m.recorder(), m.recorder());
  m.query_embedder();
  ASSERT_EQ(r.served_args.size(), 2u);
  EXPECT_EQ(r.served_args[0].idle_sec, 1800);
  EXPECT_EQ(r.served_args[1].idle_sec, 300);
  EXPECT_TRUE(r.served_args[1].text_only);
}

TEST(VisionServers, StopLlamaKeepsWhatIsAsked) {
  Registry r;
  auto& m = r.make();
  m.stop_llama();  // nothing made yet
  auto records = m.recorder();
  auto vle = m.video_embedder();
  auto query = m.query_embedder();
  // Own stops record the order.
  for (auto& [h, name] : std::vector<std::pair<std::shared_ptr<Held>, std::string>>{
           {records, "records"}, {vle, "vle"}, {query, "vle_query"}})
    h->own_stop = [&calls = r.calls, name = name] { calls.add("stop " + name); };
  r.calls.take();
  // The names are those of servers to keep running; the others are stopped in the order shown.
  m.stop_llama({"records"});
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"stop vle", "stop vle_query"}));
  m.stop_llama({"nothing"});
  // A name that matches no server protects none. The servers stopped before are still held by the
  // registry, so they are asked to stop again.
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"stop records", "stop vle", "stop vle_query"}));
}

TEST(Freeing, FreeModelsCountsEmbedderPeCoreAndServersNotTheRanker) {
  Registry r;
  r.machine.hw.cuda = true;
  r.choices.search_models = "enhanced";
  ModelFactories f;
  // This factory calls back into the registry for two other models while the ranker is being made,
  // so the registry must allow such nested calls without blocking itself.
  f.video_ranker = [&r](ModelsMixin& m) {
    m.pe_core();
    m.query_embedder();
    auto h = std::make_shared<Held>();
    h->object = std::make_shared<std::string>("ranker");
    return h;
  };
  auto& m = r.make(f);
  EXPECT_EQ(m.free_models(), 0);
  m.embedder();
  m.reranker();
  ASSERT_NE(m.video_ranker(), nullptr);
  EXPECT_EQ(m.video_ranker(), m.video_ranker());
  r.calls.take();
  // The 4 are the embedder, the PE core and the servers of the query embedder and the reranker.
  // The ranker is built from models already counted and adds nothing.
  EXPECT_EQ(m.free_models(), 4);
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"unload embedder", "unload pe"}));
  // Freeing unloads the models but keeps their objects, so a second call finds the same 4.
  EXPECT_EQ(m.free_models(), 4);
}

TEST(Freeing, ReleaseGpuModelsAndIdleUnloadOrder) {
  Registry r;
  auto& m = r.make();
  // With nothing made, both calls must do nothing; above all they must not build a model just to
  // free it.
  m.release_gpu_models();
  m.unload_idle_models();
  EXPECT_TRUE(r.calls.take().empty());
  m.embedder();
  m.face_detector();
  m.tagger();
  m.pe_core();
  m.release_gpu_models();
  // The embedder comes last and only drops its sessions, while the other three are unloaded whole.
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"unload face", "unload tagger", "unload pe", "drop embedder"}));
  m.unload_idle_models();
  // With no editing program open the registry passes no age, so each model applies its own idle
  // time. The face detector and tagger are not part of the idle round.
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"idle embedder own", "idle pe own"}));
  m.follow_editing("Premiere Pro");
  m.unload_idle_models();
  // While an editing program is open, the registry passes 120 seconds instead.
  EXPECT_EQ(r.calls.take(), (std::vector<std::string>{"idle embedder 120", "idle pe 120"}));
}

TEST(Freeing, FollowEditingShortensServersAndLogsChangesOnce) {
  Registry r;
  auto& m = r.make();
  reelkit::testing::LogCapture log("reelkit.ingest.stages.models");
  // Changed after make(): the registry reads the settings when it builds a server, so the next one
  // gets 60.
  r.settings.model_idle_unload_sec = 60;
  auto slow = m.recorder();  // built with 60 s
  m.follow_editing("Premiere Pro");
  EXPECT_EQ(log.count("Premiere Pro is open: search models are freed sooner"), 1u);
  // The short time is a ceiling, not a replacement: a server already at 60 s stays there and is
  // not raised to 120.
  EXPECT_EQ(slow->server->idle_sec(), 60);
  r.settings.model_idle_unload_sec = 300;
  auto later = m.video_embedder();  // made while the program is open
  // A server made while the program is open starts with its full time. The next follow_editing()
  // call shortens it to 120, even though the program is the same and nothing new is logged.
  EXPECT_EQ(later->server->idle_sec(), 300);
  m.follow_editing("Premiere Pro");
  EXPECT_EQ(log.count("search models are freed sooner"), 1u);
  EXPECT_EQ(later->server->idle_sec(), 120);
  m.follow_editing(std::nullopt);
  EXPECT_EQ(log.count("no editing app open any more"), 1u);
  // Closing the program gives the server back the 300 s it was built with.
  EXPECT_EQ(later->server->idle_sec(), 300);
  EXPECT_EQ(m.editing(), std::nullopt);
}

TEST(Freeing, ReleaseFilesEmptiesTheServedTableButKeepsTheTranslator) {
  Registry r;
  ModelFactories f;
  f.translator = [&r](const ServedArgs&) { return recorder(r.calls, "translate"); };
  auto& m = r.make(f);
  auto translator = m.translator();
  auto records = m.recorder();
  auto speech = m.transcriber();
  m.face_detector();
  r.calls.take();
  EXPECT_TRUE(m.release_files());
  auto calls = r.calls.take();
  // The list is searched, not compared whole, so this test sets no order for the closing. "auto"
  // is the default speech choice, passed on as the model name.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close speech auto"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "unload face"), calls.end());
  // The old recorder and transcriber are still held by this test, so a new object cannot land at
  // the same address and pass for the old one.
  EXPECT_NE(m.recorder(), records);
  EXPECT_NE(m.transcriber(), speech);
  EXPECT_EQ(m.translator(), translator);
}

TEST(DownloadFailures, OneSentenceRememberedForAFewMinutes) {
  // The clock is a variable that the function below reads by reference, so the test moves time by
  // assigning to it.
  double now = 1000;
  DownloadFailures d(300, [&] { return now; });
  int runs = 0;
  // A step whose model's download finds no hub: the first fails on its way, the next are
  // refused at once with the same sentence.
  reelkit::testing::Scratch cache("rk-refused-cache");
  // Nothing is expected to listen on a free local port, so the connection fails without leaving
  // this machine.
  const models::HubClient hub("http://127.0.0.1:" + std::to_string(reelkit::testing::free_port()));
  auto offline = [&]() -> std::string {
    // Counted before the fetch, so attempts that fail are counted too.
    ++runs;
    hub.fetch("stand-in/speech", "ggml-base-q8_0.bin", "0123456789abcdef0123456789abcdef01234567", cache.root());
    return "downloaded";
  };
  const std::string sentence = "couldn't download the speech model (ggml-base-q8_0.bin): no network connection";
  for (int i = 0; i < 3; ++i) {
    try {
      d.run("the speech model", offline);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), sentence);
      EXPECT_EQ(e.kind(), ErrorKind::unavailable);
    }
    if (i < 2) now += 100;
  }
  // The attempts were at 1000, 1100 and 1200. All three entered the step, so run() does not skip a
  // step whose model is remembered as failed; the refusal comes when the step reaches for the
  // download.
  EXPECT_EQ(runs, 3);
  // A step that does not reach for the model runs as usual, and the memory stays.
  EXPECT_EQ(d.run("the speech model", [] { return std::string("skipped: no audio"); }), "skipped: no audio");
  EXPECT_EQ(d.missing(), std::vector<std::string>{sentence});
  EXPECT_EQ(d.run("the voice model", [] { return std::string("ok"); }), "ok");
  // The time runs from the first failure at 1000. The refusals at 1100 and 1200 do not renew it:
  // counted from 1200 only 101 s would have passed, and the sentence would still be listed.
  now = 1301;  // 301 s after the failure: tried again
  EXPECT_TRUE(d.missing().empty());
  // The settings still say the last try failed, until one succeeds.
  EXPECT_EQ(d.last_failure("the speech model"), sentence);
  EXPECT_EQ(d.last_failure("the voice model"), std::nullopt);
  EXPECT_THROW(d.run("the speech model", offline), Error);
  // The memory had run out, so this was a real new try. Its failure is remembered from 1301.
  EXPECT_EQ(runs, 4);
  // Other errors pass unchanged and are not remembered.
  EXPECT_THROW(d.run("the picture model", []() -> std::string { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
  // The one entry is the speech model's failure at 1301; the picture model's error added none.
  EXPECT_EQ(d.missing().size(), 1u);
  // A step that needed the model and succeeded: nothing failed any more.
  now = 1700;
  // 1700 is 399 s after the last failure, past the 300 s. The success also clears the older record
  // that last_failure() keeps after missing() has let go of it.
  EXPECT_EQ(d.run("the speech model", [] { return std::string("ok"); }), "ok");
  EXPECT_EQ(d.last_failure("the speech model"), std::nullopt);
}

// The scan's card lists the remembered sentences in one order whichever step failed first.
TEST(DownloadFailures, MissingListsTheModelsInOneOrder) {
  for (const bool speech_first : {true, false}) {
    double now = 1000;
    DownloadFailures d(300, [&] { return now; });
    auto offline = [](const std::string& file) {
      // The sentence is built from the name given to run(), the file and the reason. The first
      // text, "offline", does not appear in it.
      return [file]() -> std::string { throw models::HubError("offline", file, "no network connection"); };
    };
    const std::vector<std::pair<std::string, std::string>> order =
        speech_first ? std::vector<std::pair<std::string, std::string>>{{"the speech model", "s.bin"},
                                                                        {"the picture model", "p.onnx"}}
                     : std::vector<std::pair<std::string, std::string>>{{"the picture model", "p.onnx"},
                                                                        {"the speech model", "s.bin"}};
    for (const auto& [model, file] : order) {
      EXPECT_THROW(d.run(model, offline(file)), Error);
      // The two failures get different times, so a list sorted by time would differ between the
      // two rounds. Both stay well inside the 300 s.
      now += 1;
    }
    EXPECT_EQ(d.missing(), (std::vector<std::string>{
                               "couldn't download the picture model (p.onnx): no network connection",
                               "couldn't download the speech model (s.bin): no network connection"}))
        << "speech first: " << speech_first;
  }
}

// The check the audio prepared ahead makes: the remembered sentence while it is remembered, for
// that model only, without running anything.
TEST(DownloadFailures, CheckThrowsWhatRunWouldThrowAtOnce) {
  double now = 1000;
  DownloadFailures d(300, [&] { return now; });
  d.check("the speech model");  // nothing known yet
  EXPECT_THROW(d.run("the speech model",
                     []() -> std::string {
                       throw models::HubError("couldn't download x", "ggml-base-q8_0.bin", "no network connection");
                     }),
               Error);
  struct Case {
    std::string name;
    std::string model;
    double at;
    std::string want;
  };
  // The failure happened at 1000. At 1200 it is 200 s old and still thrown, at 1301 it is 301 s
  // old and forgotten. The times rise from row to row because the rows share one DownloadFailures
  // and one clock.
  const std::vector<Case> cases = {
      {"remembered", "the speech model", 1200,
       "couldn't download the speech model (ggml-base-q8_0.bin): no network connection"},
      {"another model", "the voice model", 1200, "(nothing)"},
      {"forgotten", "the speech model", 1301, "(nothing)"},
  };
  for (const auto& c : cases) {
    now = c.at;
    // Stays like this when check() returns normally, so throwing and not throwing are compared in
    // the same way.
    std::string got = "(nothing)";
    try {
      d.check(c.model);
    } catch (const Error& e) {
      got = e.what();
      EXPECT_EQ(e.kind(), ErrorKind::unavailable) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace reelkit::ingest::stages

namespace reelkit::ingest::stages {
namespace {

// A text embedder whose server fails to start the first `failures` times.
class StartingEmbedder : public PassageEmbedder {
 public:
  // With other set, the failures are of a different type than LlamaUnavailable, which the registry
  // must treat differently.
  explicit StartingEmbedder(int failures, bool other = false) : failures_(failures), other_(other) {}
  std::string model_id() const override { return "e5-test"; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    ++calls;
    // Counts down on each call: with 1, the first call throws and leaves 0, and the second goes
    // through.
    if (failures_-- > 0) {
      if (other_) throw std::runtime_error("bad request");
      throw models::LlamaUnavailable("the text embeddings server didn't start");
    }
    // One row per text with a single column, so the caller can check the number of rows.
    return models::Matrix{texts.size(), 1, std::vector<float>(texts.size(), 1.0f)};
  }
  int calls = 0;

 private:
  int failures_;
  bool other_;
};

TEST(VisionServers, EmbedAfterVisionStopsTheVisionServersOnceWhenTheEmbedderCannotStart) {
  struct Case {
    int failures;
    bool other;
    int calls, stops;
    bool throws;
  };
  // Only a server that cannot start makes the registry stop the vision servers and try again, and
  // only once. With 1 failure the second call succeeds after one stop. With 2 the second failure
  // reaches the caller without a third call. Another error passes straight through: one call, no
  // stop.
  for (const Case& c : std::vector<Case>{{0, false, 1, 0, false},
                                         {1, false, 2, 1, false},
                                         {2, false, 2, 1, true},
                                         {1, true, 1, 0, true}}) {
    Registry r;
    auto embedder = std::make_shared<StartingEmbedder>(c.failures, c.other);
    ModelFactories f;
    f.text_embedder = [embedder](const Settings&, int) {
      auto h = std::make_shared<Held>();
      // Offered under the interface type, which is how the registry knows the embedder; the test
      // keeps its own pointer to read the call count.
      h->offer<PassageEmbedder>(embedder);
      return h;
    };
    auto& m = r.make(f);
    int stops = 0;
    // Asking for the recorder puts a vision server in the registry; without one there would be
    // nothing to stop. Its real server never runs, so the stop is counted here instead.
    m.recorder()->own_stop = [&stops] { ++stops; };
    if (c.throws) {
      EXPECT_ANY_THROW(m.embed_after_vision({"a", "b"}));
    } else {
      EXPECT_EQ(m.embed_after_vision({"a", "b"}).rows, 2u);
    }
    EXPECT_EQ(embedder->calls, c.calls) << c.failures << c.other;
    EXPECT_EQ(stops, c.stops) << c.failures << c.other;
  }
}

}  // namespace
}  // namespace reelkit::ingest::stages
