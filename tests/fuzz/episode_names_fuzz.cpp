// Show, season and episode from release file names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reelkit/media/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  (void)reelkit::media::parse_episode(name);
  (void)reelkit::media::_clean(name);
  return 0;
}
