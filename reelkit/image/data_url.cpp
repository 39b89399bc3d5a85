// Pictures as text: data URLs of stored thumbnails, and pasted pictures coming in as a
// data URL or bare base64. The base64 reader follows Python's lenient b64decode because
// clients send what browsers and editors produce: wrapped lines, stray spaces.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <semaphore>
#include <system_error>

#include "reelkit/image/image.h"

namespace reelkit::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `data` in base64 after `prefix`, in one string of the final size: a search answer carries up
// to forty thumbnails, and appending a character at a time, or the prefix to a copy, was most
// of their cost.
std::string base64_after(std::string_view prefix, std::string_view data) {
  std::string out(prefix.size() + (data.size() + 2) / 3 * 4, '=');
  prefix.copy(out.data(), prefix.size());
  char* o = out.data() + prefix.size();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                       uint8_t(data[i + 2]);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::filesystem::path> resolve(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return std::nullopt;
  auto out = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return out;
}

bool strictly_inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
  auto f = folder.begin(), p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == file.end() || *f != *p) return false;
  }
  // At least one more non-empty component below the folder.
  for (; p != file.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

}  // namespace

std::string jpeg_data_url(std::string_view bytes) { return base64_after("data:image/jpeg;base64,", bytes); }

PictureFolder::PictureFolder(const std::filesystem::path& base) : base_(base), resolved_(resolve(base)) {
  if (!resolved_) return;
  dir_ = ::open(resolved_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // No folder (no thumbnail made yet): no file below it either.
  if (dir_ < 0 && (errno == ENOENT || errno == ENOTDIR)) resolved_.reset();
}

PictureFolder::~PictureFolder() {
  if (dir_ >= 0) ::close(dir_);
}

namespace {

std::optional<std::string> url_of_open(int fd) {
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(size_t(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew since its stat
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  return jpeg_data_url(bytes);
}

// Opens `rel` below the folder `dir` in one call that refuses any step out of it. None when
// that call cannot say: a step out, a link to an absolute path, or a kernel without it; the
// file is then resolved step by step. -1 when there is surely no such file below the folder.
std::optional<int> open_beneath(int dir, const std::string& rel) {
  if (dir < 0 || rel.empty() || rel.front() == '/') return std::nullopt;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> PictureFolder::data_url(std::string_view rel) const {
  if (!resolved_) return std::nullopt;
  // A search answer's forty thumbnails: resolving each path step by step was most of their
  // cost, as many calls as the path has parts.
  if (const auto fd = open_beneath(dir_, std::string(rel))) {
    if (*fd < 0) return std::nullopt;
    return url_of_open(*fd);
  }
  const auto file = resolve(base_ / std::filesystem::path(rel));
  if (!file || !strictly_inside(*resolved_, *file)) return std::nullopt;
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return url_of_open(fd);
}

std::optional<std::string> data_url(const std::filesystem::path& base, std::string_view rel) {
  return PictureFolder(base).data_url(rel);
}

std::string decode_base64_lenient(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  for (const char ch : text) {
    if (uint8_t(ch) >= 0x80) throw std::invalid_argument("base64 text holds a character outside ASCII");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad = 0, pads = 0;
  uint32_t left = 0;
  for (const char ch : text) {
    if (ch == '=') {
      // A complete padding ends the data; a stray '=' is skipped.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = table[uint8_t(ch)];
    if (v < 0) continue;
    pads = 0;
    switch (quad) {
      case 0: left = uint32_t(v); quad = 1; break;
      case 1: out += char((left << 2) | (uint32_t(v) >> 4)); left = uint32_t(v) & 0x0f; quad = 2; break;
      case 2: out += char((left << 4) | (uint32_t(v) >> 2)); left = uint32_t(v) & 0x03; quad = 3; break;
      default: out += char((left << 6) | uint32_t(v)); left = 0; quad = 0; break;
    }
  }
  if (quad == 1) throw std::invalid_argument("base64 text has one character more than a multiple of 4");
  if (quad != 0) throw std::invalid_argument("base64 text has incorrect padding");
  return out;
}

std::string decode_image(std::string_view data) {
  std::string_view payload = data;
  if (payload.substr(0, 5) == "data:") {
    const size_t comma = payload.find(',');
    if (comma == std::string_view::npos) throw BadImage(kUnreadableImage, "data URL without a comma");
    payload.remove_prefix(comma + 1);
  }
  std::string bytes;
  try {
    bytes = decode_base64_lenient(payload);
  } catch (const std::invalid_argument& e) {
    throw BadImage(kUnreadableImage, e.what());
  }
  static std::counting_semaphore<kPastedImageDecodes> turns(kPastedImageDecodes);
  turns.acquire();
  struct Release {
    ~Release() { turns.release(); }
  } release;
  const RgbImage picture = shrink_to_fit(decode_rgb_for(bytes, kPastedImageMaxSide), kPastedImageMaxSide, Filter::Bicubic);
  return encode_jpeg(picture, {kPastedImageQuality, false});
}

}  // namespace reelkit::util
