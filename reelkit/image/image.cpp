// Decoding and JPEG encoding: the format sniffing, the pixel cap and the byte-level fixes are
// here; the codec itself is libvips, behind the module table of codec.h, except for BMP, which
// bmp.cpp reads.
//
// Invariants: the format is sniffed from the first bytes and only its own loader is ever
// called; the pixel cap is checked on the loader's header before any pixel is read.
#include "reelkit/image/image.h"

#include <algorithm>
#include <stdexcept>

#include "reelkit/image/bmp.h"
#include "reelkit/image/codec.h"

namespace reelkit::util {
namespace {

bool starts_with(std::string_view bytes, std::string_view magic, size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

std::optional<ImageFormat> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return ImageFormat::WebP;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return ImageFormat::Gif;
  if (starts_with(b, "BM"sv)) return ImageFormat::Bmp;
  if (starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv)) return ImageFormat::Tiff;
  return std::nullopt;
}

// GIF decoders blank the transparent colour to black; Pillow keeps the palette colour and
// the alpha is dropped anyway. Clearing the transparency flags of the extensions before the
// first frame makes the decoder give the stored colours. Returns the bytes unchanged when
// the structure is not what it should be (the decoder then reports the damage).
std::string without_gif_transparency(std::string_view b) {
  std::string out(b);
  size_t at = 13;
  if (out.size() < at) return out;
  const uint8_t flags = uint8_t(out[10]);
  if (flags & 0x80) at += size_t(3) << ((flags & 7) + 1);
  while (at + 1 < out.size() && uint8_t(out[at]) == 0x21) {
    const uint8_t label = uint8_t(out[at + 1]);
    size_t block = at + 2;
    if (label == 0xf9 && block + 1 < out.size() && uint8_t(out[block]) >= 4) {
      out[block + 1] = char(uint8_t(out[block + 1]) & ~1u);
    }
    while (block < out.size() && uint8_t(out[block]) != 0) block += size_t(uint8_t(out[block])) + 1;
    at = block + 1;
  }
  return out;
}

void check_cap(int64_t w, int64_t h, int64_t max_pixels) {
  if (w <= 0 || h <= 0) throw BadImage(kUnreadableImage, "picture has no pixels");
  if (w * h > max_pixels) {
    throw BadImage("that picture is too large to read (" + std::to_string(w) + " x " +
                       std::to_string(h) + " pixels; the limit is " +
                       std::to_string(max_pixels / 1'000'000) + " megapixels)",
                   "over the pixel cap");
  }
}

ImageFormat format_of(std::string_view bytes) {
  const auto format = sniff(bytes);
  if (!format) throw BadImage(kUnreadableImage, "not PNG, JPEG, WebP, GIF, BMP or TIFF");
  return *format;
}

uint8_t* grow(void* owner, size_t size) {
  auto* pixels = static_cast<std::vector<uint8_t>*>(owner);
  pixels->resize(size);
  return pixels->data();
}

int format_code(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return codec::kPng;
    case ImageFormat::Jpeg: return codec::kJpeg;
    case ImageFormat::WebP: return codec::kWebP;
    case ImageFormat::Gif: return codec::kGif;
    case ImageFormat::Tiff: return codec::kTiff;
    case ImageFormat::Bmp: break;  // read here, never by the codec
  }
  throw BadImage(kUnreadableImage, "unknown format");
}

// The header (and unless header_only, the pixels) through the codec; BadImage for what it
// cannot read and for a header over the cap.
Size run_decode(ImageFormat format, std::string_view bytes, int64_t max_pixels, bool header_only,
                std::vector<uint8_t>* pixels, int shrink = 1) {
  const codec::Table& c = codec::picture_codec();
  char cause[512] = "";
  Size size;
  const int status = c.decode(format_code(format), bytes.data(), bytes.size(), max_pixels, header_only ? 1 : 0,
                              shrink, &size.width, &size.height, grow, pixels, cause, sizeof cause);
  switch (status) {
    case codec::kOk:
      check_cap(size.width, size.height, max_pixels);
      return size;
    case codec::kTooLarge:
      check_cap(size.width, size.height, max_pixels);
      break;  // not reached: the cap refuses what the codec refused
    case codec::kUnreadable:
      throw BadImage(kUnreadableImage, cause);
  }
  throw std::runtime_error(std::string("the picture library failed: ") + cause);
}

}  // namespace

std::string picture_library_version() { return codec::picture_codec().version(); }

ImageInfo probe_image(std::string_view bytes, int64_t max_pixels) {
  const ImageFormat format = format_of(bytes);
  const Size size = format == ImageFormat::Bmp ? detail::bmp_size(bytes)
                                               : run_decode(format, bytes, max_pixels, true, nullptr);
  check_cap(size.width, size.height, max_pixels);
  return {format, size.width, size.height};
}

namespace {

RgbImage decode_shrunk(std::string_view bytes, int64_t max_pixels, int shrink, ImageFormat format) {
  if (format == ImageFormat::Bmp) {
    const Size s = detail::bmp_size(bytes);
    check_cap(s.width, s.height, max_pixels);
    return detail::decode_bmp(bytes, shrink);
  }
  std::string gif;
  if (format == ImageFormat::Gif) {
    gif = without_gif_transparency(bytes);
    bytes = gif;
  }
  RgbImage out;
  const Size size = run_decode(format, bytes, max_pixels, false, &out.pixels, shrink);
  out.width = size.width;
  out.height = size.height;
  return out;
}

}  // namespace

RgbImage decode_rgb(std::string_view bytes, int64_t max_pixels) {
  return decode_shrunk(bytes, max_pixels, 1, format_of(bytes));
}

int load_shrink(int width, int height, int side) {
  if (side <= 0) return 1;
  return std::max(1, std::max(width, height) / (2 * side));
}

RgbImage decode_rgb_for(std::string_view bytes, int side, int64_t max_pixels) {
  const ImageInfo info = probe_image(bytes, max_pixels);
  return decode_shrunk(bytes, max_pixels, load_shrink(info.width, info.height, side), info.format);
}

std::string encode_jpeg(const RgbImage& image, const JpegOptions& options) {
  if (image.width <= 0 || image.height <= 0) {
    throw std::invalid_argument("cannot write an empty picture as JPEG");
  }
  if (options.quality < 1 || options.quality > 100) {
    throw std::invalid_argument("JPEG quality must be between 1 and 100");
  }
  const codec::Table& c = codec::picture_codec();
  std::vector<uint8_t> bytes;
  size_t written = 0;
  char cause[512] = "";
  if (c.encode_jpeg(image.pixels.data(), image.width, image.height, options.quality, options.optimize ? 1 : 0,
                    grow, &bytes, &written, cause, sizeof cause) != codec::kOk) {
    throw std::runtime_error(std::string("JPEG encoding failed: ") + cause);
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), written);
}

}  // namespace reelkit::util
