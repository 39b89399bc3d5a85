// WAV-family files (RIFF, RF64, BW64) with bext and iXML chunks, read from an in-memory file
// so the whole chunk walk runs; then the iXML and bext readers on the bytes directly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "reelkit/media/wavmeta.h"
#include "reelkit/util/text.h"

namespace {
int memory_file() {
  static int fd = ::memfd_create("wav-fuzz", MFD_CLOEXEC);
  return fd;
}
void check_labels(const reelkit::media::WavMeta& m) {
  for (const auto* label : {&m.project, &m.scene, &m.take, &m.tape, &m.note})
    if (*label && !reelkit::util::is_valid_utf8(**label)) std::abort();
  for (const auto& t : m.tracks)
    if (!reelkit::util::is_valid_utf8(t.name) || !reelkit::util::is_valid_utf8(t.function)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memory_file();
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  try {
    if (auto meta = reelkit::media::read_wav_metadata("/proc/self/fd/" + std::to_string(fd))) check_labels(*meta);
  } catch (const std::system_error&) {
    // a corrupt ds64 size may ask for a seek beyond the largest offset: reported, not absorbed
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  reelkit::media::WavMeta meta;
  reelkit::media::_parse_ixml(bytes, meta);
  reelkit::media::_parse_bext(bytes, meta);
  check_labels(meta);
  return 0;
}
