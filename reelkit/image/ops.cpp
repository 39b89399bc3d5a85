// Geometry (fit, crops, canvases), grey and tensor layouts. Sizes and offsets follow the
// rounding of the Python code the models were prepared with: Pillow's thumbnail rule, round
// half to even for the shorter-side resize, floor division for centring.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "reelkit/image/image.h"

namespace reelkit::util {

// Keeps the longer side at max_side and derives the other from the aspect ratio. 1000 x 333 at 100
// gives n = 33.3; 33 has proportions 3.030 and 34 has 2.941 against the wanted 3.003, so the
// result is 100 x 33.
Size fit_within(int width, int height, int max_side) {
  if (width <= 0 || height <= 0 || max_side <= 0) {
    throw std::invalid_argument("sizes must be positive");
  }
  if (width <= max_side && height <= max_side) return {width, height};
  const double aspect = double(width) / double(height);
  // Of floor and ceil, the one whose proportions are closer (floor on a tie), at least 1.
  auto pick = [](double n, auto distance) {
    const double lo = std::floor(n), hi = std::ceil(n);
    // The floor can be 0 for very thin pictures: 10 x 5000 at 100 gives n = 0.2 and picks 0, which
    // the outer max lifts to 1 so that no side vanishes.
    return std::max(int(distance(hi) < distance(lo) ? hi : lo), 1);
  };
  const double limit = max_side;
  if (1.0 >= aspect) {
    const int x = pick(limit * aspect, [&](double n) { return std::fabs(aspect - n / limit); });
    return {x, max_side};
  }
  // n is 0 when the floor falls below one pixel, and the guard keeps limit / n from dividing by
  // zero.
  const int y = pick(limit / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - limit / n); });
  return {max_side, y};
}

// Returns a plain copy when the picture fits, so it is not filtered needlessly. An empty picture
// throws in fit_within.
RgbImage shrink_to_fit(const RgbImage& image, int max_side, Filter filter) {
  const Size s = fit_within(image.width, image.height, max_side);
  if (s.width == image.width && s.height == image.height) return image;
  return resize(image, s.width, s.height, filter);
}

// 640 x 480 at side 224 has scale 0.4667: the width 298.67 rounds to 299 and the height becomes
// 224. The max keeps both sides at least `side`, which short_side_crop relies on for a box inside
// the picture.
Size short_side_size(int width, int height, int side) {
  if (width <= 0 || height <= 0 || side <= 0) throw std::invalid_argument("sizes must be positive");
  const double scale = double(side) / double(std::min(width, height));
  // nearbyint rounds half to even in the default rounding mode, like Python's round.
  return {std::max(side, int(std::nearbyint(width * scale))),
          std::max(side, int(std::nearbyint(height * scale)))};
}

RgbImage short_side_crop(const RgbImage& image, int side, Filter filter) {
  const Size s = short_side_size(image.width, image.height, side);
  const RgbImage scaled = resize(image, s.width, s.height, filter);
  // Neither surplus is negative, and integer division gives the smaller half to the left and top:
  // 299 - 224 = 75 cuts 37 columns on the left and 38 on the right.
  const int left = (s.width - side) / 2;
  const int top = (s.height - side) / 2;
  return crop(scaled, left, top, left + side, top + side);
}

RgbImage crop(const RgbImage& image, int left, int top, int right, int bottom) {
  if (right < left) throw std::invalid_argument("crop box: right is less than left");
  if (bottom < top) throw std::invalid_argument("crop box: bottom is less than top");
  // The constructor fills with zeros, so whatever the copy below does not reach stays black.
  RgbImage out(right - left, bottom - top);
  const int x0 = std::max(left, 0), x1 = std::min(right, image.width);
  // A box beside the picture must stop here: a negative x1 - x0 cast to size_t would make memcpy
  // run far out of bounds. Rows need no such test, because their loop is then simply empty.
  if (x1 <= x0) return out;
  for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
    // Subtracting left and top moves picture coordinates into the box: with left = -10, picture
    // column 0 lands in output column 10.
    std::memcpy(out.at(x0 - left, y - top), image.at(x0, y), size_t(x1 - x0) * 3);
  }
  return out;
}

