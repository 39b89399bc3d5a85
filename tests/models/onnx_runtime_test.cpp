/*
 * Runs the ONNX Runtime wrapper against the real shared library and small model files, from
 * loading the library through opening sessions to running them and reading the tensors that come
 * back. Most tests share one library object and open single-threaded CPU sessions on it; those
 * about a failed or first load use a library object or process of their own. A library that can't
 * be loaded surfaces as OrtUnavailable, a refusal by the runtime as OrtError. Pool threads and
 * load helpers are counted across the process, so a test that starts them must wait until they are
 * gone before it ends.
 */
#include "reelkit/models/onnx_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "reelkit/util/crypto.h"
#include "reelkit/util/process.h"
#include "reelkit/util/walk_away.h"
#include "tests/models/support.h"
#include "tests/support/threads.h"
#include "tests/support/held_file.h"

namespace reelkit::models {
namespace {

using test::model_path;

// Opened at the first call and kept for the rest of the process, so the tests share one loaded
// library. Effects of a first load can therefore not be observed through it.
std::shared_ptr<OrtLibrary> shipped() {
  static auto lib = OrtLibrary::open({test::ort_library_path()});
  return lib;
}

// One thread means the caller does the work and no pool threads are made, so tests that count
// threads start from a steady number. They raise intra_op_threads themselves when they want a
// pool.
SessionOptions cpu_options() {
  SessionOptions o;
  o.intra_op_threads = 1;
  o.inter_op_threads = 1;
  o.cpu_mem_arena = false;
  o.mem_pattern = false;
  return o;
}

TEST(OrtLibraryTest, LoadsTheShippedLibrary) {
  auto lib = shipped();
  ASSERT_TRUE(lib->available()) << lib->reason();
  EXPECT_EQ(lib->reason(), "");
  // rfind with position 0 matches only at the start, so this is a prefix check: any 1.x version
  // passes.
  EXPECT_EQ(lib->version().rfind("1.", 0), 0u) << lib->version();
  auto names = lib->available_providers();
  EXPECT_NE(std::find(names.begin(), names.end(), "CPUExecutionProvider"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "DmlExecutionProvider"), names.end());
}

// A session load cannot be interrupted inside ONNX Runtime. A caller in a walk-away scope
// gets the session as usual; given the signal while the load reads its file, it stops waiting
// at once, and the load ends on its own once the file arrives.
TEST(OrtLibraryTest, ACallerMayWalkAwayFromASessionLoad) {
  using namespace std::chrono_literals;
  auto lib = shipped();
  ASSERT_TRUE(lib->available()) << lib->reason();
  // Read beforehand, because the held file has no content of its own until release() passes these
  // bytes to the waiting load.
  const std::string model = reelkit::testing::read_text(model_path("mixed_types.onnx"));
  reelkit::testing::Scratch scratch("rk-ort-held");
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "walked away from" : "waited for");
    reelkit::testing::HeldFile file(scratch / (leave ? "left.onnx" : "kept.onnx"));
    auto signal = std::make_shared<util::Leave>();
    // The scope is opened on the caller's thread, around the load. A future from std::async blocks
    // in its destructor until its thread ends, so each path below has to release the file or let
    // the caller leave.
    auto caller = std::async(std::launch::async, [&] {
      util::WalkAwayScope scope(signal);
      return lib->open_session(file.path(), cpu_options());
    });
    file.wait_for_reader();  // the load is inside ONNX Runtime, reading the file
    if (!leave) {
      file.release(model);
      auto session = caller.get();
      ASSERT_TRUE(session);
      EXPECT_EQ(session->inputs().size(), 4u);
      // The helper hands the session over before it counts itself done.
      util::wait_for_helpers();
      continue;
    }
    // The file is still held at this point, so a caller that returns now can't have done so
    // because its load finished.
    signal->now();
    const bool left = caller.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(left) << "the caller waited for the load";
    if (!left) {
      // The bytes must come before get(): the caller is still waiting for the load, and the load
      // for the file.
      file.release(model);
      caller.get();
      continue;
    }
    EXPECT_THROW(caller.get(), util::WalkedAway);
    // Exactly one helper can be expected only because the earlier round waited for its own to
    // finish. The release and wait below do the same for this one, before the held file goes away.
    EXPECT_EQ(util::helpers_running(), 1u) << "the load goes on";
    file.release(model);
    util::wait_for_helpers();
  }
}

