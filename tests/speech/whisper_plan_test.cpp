/*
 * Checks how a speech model, engine and device are chosen for a given PC, using plain data instead
 * of real hardware. The tests that need disk build small fake install folders under a scratch
 * folder, and the engine tests hand in probes that stand for the installed libraries and the list
 * of graphics cards. Most of the tests are tables: each row gives the inputs and the exact result,
 * and rows sit on both sides of a limit so that a moved limit fails. The probes also count how
 * often the cards are listed, so a needless listing fails as well as a wrong choice.
 */
#include "reelkit/speech/whisper_plan.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/support.h"
#include <stdlib.h>

#include <fstream>

namespace reelkit::speech {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch folder. GoogleTest builds a new fixture object per test, so
// nothing on disk is shared between tests, but the rows of one table do share it and have to keep
// apart themselves.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<reelkit::testing::Scratch>("rk-speech");
    dir_ = scratch_->root();
  }
  void TearDown() override { scratch_.reset(); }
  std::unique_ptr<reelkit::testing::Scratch> scratch_;
  // The parent folders come first because ofstream does not create them. The stream is a
  // temporary, closed at the end of its statement, so the file is complete on return. No execute
  // permission is set, so the lookup has to accept a program file without it.
  void touch(const fs::path& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << "#!/bin/sh\n";
  }
  // Takes env by value, so the table row it came from stays unchanged. RK_DATA_DIR is written last
  // and overrides whatever the row holds, which ties the settings to the folder that touch()
  // fills.
  Settings settings(Environment env = {}) {
    env["RK_DATA_DIR"] = dir_.string();
    BuildContext context;
    context.release = false;
    context.compiled = false;
    context.default_data_dir = dir_;
    // Drops the text, so warnings about odd values in a row do not reach the test output.
    context.warn = [](const std::string&) {};
    return build_settings(env, context);
  }
  fs::path dir_;
};

// ---- whisper_cpp_exe ---------------------------------------------------------------------

using WhisperCppExeTest = TempDir;

