// Reading BMP files.
//
// Invariants: every read goes through Bytes, which refuses any offset or length past the end of
// the file; sizes are computed in 64 bits from fields already checked; the pixel cap is the
// caller's, checked on bmp_size before decode_bmp allocates anything. Pixels the file does not
// set (an RLE delta, a line or the picture ended early) take palette entry 0, and an index past
// the palette is black, as Pillow reads them.
#include "reelkit/image/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace reelkit::util::detail {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3;

[[noreturn]] void damaged(const std::string& why) { throw BadImage(kUnreadableImage, why); }

// Bounds-checked little-endian reads of the file.
struct Bytes {
  std::string_view b;
  uint64_t size() const { return b.size(); }
  void need(uint64_t at, uint64_t len, const char* what) const {
    if (at > b.size() || len > b.size() - at) damaged(std::string("BMP ") + what + " runs past the end of the file");
  }
  uint8_t u8(uint64_t at) const { return uint8_t(b[size_t(at)]); }
  uint32_t u16(uint64_t at) const { return uint32_t(u8(at)) | uint32_t(u8(at + 1)) << 8; }
  uint32_t u32(uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
  const uint8_t* at(uint64_t at) const { return reinterpret_cast<const uint8_t*>(b.data()) + at; }
};

struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint64_t max = 0;  // the largest value the mask holds
  uint8_t operator()(uint32_t v) const {
    return max == 0 ? 0 : uint8_t(uint64_t((v & mask) >> shift) * 255 / max);
  }
};

Channel channel(uint32_t mask) {
  Channel c;
  if (mask == 0) return c;
  c.mask = mask;
  c.shift = std::countr_zero(mask);
  const uint64_t field = uint64_t(mask) >> c.shift;
  if ((field & (field + 1)) != 0) damaged("BMP bit mask is not one run of bits");
  c.max = field;
  return c;
}

struct Header {
  int width = 0;
  int height = 0;  // positive
  bool top_down = false;
  int bpp = 0;
  uint32_t compression = kRgb;
  std::vector<Rgb> palette;
  Channel r, g, b;
  uint64_t data = 0;    // where the pixels start
  uint64_t stride = 0;  // bytes per row, uncompressed
};

