#include "reelkit/app/scan_progress.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "reelkit/util/log_escape.h"

namespace reelkit::cli {

namespace {

constexpr const char* SEPARATOR = " \u00b7 ";
constexpr const char* ELLIPSIS = "\u2026";

// One character of UTF-8 text and the columns a terminal gives it. East Asian wide characters
// and emoji take two; counting a few narrow ones as wide only leaves the line shorter.
struct Glyph {
  std::string bytes;
  int columns = 1;
};

int columns_of(char32_t c) {
  if (c < 0x1100) return 1;
  if (c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

std::vector<Glyph> glyphs(const std::string& text) {
  std::vector<Glyph> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + n > text.size()) n = text.size() - i;
    char32_t c = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({text.substr(i, n), columns_of(c)});
    i += n;
  }
  return out;
}

int width_of(const std::string& text) {
  int w = 0;
  for (const Glyph& g : glyphs(text)) w += g.columns;
  return w;
}

// The first glyphs of `text` that fit in `columns`.
std::string head(const std::vector<Glyph>& text, int columns) {
  std::string out;
  int used = 0;
  for (const Glyph& g : text) {
    if (used + g.columns > columns) break;
    used += g.columns;
    out += g.bytes;
  }
  return out;
}

// `name` in at most `columns`: its start, an ellipsis and its last few characters (where the
// episode number and the extension usually are).
std::string shortened(const std::string& name, int columns) {
  std::vector<Glyph> all = glyphs(name);
  if (width_of(name) <= columns) return name;
  if (columns < 1) return "";
  if (columns < 5) return head(all, columns - 1) + ELLIPSIS;
  const int tail_columns = std::min(8, (columns - 1) / 2);
  std::string tail;
  int used = 0;
  for (auto it = all.rbegin(); it != all.rend() && used + it->columns <= tail_columns; ++it) {
    used += it->columns;
    tail = it->bytes + tail;
  }
  return head(all, columns - 1 - used) + ELLIPSIS + tail;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: the scan goes on without its line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string time_left_text(double seconds) {
  const auto s = static_cast<int64_t>(std::ceil(std::max(seconds, 0.0)));
  if (s < 60) return std::to_string(s) + " s";
  const int64_t minutes = (s + 59) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const int64_t m = minutes % 60;
  return std::to_string(minutes / 60) + " h " + (m < 10 ? "0" : "") + std::to_string(m) + " min";
}

std::string progress_text(const ScanProgress& p, int columns) {
  const int room = std::max(columns - 1, 1);
  std::string count = p.total == 0 ? std::string("finding the files") + ELLIPSIS
                                   : std::to_string(p.done) + " of " + std::to_string(p.total) +
                                         (p.total == 1 ? " file" : " files");
  std::string left;
  if (p.seconds_left && *p.seconds_left > 0) left = std::string(SEPARATOR) + "about " + time_left_text(*p.seconds_left) + " left";
  std::string line = count;
  if (!p.current.empty()) {
    // The name gets what the count and the time leave; too little room and it is left out. Its
    // control characters are shown escaped: a file named with an escape sequence must not
    // act on the terminal.
    const int for_name = room - width_of(count) - width_of(left) - width_of(SEPARATOR);
    if (for_name >= 4) line += SEPARATOR + shortened(util::escape_controls(p.current), for_name);
  }
  line += left;
  return width_of(line) <= room ? line : head(glyphs(line), room);
}

int terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

ProgressLine::ProgressLine(int fd, std::function<ScanProgress()> read) : fd_(fd), read_(std::move(read)) {
  draw();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "progress");
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      lock.unlock();
      draw();
      lock.lock();
    }
  });
}

ProgressLine::~ProgressLine() { stop(); }

void ProgressLine::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  draw();
  write_all(fd_, "\r\x1b[K");
}

void ProgressLine::draw() {
  ScanProgress state;
  try {
    state = read_();
  } catch (const std::exception&) {
    return;  // the index busy for a moment: the line keeps what it showed
  }
  write_all(fd_, "\r" + progress_text(state, terminal_columns(fd_)) + "\x1b[K");
}

}  // namespace reelkit::cli
