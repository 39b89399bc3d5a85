// The picture codec: decoding and JPEG encoding through libvips, which lives in a module of
// its own (reelkit/image/vips, built as librk_vips.so beside the program) loaded on the first
// picture. libvips pulls in some ninety shared libraries (cairo, pango, X11, HDF5, rsvg...);
// linking them into the agent cost every start of every command their loading, while most
// runs never touch a picture.
//
// The module hands out one table of plain C functions; no C++ type and no exception crosses
// it, so the agent and the module only share this header. image.cpp is the only user.
//
// Thread safety: picture_codec() loads once (later calls wait for the first); the table's
// functions may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reelkit::util::codec {

// Raised when the table's layout changes; a module of another build is refused.
inline constexpr uint32_t kAbi = 2;

enum Status : int {
  kOk = 0,
  kUnreadable = 1,  // not a picture the loader reads; `cause` holds the library's words
  kTooLarge = 2,    // width and height are set; no pixel was read
  kFailed = 3,      // the library failed on good input (encoding); `cause` holds its words
};

// Formats as the agent sniffs them; the module calls only that format's loader. BMP is read by
// the agent itself (bmp.h), so no loader of the module takes it.
enum Format : int { kPng = 0, kJpeg = 1, kWebP = 2, kGif = 3, kTiff = 5 };

// Grows a buffer owned by the caller to `size` bytes and returns its start (or null).
using Allocate = uint8_t* (*)(void* owner, size_t size);
// The library's own warnings, for the caller's log.
using Message = void (*)(const char* text);

struct Table {
  uint32_t abi;
  // Starts the library once for the process; null on success, else why it failed.
  const char* (*start)(Message message);
  // "8.14.1" and the like.
  const char* (*version)();
  // Reads the header; with header_only unset, also the first frame as 8-bit RGB into a buffer
  // of width * height * 3 bytes from `allocate`. max_pixels is checked on the header, before
  // any pixel is read. On kUnreadable and kFailed, `cause` (cause_size bytes) gets the reason.
  // `shrink` above 1 reduces the picture by that whole factor while it is read (the JPEG
  // decoder's own scaling, else a box average over streamed rows), so the full-size pixels are
  // never held at once; width and height then give the reduced size.
  int (*decode)(int format, const char* bytes, size_t size, int64_t max_pixels, int header_only, int shrink,
                int* width, int* height, Allocate allocate, void* owner, char* cause, size_t cause_size);
  // Baseline JPEG with 4:2:0 chroma at every quality, no metadata, into a buffer from
  // `allocate`; `written` gets its length.
  int (*encode_jpeg)(const uint8_t* rgb, int width, int height, int quality, int optimize,
                     Allocate allocate, void* owner, size_t* written, char* cause, size_t cause_size);
};

// The entry point the module exports.
inline constexpr const char* kEntry = "reelkit_picture_codec";
inline constexpr const char* kModuleName = "librk_vips.so";
using Entry = const Table* (*)();

// Where the module is looked for: beside the program, then in the build tree's bin/ (tests and
// benchmarks run from build/tests and build/bench).
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& program_dir);

// Opens the first candidate that exists and checks its table. std::runtime_error naming the
// places tried when none loads. Each call opens anew; use picture_codec() in the agent.
const Table& load_module(const std::vector<std::filesystem::path>& candidates);

// The loaded and started codec of this process, loaded on the first call. std::runtime_error
// when the module is missing or the library does not start (and again on every later call).
const Table& picture_codec();

}  // namespace reelkit::util::codec