TEST_F(WhisperCppExeTest, FindsTheNewestBuild) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the models folder
    // nullopt means that no program may be found.
    std::optional<std::string> want;  // relative to the models folder
  };
  // The newest build is listed last in some rows and first in others, so picking by creation order
  // fails. As text b999 beats b1000, since 9 sorts after 1; as numbers 1000 wins. With whole
  // paths, v1.7/ would sort after v1.7.1/, because "/" has a higher character code than ".".
  const std::vector<Case> cases = {
      {"no whisper.cpp folder", {}, std::nullopt},
      {"folder without a build", {"whisper.cpp/readme.txt"}, std::nullopt},
      {"program directly in the folder", {"whisper.cpp/whisper-cli"}, std::nullopt},
      {"program two levels down", {"whisper.cpp/b1/bin/whisper-cli"}, std::nullopt},
      {"build folder without the program", {"whisper.cpp/b1/main"}, std::nullopt},
      {"one build", {"whisper.cpp/b1/whisper-cli"}, "whisper.cpp/b1/whisper-cli"},
      {"newer build wins", {"whisper.cpp/b4000/whisper-cli", "whisper.cpp/b5000/whisper-cli"},
       "whisper.cpp/b5000/whisper-cli"},
      {"version order, not text", {"whisper.cpp/b1000/whisper-cli", "whisper.cpp/b999/whisper-cli"},
       "whisper.cpp/b1000/whisper-cli"},
      {"minor versions as numbers", {"whisper.cpp/v1.10.0/whisper-cli", "whisper.cpp/v1.9.1/whisper-cli"},
       "whisper.cpp/v1.10.0/whisper-cli"},
      // Folder names are compared, not whole paths: "/" must not take part in the order.
      {"a name sorts after its prefix", {"whisper.cpp/v1.7/whisper-cli", "whisper.cpp/v1.7.1/whisper-cli"},
       "whisper.cpp/v1.7.1/whisper-cli"},
      {"a suffixed build sorts last", {"whisper.cpp/b5000-vulkan/whisper-cli", "whisper.cpp/b5000/whisper-cli"},
       "whisper.cpp/b5000-vulkan/whisper-cli"},
      {"a later folder without the program is skipped",
       {"whisper.cpp/b1/whisper-cli", "whisper.cpp/b2/other"}, "whisper.cpp/b1/whisper-cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A models folder per row, named after it, keeps builds of earlier rows out of the search. It
    // is created even when the row has no files, so the first row tests an existing models folder
    // without whisper.cpp in it.
    fs::path models = dir_ / c.name;
    fs::create_directories(models);
    // touch() starts from dir_, not from the models folder, so the row's name has to go in front.
    for (const std::string& f : c.files) touch(fs::path(c.name) / f);
    auto got = whisper_cpp_exe(models);
    if (c.want)
      EXPECT_EQ(got, std::optional<fs::path>(models / *c.want));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

// ---- auto_model --------------------------------------------------------------------------

TEST(AutoModelTest, FollowsMemoryAndCores) {
  // The rows pin two limits. From 8 GB the core count no longer matters: 8.0 GB with 1 core still
  // gets the large model on a card. Below that, base needs both 4 GB and 4 cores, so 7.9 GB with 3
  // cores and 3.9 GB with 16 cores both fall to tiny.
  struct Case {
    double ram;
    int cores;
    const char* want;
    const char* want_cpu;
  };
  // On a graphics card, and on the processor alone, where the large models are marked slow.
  const std::vector<Case> cases = {
      {8.0, 1, "large-v3-turbo", "small"}, {64.0, 32, "large-v3-turbo", "small"}, {7.9, 4, "base", "base"},
      {4.0, 4, "base", "base"},            {7.9, 3, "tiny", "tiny"},              {3.9, 16, "tiny", "tiny"},
      {1.0, 1, "tiny", "tiny"},
  };
  for (const Case& c : cases) {
    // Both hardware flags are off for every device, so the answer has to follow from the device
    // argument and not from the flags.
    Hardware hw{c.cores, c.ram, false, false};
    for (const char* device : {"cuda", "vulkan", "metal"})
      EXPECT_EQ(auto_model(hw, device), c.want) << c.ram << " GB, " << c.cores << " cores, " << device;
    EXPECT_EQ(auto_model(hw, "cpu"), c.want_cpu) << c.ram << " GB, " << c.cores << " cores";
    // The automatic choice never carries the slow warning the settings show beside it.
    for (const auto& option : model_options(hw, "cpu"))
      if (option["recommended"].get<bool>()) {
        EXPECT_TRUE(option["warning"].is_null()) << option["id"];
      }
  }
}

// ---- plan_engine -------------------------------------------------------------------------

struct PlanCase {
  const char* name;
  Environment env;
  // Cores, memory in GB, then the flags for CUDA and for Apple silicon.
  Hardware hw;
  // The owner's preference. nullopt and an empty text both mean automatic, and RK_WHISPER_MODEL in
  // env wins over it.
  std::optional<std::string> model;
  bool fast;
  bool program;                // a whisper.cpp build is installed
  std::vector<int64_t> cards;  // vram_mb of the listed cards
  bool ctranslate2;
  // In order: engine, device, model, threads, compute type, beam size, batch size, processors.
  EnginePlan want;
  // Compared exactly, so a 1 also demands that the listing took place.
  int listings;  // how often the cards may be listed
};

class PlanEngineTest : public TempDir {
 protected:
  EnginePlan plan(const PlanCase& c, int* listed) {
    // All rows of a table share dir_, so a program left by the row before would make "no program"
    // rows find one. Removing a folder that is not there is no error.
    fs::remove_all(dir_ / "models");
    if (c.program) touch("models/whisper.cpp/b1/whisper-cli");
    PlanProbes probes;
    probes.ctranslate2 = c.ctranslate2;
    // Always available, so whether mlx is chosen depends on the engine setting and the hardware
    // alone.
    probes.mlx_available = [] { return true; };
    // Holds c by reference and the caller's counter by pointer. Both outlive the probe, which is
    // used up within this call.
    probes.list_gpus = [&c, listed] {
      ++*listed;
      std::vector<Gpu> gpus;
      for (int64_t mb : c.cards) gpus.push_back(Gpu{0, "card", mb});
      return gpus;
    };
    return plan_engine(settings(c.env), c.hw, c.model, c.fast, probes);
  }
};

const Hardware CPU16{16, 16.0, false, false};
const Hardware CUDA16{16, 16.0, true, false};
// Just under both limits of the automatic choice, 4 cores and 8 GB, so it gets tiny. Its expected
// batch size is 4, where the 16 GB machines get 8 on the processor.
const Hardware SMALL{3, 7.9, false, false};

TEST_F(PlanEngineTest, ChoosesEngineDeviceModelAndTuning) {
  using E = Environment;
  // On the processor, threads are half the cores: 16 gives 8, and 3 gives 1. RK_WHISPER_THREADS
  // replaces that, even with -3, but whisper.cpp on vulkan stays at 4 although 12 is asked. A
  // processors setting of 0 becomes 1. The card limit is 2048 MB: 2047 is listed once and then
  // turned down. A model without a whisper.cpp file, such as large-v2, goes to faster-whisper
  // before the cards are listed.
  const std::vector<PlanCase> cases = {
      // With the CTranslate2 engine available: the rules as they stand on any PC.
      {"cpu default", {}, CPU16, std::nullopt, false, false, {}, true,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"empty preference is auto", {}, SMALL, "", false, false, {}, true,
       {"faster-whisper", "cpu", "tiny", 1, "int8", 1, 4, 1}, 0},
      {"preference used", {}, CPU16, "medium", true, false, {}, true,
       {"faster-whisper", "cpu", "medium", 15, "int8", 1, 8, 1}, 0},
      {"pin wins over preference", E{{"RK_WHISPER_MODEL", "small"}}, CPU16, "tiny", false, false, {}, true,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"cuda", {}, CUDA16, std::nullopt, false, true, {8192}, true,
       {"faster-whisper", "cuda", "large-v3-turbo", 8, "float16", 5, 16, 1}, 0},
      {"card of exactly 2 GB", {}, CPU16, std::nullopt, false, true, {512, 2048}, true,
       {"whisper.cpp", "vulkan", "large-v3-turbo", 4, "q8_0", 1, 8, 1}, 1},
      {"card just below 2 GB", {}, CPU16, std::nullopt, false, true, {2047}, true,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 1},
      {"gpu off lists no cards", E{{"RK_GPU", "false"}}, CPU16, std::nullopt, false, true, {8192}, true,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"no program lists no cards", {}, CPU16, std::nullopt, false, false, {8192}, true,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"device cpu skips whisper.cpp", E{{"RK_WHISPER_DEVICE", "cpu"}}, CPU16, std::nullopt, false, true, {8192},
       true, {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"vulkan asked with cuda", E{{"RK_WHISPER_DEVICE", "vulkan"}}, CUDA16, std::nullopt, false, true, {8192},
       true, {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"cuda asked without cuda", E{{"RK_WHISPER_DEVICE", "cuda"}}, CPU16, std::nullopt, false, false, {}, true,
       {"faster-whisper", "cuda", "large-v3-turbo", 8, "float16", 5, 16, 1}, 0},
      {"explicit whisper.cpp", E{{"RK_WHISPER_ENGINE", "whisper.cpp"}, {"RK_WHISPER_THREADS", "12"},
                                 {"RK_WHISPER_CPP_PROCESSORS", "0"}},
       SMALL, "large-v3", true, true, {}, true, {"whisper.cpp", "vulkan", "large-v3", 4, "q5_0", 1, 4, 1}, 0},
      {"explicit whisper.cpp, processors", E{{"RK_WHISPER_ENGINE", "whisper.cpp"},
                                             {"RK_WHISPER_CPP_PROCESSORS", "3"}},
       CPU16, std::nullopt, false, true, {}, true,
       {"whisper.cpp", "vulkan", "large-v3-turbo", 4, "q8_0", 1, 8, 3}, 0},
      {"explicit whisper.cpp without a file", E{{"RK_WHISPER_ENGINE", "whisper.cpp"},
                                                {"RK_WHISPER_MODEL", "distil-large-v3"}},
       CPU16, std::nullopt, false, true, {}, true,
       {"faster-whisper", "cpu", "distil-large-v3", 8, "int8", 1, 8, 1}, 0},
      {"explicit whisper.cpp without program", E{{"RK_WHISPER_ENGINE", "whisper.cpp"}}, CPU16, std::nullopt,
       false, false, {}, true, {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"explicit mlx", E{{"RK_WHISPER_ENGINE", "mlx"}}, CPU16, std::nullopt, false, false, {}, true,
       {"mlx", "metal", "large-v3-turbo", 8, "int8", 1, 8, 1}, 0},
      {"unknown engine kept", E{{"RK_WHISPER_ENGINE", "other"}, {"RK_WHISPER_THREADS", "-3"}}, CPU16,
       std::nullopt, false, false, {}, true, {"other", "cpu", "small", -3, "int8", 1, 8, 1}, 0},
      {"apple silicon", {}, Hardware{8, 16.0, false, true}, std::nullopt, false, true, {8192}, true,
       {"mlx", "metal", "large-v3-turbo", 4, "int8", 1, 8, 1}, 0},
      // Without CTranslate2: an installed whisper.cpp takes over on the CPU.
      {"no ctranslate2, program", {}, CPU16, std::nullopt, false, true, {}, false,
       {"whisper.cpp", "cpu", "small", 8, "q8_0", 1, 8, 1}, 1},
      {"no ctranslate2, program, threads set", E{{"RK_WHISPER_THREADS", "12"}}, CPU16, std::nullopt, false, true,
       {}, false, {"whisper.cpp", "cpu", "small", 12, "q8_0", 1, 8, 1}, 1},
      // An engine the owner named is kept as named, with the threads asked for.
      {"no ctranslate2, explicit faster-whisper kept", E{{"RK_WHISPER_ENGINE", "faster-whisper"},
                                                         {"RK_WHISPER_THREADS", "12"}},
       CPU16, std::nullopt, false, true, {8192}, false,
       {"faster-whisper", "cpu", "small", 12, "int8", 1, 8, 1}, 0},
      {"no ctranslate2, explicit whisper.cpp without a file not replaced",
       E{{"RK_WHISPER_ENGINE", "whisper.cpp"}, {"RK_WHISPER_MODEL", "distil-large-v3"}}, CPU16, std::nullopt,
       false, true, {}, false, {"faster-whisper", "cpu", "distil-large-v3", 8, "int8", 1, 8, 1}, 0},
      {"no ctranslate2, card still vulkan", {}, CPU16, std::nullopt, false, true, {4096}, false,
       {"whisper.cpp", "vulkan", "large-v3-turbo", 4, "q8_0", 1, 8, 1}, 1},
      {"no ctranslate2, device cpu", E{{"RK_WHISPER_DEVICE", "cpu"}}, SMALL, "small", false, true, {}, false,
       {"whisper.cpp", "cpu", "small", 1, "q8_0", 1, 4, 1}, 0},
      {"no ctranslate2, no program", {}, CPU16, std::nullopt, false, false, {}, false,
       {"faster-whisper", "cpu", "small", 8, "int8", 1, 8, 1}, 0},
      {"no ctranslate2, model without a file", E{{"RK_WHISPER_MODEL", "large-v2"}}, CPU16, std::nullopt,
       false, true, {}, false, {"faster-whisper", "cpu", "large-v2", 8, "int8", 1, 8, 1}, 0},
      {"no ctranslate2, explicit mlx kept", E{{"RK_WHISPER_ENGINE", "mlx"}}, CPU16, std::nullopt, false, true,
       {}, false, {"mlx", "metal", "large-v3-turbo", 8, "int8", 1, 8, 1}, 0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at zero for each row, since plan() only adds to it.
    int listed = 0;
    EnginePlan got = plan(c, &listed);
    // Compared field by field without stopping, so one run shows every field of a row that
    // differs.
    EXPECT_EQ(got.engine, c.want.engine);
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.threads, c.want.threads);
    EXPECT_EQ(got.compute_type, c.want.compute_type);
    EXPECT_EQ(got.beam_size, c.want.beam_size);
    EXPECT_EQ(got.batch_size, c.want.batch_size);
    EXPECT_EQ(got.processors, c.want.processors);
    EXPECT_EQ(listed, c.listings);
  }
}

// Normal indexing takes half the cores, fast indexing all but one, and neither goes below 1. With
// 1 core, 1/2 and 1-1 both give 0 and are raised to 1; with 3 cores the results are 1 and 2; with
// 16 they are 8 and 15.
TEST_F(PlanEngineTest, ThreadsFollowCoresAndFastIndexing) {
  struct Case {
    int cores;
    bool fast;
    int want;
  };
  for (const Case& c : std::vector<Case>{{1, false, 1}, {1, true, 1}, {3, false, 1}, {3, true, 2},
                                         {16, false, 8}, {16, true, 15}}) {
    // The expected plan stays empty because only the threads are read. With CTranslate2 present
    // and no program or card, each row ends on the processor, where the core count matters.
    PlanCase pc{"threads", {}, Hardware{c.cores, 16.0, false, false}, std::nullopt, c.fast, false, {}, true, {}, 0};
    int listed = 0;
    EXPECT_EQ(plan(pc, &listed).threads, c.want) << c.cores << " cores, fast " << c.fast;
  }
}

TEST_F(PlanEngineTest, ModelIdJoinsEngineAndModel) {
  // Only engine and model may show in the id; device, compute type and the tuning numbers leave no
  // trace in it.
  EnginePlan p{"whisper.cpp", "vulkan", "large-v3", 4, "q5_0", 1, 8, 1};
  EXPECT_EQ(p.model_id(), "whisper.cpp:large-v3");
}

// ---- model_options and the tables ---------------------------------------------------------

TEST(ModelOptionsTest, AnnotatesTheCatalogueForThisPc) {
  const std::string slow = "Will be slow on this computer (no supported GPU).";
  util::json cpu = model_options(Hardware{8, 8.0, false, false}, "cpu");
  // Stops the test here on a mismatch, because the checks below address entries by position.
  ASSERT_EQ(cpu.size(), WHISPER_MODELS.size());
  struct Want {
    const char* id;
    bool recommended;
    bool runs_here;
    // Null when there is nothing to warn about. Lack of memory goes before slowness: large-v3
    // needs 10 GB and the PC has 8, so it gets the memory text and not the slow one.
    util::json warning;
  };
  const std::vector<Want> wants = {
      {"tiny", false, true, nullptr},
      {"base", false, true, nullptr},
      {"small", true, true, nullptr},
      {"medium", false, true, slow},
      {"large-v3-turbo", false, true, slow},
      {"large-v3", false, false, "Needs about 10 GB of memory; this computer has 8 GB."},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(cpu[i]["id"], wants[i].id);
    EXPECT_EQ(cpu[i]["recommended"], wants[i].recommended);
    EXPECT_EQ(cpu[i]["runs_here"], wants[i].runs_here);
    EXPECT_EQ(cpu[i]["warning"], wants[i].warning);
  }
  // The expected keys are not in alphabetical order, so this also requires util::json to keep the
  // order in which they were added.
  std::vector<std::string> keys;
  for (auto it = cpu[0].begin(); it != cpu[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "download_mb", "min_ram_gb", "accuracy", "speed_cpu",
                                            "multilingual", "licence", "notes", "recommended", "runs_here",
                                            "warning"}));
  // Entry 5 is large-v3. The whole number has to print as 10 and not 10.0, as the warning text
  // above shows it.
  EXPECT_EQ(util::py_dumps(cpu[5]["min_ram_gb"]), "10");

  // With a card the slow warning must not appear: an entry either runs and has no warning, or
  // lacks memory and says so. 7.9 GB keeps its decimal in the text, while 8.0 above prints as 8.
  for (const char* device : {"vulkan", "cuda", "metal"}) {
    util::json gpu = model_options(Hardware{4, 7.9, false, false}, device);
    for (const auto& o : gpu) {
      if (o["runs_here"].get<bool>())
        EXPECT_TRUE(o["warning"].is_null()) << device << " " << o["id"];
      else
        EXPECT_EQ(o["warning"], "Needs about " + util::py_dumps(o["min_ram_gb"]) +
                                    " GB of memory; this computer has 7.9 GB.");
    }
    EXPECT_EQ(gpu[1]["recommended"], true);  // base on 7.9 GB with 4 cores
  }
}

TEST(SpeechTablesTest, WhisperCppFilesCoverTheCatalogue) {
  std::set<std::string> ids;
  for (const auto& [id, file] : WHISPER_CPP_FILES) {
    ids.insert(id);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(file.name.rfind("ggml-", 0), 0u) << id;
    EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // A SHA-256 is 32 bytes, so 64 hex digits. An empty one is allowed, and also passes the digit
    // check above.
    EXPECT_TRUE(file.sha256.empty() || file.sha256.size() == 64) << id;
  }
  // Equal sets, so a model without a file fails and so does a file for an unknown model. The MLX
  // check below goes one way only: that table may hold further names.
  EXPECT_EQ(ids, MODEL_IDS);
  for (const std::string& id : MODEL_IDS) EXPECT_TRUE(MLX_REPOS.count(id)) << id;
  EXPECT_EQ(MLX_REPOS.at("turbo"), MLX_REPOS.at("large-v3-turbo"));
}

TEST(VulkanGpuTest, GpuSettingGatesTheListing) {
  Settings s;
  int listed = 0;
  // The first card is too small and the second has exactly 2048 MB, so the search has to go past
  // the first one.
  auto cards = [&] {
    ++listed;
    return std::vector<Gpu>{{0, "a", 1024}, {2, "b", 2048}};
  };
  EXPECT_TRUE(vulkan_gpu(s, cards));
  s.gpu = false;
  EXPECT_FALSE(vulkan_gpu(s, cards));
  // Still 1 after two calls: with the GPU setting off, the answer comes without listing the cards.
  EXPECT_EQ(listed, 1);
}

}  // namespace
}  // namespace reelkit::speech
