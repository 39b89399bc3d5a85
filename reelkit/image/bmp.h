// The BMP reader of the picture toolkit: Windows and OS/2 bitmaps, uncompressed at 1, 4, 8,
// 16, 24 and 32 bits (palettes and bit masks), RLE8 and RLE4, bottom-up and top-down. Our own
// code rather than a library's: the packaged readers either parse far more than BMP
// (ImageMagick, which also kept memory of every damaged file it was handed) or hand back
// uninitialised rows as a success for a file cut short (gdk-pixbuf 2.42).
//
// Used by image.cpp only; callers go through probe_image and decode_rgb. Pure functions of
// their input, safe from any number of threads.
#pragma once

#include <string_view>

#include "reelkit/image/image.h"

namespace reelkit::util::detail {

// Width and height as the header gives them (a top-down picture's height made positive).
// BadImage for a header this reader does not take. Reads the header alone, so the caller can
// check the pixel cap before anything else is looked at.
Size bmp_size(std::string_view bytes);

// The whole picture as RGB, shrunk by a whole factor while it is read when `shrink` is above 1
// (each output pixel the rounded mean of its box; boxes at the right and bottom edges that
// fall partly outside the picture average the pixels they hold), so the full-size pixels never
// exist at once. Every offset and length the header gives is checked against the bytes'
// size before it is used. BadImage for a damaged or truncated file.
RgbImage decode_bmp(std::string_view bytes, int shrink = 1);

}  // namespace reelkit::util::detail
