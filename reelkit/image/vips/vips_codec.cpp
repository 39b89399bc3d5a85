// The picture codec module: the only code that sees libvips. Built as a shared module loaded
// by reelkit/image/codec.cpp on the first picture; see codec.h for why.
//
// Invariants: only the loader of the format the caller sniffed is ever called (no loader of
// libvips' own choosing, so none of its other formats can be reached); the pixel cap is checked
// on the loader's header before any pixel is read; the caller's bytes are borrowed by the
// loader and every image using them is gone before we return. No exception leaves this file.
#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "reelkit/image/codec.h"

namespace {

using namespace reelkit::util::codec;

// The buffer loaders open() calls, by libvips class name.
constexpr const char* kLoaders[] = {"VipsForeignLoadPngBuffer", "VipsForeignLoadJpegBuffer",
                                    "VipsForeignLoadWebpBuffer", "VipsForeignLoadNsgifBuffer",
                                    "VipsForeignLoadTiffBuffer"};

Message message_sink = nullptr;
std::string start_failure;

void forward_message(const gchar*, GLogLevelFlags, const gchar* text, gpointer) {
  if (message_sink) message_sink(text);
}

const char* start(Message message) {
  static std::once_flag once;
  std::call_once(once, [message] {
    message_sink = message;
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      forward_message, nullptr);
    if (VIPS_INIT("reelkit") != 0) {
      start_failure = vips_error_buffer();
      if (start_failure.empty()) start_failure = "libvips did not start";
      return;
    }
    // The operation cache keys buffer loaders by the buffer's address: a reused address
    // with new bytes could hand back an old picture, and nothing here is decoded twice.
    vips_cache_set_max(0);
    // One picture decodes on one thread; the agent already runs pictures in parallel.
    vips_concurrency_set(1);
    // Only the loaders open() names can run, whatever calls libvips: every other loader is
    // blocked, those libvips marks untrusted (ImageMagick's among them) included. Its loader
    // modules (ImageMagick, Poppler, OpenSlide, libheif, libjxl) are still loaded at start,
    // but none of their loaders can be reached.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed : kLoaders) vips_operation_block_set(allowed, FALSE);
  });
  return start_failure.empty() ? nullptr : start_failure.c_str();
}

const char* version() { return vips_version_string(); }

void set_cause(char* cause, size_t size, const char* text) {
  if (!cause || size == 0) return;
  std::strncpy(cause, text ? text : "", size - 1);
  cause[size - 1] = '\0';
}

