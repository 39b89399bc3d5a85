// Pictures as text: data URLs of stored files (with the folder containment rule) and pasted
// pictures arriving as data URLs or bare base64.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "reelkit/image/image.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::util {
namespace fs = std::filesystem;
namespace {

TEST(ImageDataUrl, EncodesWholeBytesPadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xff\xd8\xff\xe0", 4), "/9j/4A=="},
      {[] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "\xfb\xef\xbe";
         return s + "\xfb";
       }(),
       std::string(132, '+') + "+w=="},
  };
  for (const auto& [bytes, b64] : cases) {
    EXPECT_EQ(jpeg_data_url(bytes), "data:image/jpeg;base64," + b64);
    EXPECT_EQ(decode_base64_lenient(b64), bytes);
  }
}

TEST(ImageDataUrl, LenientBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: an error
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YW\nJj\r\n", "abc"},
      {" Y W J j ", "abc"},
      {"YW*J-j", "abc"},           // characters outside the alphabet are skipped
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWI=ignored", "ab"},       // nothing after a complete padding counts
      {"Y=Q==", "a"},              // a stray '=' inside a group is skipped
      {"YWI", std::nullopt},       // closing pad cut off
      {"YQ=", std::nullopt},
      {"YWJjZ", std::nullopt},     // one character more than a multiple of 4
      {"YWJj\xc3\xa9", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(decode_base64_lenient(c.text), *c.bytes);
    } else {
      EXPECT_THROW(decode_base64_lenient(c.text), std::invalid_argument);
    }
  }
}

class ImageDataUrlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rk_image_data_url_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "thumbs" / "asset");
    write(root_ / "thumbs" / "asset" / "0001.jpg", "inside");
    write(root_ / "secret.jpg", "outside");
    fs::create_directory_symlink(root_, root_ / "thumbs" / "up");
    fs::create_symlink(root_ / "secret.jpg", root_ / "thumbs" / "link.jpg");
    fs::create_directory_symlink(root_ / "thumbs", root_ / "thumbs_link");
    fs::create_symlink(root_ / "thumbs" / "asset" / "0001.jpg", root_ / "thumbs" / "absolute_in.jpg");
    fs::create_symlink("asset/0001.jpg", root_ / "thumbs" / "relative_in.jpg");
    ASSERT_EQ(::mkfifo((root_ / "thumbs" / "asset" / "pipe.jpg").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  fs::path root_;
};

TEST_F(ImageDataUrlFiles, OnlyReadableFilesInsideTheFolder) {
  const fs::path thumbs = root_ / "thumbs";
  const std::string inside = jpeg_data_url("inside");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"asset/0001.jpg", inside},
      {"asset/../asset/./0001.jpg", inside},
      {(thumbs / "asset" / "0001.jpg").string(), inside},  // absolute, but inside
      {"", std::nullopt},                                  // the folder itself
      {".", std::nullopt},
      {"asset", std::nullopt},                             // a folder, not a file
      {"asset/missing.jpg", std::nullopt},
      {"../secret.jpg", std::nullopt},
      {(root_ / "secret.jpg").string(), std::nullopt},
      {"up/secret.jpg", std::nullopt},                     // a linked folder leading out
      {"link.jpg", std::nullopt},                          // a link leading out
      {"absolute_in.jpg", inside},                         // links that stay inside
      {"relative_in.jpg", inside},
      {"asset/0001.jpg/more", std::nullopt},               // a file taken for a folder
      {"asset/pipe.jpg", std::nullopt},                    // not a file: nothing waits on it
  };
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(data_url(thumbs, rel), want);
  }
  // A base folder reached through a link is resolved first.
  EXPECT_EQ(data_url(root_ / "thumbs_link", "asset/0001.jpg"), inside);
  // No folder (or a file in its place): nothing below it.
  EXPECT_EQ(data_url(root_ / "none", "asset/0001.jpg"), std::nullopt);
  EXPECT_EQ(data_url(root_ / "secret.jpg", ""), std::nullopt);
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RK_SOURCE_DIR) + "/tests/fixtures/images/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(std::string_view bytes) {
  return jpeg_data_url(bytes).substr(std::string_view("data:image/jpeg;base64,").size());
}

