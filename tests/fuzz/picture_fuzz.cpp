// Untrusted pictures: the header probe and the decoder under a small pixel cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reelkit/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kCap = 4'000'000;
  try {
    (void)reelkit::util::probe_image(bytes, kCap);
    auto rgb = reelkit::util::decode_rgb(bytes, kCap);
    (void)reelkit::util::shrink_to_fit(rgb, 64);
  } catch (const reelkit::util::BadImage&) {
  }
  return 0;
}
