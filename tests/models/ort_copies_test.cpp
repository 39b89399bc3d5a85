// Reduced-precision copies and gathered model files: names, the float16 copy of a small
// attention model run on ONNX Runtime against the original, fallbacks, and side_by_side.
#include "reelkit/models/ort_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "reelkit/models/onnx_runtime.h"
#include "reelkit/util/fs.h"
#include "tests/models/support.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::Scratch;
using reelkit::testing::write_text;

// The library is opened at the first call and kept in a function-local static, so later calls in
// this process get the same handle.
std::shared_ptr<OrtLibrary> ort() {
  static auto lib = OrtLibrary::open({test::ort_library_path()});
  return lib;
}

// Both sides of a comparison are opened with these same single-threaded options, so a difference
// in output comes from the model files and not from how the sessions were set up.
SessionOptions cpu() {
  SessionOptions o;
  o.intra_op_threads = 1;
  o.inter_op_threads = 1;
  return o;
}

// Gives 2 * 4 * 8 = 64 values between -2 and 2, computed from the index alone. Each call returns
// the same numbers, so the original and its copy can be run separately and still see one input.
std::vector<float> pixels() {
  std::vector<float> v(2 * 4 * 8);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.7f) * 2.0f;
  return v;
}

// Opens a session of its own for each call and returns the first output as float32. at(0) throws
// if the session gave no output, which fails the test instead of comparing nothing.
std::vector<float> run(const fs::path& model) {
  auto session = ort()->open_session(model, cpu());
  auto out = session->run({}, {{"pixel_values", Tensor::of_floats({2, 4, 8}, pixels())}});
  return out.at(0).to_floats();
}

// The stand-in models, copied into a scratch folder: copies are made next to their model.
class CopiesTest : public ::testing::Test {
 protected:
  // Members are initialised before a constructor's body runs, so scratch_ already exists when
  // dir() is called here. Each test gets a fresh folder, and tests may overwrite or rename the
  // copied models freely.
  CopiesTest() {
    for (const char* name : {"tiny_vit.onnx", "tiny_vit.onnx_data", "tiny_vit_inline.onnx"})
      fs::copy_file(test::model_path(std::string("copies/") + name), dir() / name);
  }
  fs::path dir() const { return scratch_.root(); }
  Scratch scratch_{"rk-copies"};
};

// None of these paths exists on disk, so the names have to come from the text alone. The folder is
// dropped, and the second argument adds the weights file to the list.
TEST(CopyNames, FromTheNameAlone) {
  EXPECT_EQ(float16_files("model-embedding-abcd1234.onnx"),
            (std::vector<std::string>{"model-embedding-abcd1234-fp16.onnx"}));
  EXPECT_EQ(float16_files("/some/folder/model-embedding-abcd1234.onnx", true),
            (std::vector<std::string>{"model-embedding-abcd1234-fp16.onnx", "model-embedding-abcd1234-fp16.tmp.onnx.data"}));
  EXPECT_EQ(int8_files("text.onnx"), (std::vector<std::string>{"text-int8.onnx", "text-int8.onnx.data"}));
}

TEST_F(CopiesTest, Float16CopyWithExternalWeightsRunsWithinHalfPrecision) {
  std::string copy = float16_copy((dir() / "tiny_vit.onnx").string(), true);
  EXPECT_EQ(copy, (dir() / "tiny_vit-fp16.onnx").string());
  // An ONNX graph stores the name of its external weights file. The weights therefore keep the
  // .tmp name they were written under, while the graph itself ends up as tiny_vit-fp16.onnx and no
  // .tmp.onnx remains.
  EXPECT_TRUE(fs::exists(dir() / "tiny_vit-fp16.tmp.onnx.data"));
  EXPECT_FALSE(fs::exists(dir() / "tiny_vit-fp16.tmp.onnx"));
  EXPECT_FALSE(fs::exists(dir() / "tiny_vit-fp16.src"));

  auto session = ort()->open_session(copy, cpu());
  // Inputs and outputs stay float32 in the copy, which is why run() can feed both models the same
  // float tensor.
  EXPECT_EQ(session->inputs().at(0).type, "tensor(float)");
  EXPECT_EQ(session->outputs().at(0).type, "tensor(float)");
  auto full = run(dir() / "tiny_vit.onnx");
  auto half = run(copy);
  ASSERT_EQ(full.size(), half.size());
  // The allowance has a fixed and a relative part: for an expected 2.0 it is 0.01 + 0.01 = 0.02.
  // Half precision rounds at about 0.0005 of a value, so this leaves room for error building up
  // over the layers.
  for (size_t i = 0; i < full.size(); ++i) EXPECT_NEAR(half[i], full[i], 1e-2 + 5e-3 * std::fabs(full[i])) << i;
}