TEST(ImageDecodePasted, ShrinksToFitAndWritesJpeg) {
  struct Case {
    int w, h, ow, oh;
  };
  for (const Case& c : {Case{4000, 3000, 1024, 768}, Case{2000, 500, 1024, 256}, Case{800, 600, 800, 600},
                        Case{500, 2000, 256, 1024}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string jpeg = encode_jpeg(canvas(c.w, c.h, {200, 30, 60}), {90, false});
    const std::string out = decode_image("data:image/png;base64," + b64(jpeg));
    const RgbImage back = decode_rgb(out);
    EXPECT_EQ(back.width, c.ow);
    EXPECT_EQ(back.height, c.oh);
    EXPECT_NEAR(back.at(c.ow / 2, c.oh / 2)[0], 200, 3);
  }
}

TEST(ImageDecodePasted, ContentDecidesNotTheHeader) {
  const std::string png = fixture("in_rgba.png");
  for (const std::string& text : {"data:image/gif;base64," + b64(png), b64(png),
                                  "data:;charset=x," + b64(png)}) {
    const RgbImage got = decode_rgb(decode_image(text));
    EXPECT_EQ(got.width, 40);
    EXPECT_EQ(got.height, 28);
  }
}

TEST(ImageDecodePasted, UnreadableTextsAreBadImages) {
  const std::string jpeg = fixture("in_rgb.jpg");
  std::string cut_pad = b64(jpeg);
  while (cut_pad.back() == '=') cut_pad.pop_back();
  if (cut_pad.size() % 4 == 0) cut_pad.pop_back();
  for (const std::string& text : {std::string("data:image/jpeg;base64"), b64("just some text"), cut_pad,
                                  std::string(""), std::string("data:image/png;base64,")}) {
    SCOPED_TRACE(text.substr(0, 40));
    try {
      decode_image(text);
      ADD_FAILURE() << "decoded";
    } catch (const BadImage& e) {
      EXPECT_STREQ(e.what(), "that isn't an image this can read");
    }
  }
}

// A picture one or a few pixels across its short side, long enough to be shrunk as it is read:
// the shrink must stop at the short side. A JPEG scaled past it is a picture of no rows, which
// the picture library aborts the process on; a box wider than it is refused as unreadable.
TEST(ImageDecodePasted, PicturesThinnerThanTheirShrinkAreRead) {
  struct Size {
    int w, h;
  };
  reelkit::testing::Scratch scratch;
  for (const char* ext : {"jpg", "png", "gif", "tif", "webp", "bmp"}) {
    for (const Size s : {Size{4096, 1}, Size{1, 4096}, Size{16383, 3}, Size{3, 16383}}) {
      const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
      SCOPED_TRACE(std::string(ext) + " " + size);
      const fs::path file = scratch / ("thin." + std::string(ext));
      auto made = run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               // The colour source makes even sizes only; the crop is exact. The
                               // colour is one of GIF's 8-bit palette, so nothing is dithered.
                               "color=c=0xDA2455:s=" + std::to_string(s.w + s.w % 2) + "x" +
                                   std::to_string(s.h + s.h % 2) + ",format=rgb24,crop=" +
                                   std::to_string(s.w) + ":" + std::to_string(s.h) + ":0:0",
                               "-frames:v", "1", "-pix_fmt",
                               std::string(ext) == "jpg" ? "yuvj444p" : "rgb24", file.string()},
                              {.timeout_s = 120});
      ASSERT_EQ(made.exit_code, 0) << made.err;
      std::ifstream in(file, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      ASSERT_GT(load_shrink(s.w, s.h, kPastedImageMaxSide), 1);
      const RgbImage back = decode_rgb(decode_image(b64(bytes)));
      EXPECT_EQ(std::max(back.width, back.height), kPastedImageMaxSide);
      EXPECT_GE(std::min(back.width, back.height), 1);
      EXPECT_LE(std::min(back.width, back.height), 2);
      const RgbImage whole = decode_rgb(bytes);
      ASSERT_EQ(whole.width, s.w);
      ASSERT_EQ(whole.height, s.h);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(back.at(back.width / 2, back.height / 2)[c], whole.at(s.w / 2, s.h / 2)[c], 3) << c;
    }
  }
}

// The peak resident memory since the last reset, in bytes; resetting makes the present use
// the new peak. Linux keeps the peak (VmHWM) and resets it through clear_refs.
int64_t peak_since_reset() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return bool(clear.flush());
}

TEST(ImageDecodePasted, LargePicturesAreShrunkAsTheyAreRead) {
  EXPECT_EQ(load_shrink(1024, 768, 1024), 1);
  EXPECT_EQ(load_shrink(4095, 100, 1024), 1);
  EXPECT_EQ(load_shrink(4096, 100, 1024), 2);
  EXPECT_EQ(load_shrink(300, 7000, 1024), 3);
  EXPECT_EQ(load_shrink(7071, 7071, 1024), 3);

  reelkit::testing::Scratch scratch;
  decode_image(b64(encode_jpeg(canvas(8, 8, {1, 2, 3}))));  // the library is loaded before measuring
  std::map<std::string, int64_t> peaks;
  std::map<std::string, std::string> texts;
  for (const char* ext : {"png", "jpg", "gif"}) {
    SCOPED_TRACE(ext);
    const fs::path file = scratch / (std::string("big.") + ext);
    auto made = run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                             "color=c=0xC81E3C:s=7000x7000", "-frames:v", "1", file.string()},
                            {.timeout_s = 120});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::ifstream in(file, std::ios::binary);
    texts[ext] = b64(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(reset_peak());
    const int64_t before = peak_since_reset();
    const std::string out = decode_image(texts[ext]);
    peaks[ext] = peak_since_reset() - before;
    const RgbImage back = decode_rgb(out);
    EXPECT_EQ(back.width, 1024);
    EXPECT_EQ(back.height, 1024);
    EXPECT_NEAR(back.at(512, 512)[0], 200, 4);
  }
  // The whole picture as RGB would be 147 MB on its own. (The GIF reader keeps its frame
  // whole whatever is asked of it; only the number of decodes at once bounds that.)
  EXPECT_LT(peaks["png"], 100'000'000) << "peak grew by " << peaks["png"] / 1'000'000 << " MB";
  EXPECT_LT(peaks["jpg"], 100'000'000) << "peak grew by " << peaks["jpg"] / 1'000'000 << " MB";

  // Eight pasted at once: at most kPastedImageDecodes of them hold their frame together.
  ASSERT_TRUE(reset_peak());
  const int64_t before = peak_since_reset();
  std::vector<std::thread> pastes;
  for (int i = 0; i < 8; ++i) pastes.emplace_back([&] { decode_image(texts["gif"]); });
  for (auto& t : pastes) t.join();
  const int64_t grew = peak_since_reset() - before;
  EXPECT_LT(grew, (kPastedImageDecodes + 1) * peaks["gif"])
      << "eight at once grew by " << grew / 1'000'000 << " MB, one alone by " << peaks["gif"] / 1'000'000 << " MB";
}

}  // namespace
}  // namespace reelkit::util
