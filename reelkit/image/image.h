// Pictures for the model, shot and search code: decoding the six accepted formats to
// 8-bit RGB, Pillow-compatible resampling, grey, canvases and crops, JPEG encoding,
// model-input tensors and data URLs.
//
// Every picture here is a plain value owned by its holder; no libvips type leaves this
// module (libvips is loaded and started once, on first use, through codec.h). No function
// keeps state between calls; all are safe to call from any number of threads at once.
//
// Pixel results match Pillow 9's within 1 per channel (in practice exactly): the resizers
// are the same separable convolution with the same fixed-point rounding, the grey rule is
// its "L" conversion, and the JPEG codec is the same libjpeg with the same settings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reelkit::util {

// 8-bit RGB, rows top to bottom, three bytes (red, green, blue) per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  RgbImage() = default;
  RgbImage(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 3, 0) {}
  const uint8_t* at(int x, int y) const { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
  uint8_t* at(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

// 8-bit grey, rows top to bottom, one byte per pixel.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  GreyImage() = default;
  GreyImage(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Bytes that are not a picture this agent reads: an unaccepted or unrecognised format,
// damaged or truncated data, or a picture above the pixel cap. what() is the sentence for
// the user; cause() keeps the decoder's own words for the log.
class BadImage : public std::invalid_argument {
 public:
  explicit BadImage(const std::string& message, std::string cause = {})
      : std::invalid_argument(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The sentence of BadImage for bytes that do not decode.
inline constexpr const char* kUnreadableImage = "that isn't an image this can read";

// Pictures from requests and the network are untrusted: larger ones are refused from their
// header, before any pixel is decoded.
inline constexpr int64_t kMaxImagePixels = 50'000'000;

enum class ImageFormat { Png, Jpeg, WebP, Gif, Bmp, Tiff };

struct ImageInfo {
  ImageFormat format = ImageFormat::Png;
  int width = 0;
  int height = 0;
};

// The picture library's version ("8.14.1"). Loads and starts it: std::runtime_error naming
// the cause when its module is missing or it does not start, as every decode and encode
// then reports too.
std::string picture_library_version();

// Format and size from the header alone. BadImage for anything but the six formats, for an
// unreadable header and for more than max_pixels pixels.
ImageInfo probe_image(std::string_view bytes, int64_t max_pixels = kMaxImagePixels);

// Decodes the first frame to 8-bit RGB: grey is replicated, a palette expanded, an alpha
// channel dropped without compositing (transparent pixels keep their stored colour), and
// orientation tags ignored. The format comes from the content. BadImage on any failure.
RgbImage decode_rgb(std::string_view bytes, int64_t max_pixels = kMaxImagePixels);

// The whole factor a picture of width x height is shrunk by while it is read when it will be
// used at `side` pixels or less: the largest that leaves its longer side at least twice
// `side` (Pillow's reducing gap of 2), so the resize after it still sees enough pixels.
int load_shrink(int width, int height, int side);
// As decode_rgb, for a picture that will be shown or embedded at `side` pixels or less: one
// much larger is shrunk by load_shrink as it is read, and its full-size pixels never exist
// in memory (a 7000 x 7000 paste would otherwise cost 147 MB before any resize).
RgbImage decode_rgb_for(std::string_view bytes, int side, int64_t max_pixels = kMaxImagePixels);

// ---- resampling ----------------------------------------------------------------------

// Antialiased filters: when shrinking, the kernel widens with the reduction factor so that
// every source pixel under an output pixel contributes. Bicubic is cubic convolution with
// a = -0.5. Values are rounded back to 8 bits after each of the two passes.
enum class Filter { Bilinear, Bicubic };

// Any size to any size (both at least 1); equal sizes give a copy.
RgbImage resize(const RgbImage& image, int width, int height, Filter filter);
GreyImage resize(const GreyImage& image, int width, int height, Filter filter);

// Point-sampled bilinear with half-pixel centres and no antialiasing, in double precision,
// not rounded: each output value depends on four source pixels. Rows, columns, channels.
std::vector<double> resize_point_bilinear(const RgbImage& image, int width, int height);

// The picture scaled (point bilinear, round half up) so its long side is `side`, divided by
// 255 into the top-left corner of a side x side canvas of zeros, channels first (R, G, B).
struct Letterbox {
  double scale = 0;  // side / max(width, height)
  int width = 0;     // of the scaled picture inside the canvas
  int height = 0;
  std::vector<float> chw;  // 3 x side x side
};
// std::invalid_argument when a side would scale to 0 pixels.
Letterbox letterbox_top_left(const RgbImage& image, int side);

// ---- geometry ------------------------------------------------------------------------

// The largest size within max_side x max_side with the picture's proportions, as Pillow's
// thumbnail rounds it; the size itself when it fits already (never enlarged).
Size fit_within(int width, int height, int max_side);
RgbImage shrink_to_fit(const RgbImage& image, int max_side, Filter filter = Filter::Bicubic);

// Scale = side / shorter side; each side becomes max(side, round-half-even(side x scale)).
Size short_side_size(int width, int height, int side);
// Resizes to short_side_size, then cuts the centred side x side square; an odd surplus
// leaves its extra column on the right and its extra row at the bottom.
RgbImage short_side_crop(const RgbImage& image, int side, Filter filter);

// The box [left, right) x [top, bottom); parts outside the picture are black.
// std::invalid_argument when right < left or bottom < top; equal edges give an empty picture.
RgbImage crop(const RgbImage& image, int left, int top, int right, int bottom);

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Widens the box by margin x its width (height) on each side, clamps it to the picture and
// drops the fractions (toward zero), then crops. Face boxes use margin 0.3.
RgbImage crop_with_margin(const RgbImage& image, const Box& box, double margin);

RgbImage canvas(int width, int height, Rgb fill);
// Copies src with its top-left corner at (x, y); what falls outside dst is cut off.
void paste(RgbImage& dst, const RgbImage& src, int x, int y);

// m x m white canvas, m the longer side, the picture at ((m - w) / 2, (m - h) / 2).
RgbImage white_square(const RgbImage& image);

// A square of twice the longer side filled with the colour of pixel (0, 0), the picture at
// (ox, oy) = ((side - w) / 2, (side - h) / 2): a second chance for a face detector.
struct PaddedSquare {
  RgbImage image;
  int ox = 0;
  int oy = 0;
};
PaddedSquare pad_square(const RgbImage& image);

// ---- grey and tensors ----------------------------------------------------------------

// ITU-R 601-2 luma as Pillow computes it: (R*19595 + G*38470 + B*7471 + 0x8000) >> 16.
GreyImage to_grey(const RgbImage& image);

// Channels first (R, G, B planes), each value (p / 255 - mean) / std in float32.
std::vector<float> to_chw(const RgbImage& image, const std::array<float, 3>& mean,
                          const std::array<float, 3>& std);
// Rows, columns, channels in blue, green, red order; values 0..255 as float32.
std::vector<float> to_hwc_bgr(const RgbImage& image);

// ---- JPEG ----------------------------------------------------------------------------

// Baseline (never progressive) JPEG, 4:2:0 chroma subsampling at every quality, no
// metadata. optimize makes optimised Huffman tables (smaller file, same pixels).
struct JpegOptions {
  int quality = 75;  // 1..100
  bool optimize = false;
};
std::string encode_jpeg(const RgbImage& image, const JpegOptions& options = {});

// ---- data URLs -----------------------------------------------------------------------

// "data:image/jpeg;base64," and the padded standard base64 of the bytes, no line breaks.
std::string jpeg_data_url(std::string_view bytes);

// The data URL of the file at base/rel when it lies strictly inside base once links and
// dot steps are resolved; none when it lies outside, is the folder itself or can't be read.
std::optional<std::string> data_url(const std::filesystem::path& base, std::string_view rel);

// The same for many files of one folder, the folder resolved once (a search answer's forty
// thumbnails). Reads only; safe to share between threads.
class PictureFolder {
 public:
  explicit PictureFolder(const std::filesystem::path& base);
  ~PictureFolder();
  PictureFolder(const PictureFolder&) = delete;
  PictureFolder& operator=(const PictureFolder&) = delete;
  std::optional<std::string> data_url(std::string_view rel) const;

 private:
  std::filesystem::path base_;
  std::optional<std::filesystem::path> resolved_;
  int dir_ = -1;  // the resolved folder, opened for look-ups below it; -1 when it could not be
};

// Standard base64 as Python's b64decode reads it: characters outside the alphabet are
// skipped, decoding stops after a complete padding, an incomplete last group is an error
// (std::invalid_argument), and so is any character outside ASCII.
std::string decode_base64_lenient(std::string_view text);

inline constexpr int kPastedImageMaxSide = 1024;
inline constexpr int kPastedImageQuality = 92;
// How many pasted pictures decode at once; more wait for a turn. Each may take a few hundred
// megabytes while it decodes (GIF frames are read whole), so a burst of pastes stays bounded.
inline constexpr int kPastedImageDecodes = 2;
// A pasted picture (a data URL or bare base64) to a JPEG of quality 92 whose sides fit in
// 1024 x 1024 (shrunk as it is read when much larger, then a bicubic shrink; never enlarged).
// BadImage with kUnreadableImage when the text or its bytes are not a readable picture.
std::string decode_image(std::string_view data);

}  // namespace reelkit::util
