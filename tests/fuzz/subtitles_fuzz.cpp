// Subtitle files: byte decoding (UTF-16 detection, UTF-8, Windows-1252) and the SRT reader.
// Every cue must come out with text and finite times.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reelkit/media/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = reelkit::media::_decode(raw);
  for (const auto& cue : reelkit::media::parse_srt(text)) {
    if (cue.text.empty() || !std::isfinite(cue.start_sec) || !std::isfinite(cue.end_sec)) std::abort();
  }
  reelkit::media::parse_srt(raw);  // the reader also meets undecoded text
  return 0;
}