TEST(OrtLibraryTest, UnloadableLibraryLeavesModelsUnavailableWithAReason) {
  struct Case {
    std::string label;
    std::filesystem::path path;
    std::string reason_part;
  };
  // A file that exists but can't be loaded as a library, as opposed to a path where nothing is.
  std::filesystem::path not_elf = model_path("tiny_embed.onnx");
  // This one does load, but lacks the entry point ONNX Runtime exports, so opening must also check
  // for the symbol.
  std::filesystem::path other_lib = "/lib/x86_64-linux-gnu/libz.so.1";
  std::vector<Case> cases = {
      {"missing", "/nonexistent/deps/libonnxruntime.so.1", "/nonexistent/deps/libonnxruntime.so.1 (missing)"},
      {"not a library", not_elf, not_elf.string() + " ("},
      {"another library", other_lib, "no OrtGetApiBase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // open() doesn't throw for a bad path. It returns an object that says it isn't available and
    // why, and the calls that need the library throw later.
    auto lib = OrtLibrary::open({c.path});
    EXPECT_FALSE(lib->available());
    EXPECT_NE(lib->reason().find("could not be loaded"), std::string::npos) << lib->reason();
    EXPECT_NE(lib->reason().find(c.reason_part), std::string::npos) << lib->reason();
    EXPECT_THROW(lib->available_providers(), OrtUnavailable);
    // Caught by hand rather than with EXPECT_THROW, so that the message can be compared: the
    // exception carries the same text as reason().
    try {
      lib->open_session(model_path("tiny_embed.onnx"), cpu_options());
      ADD_FAILURE() << "opened a session without a library";
    } catch (const OrtUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), lib->reason());
    }
  }
}

TEST(OrtLibraryTest, LaterCandidateIsUsedWhenEarlierOnesFail) {
  auto lib = OrtLibrary::open({"/nonexistent/libonnxruntime.so.1", test::ort_library_path()});
  ASSERT_TRUE(lib->available()) << lib->reason();
  // The path tells which candidate was taken, here the second, after the first was found missing.
  EXPECT_EQ(lib->path(), test::ort_library_path());
}

// A first load of the library in a process, with a session opened, must leave the user's home
// and cache folders as they were: ONNX Runtime otherwise keeps a device id and a telemetry
// database under ~/.cache/Microsoft/DeveloperTools/.onnxruntime/.
TEST(OrtLibraryTest, LoadingAModelWritesNothingInTheHomeOrCacheFolders) {
  namespace fs = std::filesystem;
  struct Case {
    std::string label;
    // The value for XDG_CACHE_HOME is only a marker. It is replaced with a folder inside the home
    // of the run, whose path isn't known yet.
    std::map<std::string, std::string> env;  // beside HOME
    std::vector<std::string> unset;
  };
  const std::vector<Case> cases = {
      {"no cache folder set", {}, {"XDG_CACHE_HOME", "ORT_DISABLE_TELEMETRY"}},
      {"a cache folder of its own", {{"XDG_CACHE_HOME", "cache"}}, {"ORT_DISABLE_TELEMETRY"}},
      {"telemetry asked for", {{"ORT_DISABLE_TELEMETRY", "0"}}, {"XDG_CACHE_HOME"}},
  };
  const fs::path root = fs::temp_directory_path() / ("rk-ort-home-" + util::uuid4());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path home = root / "home";
    // Each case starts with an empty home, so a file left by one can't be blamed on the next.
    fs::remove_all(root);
    fs::create_directories(home);
    util::ProcessOptions o;
    o.timeout_s = 120;
    o.env_set = c.env;
    // Placing the cache folder under home lets the one walk below cover both. It isn't created
    // beforehand, so even an empty folder made there would be reported.
    if (o.env_set.count("XDG_CACHE_HOME")) o.env_set["XDG_CACHE_HOME"] = (home / "cache").string();
    o.env_set["HOME"] = home.string();
    o.env_unset = c.unset;
    // Needs a process of its own: here the library may already be loaded, and the environment has
    // to be in place before the first load.
    auto r = util::run_process({(fs::path(RK_BINARY_DIR) / "tests" / "ort_load_driver").string(),
                                test::ort_library_path().string(), model_path("tiny_embed.onnx").string()},
                               o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The driver's output shows that a session was really opened. Without it, an empty home could
    // just mean that nothing ran.
    EXPECT_EQ(r.out, "inputs 1\n");
    // Paths are collected rather than counted, so that a failure names what was written.
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(home)) written.push_back(e.path().string());
    EXPECT_EQ(written, std::vector<std::string>{});
  }
  fs::remove_all(root);
}

