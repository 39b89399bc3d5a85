// A FIFO in place of a file, for code that must never wait on one. If anything opens it and
// waits (a reader for a writer, or a writer for a reader), the guard lets it through after a few
// seconds (a reader gets `bytes` and the end of the file) and says so in `released`, so a test
// of such code fails instead of hanging its whole run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace reelkit::testing {

class FifoGuard {
 public:
  FifoGuard(std::filesystem::path path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
      released = true;
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // A reader was waiting: it reads the bytes, then the end of the file.
        if (::write(fd, bytes_.data(), bytes_.size()) < 0) {
        }
        ::close(fd);
        return;
      }
      // No reader: a writer may be waiting for one; an open read end lets it through.
      fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
  }
  ~FifoGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;
  std::atomic<bool> released{false};  // the guard had to let a blocked open through

 private:
  std::filesystem::path path_;
  std::string bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace reelkit::testing
