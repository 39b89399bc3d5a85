// ffprobe's JSON report, as ffprobe (or a damaged file's report) may give it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reelkit/media/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = reelkit::util::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return 0;
  try {
    auto result = reelkit::media::parse_ffprobe(report);
    (void)result.streams_json();
  } catch (const reelkit::media::ProbeError&) {
  }
  return 0;
}
