// A drive whose flushes stall until it is let go, for one test: an ext4 file system on a loop
// device whose backing file lies on a second ext4 file system (on a loop device over a file in a
// tmpfs of its own), which stall() freezes. Writes to the drive's files land in memory as on any
// drive; whatever waits for them to reach the disk (fsync, syncfs) sleeps in the kernel, where no
// signal reaches it, until resume() thaws the outer file system: what a slow USB drive does to
// a flush, held as long as the test needs.
//
// Needs root (mounts, loop devices, mkfs.ext4, losetup); ready() is false where that is not
// allowed, with the reason in why_not(). Everything is thawed, unmounted and detached when the
// object goes.
#pragma once

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"

namespace reelkit::testing {

class StalledDrive {
 public:
  explicit StalledDrive(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "memory");
    fs::create_directories(dir_ / "outer");
    fs::create_directories(root());
    if (::mount("tmpfs", (dir_ / "memory").c_str(), "tmpfs", 0, "size=96m") != 0) {
      why_ = "can't mount a tmpfs (not root?)";
      return;
    }
    mounts_.push_back(dir_ / "memory");
    if (!ext4_on_loop(dir_ / "memory" / "outer.img", "80M", dir_ / "outer")) return;
    if (!ext4_on_loop(dir_ / "outer" / "drive.img", "48M", root())) return;
    ready_ = true;
  }
  ~StalledDrive() {
    resume();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) run({"losetup", "-d", *it});
  }
  StalledDrive(const StalledDrive&) = delete;
  StalledDrive& operator=(const StalledDrive&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_; }
  // The drive's mounted folder.
  std::filesystem::path root() const { return dir_ / "drive"; }

  // Whatever was written to the drive reaches its disk: the drive's two file systems flushed,
  // the inner one first, and no other. A sync of every file system would also wait for another
  // test's stalled drive, and it makes that drive's journal start a commit that then holds any
  // write to it, not only its flush.
  void settle() {
    for (const std::filesystem::path& fs_root : {root(), dir_ / "outer"})
      on_folder(fs_root, [](int fd) { return ::syncfs(fd) == 0; });
  }
  // From now on nothing written to the drive reaches its disk. Also from a process forked off.
  bool stall() { return freeze(FIFREEZE); }
  // Lets the drive go, whichever process stalled it.
  void resume() { freeze(FITHAW); }

 private:
  static bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    try {
      util::ProcessResult r = util::run_process(argv, {.timeout_s = 120});
      if (out) *out = r.out;
      return r.exit_code == 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool ext4_on_loop(const std::filesystem::path& image, const std::string& size, const std::filesystem::path& at) {
    std::string loop;
    if (!run({"truncate", "-s", size, image.string()}) ||
        !run({"mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", image.string()})) {
      why_ = "can't make an ext4 file system (mkfs.ext4)";
      return false;
    }
    if (!run({"losetup", "-f", "--show", image.string()}, &loop) || loop.empty()) {
      why_ = "can't attach a loop device";
      return false;
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    loops_.push_back(loop);
    if (::mount(loop.c_str(), at.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "can't mount " + loop;
      return false;
    }
    mounts_.push_back(at);
    return true;
  }

  bool freeze(unsigned long request) {
    return on_folder(dir_ / "outer", [request](int fd) { return ::ioctl(fd, request, 0) == 0; });
  }

  // `act` on the folder this drive mounted there, never on one a link there names.
  static bool on_folder(const std::filesystem::path& folder, const std::function<bool(int)>& act) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = act(fd);
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> mounts_;
  std::vector<std::string> loops_;
  bool ready_ = false;
  std::string why_;
};

// A child of `parent` running the program `name` that sleeps where no signal reaches it (state
// D), as a flush waiting on a stalled drive does; none when there is no such child.
inline std::optional<pid_t> stuck_child(pid_t parent, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read has no state to give: its read fails, not the scan.
    const std::optional<std::string> text = util::read_file(it->path() / "stat", 4096);
    if (!text) continue;
    const std::string& stat = *text;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'D' && ppid == parent) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

}  // namespace reelkit::testing