TEST(OrtSessionMetadataTest, NamesTypesAndSymbolicShapes) {
  auto embed = shipped()->open_session(model_path("tiny_embed.onnx"), cpu_options());
  auto in = embed->inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].name, "pixel_values");
  EXPECT_EQ(in[0].type, "tensor(float)");
  // A dimension the model leaves open is reported by its name, a set one by its number: batch,
  // height and width vary, while the three channels are fixed.
  EXPECT_EQ(in[0].shape, (std::vector<Dim>{Dim::named("batch"), Dim::fixed(3), Dim::named("height"),
                                           Dim::named("width")}));
  auto out = embed->outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "embedding");
  EXPECT_EQ(out[0].shape, (std::vector<Dim>{Dim::named("batch"), Dim::fixed(2)}));

  auto mixed = shipped()->open_session(model_path("mixed_types.onnx"), cpu_options());
  std::vector<std::pair<std::string, std::string>> inputs, outputs;
  for (const auto& v : mixed->inputs()) inputs.emplace_back(v.name, v.type);
  for (const auto& v : mixed->outputs()) outputs.emplace_back(v.name, v.type);
  EXPECT_EQ(inputs, (std::vector<std::pair<std::string, std::string>>{
                        {"ids", "tensor(int64)"},
                        {"mask", "tensor(int32)"},
                        {"half", "tensor(float16)"},
                        {"flag", "tensor(bool)"}}));
  EXPECT_EQ(outputs, (std::vector<std::pair<std::string, std::string>>{
                         {"ids_plus_one", "tensor(int64)"},
                         {"mask_total", "tensor(int32)"},
                         {"half_doubled", "tensor(float16)"},
                         {"flag_not", "tensor(bool)"}}));
  EXPECT_EQ(mixed->providers(), (std::vector<std::string>{"CPUExecutionProvider"}));
}

