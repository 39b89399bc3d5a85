// The path map setting ("agent=host" pairs) and the translation of paths both ways. The input
// is the setting, a newline, then a path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reelkit/settings/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string setting = input.substr(0, nl);
  std::string path = nl == std::string::npos ? "" : input.substr(nl + 1);
  try {
    reelkit::PathMap map(setting);
    (void)map.to_host(path);
    (void)map.to_agent(path);
  } catch (const reelkit::PathMapError&) {
  }
  return 0;
}
