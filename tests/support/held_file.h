// A file whose reader blocks until the test lets it through: a named pipe in place of a model
// file. Opening it for reading (ONNX Runtime loading a "model") waits until the test opens the
// other end, and reading waits until the test writes; so a test can hold a real model load
// inside ONNX Runtime for as long as it likes and know when the load has begun, without timing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/support.h"

namespace reelkit::testing {

class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("can't make the pipe " + path_.string());
  }
  ~HeldFile() {
    // A reader still held is let through with an empty file.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Returns once a reader has opened the file; the reader then waits for `release`.
  void wait_for_reader() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("can't open the pipe " + path_.string());
  }

  // The reader reads `content` and then the end of the file.
  void release(const std::string& content) {
    if (fd_ < 0) wait_for_reader();
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace reelkit::testing