Header read_header(const Bytes& f, bool size_only) {
  f.need(0, 18, "header");
  const uint32_t info = f.u32(14);
  Header h;
  int64_t height = 0;
  if (info == 12) {
    f.need(14, 12, "header");
    h.width = int(f.u16(18));
    height = f.u16(20);
    h.bpp = int(f.u16(24));
  } else if (info == 40 || info == 64 || info == 108 || info == 124) {
    f.need(14, info, "header");
    h.width = int32_t(f.u32(18));
    height = int32_t(f.u32(22));
    h.bpp = int(f.u16(28));
    h.compression = f.u32(30);
  } else {
    damaged("BMP header of " + std::to_string(info) + " bytes is not one this reads");
  }
  if (h.width <= 0 || height == 0 || height == INT32_MIN) damaged("BMP size is not positive");
  h.top_down = height < 0;
  h.height = int(height < 0 ? -height : height);
  if (size_only) return h;

  switch (h.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: damaged("BMP depth of " + std::to_string(h.bpp) + " bits is not one this reads");
  }
  const bool fits = (h.compression == kRgb) || (h.compression == kRle8 && h.bpp == 8) ||
                    (h.compression == kRle4 && h.bpp == 4) ||
                    (h.compression == kBitfields && h.bpp >= 16);
  if (!fits) {
    damaged("BMP compression " + std::to_string(h.compression) + " at " + std::to_string(h.bpp) +
            " bits is not one this reads");
  }

  uint64_t after = 14 + uint64_t(info);  // the masks of a 40-byte header, then the palette
  if (h.compression == kBitfields) {
    uint64_t at = 14 + 40;
    if (info == 40) {
      f.need(after, 12, "bit masks");
      after += 12;
    }
    h.r = channel(f.u32(at));
    h.g = channel(f.u32(at + 4));
    h.b = channel(f.u32(at + 8));
    if (!h.r.mask && !h.g.mask && !h.b.mask) h.compression = kRgb;  // no masks: the usual layout
  }
  if (h.compression == kRgb && h.bpp == 16) {
    h.r = channel(0x7c00), h.g = channel(0x03e0), h.b = channel(0x001f);
  } else if (h.compression == kRgb && h.bpp >= 24) {
    h.r = channel(0xff0000), h.g = channel(0x00ff00), h.b = channel(0x0000ff);
  }

  if (h.bpp <= 8) {
    const uint64_t entry = info == 12 ? 3 : 4;
    const uint64_t used = info == 12 ? 0 : f.u32(46);
    const uint64_t colours = used ? used : uint64_t(1) << h.bpp;
    const uint64_t read = std::min<uint64_t>(colours, uint64_t(1) << h.bpp);
    f.need(after, read * entry, "palette");
    for (uint64_t i = 0; i < read; ++i) {
      const uint64_t at = after + i * entry;
      h.palette.push_back({f.u8(at + 2), f.u8(at + 1), f.u8(at)});
    }
    // A header whose data offset points at the palette itself means the pixels follow it.
    h.data = f.u32(10);
    if (h.data == after) h.data += colours * entry;
    after += colours * entry;
  } else {
    h.data = f.u32(10);
  }
  if (h.data == 0) h.data = after;
  f.need(h.data, 0, "pixel data");
  if (h.compression == kRgb || h.compression == kBitfields) {
    const uint64_t bits = uint64_t(h.width) * uint64_t(h.bpp);
    h.stride = (bits + 31) / 32 * 4;
    // The last row may lack its padding.
    f.need(h.data, h.stride * uint64_t(h.height - 1) + (bits + 7) / 8, "pixel data");
  }
  return h;
}

// Collects rows in the order the file gives them (bottom-up or top-down, each row once) into
// the picture, summing boxes of shrink x shrink pixels when shrinking.
class Rows {
 public:
  Rows(int width, int height, int shrink)
      : w_(width), s_(std::max(1, shrink)),
        out_((width + s_ - 1) / s_, (height + s_ - 1) / s_),
        sums_(s_ > 1 ? size_t(out_.width) * 3 : 0, 0) {}

  void put(int y, const uint8_t* rgb) {
    if (s_ == 1) {
      std::memcpy(out_.at(0, y), rgb, size_t(w_) * 3);
      return;
    }
    if (y / s_ != box_) {
      flush();
      box_ = y / s_;
    }
    for (int x = 0; x < w_; ++x)
      for (int c = 0; c < 3; ++c) sums_[size_t(x / s_) * 3 + size_t(c)] += rgb[size_t(x) * 3 + size_t(c)];
    ++rows_;
  }

  RgbImage finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (rows_ == 0) return;
    for (int ox = 0; ox < out_.width; ++ox) {
      const uint64_t n = uint64_t(rows_) * uint64_t(std::min(s_, w_ - ox * s_));
      for (int c = 0; c < 3; ++c) {
        uint64_t& sum = sums_[size_t(ox) * 3 + size_t(c)];
        out_.at(ox, box_)[c] = uint8_t((sum + n / 2) / n);
        sum = 0;
      }
    }
    rows_ = 0;
  }

  int w_;
  int s_;
  RgbImage out_;
  std::vector<uint64_t> sums_;
  int box_ = -1;
  int rows_ = 0;
};

Rgb colour(const Header& h, uint32_t index) { return index < h.palette.size() ? h.palette[index] : Rgb{}; }