TEST(OrtSessionRunTest, EmbeddingWithExternalWeightsMatchesHandComputation) {
  auto session = shipped()->open_session(model_path("tiny_embed.onnx"), cpu_options());
  // Two pictures of 3 channels, 2x3 pixels each.
  std::vector<float> pixels(2 * 3 * 2 * 3);
  // Uneven values from -4 to 6 (-4, 3, -1, 6, 2, -2 for the first channel), so that mixing up
  // pictures or channels changes the means.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 7) % 11) - 4.0f;
  // One row for each channel and one column for each output value. Together with the bias below,
  // these repeat the weights the model keeps in its external file.
  const float w[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  const float b[2] = {0.5f, -0.5f};
  // An empty list of names asks for all outputs of the model.
  auto out = session->run({}, {{"pixel_values", Tensor::of_floats({2, 3, 2, 3}, pixels)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{2, 2}));
  auto got = out[0].to_floats();
  for (int n = 0; n < 2; ++n) {
    float mean[3];
    for (int c = 0; c < 3; ++c) {
      float sum = 0;
      // A channel holds 2 x 3 = 6 values and a picture 3 x 6 = 18, so channel 2 of picture 1
      // starts at 18 + 12 = 30.
      for (int k = 0; k < 6; ++k) sum += pixels[n * 18 + c * 6 + k];
      mean[c] = sum / 6;
    }
    for (int j = 0; j < 2; ++j) {
      float expected = mean[0] * w[0][j] + mean[1] * w[1][j] + mean[2] * w[2][j] + b[j];
      EXPECT_NEAR(got[n * 2 + j], expected, 1e-4) << n << "," << j;
    }
  }
}

TEST(OrtSessionRunTest, EveryElementTypeRoundTrips) {
  auto session = shipped()->open_session(model_path("mixed_types.onnx"), cpu_options());
  // 1 << 40 doesn't fit in 32 bits, so it would come back changed if the ids were narrowed on the
  // way.
  std::vector<int64_t> ids = {5, -7, 1LL << 40, 0, 2, 3};
  std::vector<int32_t> mask = {1, 0, 1, 1, 1, 0};
  // All three are exact in half precision, and 65504 is the largest finite value it has, so
  // doubling it gives infinity.
  std::vector<float> half = {1.5f, -2.25f, 65504.0f};
  Feed feed = {{"ids", Tensor::of_int64({2, 3}, ids)},
               {"mask", Tensor::of_int32({2, 3}, mask)},
               {"half", Tensor::of_float16({3}, half)},
               {"flag", Tensor::of_bools({3}, {true, false, true})}};
  // Asked in an order of our own: results follow it.
  auto out = session->run({"flag_not", "half_doubled", "mask_total", "ids_plus_one"}, feed);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type(), ElementType::Bool);
  EXPECT_EQ(out[0].to_bools(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(out[1].type(), ElementType::Float16);
  auto doubled = out[1].to_floats();
  EXPECT_EQ(doubled[0], 3.0f);
  EXPECT_EQ(doubled[1], -4.5f);
  EXPECT_TRUE(std::isinf(doubled[2]));  // 2 x 65504 overflows half precision
  EXPECT_EQ(out[2].type(), ElementType::Int32);
  EXPECT_EQ(out[2].shape(), (std::vector<int64_t>{2}));
  // Row sums of the 2 x 3 mask: 1 + 0 + 1 and 1 + 1 + 0. to_int64 widens an Int32 tensor, so no
  // separate reader is needed.
  EXPECT_EQ(out[2].to_int64(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(out[3].to_int64(), (std::vector<int64_t>{6, -6, (1LL << 40) + 1, 1, 3, 4}));
}

TEST(OrtSessionRunTest, ErrorsCarryOnnxRuntimeMessages) {
  auto session = shipped()->open_session(model_path("tiny_embed.onnx"), cpu_options());
  std::vector<float> px(3, 1.0f);
  struct Case {
    std::string label;
    Feed feed;
    std::vector<std::string> outputs;
  };
  // Each case breaks one thing. "unknown output" has a valid feed, so there only the requested
  // name can be the cause.
  std::vector<Case> cases = {
      {"unknown input", {{"pixels", Tensor::of_floats({1, 3, 1, 1}, px)}}, {}},
      {"wrong type", {{"pixel_values", Tensor(ElementType::Int64, {1, 3, 1, 1})}}, {}},
      {"wrong rank", {{"pixel_values", Tensor::of_floats({3}, px)}}, {}},
      {"unknown output", {{"pixel_values", Tensor::of_floats({1, 3, 1, 1}, px)}}, {"nothing"}},
      {"missing input", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(session->run(c.outputs, c.feed), OrtError);
  }
  // The session still works after refused runs.
  EXPECT_EQ(session->run({}, {{"pixel_values", Tensor::of_floats({1, 3, 1, 1}, px)}}).size(), 1u);
}

// The threads of a session's pool are the agent's own, handed to ONNX Runtime: made before the
// session (threads - 1 of them), and joined when it goes.
TEST(OrtSessionOpenTest, APoolsThreadsAreHandedOverAndJoinedWithTheSession) {
  SessionOptions four = cpu_options();
  four.intra_op_threads = 4;
  // Compared with a starting count rather than zero, so threads of other sessions would not upset
  // the test.
  const size_t before = ort_pool_threads();
  auto session = shipped()->open_session(model_path("tiny_embed.onnx"), four);
  // The thread that calls run() is the fourth worker, so a pool of 4 adds 3.
  EXPECT_EQ(ort_pool_threads(), before + 3);
  std::vector<float> pixels(2 * 3 * 2 * 3, 1.0f);
  EXPECT_EQ(session->run({}, {{"pixel_values", Tensor::of_floats({2, 3, 2, 3}, pixels)}}).at(0).shape(),
            (std::vector<int64_t>{2, 2}));
  // Destroying the session has to join its threads before it returns, as the count is read
  // straight afterwards.
  session.reset();
  EXPECT_EQ(ort_pool_threads(), before);
}

// A session whose pool can't have all its threads opens on the calling thread alone, and
// works. ONNX Runtime, given some of them and refused the next, joined the ones it had made,
// which waited for work that never came: the load never returned.
TEST(OrtSessionOpenTest, WithTooFewThreadsForItsPoolASessionOpensOnOneThread) {
  SessionOptions four = cpu_options();
  four.intra_op_threads = 4;
  // Loaded before the child starts, so that only opening the session has to cope with the lack of
  // threads.
  const auto lib = shipped();
  // The pool needs three threads besides the caller, so 0, 1 and 2 are the counts that fall short.
  for (size_t threads : {0, 1, 2}) {
    // The outcome comes back as a number: 0 for success, 1 for an exception, 2 for leftover pool
    // threads and 3 for a wrong shape.
    const int status = reelkit::testing::in_child_with_threads(threads, [&] {
      try {
        const size_t had = ort_pool_threads();
        auto session = lib->open_session(model_path("tiny_embed.onnx"), four);
        // Threads already made for the pool must be gone again once the session has fallen back to
        // one thread.
        if (ort_pool_threads() != had) return 2;
        std::vector<float> pixels(2 * 3 * 2 * 3, 1.0f);
        return session->run({}, {{"pixel_values", Tensor::of_floats({2, 3, 2, 3}, pixels)}}).at(0).shape() ==
                       std::vector<int64_t>{2, 2}
                   ? 0
                   : 3;
      } catch (const std::exception&) {
        return 1;
      }
    });
    EXPECT_EQ(status, 0) << threads << " threads to be had; -1: the load never returned, 1: it failed";
  }
}

TEST(OrtSessionOpenTest, OptionsAndRefusals) {
  SessionOptions all = cpu_options();
  all.optimization = GraphOptimization::DisableAll;
  all.sequential = true;
  all.log_severity = 3;
  EXPECT_EQ(shipped()->open_session(model_path("tiny_embed.onnx"), all)->inputs().size(), 1u);

  EXPECT_THROW(shipped()->open_session(model_path("no_such_model.onnx"), cpu_options()), OrtError);

  auto bad = std::filesystem::temp_directory_path() / "reelkit_not_a_model.onnx";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // session tries to read it.
  std::ofstream(bad) << "this is not a model";
  EXPECT_THROW(shipped()->open_session(bad, cpu_options()), OrtError);
  std::filesystem::remove(bad);

  // This build has no DirectML: appending it is refused by ONNX Runtime itself.
  SessionOptions dml = cpu_options();
  dml.providers = {{"DmlExecutionProvider", {{"device_id", "0"}}}, {"CPUExecutionProvider", {}}};
  try {
    shipped()->open_session(model_path("tiny_embed.onnx"), dml);
    ADD_FAILURE() << "DirectML session opened";
  } catch (const OrtError& e) {
    // The text has to name DML, which shows that the provider was the reason and not, say, the
    // model file.
    EXPECT_NE(std::string(e.what()).find("DML"), std::string::npos) << e.what();
  }
}

TEST(TensorTest, ShapesValuesAndTypes) {
  std::vector<float> three = {1, 2, 3};
  // The shape asks for 2 x 2 = 4 values and gets 3. A count that doesn't match is refused, not
  // padded.
  EXPECT_THROW(Tensor::of_floats({2, 2}, three), std::invalid_argument);
  EXPECT_THROW(Tensor(ElementType::Float, {-1}), std::invalid_argument);
  // A dimension of zero is valid and gives an empty tensor (2 x 0 x 3 = 0), unlike the negative
  // one above.
  Tensor zeros(ElementType::Float16, {2, 0, 3});
  EXPECT_EQ(zeros.count(), 0u);
  Tensor h = Tensor::of_float16({3}, three);
  EXPECT_EQ(h.byte_size(), 6u);
  EXPECT_EQ(h.to_floats(), three);
  // Reading converts only within a kind: Float16 widens to float and Int32 to int64, but floats
  // and integers are never turned into each other.
  EXPECT_THROW(h.to_int64(), std::invalid_argument);
  EXPECT_THROW(Tensor(ElementType::Int32, {1}).to_floats(), std::invalid_argument);
  for (auto [type, text, size] : std::vector<std::tuple<ElementType, std::string, size_t>>{
           {ElementType::Float, "tensor(float)", 4},
           {ElementType::Float16, "tensor(float16)", 2},
           {ElementType::Int32, "tensor(int32)", 4},
           {ElementType::Int64, "tensor(int64)", 8},
           {ElementType::Bool, "tensor(bool)", 1},
           {ElementType::String, "tensor(string)", 0}}) {
    EXPECT_EQ(type_text(type), text);
    // Strings have no fixed width, so their element size is 0. Code that computes a byte count
    // from it must treat them separately.
    EXPECT_EQ(element_size(type), size) << text;
  }
}

}  // namespace
}  // namespace reelkit::models
