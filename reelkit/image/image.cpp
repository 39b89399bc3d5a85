// Decoding and JPEG encoding through libvips, the only file that sees vips types.
//
// Invariants: the format is sniffed from the first bytes and only its own loader is ever
// called (no loader of libvips' own choosing, so none of its other formats can be reached);
// the pixel cap is checked on the loader's header before any pixel is read; the caller's
// bytes are borrowed by the loader and every image using them is gone before we return.
#include "reelkit/image/image.h"

#include <vips/vips8>

#include <memory>
#include <mutex>

#include "reelkit/util/log.h"

namespace reelkit::util {
namespace {

// libvips reports damaged input as glib warnings on standard error as well as through the
// failed call; the failure reaches the caller as BadImage, so the warning is only detail.
void log_vips_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  static const Logger logger = get_logger("reelkit.util.image");
  logger->debug("picture library: {}", message ? message : "");
}

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      log_vips_message, nullptr);
    if (VIPS_INIT("reelkit") != 0) {
      throw std::runtime_error("the picture library could not start: " +
                               std::string(vips_error_buffer()));
    }
    // The operation cache keys buffer loaders by the buffer's address: a reused address
    // with new bytes could hand back an old picture, and nothing here is decoded twice.
    vips_cache_set_max(0);
    // One picture decodes on one thread; the agent already runs pictures in parallel.
    vips_concurrency_set(1);
  });
}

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

int32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return int32_t(v);
}

int le16(std::string_view b, size_t at) { return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8); }

// BMP goes through ImageMagick, whose header reading we do not rely on for the cap.
Size bmp_size(std::string_view b) {
  if (b.size() < 26) throw BadImage(kUnreadableImage, "BMP header is cut short");
  const int32_t header = le32(b, 14);
  if (header == 12) return {le16(b, 18), le16(b, 20)};
  if (header < 40) throw BadImage(kUnreadableImage, "unknown BMP header");
  const int64_t w = le32(b, 18);
  const int64_t h = le32(b, 22);
  if (w <= 0 || h == 0 || h == INT32_MIN) throw BadImage(kUnreadableImage, "BMP size is not positive");
  return {int(w), int(h < 0 ? -h : h)};
}

// A loader reading borrowed bytes; decoding stops with an error at truncated data.
vips::VImage open(ImageFormat format, VipsBlob* blob) {
  auto opts = [] {
    return vips::VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  switch (format) {
    case ImageFormat::Png: return vips::VImage::pngload_buffer(blob, opts());
    case ImageFormat::Jpeg: return vips::VImage::jpegload_buffer(blob, opts());
    case ImageFormat::WebP: return vips::VImage::webpload_buffer(blob, opts());
    case ImageFormat::Gif: return vips::VImage::gifload_buffer(blob, opts());
    case ImageFormat::Tiff: return vips::VImage::tiffload_buffer(blob, opts());
    case ImageFormat::Bmp: return vips::VImage::magickload_buffer(blob, opts());
  }
  throw BadImage(kUnreadableImage, "unknown format");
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

struct BlobRef {
  VipsBlob* blob;
  explicit BlobRef(std::string_view bytes) : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BlobRef() { vips_area_unref(VIPS_AREA(blob)); }
  BlobRef(const BlobRef&) = delete;
  BlobRef& operator=(const BlobRef&) = delete;
};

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

// Pillow's CMYK to RGB: each colour channel is darkened by K, 255-based, rounded.
uint8_t cmyk_channel(int c, int k) {
  const int nk = 255 - k;
  int t = c * nk + 128;
  t = ((t >> 8) + t) >> 8;
  const int v = nk - t;
  return uint8_t(v < 0 ? 0 : v);
}

// The vips image as 8-bit samples, colour rules applied as Pillow's convert("RGB") does.
RgbImage to_rgb(vips::VImage img) {
  const bool cmyk = img.interpretation() == VIPS_INTERPRETATION_CMYK && img.bands() >= 4;
  if (img.format() == VIPS_FORMAT_USHORT && img.bands() >= 3) {
    img = (img >> 8).cast(VIPS_FORMAT_UCHAR);  // Pillow keeps the high byte of 16-bit colour
  } else if (img.format() != VIPS_FORMAT_UCHAR) {
    img = img.cast(VIPS_FORMAT_UCHAR);  // clamps: 16-bit grey above 255 becomes 255, as in Pillow
  }
  if (cmyk) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
  else if (img.bands() <= 2) {
    const vips::VImage grey = img.extract_band(0);
    img = vips::VImage::bandjoin({grey, grey, grey});
  }
  else if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));

  size_t size = 0;
  std::unique_ptr<uint8_t, decltype(&g_free)> data(static_cast<uint8_t*>(img.write_to_memory(&size)),
                                                   &g_free);
  RgbImage out;
  out.width = img.width();
  out.height = img.height();
  const size_t n = size_t(out.width) * size_t(out.height);
  if (!cmyk) {
    out.pixels.assign(data.get(), data.get() + n * 3);
    return out;
  }
  out.pixels.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data.get() + i * 4;
    for (int c = 0; c < 3; ++c) out.pixels[i * 3 + size_t(c)] = cmyk_channel(p[c], p[3]);
  }
  return out;
}

}  // namespace

ImageInfo probe_image(std::string_view bytes, int64_t max_pixels) {
  start_vips();
  const ImageFormat format = format_of(bytes);
  Size size;
  if (format == ImageFormat::Bmp) {
    size = bmp_size(bytes);
  } else {
    try {
      BlobRef blob(bytes);
      const vips::VImage img = open(format, blob.blob);
      size = {img.width(), img.height()};
    } catch (const vips::VError& e) {
      vips_error_clear();
      throw BadImage(kUnreadableImage, e.what());
    }
  }
  check_cap(size.width, size.height, max_pixels);
  return {format, size.width, size.height};
}

RgbImage decode_rgb(std::string_view bytes, int64_t max_pixels) {
  start_vips();
  const ImageFormat format = format_of(bytes);
  if (format == ImageFormat::Bmp) {
    const Size s = bmp_size(bytes);
    check_cap(s.width, s.height, max_pixels);
  }
  std::string gif;
  if (format == ImageFormat::Gif) {
    gif = without_gif_transparency(bytes);
    bytes = gif;
  }
  try {
    BlobRef blob(bytes);
    const vips::VImage img = open(format, blob.blob);
    check_cap(img.width(), img.height(), max_pixels);
    return to_rgb(img);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw BadImage(kUnreadableImage, e.what());
  }
}

std::string encode_jpeg(const RgbImage& image, const JpegOptions& options) {
  if (image.width <= 0 || image.height <= 0) {
    throw std::invalid_argument("cannot write an empty picture as JPEG");
  }
  if (options.quality < 1 || options.quality > 100) {
    throw std::invalid_argument("JPEG quality must be between 1 and 100");
  }
  start_vips();
  try {
    const vips::VImage img = vips::VImage::new_from_memory(
        const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(), image.width,
        image.height, 3, VIPS_FORMAT_UCHAR);
    // libvips turns subsampling off from quality 90 up; Pillow keeps 4:2:0 at every quality.
    VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()
                                             ->set("Q", options.quality)
                                             ->set("optimize_coding", options.optimize)
                                             ->set("interlace", false)
                                             ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                             ->set("strip", true));
    size_t len = 0;
    const void* data = vips_area_get_data(VIPS_AREA(blob), &len, nullptr, nullptr, nullptr);
    std::string out(static_cast<const char*>(data), len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw std::runtime_error(std::string("JPEG encoding failed: ") + e.what());
  }
}

}  // namespace reelkit::util
