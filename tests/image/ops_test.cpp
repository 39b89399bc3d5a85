// Geometry rules, point sampling, tensors and the JPEG stream's properties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "reelkit/image/image.h"

namespace reelkit::util {
namespace {

// Every pixel (x, y) gets (x, y, x + y) modulo 256: positions are readable from colours.
RgbImage ramp(int w, int h) {
  // Values wrap at 256, so colours repeat in pictures wider or taller than that: pixel (300, 2)
  // holds (44, 2, 46).
  RgbImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(x + y);
    }
  }
  return img;
}

TEST(ImageGeometry, ShortSideResizeAndCentreCrop) {
  struct Case {
    int w, h, rw, rh, left, top;
  };
  // The long side is scaled and rounded, with halves going to the even number: 449 * 224 / 448 =
  // 224.5 gives 224, while 451 gives 225.5 and so 226. The crop offset is half of what is left
  // over, rounded down: 299 - 224 = 75 gives 37.
  const Case cases[] = {
      {640, 360, 398, 224, 87, 0},   {1920, 1080, 398, 224, 87, 0}, {1280, 720, 398, 224, 87, 0},
      {449, 448, 224, 224, 0, 0},    {451, 448, 226, 224, 1, 0},    {300, 225, 299, 224, 37, 0},
      {225, 300, 224, 299, 0, 37},   {100, 50, 448, 224, 112, 0},   {224, 224, 224, 224, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(short_side_size(c.w, c.h, 224), (Size{c.rw, c.rh}));
    // The crop's first column is found by colour in the resized ramp.
    const RgbImage full = resize(ramp(c.w, c.h), c.rw, c.rh, Filter::Bicubic);
    const RgbImage square = short_side_crop(ramp(c.w, c.h), 224, Filter::Bicubic);
    ASSERT_EQ(square.width, 224);
    ASSERT_EQ(square.height, 224);
    // Comparing two opposite corners of the crop with the full resize checks both where it starts
    // and that it runs 224 pixels each way.
    EXPECT_EQ(0, std::memcmp(square.at(0, 0), full.at(c.left, c.top), 3));
    EXPECT_EQ(0, std::memcmp(square.at(223, 223), full.at(c.left + 223, c.top + 223), 3));
  }
}

TEST(ImageGeometry, PointBilinearSamples) {
  struct Case {
    std::vector<uint8_t> row;  // one source row, grey values in all channels
    int out;
    std::vector<double> want;
  };
  // Output i samples the source at (i + 0.5) * in / out - 0.5. For three values read as two, that
  // is 0.25 and 1.75, giving 12.5 and 27.5. For two values read as four, the first position is
  // -0.25, which clamps to 0.
  const Case cases[] = {
      {{0, 100}, 4, {0, 25, 75, 100}},          // enlarging: the outer samples clamp
      {{0, 40, 80, 120}, 2, {20, 100}},         // shrinking: two taps, no averaging
      {{0, 40, 80, 120}, 4, {0, 40, 80, 120}},  // equal size: a copy
      {{10, 20, 30}, 2, {12.5, 27.5}},
  };
  for (const Case& c : cases) {
    RgbImage src(int(c.row.size()), 1);
    for (size_t i = 0; i < c.row.size(); ++i) src.pixels[i * 3] = src.pixels[i * 3 + 1] = src.pixels[i * 3 + 2] = c.row[i];
    const std::vector<double> got = resize_point_bilinear(src, c.out, 1);
    ASSERT_EQ(got.size(), c.want.size() * 3);
    // The result has three interleaved channels, and the + 1 picks green.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(got[i * 3 + 1], c.want[i]) << i;
  }
  // Rows and columns use their own ratios: a column of 2 enlarged to 4 rows.
  RgbImage col(1, 2);
  // A black pixel above one of 200. Row 1 of 4 samples at 0.25 and gives 50, row 2 at 0.75 and
  // gives 150. The indices below are (row * 3 + column) * 3, with 3 output columns.
  col.pixels = {0, 0, 0, 200, 200, 200};
  const std::vector<double> got = resize_point_bilinear(col, 3, 4);
  EXPECT_DOUBLE_EQ(got[(1 * 3 + 2) * 3], 50.0);
  EXPECT_DOUBLE_EQ(got[(2 * 3 + 0) * 3], 150.0);
}

TEST(ImageGeometry, LetterboxTopLeft) {
  struct Case {
    int w, h;
    double scale;
    int nw, nh;
  };
  // The scale is 608 over the longer side, and the other side is rounded with halves going up
  // here: 3 * 0.5 = 1.5 gives 2 and 1 * 0.5 gives 1. For 1280 x 720, 720 * 0.475 = 342.
  const Case cases[] = {
      {1280, 720, 0.475, 608, 342}, {608, 608, 1.0, 608, 608}, {320, 180, 1.9, 608, 342},
      {1216, 3, 0.5, 608, 2},       {1216, 1, 0.5, 608, 1},    {3, 1216, 0.5, 2, 608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const RgbImage src = ramp(c.w, c.h);
    const Letterbox lb = letterbox_top_left(src, 608);
    EXPECT_DOUBLE_EQ(lb.scale, c.scale);
    EXPECT_EQ(lb.width, c.nw);
    EXPECT_EQ(lb.height, c.nh);
    ASSERT_EQ(lb.chw.size(), 3u * 608 * 608);
    // The tensor holds whole channel planes one after another, so a value sits at channel * plane
    // + y * 608 + x.
    const size_t plane = 608 * 608;
    // Padding on the right and at the bottom is zero in every channel.
    for (int c2 = 0; c2 < 3; ++c2) {
      // Only the first padded row is looked at, and only where there is one; with a full height
      // this index would fall in the next plane or past the end.
      if (c.nh < 608) {
        EXPECT_EQ(lb.chw[size_t(c2) * plane + size_t(c.nh) * 608], 0.0f);
      }
      if (c.nw < 608) {
        EXPECT_EQ(lb.chw[size_t(c2) * plane + size_t(c.nw)], 0.0f);
      }
    }
    // Enlarging, the first output row samples source row 0 (clamped).
    if (c.scale >= 1) {
      EXPECT_FLOAT_EQ(lb.chw[plane + 0], float(src.at(0, 0)[1] / 255.0));
    }
  }
  // Equal size: an exact copy divided by 255.
  const RgbImage same = ramp(608, 608);
  const Letterbox lb = letterbox_top_left(same, 608);
  // Blue plane, row 5, column 7, where the ramp holds 5 + 7 = 12.
  EXPECT_FLOAT_EQ(lb.chw[2 * 608 * 608 + 5 * 608 + 7], float(same.at(7, 5)[2] / 255.0));
  // 608 / 1217 is just under 0.5, so the single row rounds to none and the call is refused, while
  // 1216 x 1 above still keeps one row.
  EXPECT_THROW(letterbox_top_left(ramp(1217, 1), 608), std::invalid_argument);
}

TEST(ImageGeometry, Canvases) {
  struct Case {
    int w, h, side, x, y;
  };
  // An odd remainder goes to the right or the bottom: 301 x 200 leaves 101 rows, 50 above and 51
  // below.
  for (const Case& c : {Case{300, 200, 300, 0, 50}, Case{301, 200, 301, 0, 50}, Case{200, 301, 301, 50, 0},
                        Case{5, 5, 5, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    RgbImage src = canvas(c.w, c.h, {1, 2, 3});
    const RgbImage sq = white_square(src);
    ASSERT_EQ(sq.width, c.side);
    ASSERT_EQ(sq.height, c.side);
    EXPECT_EQ(sq.at(c.x, c.y)[2], 3);
    EXPECT_EQ(sq.at(c.x + c.w - 1, c.y + c.h - 1)[2], 3);
    // Each border is checked only where it exists, since otherwise the neighbouring pixel would
    // lie outside the square.
    if (c.y > 0) {
      EXPECT_EQ(sq.at(c.x, c.y - 1)[0], 255);
    }
    if (c.y + c.h < c.side) {
      EXPECT_EQ(sq.at(c.x, c.y + c.h)[0], 255);
    }
    if (c.x > 0) {
      EXPECT_EQ(sq.at(c.x - 1, c.y)[0], 255);
    }

    src.at(0, 0)[0] = 9;  // the padding takes the top-left colour
    const PaddedSquare pad = pad_square(src);
    // The padded side is twice the longer edge: 300 x 200 gives 600, with the picture at (150,
    // 200).
    EXPECT_EQ(pad.image.width, 2 * std::max(c.w, c.h));
    EXPECT_EQ(pad.ox, (pad.image.width - c.w) / 2);
    EXPECT_EQ(pad.oy, (pad.image.width - c.h) / 2);
    EXPECT_EQ(pad.image.at(0, 0)[0], 9);
    // One pixel in from the corner, because the picture's own corner was set to 9 just like the
    // padding and could not tell the two apart.
    EXPECT_EQ(pad.image.at(pad.ox + 1, pad.oy + 1)[0], 1);
  }
}

TEST(ImageGeometry, CropsAndMargins) {
  const RgbImage src = ramp(20, 10);
  // Outside the picture is black, and the box keeps its size.
  const RgbImage out = crop(src, -2, -1, 3, 2);
  // The right and bottom edges are exclusive: 3 - (-2) = 5 columns and 2 - (-1) = 3 rows. Source
  // pixel (0, 0) therefore lands at (2, 1).
  ASSERT_EQ(out.width, 5);
  ASSERT_EQ(out.height, 3);
  EXPECT_EQ(out.at(0, 0)[0] + out.at(0, 0)[1] + out.at(0, 0)[2], 0);
  EXPECT_EQ(0, std::memcmp(out.at(2, 1), src.at(0, 0), 3));
  EXPECT_EQ(0, std::memcmp(out.at(4, 2), src.at(2, 1), 3));
  // Equal edges: an empty picture, which cannot be written.
  const RgbImage empty = crop(src, 4, 4, 4, 8);
  EXPECT_EQ(empty.width, 0);
  EXPECT_THROW(encode_jpeg(empty), std::invalid_argument);
  // Inverted edges are an error, unlike the equal edges above, which give an empty picture.
  EXPECT_THROW(crop(src, 5, 0, 4, 1), std::invalid_argument);
  EXPECT_THROW(crop(src, 0, 5, 1, 4), std::invalid_argument);

  struct Case {
    Box box;
    double margin;
    int left, top, right, bottom;
  };
  // The margin is a fraction of the box's own width and height. In the first row the box is 10 x
  // 6, so the edges become 2, 0.2, 18 and 9.8 and then lose their fractions.
  const Case cases[] = {
      {{5, 2, 15, 8}, 0.3, 2, 0, 18, 9},       // 3 and 1.8 on each side, fractions dropped
      {{0, 0, 20, 10}, 0.3, 0, 0, 20, 10},     // clamped to the picture
      {{4.9, 3.9, 6.1, 5.1}, 0.0, 4, 3, 6, 5}, // toward zero
  };
  for (const Case& c : cases) {
    const RgbImage got = crop_with_margin(src, c.box, c.margin);
    EXPECT_EQ(got.width, c.right - c.left);
    EXPECT_EQ(got.height, c.bottom - c.top);
    EXPECT_EQ(0, std::memcmp(got.at(0, 0), src.at(c.left, c.top), 3));
  }
  // A box wholly right of the picture ends up inverted after clamping.
  EXPECT_THROW(crop_with_margin(src, {30, 2, 40, 8}, 0.3), std::invalid_argument);
}

TEST(ImageTensors, GreyAndLayouts) {
  struct Case {
    Rgb rgb;
    int grey;
  };
  // The expected values are 0.299 R + 0.587 G + 0.114 B rounded to the nearest level: (10, 200,
  // 30) gives 123.81 and so 124.
  for (const Case& c : {Case{{255, 0, 0}, 76}, Case{{0, 255, 0}, 150}, Case{{0, 0, 255}, 29},
                        Case{{255, 255, 255}, 255}, Case{{0, 0, 0}, 0}, Case{{10, 200, 30}, 124},
                        Case{{1, 1, 1}, 1}, Case{{254, 253, 1}, 225}}) {
    EXPECT_EQ(to_grey(canvas(1, 1, c.rgb)).pixels[0], c.grey);
  }

  RgbImage img(2, 1);
  // Two pixels, (0, 128, 255) and (10, 20, 30), so each plane of the tensor is two values long.
  img.pixels = {0, 128, 255, 10, 20, 30};
  const std::vector<float> sig = to_chw(img, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  ASSERT_EQ(sig.size(), 6u);
  EXPECT_EQ(sig[0], -1.0f);                                   // R plane first
  // Compared exactly, so the expected value repeats the same float steps: divide by 255, subtract
  // the mean, divide by the deviation. Reordering that arithmetic in to_chw could change the last
  // bit and fail here.
  EXPECT_EQ(sig[2], (128.0f / 255.0f - 0.5f) / 0.5f);         // then G
  EXPECT_EQ(sig[4], 1.0f);                                    // then B
  EXPECT_EQ(sig[5], (30.0f / 255.0f - 0.5f) / 0.5f);
  const std::array<float, 3> mean{0.48145466f, 0.4578275f, 0.40821073f};
  const std::array<float, 3> sd{0.26862954f, 0.26130258f, 0.27577711f};
  EXPECT_EQ(to_chw(img, mean, sd)[3], (20.0f / 255.0f - mean[1]) / sd[1]);

  // Here the channels stay interleaved, in blue, green, red order, and keep their 0 to 255 range.
  EXPECT_EQ(to_hwc_bgr(img), (std::vector<float>{255, 128, 0, 30, 20, 10}));
}

// Walks the markers up to the first scan.
struct JpegHeader {
  std::vector<uint8_t> frames;  // SOF marker bytes seen
  std::vector<int> sampling;    // per component, h << 4 | v
  // Set when an APP1 segment, the kind that carries Exif, comes before the first scan.
  bool app1 = false;
};

JpegHeader parse(const std::string& j) {
  JpegHeader out;
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t at = 2;
  while (at + 4 <= j.size() && uint8_t(j[at]) == 0xff) {
    const uint8_t m = uint8_t(j[at + 1]);
    const size_t len = size_t(uint8_t(j[at + 2])) << 8 | uint8_t(j[at + 3]);
    // Compressed data follows the scan header and is not divided into segments with lengths, so
    // the walk must end here.
    if (m == 0xda) break;
    if (m == 0xe1) out.app1 = true;
    // Start-of-frame markers fill C0 to CF except for C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditioning).
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      out.frames.push_back(m);
      // From the marker on, a frame header has 2 bytes of marker, 2 of length, 1 of precision, 2
      // of height and 2 of width, which puts the component count at offset 9. Three bytes per
      // component follow, the second being its sampling factors.
      const int n = uint8_t(j[at + 9]);
      for (int c = 0; c < n; ++c) out.sampling.push_back(uint8_t(j[at + 10 + size_t(c) * 3 + 1]));
    }
    // The length counts its own two bytes but not the marker's, hence the extra 2.
    at += 2 + len;
  }
  return out;
}

TEST(ImageJpeg, BaselineWithHalvedChromaAtEveryQuality) {
  const RgbImage src = resize(ramp(64, 48), 160, 120, Filter::Bicubic);
  for (const int q : {1, 50, 82, 85, 90, 92, 100}) {
    for (const bool optimize : {false, true}) {
      SCOPED_TRACE("quality " + std::to_string(q) + (optimize ? " optimised" : ""));
      const std::string jpeg = encode_jpeg(src, {q, optimize});
      const JpegHeader h = parse(jpeg);
      // Exactly one frame, and a baseline one; a progressive file would show C2.
      EXPECT_EQ(h.frames, std::vector<uint8_t>{0xc0});
      // Luma is sampled 2 x 2 against 1 x 1 for both chroma components, so chroma has half the
      // resolution in each direction.
      EXPECT_EQ(h.sampling, (std::vector<int>{0x22, 0x11, 0x11}));
      EXPECT_FALSE(h.app1);
      const RgbImage back = decode_rgb(jpeg);
      EXPECT_EQ(back.width, 160);
      // With halved chroma the coded blocks cover 16 rows, and 120 is not a multiple of 16, so the
      // rows added to fill the last block must not come back.
      EXPECT_EQ(back.height, 120);
    }
  }
  // Optimised tables: smaller file, same pixels.
  const std::string plain = encode_jpeg(src, {82, false});
  const std::string optimised = encode_jpeg(src, {82, true});
  EXPECT_LT(optimised.size(), plain.size());
  EXPECT_EQ(decode_rgb(optimised).pixels, decode_rgb(plain).pixels);
  // Just outside the accepted range, whose ends 1 and 100 are both encoded in the loop above.
  EXPECT_THROW(encode_jpeg(src, {0, false}), std::invalid_argument);
  EXPECT_THROW(encode_jpeg(src, {101, false}), std::invalid_argument);
}

TEST(ImageGeometry, ResizeRejectsEmptySizes) {
  EXPECT_THROW(resize(ramp(4, 4), 0, 4, Filter::Bilinear), std::invalid_argument);
  // Here the source is empty and the target is not; the other calls pass a zero among the sizes
  // instead.
  EXPECT_THROW(resize(RgbImage(0, 0), 4, 4, Filter::Bicubic), std::invalid_argument);
  EXPECT_THROW(resize_point_bilinear(ramp(4, 4), 4, 0), std::invalid_argument);
  EXPECT_THROW(fit_within(0, 4, 10), std::invalid_argument);
}

}  // namespace
}  // namespace reelkit::util
