#include "reelkit/media/stream_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "reelkit/util/fs.h"

namespace reelkit::media {

namespace {

// The whole moov of a cut of at most a few minutes is far smaller; a larger one is not ours.
constexpr uint64_t kMaxMoovBytes = 64ull << 20;

class File {
 public:
  explicit File(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t size() const { return size_; }
  // Exactly `n` bytes at `at`, or false.
  bool read(uint64_t at, size_t n, std::string& out) const {
    out.assign(n, '\0');
    return util::read_at_most(fd_, out.data(), n, at) == static_cast<long>(n);
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

uint64_t be(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// ---- ISO base media (MP4, QuickTime) -------------------------------------------------------

struct Box {
  std::string type;
  uint64_t body = 0;  // where the content starts
  uint64_t end = 0;   // one past the box
};

// The box starting at `at` inside [at, limit), read through `get`; false when its header does
// not fit or it claims more room than it has.
bool box_at(const std::function<bool(uint64_t, size_t, std::string&)>& get, uint64_t at, uint64_t limit, Box& box) {
  std::string h;
  if (limit < at + 8 || !get(at, 8, h)) return false;
  uint64_t size = be(h, 0, 4);
  box.type = h.substr(4, 4);
  uint64_t header = 8;
  if (size == 1) {
    if (limit < at + 16 || !get(at + 8, 8, h)) return false;
    size = be(h, 0, 8);
    header = 16;
  } else if (size == 0) {
    size = limit - at;  // the last box runs to the end
  }
  if (size < header || size > limit - at) return false;
  box.body = at + header;
  box.end = at + size;
  return true;
}

// Whether a trak box (its content in `moov` from `from` to `to`) lists at least one sample.
bool track_has_samples(const std::string& moov, uint64_t from, uint64_t to) {
  auto get = [&moov](uint64_t at, size_t n, std::string& out) {
    if (at + n > moov.size()) return false;
    out = moov.substr(at, n);
    return true;
  };
  // trak > mdia > minf > stbl > stsz | stz2: the sample count follows the version, the flags
  // and a 4-byte field (the fixed sample size, or a reserved field and the field size).
  static const char* const path[] = {"mdia", "minf", "stbl"};
  uint64_t begin = from, end = to;
  for (const char* want : path) {
    Box b;
    bool found = false;
    for (uint64_t at = begin; at < end && box_at(get, at, end, b); at = b.end) {
      if (b.type == want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    begin = b.body;
    end = b.end;
  }
  Box b;
  for (uint64_t at = begin; at < end && box_at(get, at, end, b); at = b.end) {
    if ((b.type == "stsz" || b.type == "stz2") && b.end - b.body >= 12) return be(moov, b.body + 8, 4) > 0;
  }
  return false;
}

bool mp4_has_samples(const File& f) {
  auto get = [&f](uint64_t at, size_t n, std::string& out) { return f.read(at, n, out); };
  Box top;
  for (uint64_t at = 0; at < f.size(); at = top.end) {
    if (!box_at(get, at, f.size(), top)) return false;
    if (top.type != "moov") continue;
    if (top.end - top.body > kMaxMoovBytes) return false;
    std::string moov;
    if (!f.read(top.body, static_cast<size_t>(top.end - top.body), moov)) return false;
    auto in_moov = [&moov](uint64_t a, size_t n, std::string& out) {
      if (a + n > moov.size()) return false;
      out = moov.substr(a, n);
      return true;
    };
    Box b;
    for (uint64_t a = 0; a < moov.size() && box_at(in_moov, a, moov.size(), b); a = b.end) {
      if (b.type == "trak" && track_has_samples(moov, b.body, b.end)) return true;
    }
    return false;  // one moov per file
  }
  return false;
}

// ---- Matroska, WebM -------------------------------------------------------------------------

constexpr uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;

// One variable-length number at `at`: its length (1..max) from the leading zero bits of the
// first byte. An id keeps its marker bit, a size loses it; a size of all ones means "unknown".
bool vint(const File& f, uint64_t at, size_t max, bool keep_marker, uint64_t& value, size_t& length, bool& unknown) {
  std::string b;
  if (!f.read(at, 1, b)) return false;
  const unsigned first = static_cast<unsigned char>(b[0]);
  length = 1;
  while (length <= max && !(first & (0x80u >> (length - 1)))) ++length;
  if (length > max) return false;
  std::string rest;
  if (length > 1 && !f.read(at + 1, length - 1, rest)) return false;
  const uint64_t marker = 0x80u >> (length - 1);
  uint64_t v = keep_marker ? first : (first & (marker - 1));
  bool all_ones = (first & (marker - 1)) == marker - 1;
  for (size_t i = 0; i + 1 < length; ++i) {
    const unsigned byte = static_cast<unsigned char>(rest[i]);
    v = (v << 8) | byte;
    all_ones = all_ones && byte == 0xFF;
  }
  value = v;
  unknown = !keep_marker && all_ones;
  return true;
}

// Walks the top level and enters the segment and its clusters (the only elements that hold
// media blocks), skipping every other element by its size, until a block turns up.
bool webm_has_blocks(const File& f) {
  uint64_t at = 0;
  bool first = true;
  while (at < f.size()) {
    uint64_t id = 0, size = 0;
    size_t id_len = 0, size_len = 0;
    bool unknown = false, ignored = false;
    if (!vint(f, at, 4, true, id, id_len, ignored)) return false;
    if (!vint(f, at + id_len, 8, false, size, size_len, unknown)) return false;
    if (first && id != kEbmlHeader) return false;
    first = false;
    const uint64_t body = at + id_len + size_len;
    if (id == kSegment || id == kCluster) {
      at = body;
      continue;
    }
    if (id == kSimpleBlock || id == kBlockGroup) return unknown || size > 0;
    if (unknown || size > f.size() - body) return false;
    at = body + size;
  }
  return false;
}

}  // namespace

bool holds_stream_data(const std::filesystem::path& file) {
  const File f(file);
  std::string magic;
  if (f.size() < 8 || !f.read(0, 4, magic)) return false;
  if (be(magic, 0, 4) == kEbmlHeader) return webm_has_blocks(f);
  return mp4_has_samples(f);
}

}  // namespace reelkit::media
