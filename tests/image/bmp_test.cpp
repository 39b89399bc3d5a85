// BMP files beyond the Pillow references of image_reference_test: damaged headers and data,
// reading shrunk, the pixels an RLE file leaves unset, and decodes that keep no memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

#include "reelkit/image/image.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (g++ 12 ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace reelkit::util {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RK_SOURCE_DIR) + "/tests/fixtures/images/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}

std::string with32(std::string b, size_t at, uint32_t v) {
  put32(b, at, v);
  return b;
}

std::string with16(std::string b, size_t at, uint16_t v) {
  b[at] = char(v);
  b[at + 1] = char(v >> 8);
  return b;
}

std::string cut(const std::string& b, size_t size) { return b.substr(0, size); }

// Where the pixels of a fixture start (the file header's offset).
size_t pixels_of(const std::string& b) {
  return size_t(uint8_t(b[10])) | size_t(uint8_t(b[11])) << 8 | size_t(uint8_t(b[12])) << 16;
}

TEST(BmpDecode, DamagedFilesAreBadImages) {
  const std::string rgb = fixture("in_rgb.bmp");            // 40 x 28, 24 bits, rows of 120 bytes
  const std::string odd = fixture("in_bmp_rgb24_v5.bmp");   // 13 x 7, rows of 39 bytes and 1 of padding
  const std::string pal = fixture("in_bmp_pal8.bmp");
  const std::string masks = fixture("in_bmp_masks565.bmp");
  const std::string rle = fixture("in_bmp_rle8.bmp");
  struct Case {
    const char* name;
    std::string bytes;
    bool header_reads;  // probe_image takes it: only the pixels are wrong
    bool decodes;
  };
  const Case cases[] = {
      {"the last row without its padding", cut(odd, odd.size() - 1), true, true},
      {"trailing bytes", odd + std::string(9, '\x7f'), true, true},
      {"only the magic", "BM", false, false},
      {"header cut short", cut(rgb, 30), false, false},
      {"header of 20 bytes", with32(rgb, 14, 20), false, false},
      {"width 0", with32(rgb, 18, 0), false, false},
      {"negative width", with32(rgb, 18, uint32_t(-40)), false, false},
      {"height 0", with32(rgb, 22, 0), false, false},
      {"height of the most negative int", with32(rgb, 22, 0x80000000u), false, false},
      {"2 bits a pixel", with16(pal, 28, 2), true, false},
      {"3 bits a pixel", with16(pal, 28, 3), true, false},
      {"JPEG inside", with32(rgb, 30, 4), true, false},
      {"RLE8 at 24 bits", with32(rgb, 30, 1), true, false},
      {"bit masks at 8 bits", with32(pal, 30, 3), true, false},
      {"a mask of two runs of bits", with32(masks, 54, 0xf00f), true, false},
      {"palette cut short", cut(pal, 14 + 40 + 100), true, false},
      {"pixels said to start past the end", with32(rgb, 10, uint32_t(rgb.size()) + 1), true, false},
      {"pixel offset wrapping past 4 GB", with32(rgb, 10, 0xfffffff0u), true, false},
      {"the last row a byte short", cut(rgb, rgb.size() - 1), true, false},
      {"half the rows", cut(rgb, pixels_of(rgb) + 14 * 120), true, false},
      {"more rows than the data holds", with32(rgb, 22, 29), true, false},
      {"RLE cut inside a pair", cut(rle, pixels_of(rle) + 5), true, false},
      {"RLE ending before its last row", cut(rle, rle.size() - 12), true, false},
      {"RLE absolute run past the end", cut(rle, pixels_of(rle)) + std::string("\x00\xff\x01\x02", 4), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.header_reads) {
      EXPECT_NO_THROW(probe_image(c.bytes));
    } else {
      EXPECT_THROW(probe_image(c.bytes), BadImage);
    }
    if (c.decodes) {
      EXPECT_NO_THROW(decode_rgb(c.bytes));
      continue;
    }
    try {
      decode_rgb(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const BadImage& e) {
      EXPECT_STREQ(e.what(), kUnreadableImage);
      EXPECT_NE(e.cause().find("BMP"), std::string::npos) << e.cause();
    }
  }
}

// The mean of each shrink x shrink box of the whole picture, rounded half up; boxes at the
// right and bottom edges hold what is left.
RgbImage box_means(const RgbImage& in, int shrink) {
  RgbImage out((in.width + shrink - 1) / shrink, (in.height + shrink - 1) / shrink);
  for (int oy = 0; oy < out.height; ++oy)
    for (int ox = 0; ox < out.width; ++ox)
      for (int c = 0; c < 3; ++c) {
        int sum = 0, n = 0;
        for (int y = oy * shrink; y < std::min(in.height, (oy + 1) * shrink); ++y)
          for (int x = ox * shrink; x < std::min(in.width, (ox + 1) * shrink); ++x, ++n) sum += in.at(x, y)[c];
        out.at(ox, oy)[c] = uint8_t((sum + n / 2) / n);
      }
  return out;
}

TEST(BmpDecode, AShrunkReadIsTheBoxMeanOfTheWholeOne) {
  struct Case {
    const char* file;
    int side;
    int shrink;  // load_shrink of the file's size and side
  };
  for (const Case& c : {Case{"in_rgb.bmp", 4, 5}, Case{"in_bmp_rgb24_top_down.bmp", 2, 3},
                        Case{"in_bmp_rle8.bmp", 2, 3}, Case{"in_bmp_pal4.bmp", 1, 6}}) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture(c.file);
    const RgbImage whole = decode_rgb(bytes);
    ASSERT_EQ(load_shrink(whole.width, whole.height, c.side), c.shrink);
    const RgbImage got = decode_rgb_for(bytes, c.side);
    const RgbImage want = box_means(whole, c.shrink);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.pixels, want.pixels);
  }
}