RgbImage crop_with_margin(const RgbImage& image, const Box& box, double margin) {
  const double mw = (box.x1 - box.x0) * margin;
  const double mh = (box.y1 - box.y0) * margin;
  // Truncation toward zero, as int() does.
  const int left = int(std::max(0.0, box.x0 - mw));
  const int top = int(std::max(0.0, box.y0 - mh));
  const int right = int(std::min(double(image.width), box.x1 + mw));
  const int bottom = int(std::min(double(image.height), box.y1 + mh));
  return crop(image, left, top, right, bottom);
}

RgbImage canvas(int width, int height, Rgb fill) {
  // Checked before the constructor, where a negative size cast to size_t would ask for an enormous
  // buffer. Zero is allowed and gives an empty picture.
  if (width < 0 || height < 0) throw std::invalid_argument("canvas size must not be negative");
  RgbImage out(width, height);
  for (size_t i = 0; i < out.pixels.size(); i += 3) {
    out.pixels[i] = fill.r;
    out.pixels[i + 1] = fill.g;
    out.pixels[i + 2] = fill.b;
  }
  return out;
}

// dst and src must be different pictures, because memcpy does not allow overlapping rows. A
// negative x skips source columns: x = -5 starts reading at source column 5 and writing at column
// 0.
void paste(RgbImage& dst, const RgbImage& src, int x, int y) {
  const int x0 = std::max(x, 0), x1 = std::min(x + src.width, dst.width);
  if (x1 <= x0) return;
  for (int row = std::max(y, 0); row < std::min(y + src.height, dst.height); ++row) {
    std::memcpy(dst.at(x0, row), src.at(x0 - x, row - y), size_t(x1 - x0) * 3);
  }
}

// An odd surplus leaves its extra row or column at the bottom or right: 100 x 41 sits at y = 29
// with 30 white rows below.
RgbImage white_square(const RgbImage& image) {
  const int m = std::max(image.width, image.height);
  RgbImage out = canvas(m, m, {255, 255, 255});
  paste(out, image, (m - image.width) / 2, (m - image.height) / 2);
  return out;
}

PaddedSquare pad_square(const RgbImage& image) {
  // Needed before the corner pixel is read, since an empty picture has none.
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("cannot pad an empty picture");
  const int side = 2 * std::max(image.width, image.height);
  const uint8_t* corner = image.at(0, 0);
  // Point (x, y) of the picture lies at (x + ox, y + oy) of the square, so a caller subtracts the
  // offsets to map a detection back. 100 x 41 gives side 200, ox 50 and oy 79.
  PaddedSquare out{canvas(side, side, {corner[0], corner[1], corner[2]}), (side - image.width) / 2,
                   (side - image.height) / 2};
  paste(out.image, image, out.ox, out.oy);
  return out;
}

GreyImage to_grey(const RgbImage& image) {
  GreyImage out(image.width, image.height);
  const uint8_t* p = image.pixels.data();
  for (uint8_t& v : out.pixels) {
    // The three weights add up to 65536, so white stays exactly 255, and 0x8000 is the half that
    // makes the shift round. Pure red gives 76.
    v = uint8_t((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
    p += 3;
  }
  return out;
}

std::vector<float> to_chw(const RgbImage& image, const std::array<float, 3>& mean,
                          const std::array<float, 3>& std) {
  const size_t plane = size_t(image.width) * size_t(image.height);
  std::vector<float> out(plane * 3);
  // A table per channel: same float32 steps (divide, subtract, divide) for every sample.
  std::array<std::array<float, 256>, 3> lut;
  for (int c = 0; c < 3; ++c) {
    // Keep the order of these float steps: multiplying by a reciprocal instead could change the
    // last bits. With mean and std 0.5, 0 maps to -1 and 255 to 1. No std value may be 0.
    for (int v = 0; v < 256; ++v) lut[size_t(c)][size_t(v)] = (float(v) / 255.0f - mean[size_t(c)]) / std[size_t(c)];
  }
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < plane; ++i, p += 3) {
    // In a 2 x 2 picture a plane holds 4 values, so the green of pixel 1 goes to index 5.
    out[i] = lut[0][p[0]];
    out[plane + i] = lut[1][p[1]];
    out[2 * plane + i] = lut[2][p[2]];
  }
  return out;
}

// Only the channel order and the type change, with no scaling: a pure red pixel becomes 0, 0, 255.
std::vector<float> to_hwc_bgr(const RgbImage& image) {
  std::vector<float> out(image.pixels.size());
  for (size_t i = 0; i < out.size(); i += 3) {
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
  }
  return out;
}

}  // namespace reelkit::util