// A loader reading borrowed bytes; decoding stops with an error at truncated data.
// `jpeg_shrink` (1, 2, 4 or 8) is the JPEG decoder's own scaling, used only for JPEG.
vips::VImage open(int format, VipsBlob* blob, int jpeg_shrink = 1) {
  auto opts = [] {
    return vips::VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  switch (format) {
    case kPng: return vips::VImage::pngload_buffer(blob, opts());
    case kJpeg:
      return jpeg_shrink > 1 ? vips::VImage::jpegload_buffer(blob, opts()->set("shrink", jpeg_shrink))
                             : vips::VImage::jpegload_buffer(blob, opts());
    case kWebP: return vips::VImage::webpload_buffer(blob, opts());
    case kGif: return vips::VImage::gifload_buffer(blob, opts());
    case kTiff: return vips::VImage::tiffload_buffer(blob, opts());
  }
  throw vips::VError("unknown format");
}

struct BlobRef {
  VipsBlob* blob;
  BlobRef(const char* bytes, size_t size) : blob(vips_blob_new(nullptr, bytes, size)) {}
  ~BlobRef() { vips_area_unref(VIPS_AREA(blob)); }
  BlobRef(const BlobRef&) = delete;
  BlobRef& operator=(const BlobRef&) = delete;
};

// Pillow's CMYK to RGB: each colour channel is darkened by K, 255-based, rounded.
uint8_t cmyk_channel(int c, int k) {
  const int nk = 255 - k;
  int t = c * nk + 128;
  t = ((t >> 8) + t) >> 8;
  const int v = nk - t;
  return uint8_t(v < 0 ? 0 : v);
}

// The vips image as 8-bit RGB samples, colour rules applied as Pillow's convert("RGB") does.
bool write_rgb(vips::VImage img, Allocate allocate, void* owner) {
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
  const size_t n = size_t(img.width()) * size_t(img.height());
  uint8_t* out = allocate(owner, n * 3);
  if (!out) return false;
  if (!cmyk) {
    std::memcpy(out, data.get(), n * 3);
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data.get() + i * 4;
    for (int c = 0; c < 3; ++c) out[i * 3 + size_t(c)] = cmyk_channel(p[c], p[3]);
  }
  return true;
}

int decode(int format, const char* bytes, size_t size, int64_t max_pixels, int header_only, int shrink,
           int* width, int* height, Allocate allocate, void* owner, char* cause, size_t cause_size) {
  try {
    BlobRef blob(bytes, size);
    vips::VImage img = open(format, blob.blob);
    *width = img.width();
    *height = img.height();
    if (int64_t(*width) * int64_t(*height) > max_pixels) return kTooLarge;
    if (header_only) return kOk;
    if (shrink > 1) {
      // The JPEG decoder scales by 2, 4 or 8 as it decodes; what is left of the factor (and
      // every other format) is a box average that reads the rows as a stream. Neither may go
      // past the short side of a thin picture: the decoder's scale rounds down, and libvips
      // aborts the whole process on the picture of no rows that leaves, rather than failing the
      // call; a box wider than the picture is refused, which would call a good picture unreadable.
      const int short_side = std::min(*width, *height);
      int by_decoder = 1;
      if (format == kJpeg)
        while (by_decoder < 8 && by_decoder * 2 <= shrink && by_decoder * 2 <= short_side) by_decoder *= 2;
      if (by_decoder > 1) img = open(format, blob.blob, by_decoder);
      const int rest = shrink / by_decoder;
      if (rest > 1) img = img.shrink(std::min(rest, img.width()), std::min(rest, img.height()));
      *width = img.width();
      *height = img.height();
    }
    if (!write_rgb(img, allocate, owner)) {
      set_cause(cause, cause_size, "out of memory for the pixels");
      return kFailed;
    }
    return kOk;
  } catch (const vips::VError& e) {
    vips_error_clear();
    set_cause(cause, cause_size, e.what());
    return kUnreadable;
  } catch (const std::exception& e) {
    set_cause(cause, cause_size, e.what());
    return kFailed;
  }
}

int encode_jpeg(const uint8_t* rgb, int width, int height, int quality, int optimize, Allocate allocate,
                void* owner, size_t* written, char* cause, size_t cause_size) {
  try {
    const vips::VImage img = vips::VImage::new_from_memory(const_cast<uint8_t*>(rgb),
                                                           size_t(width) * size_t(height) * 3, width,
                                                           height, 3, VIPS_FORMAT_UCHAR);
    // libvips turns subsampling off from quality 90 up; Pillow keeps 4:2:0 at every quality.
    VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()
                                             ->set("Q", quality)
                                             ->set("optimize_coding", optimize != 0)
                                             ->set("interlace", false)
                                             ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                             ->set("strip", true));
    size_t len = 0;
    const void* data = vips_area_get_data(VIPS_AREA(blob), &len, nullptr, nullptr, nullptr);
    uint8_t* out = allocate(owner, len);
    if (out) std::memcpy(out, data, len);
    vips_area_unref(VIPS_AREA(blob));
    if (!out) {
      set_cause(cause, cause_size, "out of memory for the JPEG");
      return kFailed;
    }
    *written = len;
    return kOk;
  } catch (const vips::VError& e) {
    vips_error_clear();
    set_cause(cause, cause_size, e.what());
    return kFailed;
  } catch (const std::exception& e) {
    set_cause(cause, cause_size, e.what());
    return kFailed;
  }
}

const Table kTable = {kAbi, start, version, decode, encode_jpeg};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Table* reelkit_picture_codec() { return &kTable; }
