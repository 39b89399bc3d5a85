// Things other than a file of its own, put at the name of one of the agent's files: a FIFO, a
// link to someone else's file, links to devices, a folder, a huge sparse file. For tests that
// such a name is never waited on, never read or written through, and is set aside. Header-only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fifo_guard.h"

namespace reelkit::testing {

// hard_link is left out of odd_cases(): a file with another name is read like any other, and
// only set aside by a writer that writes it in place.
enum class Odd { fifo, link_to_file, link_to_zero, link_to_urandom, folder, huge, hard_link };

struct OddCase {
  const char* name;
  Odd kind;
};

inline const std::vector<OddCase>& odd_cases() {
  static const std::vector<OddCase> cases = {
      {"a FIFO", Odd::fifo},
      {"a link to another file", Odd::link_to_file},
      {"a link to /dev/zero", Odd::link_to_zero},
      {"a link to /dev/urandom", Odd::link_to_urandom},
      {"a folder", Odd::folder},
      {"a sparse file of 1 GiB", Odd::huge},
  };
  return cases;
}

// The text of the file a link points to: a JSON object, so that a reader that followed the
// link would take it for a record.
inline constexpr const char* VICTIM_TEXT = "{\"pid\": 1, \"version\": \"victim\", \"started\": 1, \"beat\": 1}\n";

// One odd thing at `path` while the object lives (the parent folder is created). A link points
// to its own file, `path` + ".victim" in `victims` (created), holding VICTIM_TEXT; a hard link
// is another name of that file, as a `cp -al` backup of the folder leaves it. A FIFO is
// guarded (FifoGuard) when `guard_fifo`: for code run in the test's own process, which would
// otherwise hang the test; another process that waits on it is seen by its own stop instead.
class OddFile {
 public:
  OddFile(const std::filesystem::path& path, Odd kind, const std::filesystem::path& victims, bool guard_fifo = true)
      : path_(path), kind_(kind) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Odd::fifo:
        if (guard_fifo)
          guard_ = std::make_unique<FifoGuard>(path, VICTIM_TEXT);
        else if (::mkfifo(path.c_str(), 0600) != 0)
          throw std::runtime_error("mkfifo failed");
        break;
      case Odd::link_to_file:
      case Odd::hard_link:
        fs::create_directories(victims);
        victim_ = victims / (path.filename().string() + ".victim");
        std::ofstream(victim_, std::ios::binary) << VICTIM_TEXT;
        if (kind == Odd::hard_link)
          fs::create_hard_link(victim_, path);
        else
          fs::create_symlink(victim_, path);
        break;
      case Odd::link_to_zero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Odd::link_to_urandom:
        fs::create_symlink("/dev/urandom", path);
        break;
      case Odd::folder:
        fs::create_directories(path / "inside");
        break;
      case Odd::huge: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, off_t(1) << 30) != 0) throw std::runtime_error("cannot make a sparse file");
        ::close(fd);
        break;
      }
    }
  }
  const std::filesystem::path& path() const { return path_; }
  Odd kind() const { return kind_; }
  // Some reader or writer opened the FIFO and waited on it.
  bool waited_on() const { return guard_ && guard_->released; }
  // The file a link points to still holds exactly what it held (true when there is no link).
  bool victim_unchanged() const {
    if (victim_.empty()) return true;
    std::ifstream in(victim_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str() == VICTIM_TEXT;
  }
  // The odd thing now stands at "<name>.refused" beside its old name.
  bool set_aside() const {
    std::filesystem::path aside = path_;
    aside += ".refused";
    struct stat st {};
    return ::lstat(aside.c_str(), &st) == 0;
  }
  // Whatever is at the name now is a regular file of its own (not a link, symbolic or hard).
  bool regular_now() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size < (off_t(1) << 30);
  }

 private:
  std::filesystem::path path_;
  Odd kind_;
  std::filesystem::path victim_;
  std::unique_ptr<FifoGuard> guard_;
};

}  // namespace reelkit::testing
