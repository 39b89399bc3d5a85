/*
 * Builds the PC's descriptions from uname for the system texts, /proc/cpuinfo for the processor,
 * and hardware detection plus the graphics card list for the JSON summary.
 */
#include "reelkit/account/platform_info.h"

#include <sys/utsname.h>

#include <fstream>

#include "reelkit/host/system.h"
#include "reelkit/models/gpus.h"
#include "reelkit/util/text.h"

namespace reelkit::account {

std::string os_name() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.sysname;
}

std::string os_description() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return util::strip(std::string(u.sysname) + " " + u.release + " " + u.version);
}

std::string cpu_description() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // x86 names the model "model name"; some ARM kernels only give "Processor" or "Hardware".
    for (const char* key : {"model name", "Processor", "Hardware"}) {
      if (line.rfind(key, 0) != 0) continue;
      // A matching key without a colon or value does not end the search, so the first non-empty
      // value in file order wins. When the file cannot be opened, the loop never runs and the
      // result is empty.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = util::strip(line.substr(colon + 1));
      if (!value.empty()) return value;
    }
  }
  return "";
}

util::json hardware_summary() {
  const Hardware& hw = detect_hardware();
  util::json gpus = util::json::array();
  // Only the names are taken; without a card "gpus" is an empty array, not null.
  for (const auto& gpu : models::list_gpus()) gpus.push_back(gpu.name);
  return {{"cpu_cores", hw.cpu_cores}, {"ram_gb", hw.ram_gb}, {"cuda", hw.cuda}, {"apple_silicon", hw.apple_silicon},
          {"gpus", gpus}};
}

}  // namespace reelkit::account