void uncompressed(const Bytes& f, const Header& h, Rows& rows) {
  std::vector<uint8_t> rgb(size_t(h.width) * 3);
  for (int r = 0; r < h.height; ++r) {
    const uint8_t* p = f.at(h.data + uint64_t(r) * h.stride);
    for (int x = 0; x < h.width; ++x) {
      uint8_t* o = &rgb[size_t(x) * 3];
      if (h.bpp <= 8) {
        const uint64_t bit = uint64_t(x) * uint64_t(h.bpp);
        const uint32_t index = (p[bit / 8] >> (8 - h.bpp - int(bit % 8))) & ((1u << h.bpp) - 1);
        const Rgb c = colour(h, index);
        o[0] = c.r, o[1] = c.g, o[2] = c.b;
        continue;
      }
      const uint8_t* q = p + size_t(x) * size_t(h.bpp / 8);
      uint32_t v = q[0] | uint32_t(q[1]) << 8;
      if (h.bpp >= 24) v |= uint32_t(q[2]) << 16;
      if (h.bpp == 32) v |= uint32_t(q[3]) << 24;
      o[0] = h.r(v), o[1] = h.g(v), o[2] = h.b(v);
    }
    rows.put(h.top_down ? r : h.height - 1 - r, rgb.data());
  }
}

void run_length(const Bytes& f, const Header& h, Rows& rows) {
  const bool rle4 = h.compression == kRle4;
  std::vector<uint8_t> line(size_t(h.width), 0);
  std::vector<uint8_t> rgb(size_t(h.width) * 3);
  int r = 0;
  int x = 0;
  auto emit = [&] {
    for (int i = 0; i < h.width; ++i) {
      const Rgb c = colour(h, line[size_t(i)]);
      rgb[size_t(i) * 3] = c.r, rgb[size_t(i) * 3 + 1] = c.g, rgb[size_t(i) * 3 + 2] = c.b;
    }
    rows.put(h.top_down ? r : h.height - 1 - r, rgb.data());
    std::fill(line.begin(), line.end(), uint8_t(0));
    ++r;
  };
  // x stops at the width: what a run or a delta puts past the line's end is dropped.
  auto set = [&](uint8_t index) {
    if (x < h.width) line[size_t(x++)] = index;
  };
  uint64_t at = h.data;
  while (r < h.height) {
    f.need(at, 2, "pixel data");
    const uint8_t n = f.u8(at), c = f.u8(at + 1);
    at += 2;
    if (n > 0) {
      for (int j = 0; j < n && x < h.width; ++j) set(rle4 ? uint8_t(j % 2 ? c & 15 : c >> 4) : c);
    } else if (c == 0) {
      emit();
      x = 0;
    } else if (c == 1) {
      while (r < h.height) emit();
    } else if (c == 2) {
      f.need(at, 2, "pixel data");
      x = std::min(x + f.u8(at), h.width);
      const int down = f.u8(at + 1);
      at += 2;
      for (int k = 0; k < down && r < h.height; ++k) emit();
    } else {
      const uint64_t len = rle4 ? (uint64_t(c) + 1) / 2 : c;
      f.need(at, len, "pixel data");
      for (int j = 0; j < c; ++j) set(rle4 ? uint8_t(j % 2 ? f.u8(at + uint64_t(j / 2)) & 15 : f.u8(at + uint64_t(j / 2)) >> 4)
                                            : f.u8(at + uint64_t(j)));
      at += len + (len & 1);  // runs are padded to a whole word
    }
  }
}

}  // namespace

Size bmp_size(std::string_view bytes) {
  const Header h = read_header(Bytes{bytes}, true);
  return {h.width, h.height};
}

RgbImage decode_bmp(std::string_view bytes, int shrink) {
  const Bytes f{bytes};
  const Header h = read_header(f, false);
  Rows rows(h.width, h.height, shrink);
  if (h.compression == kRle8 || h.compression == kRle4) run_length(f, h, rows);
  else uncompressed(f, h, rows);
  return rows.finish();
}

}  // namespace reelkit::util::detail
