// A small tmpfs mounted for one test: a real full disk. Mounting needs root; a test checks
// mounted() and skips where it is not allowed.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace reelkit::testing {

class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& dir, std::string size) : dir_(dir), options_("size=" + std::move(size)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool read_only() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options_.c_str()) == 0; }
  // Fills the file system to the last byte.
  void fill() {
    std::ofstream f(filler(), std::ios::binary);
    std::string block(4096, '\0');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) f.flush();
  }
  // Gives the room fill() took back.
  void empty() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  std::filesystem::path filler() const { return dir_ / "filler"; }
  std::filesystem::path dir_;
  std::string options_;
  bool mounted_ = false;
};

}  // namespace reelkit::testing
