// Untrusted pictures: the header probe, the decoder and the decoder that shrinks as it reads,
// under a small pixel cap. BMP is read by the toolkit's own reader, the rest by the codec.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reelkit/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small enough that the largest picture a few bytes can describe (an RLE file that ends at
  // once is a whole picture of its first colour) costs well under a second here, decoded twice
  // and resized: every path is reached at this size, and a loaded machine running the fuzzers
  // at nice 19 must not turn such an input into a time-out.
  constexpr int64_t kCap = 1'000'000;
  try {
    (void)reelkit::util::probe_image(bytes, kCap);
    auto rgb = reelkit::util::decode_rgb(bytes, kCap);
    (void)reelkit::util::shrink_to_fit(rgb, 64);
    // A side of 2 shrinks anything of 8 pixels or more on its longer side while reading.
    (void)reelkit::util::decode_rgb_for(bytes, 2, kCap);
  } catch (const reelkit::util::BadImage&) {
  }
  return 0;
}