TEST_F(CopiesTest, Float16CopyWithInlineWeightsIsOneFile) {
  std::string copy = float16_copy((dir() / "tiny_vit_inline.onnx").string());
  EXPECT_EQ(copy, (dir() / "tiny_vit_inline-fp16.onnx").string());
  EXPECT_FALSE(fs::exists(dir() / "tiny_vit_inline-fp16.tmp.onnx.data"));
  auto full = run(dir() / "tiny_vit_inline.onnx");
  auto half = run(copy);
  for (size_t i = 0; i < full.size(); ++i) EXPECT_NEAR(half[i], full[i], 1e-2 + 5e-3 * std::fabs(full[i])) << i;
  // Float16 takes two bytes per weight instead of four, so with the weights inside the graph file
  // the copy has to be smaller. An equal size would mean that they were not converted.
  EXPECT_LT(fs::file_size(copy), fs::file_size(dir() / "tiny_vit_inline.onnx"));
}

TEST(Float16Copy, ThePictureReRankStandInRunsAtHalfPrecision) {
  Scratch s("rk-copies-pe");
  for (const char* name : {"image.onnx", "image.onnx_data"})
    fs::copy_file(test::model_path(std::string("pe_core/") + name), s / name);
  std::string copy = float16_copy((s / "image.onnx").string(), true);
  ASSERT_EQ(copy, (s / "image-fp16.onnx").string());
  std::vector<float> px(3 * 336 * 336);
  for (size_t i = 0; i < px.size(); ++i) px[i] = std::cos(static_cast<float>(i) * 0.001f);
  // The input name is read from the session, so the same lambda serves both files without knowing
  // the name.
  auto run_one = [&](const std::string& model) {
    auto session = ort()->open_session(model, cpu());
    return session->run({}, {{session->inputs().at(0).name, Tensor::of_floats({1, 3, 336, 336}, px)}}).at(0).to_floats();
  };
  auto full = run_one((s / "image.onnx").string());
  auto half = run_one(copy);
  ASSERT_EQ(full.size(), half.size());
  // Wider than the limits of the small model: for an expected 1.0 the allowance is 0.03 instead of
  // 0.015.
  for (size_t i = 0; i < full.size(); ++i) EXPECT_NEAR(half[i], full[i], 2e-2 + 1e-2 * std::fabs(full[i])) << i;
}

TEST_F(CopiesTest, AnExistingCopyIsReturnedUntouchedUnlessItsWeightsAreGone) {
  // The text is no valid model, so getting it back unchanged shows that an existing copy is
  // neither parsed nor rebuilt. With inline weights the graph file alone is enough to count as
  // made.
  write_text(dir() / "tiny_vit_inline-fp16.onnx", "made earlier");
  EXPECT_EQ(float16_copy((dir() / "tiny_vit_inline.onnx").string()), (dir() / "tiny_vit_inline-fp16.onnx").string());
  EXPECT_EQ(util::read_file(dir() / "tiny_vit_inline-fp16.onnx"), "made earlier");

  // With external weights, a graph without its weights file is made again.
  write_text(dir() / "tiny_vit-fp16.onnx", "weights lost");
  std::string copy = float16_copy((dir() / "tiny_vit.onnx").string(), true);
  EXPECT_NE(util::read_file(copy), "weights lost");
  EXPECT_TRUE(fs::exists(dir() / "tiny_vit-fp16.tmp.onnx.data"));
  EXPECT_EQ(run(copy).size(), 16u);
}

TEST_F(CopiesTest, AFailedConversionGivesTheFloat32ModelAndAWarning) {
  write_text(dir() / "broken.onnx", "this is not a model");
  test::LogCapture logs("reelkit.providers.ort_session");
  // On failure the result is the path passed in, not an empty string or an exception, so a caller
  // can open the result without a separate error check.
  EXPECT_EQ(float16_copy((dir() / "broken.onnx").string()), (dir() / "broken.onnx").string());
  EXPECT_EQ(logs.count("float16 copy of broken.onnx failed, using float32: "), 1u);
  EXPECT_FALSE(fs::exists(dir() / "broken-fp16.onnx"));
  // Not remembered: the next call tries again.
  float16_copy((dir() / "broken.onnx").string());
  EXPECT_EQ(logs.count("float16 copy of broken.onnx failed"), 2u);
}

