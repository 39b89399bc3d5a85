// Untrusted bytes: the pixel cap is enforced from the header before decoding, only the six
// formats are read, and damaged data is a BadImage, never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "reelkit/image/image.h"

namespace reelkit::util {
namespace {

// Reads the fixture as raw bytes. A file that cannot be opened gives an empty string instead of an
// error, so callers have to check what they got.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RK_SOURCE_DIR) + "/tests/fixtures/images/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (const char ch : data) {
    // Without the cast a byte of 0x80 or more could be sign-extended and flip the upper 24 bits of
    // c as well.
    c ^= uint8_t(ch);
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // The length counts the data alone, while the CRC covers type and data but not the length.
  return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
}

// A valid PNG header announcing any size, followed by a few bytes of nonsense pixel data:
// a decoder that started on the pixels would fail with a different message.
std::string png_claiming(uint32_t w, uint32_t h) {
  // The explicit 5 keeps the zero bytes, at which a plain literal would end. They complete the 13
  // bytes of IHDR after width and height.
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string("\x78\x9c\x01\x02\x00", 5)) + png_chunk("IEND", "");
}

// The JPEG fixture with the frame size in its SOF0 marker replaced.
std::string jpeg_claiming(uint16_t w, uint16_t h) {
  std::string j = fixture("in_rgb.jpg");
  const size_t sof = j.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  // Past the two marker bytes come a two-byte length and one byte of precision, so the big-endian
  // height starts at offset 5 and the width follows it.
  j[sof + 5] = char(h >> 8);
  j[sof + 6] = char(h);
  j[sof + 7] = char(w >> 8);
  j[sof + 8] = char(w);
  return j;
}

std::string bmp_claiming(int32_t w, int32_t h) {
  std::string b = fixture("in_rgb.bmp");
  for (int i = 0; i < 4; ++i) {
    // BMP stores both sizes little-endian, low byte first. The cast to unsigned gives a negative
    // height its two's complement bytes: -30000 is 0xffff8ad0, written d0 8a ff ff.
    b[size_t(18 + i)] = char(uint32_t(w) >> (8 * i));
    b[size_t(22 + i)] = char(uint32_t(h) >> (8 * i));
  }
  return b;
}

TEST(ImageSafety, PixelCapRefusesFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 7072 x 7072 is 50,013,184 pixels; the next test needs 7071 x 7071, 49,999,041 pixels, to pass,
  // so together they bracket the default cap. The negative height marks a top-down BMP, whose
  // signed product would slip under a cap.
  const Case cases[] = {
      {"png 20000 x 20000", png_claiming(20000, 20000)},
      {"png just above the cap", png_claiming(7072, 7072)},
      {"jpeg 10000 x 10000", jpeg_claiming(10000, 10000)},
      {"bmp 30000 x 30000", bmp_claiming(30000, 30000)},
      {"bmp top-down 30000 x 30000", bmp_claiming(30000, -30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) decode_rgb(c.bytes);
        else probe_image(c.bytes);
        ADD_FAILURE() << "accepted";
      } catch (const BadImage& e) {
        // The wording matters: a BadImage about damaged pixels would mean the cap was not what
        // refused the picture.
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(ImageSafety, HeaderBelowTheCapIsReadThenBadPixelsFail) {
  const std::string png = png_claiming(7071, 7071);
  const ImageInfo info = probe_image(png);
  EXPECT_EQ(info.format, ImageFormat::Png);
  EXPECT_EQ(info.width, 7071);
  EXPECT_EQ(info.height, 7071);
  try {
    decode_rgb(png);
    ADD_FAILURE() << "nonsense pixel data decoded";
  } catch (const BadImage& e) {
    // Callers see one fixed message; the detail is kept apart in cause().
    EXPECT_STREQ(e.what(), kUnreadableImage);
    EXPECT_FALSE(e.cause().empty());
  }
  // A smaller cap of the caller's own applies the same way.
  EXPECT_THROW(probe_image(fixture("in_rgb.png"), 40 * 28 - 1), BadImage);
  // The fixture has 40 * 28 = 1120 pixels: a cap of 1119 refuses it and 1120 accepts it, so the
  // cap is inclusive.
  EXPECT_EQ(probe_image(fixture("in_rgb.png"), 40 * 28).width, 40);
}

TEST(ImageSafety, TruncatedPicturesAreBadImages) {
  for (const char* name : {"in_rgb.jpg", "in_rgb.png", "in_rgb.webp", "in_palette.gif",
                           "in_rgb.bmp", "in_rgb.tif", "in_cmyk.jpg"}) {
    const std::string whole = fixture(name);
    // An empty fixture would be refused at every cut and prove nothing about truncation.
    ASSERT_GT(whole.size(), 100u) << name;
    for (const double share : {0.1, 0.5, 0.9}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(share));
      try {
        decode_rgb(std::string_view(whole).substr(0, size_t(double(whole.size()) * share)));
        ADD_FAILURE() << "decoded";
      } catch (const BadImage& e) {
        EXPECT_STREQ(e.what(), kUnreadableImage);
      }
    }
  }
}

TEST(ImageSafety, OnlyTheSixFormatsAreRead) {
  // The ppm is a complete 2 x 1 picture, refused for its format and not for damage. The heif
  // literal is split because the f of ftyp would otherwise be read as part of the hex escape.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "hello, this is not a picture"},
      {"ppm", std::string("P6\n2 1\n255\n\xff\x00\x00\x00\xff\x00", 17)},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>"},
      {"pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"},
      {"jpeg 2000", std::string("\x00\x00\x00\x0cjP  \r\n\x87\n", 12)},
      {"heif", std::string("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00mif1heic", 24)},
      {"magic only", "\x89PNG\r\n\x1a\n"},
      {"riff that is not webp", "RIFF\x10\x00\x00\x00WAVEfmt "},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decode_rgb(bytes), BadImage);
    EXPECT_THROW(probe_image(bytes), BadImage);
  }
}

TEST(ImageSafety, ConcurrentDecodesAgree) {
  const std::string jpeg = fixture("in_rgb.jpg");
  const RgbImage want = decode_rgb(jpeg);
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (decode_rgb(jpeg).pixels != want.pixels) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace reelkit::util
