// Every operation against the outputs Pillow gave for the same inputs
// (tests/fixtures/images, made by scripts/make_image_refs.py), within 1 per channel.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "reelkit/image/image.h"

namespace reelkit::util {
namespace {

const std::string kDir = std::string(RK_SOURCE_DIR) + "/tests/fixtures/images/";

std::string read_fixture(const std::string& name) {
  std::ifstream in(kDir + name, std::ios::binary);
  // Throws instead of using an EXPECT because the manifest is also read while the tests are being
  // registered, when no test is running to take a failure.
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const nlohmann::json& manifest() {
  // Parsed on the first call and kept until the program ends, so callers can hold references into
  // it.
  static const nlohmann::json j = nlohmann::json::parse(read_fixture("cases.json"));
  return j;
}

RgbImage load(const std::string& name) { return decode_rgb(read_fixture(name)); }

// Largest per-channel difference; sizes must agree.
int max_diff(const RgbImage& got, const RgbImage& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  // 256 is more than two bytes can differ by, so a size mismatch exceeds any limit a caller sets.
  // Returning here also keeps the loop from indexing past the shorter buffer.
  if (got.pixels.size() != want.pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    worst = std::max(worst, std::abs(int(got.pixels[i]) - int(want.pixels[i])));
  }
  return worst;
}

// Repeats each grey level in three channels, so that max_diff can compare it with a reference
// decoded as RGB.
RgbImage grey_as_rgb(const GreyImage& g) {
  RgbImage out(g.width, g.height);
  for (size_t i = 0; i < g.pixels.size(); ++i) {
    out.pixels[i * 3] = out.pixels[i * 3 + 1] = out.pixels[i * 3 + 2] = g.pixels[i];
  }
  return out;
}

// An unknown name throws, so a misspelt filter in the manifest fails its case instead of running
// with another filter.
Filter filter_named(const std::string& name) {
  if (name == "bilinear") return Filter::Bilinear;
  if (name == "bicubic") return Filter::Bicubic;
  throw std::runtime_error("unknown filter " + name);
}

// Turns one manifest entry into a picture. The jpeg operation is encoded and read back, so that it
// too is compared as pixels.
RgbImage run_case(const nlohmann::json& c) {
  const std::string op = c["op"];
  if (op == "jpeg") {
    const std::string jpeg = encode_jpeg(load(c["input"]), {c["quality"], c["optimize"]});
    return decode_rgb(jpeg);
  }
  const RgbImage in = load(c["input"]);
  if (op == "decode") return in;
  if (op == "resize") return resize(in, c["width"], c["height"], filter_named(c["filter"]));
  if (op == "grey") return grey_as_rgb(to_grey(in));
  // Grey comes first and the single channel is resized. Resizing the colours first would round at
  // different points.
  if (op == "grey_resize") return grey_as_rgb(resize(to_grey(in), c["width"], c["height"], Filter::Bicubic));
  if (op == "short_side_crop") return short_side_crop(in, c["side"], Filter::Bicubic);
  // The white border is added before resizing, so the filter blends white into the picture's
  // edges.
  if (op == "white_square") return resize(white_square(in), c["side"], c["side"], Filter::Bicubic);
  if (op == "pad_square") return pad_square(in).image;
  if (op == "fit") return shrink_to_fit(in, c["max"], Filter::Bicubic);
  if (op == "crop_margin") {
    // The box is stored as left, top, right, bottom.
    const auto& b = c["box"];
    return crop_with_margin(in, {b[0], b[1], b[2], b[3]}, c["margin"]);
  }
  throw std::runtime_error("unknown operation " + op);
}

// The parameter is an index into the manifest's cases; the test and its name both look the entry
// up from it.
class PillowReference : public ::testing::TestWithParam<size_t> {};

TEST_P(PillowReference, MatchesWithinOneLevel) {
  const nlohmann::json& c = manifest()["cases"][GetParam()];
  SCOPED_TRACE(c.dump());
  const RgbImage got = run_case(c);
  const std::string ref = c["ref"];
  // The reference goes through decode_rgb as well, so its own decoding is part of the comparison.
  EXPECT_LE(max_diff(got, load(ref)), 1);
}

std::string case_name(const ::testing::TestParamInfo<size_t>& info) {
  const nlohmann::json& c = manifest()["cases"][info.param];
  std::string name = std::to_string(info.param) + "_" + c["op"].get<std::string>() + "_" +
                     c["ref"].get<std::string>();
  // GoogleTest accepts only letters, digits and underscores here. Entry 3 with operation grey and
  // reference a.png would become 3_grey_a_png, and the leading index keeps names unique.
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// The range is evaluated when tests are registered, so the number of tests follows the manifest
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, PillowReference,
                         ::testing::Range<size_t>(0, manifest()["cases"].size()), case_name);

TEST(PillowReference, CoversEveryFormatAndOperation) {
  std::set<std::string> ops, inputs;
  for (const auto& c : manifest()["cases"]) {
    ops.insert(c["op"].get<std::string>());
    if (c["op"] == "decode") inputs.insert(c["input"].get<std::string>());
  }
  // Equals the number of operations run_case handles, so adding one there and to the manifest
  // means raising it.
  EXPECT_EQ(ops.size(), 10u);
  for (const char* ext : {".png", ".jpg", ".webp", ".gif", ".bmp", ".tif"}) {
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                            [&](const std::string& n) { return n.ends_with(ext); }))
        << ext;
  }
  for (const auto& c : manifest()["cases"]) {
    if (c["op"] == "decode") {
      // probe_image reads the input file while the expected width comes from the reference
      // picture.
      EXPECT_EQ(probe_image(read_fixture(c["input"])).width, load(c["ref"]).width);
    }
  }
}

// Optimised tables only shrink the file; Pillow's file and ours differ by headers at most.
TEST(PillowReference, JpegSizesFollowPillow) {
  for (const auto& c : manifest()["cases"]) {
    if (c["op"] != "jpeg") continue;
    const std::string ours = encode_jpeg(load(c["input"]), {c["quality"], c["optimize"]});
    SCOPED_TRACE(c.dump());
    // ref_size is in bytes, and the allowance of 64 applies in both directions.
    EXPECT_NEAR(double(ours.size()), c["ref_size"].get<double>(), 64.0);
  }
}

TEST(PillowReference, FitSizes) {
  for (const auto& f : manifest()["fit_sizes"]) {
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(fit_within(f["width"], f["height"], f["max"]), (Size{f["out"][0], f["out"][1]}));
  }
}

}  // namespace
}  // namespace reelkit::util
