// Loading the picture codec module: where it is looked for, what a missing or wrong file says,
// and that the module found in the build tree is this build's and decodes.
#include "reelkit/image/codec.h"

#include <gtest/gtest.h>

#include <fstream>

#include "reelkit/image/image.h"
#include "tests/support/support.h"

namespace reelkit::util::codec {
namespace {

namespace fs = std::filesystem;

// Folder of the build tree that holds the module. RK_BINARY_DIR is a macro set from outside this
// code.
const fs::path kBin = fs::path(RK_BINARY_DIR) / "bin";

TEST(PictureCodec, LookedForBesideTheProgramThenInTheBuildTreeBin) {
  // The second place is the sibling folder bin: the last part of the program's folder is replaced,
  // so /opt/reelkit gives /opt/bin.
  EXPECT_EQ(module_candidates("/opt/reelkit"),
            (std::vector<fs::path>{"/opt/reelkit/librk_vips.so", "/opt/bin/librk_vips.so"}));
  EXPECT_EQ(module_candidates(fs::path(RK_BINARY_DIR) / "tests")[1], kBin / "librk_vips.so");
  // An empty program folder yields no candidates at all, which is the input of the "nowhere to
  // look" case below.
  EXPECT_TRUE(module_candidates("").empty());
}

TEST(PictureCodec, FilesThatAreNotTheModuleAreNamedInTheError) {
  reelkit::testing::Scratch scratch("rk-codec");
  const fs::path text = scratch / "librk_vips.so";
  // The unnamed stream is destroyed at the semicolon, so the text is on disk before load_module
  // opens the file.
  std::ofstream(text) << "not a library";
  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::vector<std::string> said;
  };
  // The libz row needs that library to exist at this exact path, because a path that does not
  // exist is reported as missing instead.
  const std::vector<Case> cases = {
      {"nowhere to look", {}, {"no place to look for librk_vips.so", "belongs beside the program"}},
      {"missing", {scratch / "none.so"}, {(scratch / "none.so").string() + " (missing)"}},
      {"not a library", {text}, {text.string() + " (", "belongs beside the program"}},
      {"another library", {"/lib/x86_64-linux-gnu/libz.so.1"},
       {"/lib/x86_64-linux-gnu/libz.so.1 (not this build's picture module)"}},
      {"every place tried", {scratch / "a.so", scratch / "b.so"},
       {(scratch / "a.so").string() + " (missing), " + (scratch / "b.so").string() + " (missing)"}},
  };
  for (const Case& c : cases) {
    try {
      load_module(c.candidates);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this checks a prefix.
      EXPECT_EQ(what.rfind("the picture library could not be loaded: ", 0), 0u) << c.name << ": " << what;
      for (const std::string& part : c.said) EXPECT_NE(what.find(part), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(PictureCodec, TheBuiltModuleIsFoundAfterAMissingOneAndDecodes) {
  // The first path lies in a folder that does not exist, so loading must go on to the second.
  const Table& table = load_module({kBin / "absent" / "librk_vips.so", kBin / "librk_vips.so"});
  EXPECT_EQ(table.abi, kAbi);
  const std::string version = picture_library_version();
  EXPECT_EQ(version, table.version());
  EXPECT_NE(version.find('.'), std::string::npos) << version;
  // A picture through the whole path: encoded by the module, read back by it.
  RgbImage red = canvas(16, 8, {200, 10, 20});
  // JPEG is lossy even at quality 95, so the flat colour is compared at the centre and within 4
  // levels.
  const RgbImage back = decode_rgb(encode_jpeg(red, {.quality = 95}));
  ASSERT_EQ(back.width, 16);
  ASSERT_EQ(back.height, 8);
  EXPECT_NEAR(back.at(8, 4)[0], 200, 4);
  EXPECT_NEAR(back.at(8, 4)[1], 10, 4);
}

}  // namespace
}  // namespace reelkit::util::codec