TEST_F(CopiesTest, LinkedWeightsAreConvertedFromAScratchCopyThatGoesAfterwards) {
  // The weights get a second name for the same file on disk, giving a link count of 2, as when
  // several folders share one stored file.
  fs::rename(dir() / "tiny_vit.onnx_data", dir() / "shared-weights");
  fs::create_hard_link(dir() / "shared-weights", dir() / "tiny_vit.onnx_data");
  struct stat before {};
  ::stat((dir() / "shared-weights").c_str(), &before);
  std::string copy = float16_copy((dir() / "tiny_vit.onnx").string(), true);
  EXPECT_EQ(copy, (dir() / "tiny_vit-fp16.onnx").string());
  EXPECT_FALSE(fs::exists(dir() / "tiny_vit-fp16.src"));
  // Still 2 links: the conversion neither replaced the model's weights name with a separate file
  // nor left another link behind.
  EXPECT_EQ(fs::hard_link_count(dir() / "shared-weights"), 2u);
  EXPECT_EQ(run(copy).size(), 16u);
}

TEST_F(CopiesTest, Int8ReadyNeedsBothFilesAndThisBuildMakesNone) {
  std::string text = (dir() / "tiny_vit.onnx").string();
  EXPECT_EQ(int8_ready(text), std::nullopt);
  // The weights file alone does not count as a copy. The one-letter contents show that int8_ready
  // goes by the files' presence and does not open them.
  write_text(dir() / "tiny_vit-int8.onnx.data", "w");
  EXPECT_EQ(int8_ready(text), std::nullopt);

  // A work folder left by an earlier attempt, with something inside, has to go when the conversion
  // fails, so the removal must be recursive.
  fs::create_directories(dir() / "tiny_vit-int8.work" / "left");
  test::LogCapture logs("reelkit.providers.ort_session");
  EXPECT_EQ(int8_copy(text), std::nullopt);
  EXPECT_EQ(logs.count("int8 copy of tiny_vit.onnx failed: "), 1u);
  EXPECT_FALSE(fs::exists(dir() / "tiny_vit-int8.work"));

  write_text(dir() / "tiny_vit-int8.onnx", "g");
  EXPECT_EQ(int8_ready(text), (dir() / "tiny_vit-int8.onnx").string());
  // The folder is put back to tell the two paths apart: the failing attempt above removed it,
  // while a call that finds both files returns before any clean-up.
  fs::create_directories(dir() / "tiny_vit-int8.work");
  EXPECT_EQ(int8_copy(text), (dir() / "tiny_vit-int8.onnx").string());
  EXPECT_TRUE(fs::exists(dir() / "tiny_vit-int8.work"));  // a made copy touches nothing
}

TEST(SideBySide, GathersFilesWhoseRealFoldersDiffer) {
  Scratch s("rk-side");
  fs::create_directories(s / "store");
  fs::create_directories(s / "snap");
  write_text(s / "store" / "blob-graph", "graph");
  write_text(s / "store" / "blob-weights", "weights!");
  write_text(s / "snap" / "local.onnx", "graph");
  // Both links sit in snap but resolve into store, so they share one real folder. local.onnx is an
  // ordinary file in snap, so pairing it with a link gives two real folders.
  fs::create_symlink(s / "store" / "blob-graph", s / "snap" / "model.onnx");
  fs::create_symlink(s / "store" / "blob-weights", s / "snap" / "model.onnx_data");

  // One real folder: returned as given, and no folder made.
  std::vector<std::string> same = {(s / "snap" / "model.onnx").string(), (s / "snap" / "model.onnx_data").string()};
  EXPECT_EQ(side_by_side(same, (s / "unused").string()), same);
  EXPECT_FALSE(fs::exists(s / "unused"));
  std::vector<std::string> one = {(s / "snap" / "local.onnx").string()};
  EXPECT_EQ(side_by_side(one, (s / "unused").string()), one);

  std::vector<std::string> mixed = {(s / "snap" / "local.onnx").string(), (s / "snap" / "model.onnx_data").string()};
  // A stale same-size file stays; a different size is replaced.
  fs::create_directories(s / "gathered");
  // "GRAPH" and "graph" are both 5 bytes, so the file is kept and its capitals prove it was not
  // rewritten. "old" has 3 bytes against 8 in "weights!", so that one is replaced.
  write_text(s / "gathered" / "local.onnx", "GRAPH");
  write_text(s / "gathered" / "model.onnx_data", "old");
  auto got = side_by_side(mixed, (s / "gathered").string());
  EXPECT_EQ(got, (std::vector<std::string>{(s / "gathered" / "local.onnx").string(),
                                           (s / "gathered" / "model.onnx_data").string()}));
  EXPECT_EQ(util::read_file(s / "gathered" / "local.onnx"), "GRAPH");
  EXPECT_EQ(util::read_file(s / "gathered" / "model.onnx_data"), "weights!");
  EXPECT_EQ(fs::hard_link_count(s / "store" / "blob-weights"), 2u);  // linked, not copied

  // An empty list still creates the target folder, unlike the single-folder case above, which
  // leaves it unmade.
  EXPECT_TRUE(side_by_side({}, (s / "empty").string()).empty());
  EXPECT_TRUE(fs::is_directory(s / "empty"));
}

}  // namespace
}  // namespace reelkit::models