// A 4 x 3 RLE8 picture: a run, a delta one down and one right, a run, then the end of the
// picture. Every pixel it does not set takes palette entry 0.
TEST(BmpDecode, PixelsARunLengthFileSkipsTakeTheFirstColour) {
  std::string b = "BM" + std::string(12, '\0');
  std::string info(40, '\0');
  put32(info, 0, 40);
  put32(info, 4, 4);
  put32(info, 8, 3);
  info[12] = 1;
  info[14] = 8;
  put32(info, 16, 1);
  put32(info, 32, 3);
  const std::string palette("\x1e\x14\x0a\0" "\x00\x00\xc8\0" "\x00\xc8\x00\0", 12);
  const std::string data("\x02\x01" "\x00\x02\x01\x01" "\x01\x02" "\x00\x01", 10);
  b += info + palette + data;
  put32(b, 2, uint32_t(b.size()));
  put32(b, 10, 14 + 40 + 12);

  const RgbImage got = decode_rgb(b);
  ASSERT_EQ(got.width, 4);
  ASSERT_EQ(got.height, 3);
  const Rgb first{10, 20, 30}, red{200, 0, 0}, green{0, 200, 0};
  const Rgb want[3][4] = {{first, first, first, first},  // after the end of the picture
                          {first, first, first, green},  // the delta's row
                          {red, red, first, first}};     // the bottom row, left by the delta
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      EXPECT_EQ(got.at(x, y)[0], want[y][x].r);
      EXPECT_EQ(got.at(x, y)[1], want[y][x].g);
      EXPECT_EQ(got.at(x, y)[2], want[y][x].b);
    }
}

// Bytes of the heap in use, from the sanitizer's allocator when it replaces malloc's.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A file longer than its header says (204 bytes where the header declares the 198 it needs),
// decoded over and over: no decode may keep memory, so the heap in use does not grow with the
// number of decodes (and under the sanitizers the leak checker finds nothing at exit).
TEST(BmpDecode, ManyDecodesOfAFileLongerThanItsHeaderSaysKeepNoMemory) {
  const std::string bytes = fixture("in_bmp_longer_than_declared.bmp");
  ASSERT_EQ(bytes.size(), 204u);
  ASSERT_EQ(uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8, 198);
  const RgbImage want = decode_rgb(fixture("ref_decode_in_bmp_longer_than_declared_bmp.png"));
  // Once first, so that whatever a first decode sets up for good is there before measuring.
  auto decode = [&] {
    try {
      const RgbImage got = decode_rgb(bytes);
      return got.width == 8 && got.height == 6 && got.pixels == want.pixels;
    } catch (const BadImage&) {
      return false;
    }
  };
  EXPECT_TRUE(decode());

  const size_t before = heap_in_use();
  constexpr int kDecodes = 300;
  int wrong = 0;
  for (int i = 0; i < kDecodes; ++i) wrong += decode() ? 0 : 1;
  EXPECT_EQ(wrong, 0) << "decodes refused or wrong";
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + 64 * 1024) << "the heap grew by " << (after - before) << " bytes over "
                                       << kDecodes << " decodes";
}

}  // namespace
}  // namespace reelkit::util
