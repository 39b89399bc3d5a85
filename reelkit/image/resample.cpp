// Resamplers written to give Pillow's numbers, not just similar pictures: the models were
// trained on inputs Pillow made, and libvips' reducers place and round their taps
// differently (off by several levels on noisy pictures).
//
// The antialiased resize is separable: a horizontal pass into 8-bit rows, then a vertical
// pass. Each output pixel's taps are the source pixels within support x max(1, shrink) of
// its centre, weighted by the kernel stretched by the shrink factor, normalised to sum 1,
// then turned into 22-bit fixed point; sums start at one half and are clamped to 0..255.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "reelkit/image/image.h"

namespace reelkit::util {
namespace {

// Of the 32 bits, 8 hold the sample and 2 are headroom for the sign and for overshoot. A weight of
// 1.0 is 4194304, and 255 times that uses about half the int32 range.
constexpr int kPrecisionBits = 32 - 8 - 2;

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Negative between 1 and 2 (-0.0625 at 1.5), so a weighted sum can fall below 0 or rise above 255
// and has to be clamped in clip8.
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

// Row i of k starts at i * ksize, but only its first count[i] weights are meant to be read; the
// rest stay zero.
struct Taps {
  int ksize = 0;
  std::vector<int> first;    // first source index per output index
  std::vector<int> count;    // taps per output index
  std::vector<int32_t> k;    // ksize fixed-point weights per output index
};

// Computes the weights for one axis, independent of the pixels. Bilinear 100 to 25 has scale 4,
// support 4 and ksize 9. Output 0 has its centre at 2 and uses sources 0 to 5 with raw weights
// 0.625, 0.875, 0.875, 0.625, 0.375 and 0.125. They sum to 3.5, and dividing by it keeps the edge
// as bright as the rest.
Taps taps(int in_size, int out_size, Filter filter) {
  double (*kernel)(double) = filter == Filter::Bilinear ? triangle : cubic;
  const double support_1 = filter == Filter::Bilinear ? 1.0 : 2.0;
  // The source span is a float in Pillow (a box); exact for any real picture size.
  const double scale = double(float(in_size) - 0.0f) / out_size;
  // Never below 1, so enlarging keeps the kernel at its natural width; a kernel narrower than a
  // pixel could miss every source sample.
  const double filterscale = std::max(scale, 1.0);
  const double support = support_1 * filterscale;
  Taps t;
  // An upper bound on the taps of one output, so each row of k and the scratch w have room for
  // them.
  t.ksize = int(std::ceil(support)) * 2 + 1;
  t.first.resize(size_t(out_size));
  t.count.resize(size_t(out_size));
  t.k.assign(size_t(out_size) * size_t(t.ksize), 0);
  std::vector<double> w(size_t(t.ksize));
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    int xmin = int(center - support + 0.5);  // truncation, as in C
    if (xmin < 0) xmin = 0;
    int xmax = int(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    // From here on xmax is a number of taps, no longer an end index.
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[size_t(x)] = kernel((x + xmin - center + 0.5) * ss);
      ww += w[size_t(x)];
    }
    int32_t* k = &t.k[size_t(xx) * size_t(t.ksize)];
    for (int x = 0; x < xmax; ++x) {
      const double v = ww != 0.0 ? w[size_t(x)] / ww : w[size_t(x)];
      // The cast cuts toward zero, so half is added away from zero to round to nearest: -2.7
      // becomes -3.2 and then -3.
      k[x] = v < 0 ? int32_t(-0.5 + v * (1 << kPrecisionBits))
                   : int32_t(0.5 + v * (1 << kPrecisionBits));
    }
    t.first[size_t(xx)] = xmin;
    t.count[size_t(xx)] = xmax;
  }
  return t;
}

// The sum already holds the rounding half, so the shift completes the rounding. It has to come
// before the clamp, which works on whole levels.
inline uint8_t clip8(int32_t v) {
  v >>= kPrecisionBits;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Interleaved 8-bit samples with C channels.
template <int C>
std::vector<uint8_t> resample(const std::vector<uint8_t>& in, int w, int h, int ow, int oh,
                              Filter filter) {
  // Checked before taps, which divides by the output size, and before front() and back(), which
  // need at least one entry.
  if (ow <= 0 || oh <= 0) throw std::invalid_argument("resize needs a size of at least 1 x 1");
  if (w <= 0 || h <= 0) throw std::invalid_argument("cannot resize an empty picture");
  const std::vector<uint8_t>* src = &in;
  std::vector<uint8_t> tmp;
  int rows_first = 0;
  // Built before the horizontal pass because its span decides which rows that pass has to produce.
  const Taps vt = taps(h, oh, filter);
  if (ow != w) {
    const Taps ht = taps(w, ow, filter);
    // Only the rows the vertical pass reads.
    rows_first = vt.first.front();
    const int rows_last = vt.first.back() + vt.count.back();
    // With an unchanged height there is no vertical pass and tmp is the final result, so it needs
    // all h rows, counted from row 0.
    const int rows = oh != h ? rows_last - rows_first : h;
    if (oh == h) rows_first = 0;
    tmp.resize(size_t(rows) * size_t(ow) * C);
    for (int y = 0; y < rows; ++y) {
      const uint8_t* row = &in[size_t(y + rows_first) * size_t(w) * C];
      uint8_t* out = &tmp[size_t(y) * size_t(ow) * C];
      for (int xx = 0; xx < ow; ++xx) {
        const int32_t* k = &ht.k[size_t(xx) * size_t(ht.ksize)];
        const uint8_t* p = row + size_t(ht.first[size_t(xx)]) * C;
        const int n = ht.count[size_t(xx)];
        if constexpr (C == 3) {
          // Starting at half a level, 1 << 21, makes the shift in clip8 round to nearest instead
          // of down.
          int32_t s0 = 1 << (kPrecisionBits - 1), s1 = s0, s2 = s0;
          for (int x = 0; x < n; ++x, p += 3) {
            s0 += int32_t(p[0]) * k[x];
            s1 += int32_t(p[1]) * k[x];
            s2 += int32_t(p[2]) * k[x];
          }
          out[xx * 3] = clip8(s0);
          out[xx * 3 + 1] = clip8(s1);
          out[xx * 3 + 2] = clip8(s2);
        } else {
          // Reads and writes one sample per pixel, so this branch fits only C = 1; another channel
          // count would need its own.
          int32_t s0 = 1 << (kPrecisionBits - 1);
          for (int x = 0; x < n; ++x) s0 += int32_t(p[x]) * k[x];
          out[xx] = clip8(s0);
        }
      }
    }
    src = &tmp;
  }
  // src still points at the input when the width did not change either, so equal sizes return the
  // samples unfiltered.
  if (oh == h) {
    return src == &in ? in : tmp;
  }
  std::vector<uint8_t> out(size_t(ow) * size_t(oh) * C);
  const size_t stride = size_t(ow) * C;
  // One running sum per sample of an output row. Adding whole source rows walks memory in order
  // instead of jumping down each column.
  std::vector<int32_t> acc(stride);
  for (int yy = 0; yy < oh; ++yy) {
    const int32_t* k = &vt.k[size_t(yy) * size_t(vt.ksize)];
    // tmp starts at source row rows_first, so the tap index is shifted to match. When the
    // horizontal pass was skipped, rows_first is 0 and src is the whole input.
    const int y0 = vt.first[size_t(yy)] - rows_first;
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    for (int y = 0; y < vt.count[size_t(yy)]; ++y) {
      // stride is right for both sources: tmp is ow wide, and the input is read here only when w
      // equals ow.
      const uint8_t* row = &(*src)[size_t(y0 + y) * stride];
      const int32_t ky = k[y];
      for (size_t i = 0; i < stride; ++i) acc[i] += int32_t(row[i]) * ky;
    }
    uint8_t* o = &out[size_t(yy) * stride];
    for (size_t i = 0; i < stride; ++i) o[i] = clip8(acc[i]);
  }
  return out;
}

}  // namespace

// The size is set only after resample has accepted it and filled the buffer, so the fields and the
// pixel count agree.
RgbImage resize(const RgbImage& image, int width, int height, Filter filter) {
  RgbImage out;
  out.pixels = resample<3>(image.pixels, image.width, image.height, width, height, filter);
  out.width = width;
  out.height = height;
  return out;
}

GreyImage resize(const GreyImage& image, int width, int height, Filter filter) {
  GreyImage out;
  out.pixels = resample<1>(image.pixels, image.width, image.height, width, height, filter);
  out.width = width;
  out.height = height;
  return out;
}

// Works out the two neighbours and the fraction once per column and once per row, then blends
// across and down. Shrinking 4 to 2 puts the samples at 0.5 and 2.5, halfway between two source
// pixels.
std::vector<double> resize_point_bilinear(const RgbImage& image, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("resize needs a size of at least 1 x 1");
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("cannot resize an empty picture");
  struct Tap {
    int i0, i1;
    double f;
  };
  auto axis = [](int in, int out) {
    std::vector<Tap> result(static_cast<size_t>(out));
    const double ratio = double(in) / double(out);
    for (int i = 0; i < out; ++i) {
      double s = (i + 0.5) * ratio - 0.5;
      // Outer samples fall outside the picture when enlarging: 2 to 4 gives -0.25 and 1.25, which
      // become 0 and 1. The neighbour index is capped as well, so the last pixel blends with
      // itself.
      s = std::clamp(s, 0.0, double(in - 1));
      const int i0 = int(std::floor(s));
      result[size_t(i)] = {i0, std::min(i0 + 1, in - 1), s - i0};
    }
    return result;
  };
  const auto ys = axis(image.height, height);
  const auto xs = axis(image.width, width);
  std::vector<double> out(size_t(width) * size_t(height) * 3);
  double* o = out.data();
  for (const Tap& ty : ys) {
    for (const Tap& tx : xs) {
      const uint8_t* p00 = image.at(tx.i0, ty.i0);
      const uint8_t* p01 = image.at(tx.i1, ty.i0);
      const uint8_t* p10 = image.at(tx.i0, ty.i1);
      const uint8_t* p11 = image.at(tx.i1, ty.i1);
      for (int c = 0; c < 3; ++c) {
        const double top = p00[c] * (1 - tx.f) + p01[c] * tx.f;
        const double bottom = p10[c] * (1 - tx.f) + p11[c] * tx.f;
        *o++ = top * (1 - ty.f) + bottom * ty.f;
      }
    }
  }
  return out;
}

// 1000 x 500 at side 640 has scale 0.64 and fills 640 x 320. As the picture sits in the corner,
// dividing canvas coordinates by scale is enough to map them back, with no offset.
Letterbox letterbox_top_left(const RgbImage& image, int side) {
  Letterbox lb;
  lb.scale = double(side) / double(std::max(image.width, image.height));
  // Rounds half up, unlike short_side_size: 640 x 25 at side 320 gives 12.5 and so 13 rows, where
  // half to even would give 12.
  lb.width = int(std::floor(image.width * lb.scale + 0.5));
  lb.height = int(std::floor(image.height * lb.scale + 0.5));
  // 2000 x 1 at side 640 scales to a height of 0.32, which rounds to 0 and ends here.
  if (lb.width < 1 || lb.height < 1) {
    throw std::invalid_argument("the picture is too narrow to scale: " + std::to_string(image.width) +
                                " x " + std::to_string(image.height) + " pixels");
  }
  const std::vector<double> scaled = resize_point_bilinear(image, lb.width, lb.height);
  const size_t plane = size_t(side) * size_t(side);
  // Zeros first, because the loops write only the scaled picture and leave the rest of the canvas
  // untouched.
  lb.chw.assign(plane * 3, 0.0f);
  for (int y = 0; y < lb.height; ++y) {
    for (int x = 0; x < lb.width; ++x) {
      const double* p = &scaled[(size_t(y) * size_t(lb.width) + size_t(x)) * 3];
      for (int c = 0; c < 3; ++c) {
        // Turns interleaved pixels into planes whose rows are side wide, not lb.width. At side 640
        // a plane has 409600 values, so green at x = 2, y = 1 goes to index 410242. The division
        // is done in double and narrowed to float once.
        lb.chw[size_t(c) * plane + size_t(y) * size_t(side) + size_t(x)] = float(p[c] / 255.0);
      }
    }
  }
  return lb;
}

}  // namespace reelkit::util
