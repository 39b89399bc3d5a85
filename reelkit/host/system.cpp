#include "reelkit/host/system.h"
#include "reelkit/util/threads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "reelkit/util/branding.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

util::Logger logger() { return util::get_logger("reelkit.system"); }

std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> parts;
  std::istringstream in(s);
  std::string p;
  while (in >> p) parts.push_back(p);
  return parts;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool fd_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void point_at_null(int fd, int flags) {
  int tmp = ::open("/dev/null", flags | O_CLOEXEC);
  if (tmp < 0) throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
  if (tmp == fd) {
    // The lowest free descriptor was the one to fill; children must inherit it.
    ::fcntl(fd, F_SETFD, 0);
    return;
  }
  int r = ::dup2(tmp, fd);
  int err = errno;
  ::close(tmp);
  if (r < 0) throw std::system_error(err, std::generic_category(), "cannot redirect a standard stream");
}

std::mutex ca_mutex;
std::optional<fs::path> shipped_bundle;

// Linux keeps a niceness per thread: every thread of the process but those answering requests
// goes low, and the threads started after it (and the programs they start) run low as well.
void set_process_nice(int niceness) { util::lower_serving_apart(niceness); }

}  // namespace

const std::vector<std::string>& cuda_libraries(const std::string& os_family) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"nt", {"cublas64_12.dll", "cudnn_ops64_9.dll"}},
      {"posix", {"libcublas.so.12", "libcudnn_ops.so.9"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(os_family);
  return it == table.end() ? none : it->second;
}

HardwareSources HardwareSources::system() {
  HardwareSources s;
  s.cpu_count = [] {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  };
  s.ram_bytes = [] { return reelkit::ram_bytes(); };
  // The speech library that reports CUDA devices is not part of this build.
  s.cuda_devices = []() -> std::optional<int> { return std::nullopt; };
  s.loads = [](const std::string& name) { return reelkit::library_loads(name); };
  return s;
}

bool has_cuda(const HardwareSources& sources, const std::vector<std::string>& libraries) {
  std::optional<int> devices;
  try {
    devices = sources.cuda_devices();
  } catch (...) {
    return false;
  }
  if (!devices || *devices <= 0) return false;
  for (const auto& lib : libraries)
    if (!sources.loads(lib)) return false;
  return true;
}

Hardware compute_hardware(const HardwareSources& sources) {
  Hardware hw;
  int cores = sources.cpu_count();
  hw.cpu_cores = cores > 0 ? cores : 2;
  hw.ram_gb = util::round_half_even(static_cast<double>(sources.ram_bytes()) / 1073741824.0, 1);
  hw.cuda = has_cuda(sources, cuda_libraries("posix"));
  hw.apple_silicon = false;
  return hw;
}

const Hardware& detect_hardware() {
  static const Hardware hw = compute_hardware(HardwareSources::system());
  return hw;
}

std::int64_t ram_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return MEMORY_FALLBACK_BYTES;
  return static_cast<std::int64_t>(info.totalram) * static_cast<std::int64_t>(info.mem_unit);
}

bool library_loads(const std::string& name) {
  return ::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr;
}

std::optional<std::int64_t> meminfo_available(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    auto parts = split_ws(line.substr(13));
    if (parts.empty() || !all_digits(parts[0])) return std::nullopt;
    std::int64_t value;
    try {
      value = std::stoll(parts[0]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (parts.size() < 2) return value;
    if (parts[1] == "kB") return value * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return meminfo_available(buf.str());
}

// Sizing rules: an entry is "<path> [<initial MB> <maximum MB>]". The file can reach its set
// maximum, or 3 x RAM when the system manages its size, but never past the free space of its
// drive less PAGE_FILE_SPARE_DISK. What the page files hold now is taken off the first entry.
std::int64_t page_file_growth(std::int64_t total_ram, std::int64_t page_file_now,
                              const std::vector<std::string>& settings,
                              const std::function<std::int64_t(const std::string&)>& free_bytes) {
  std::int64_t growth = 0;
  for (const auto& entry : settings) {
    auto parts = split_ws(entry);
    if (parts.empty()) continue;
    const std::string& path = parts[0];
    std::string drive;
    if (path[0] == '?') {
      const char* sd = std::getenv("SystemDrive");
      drive = sd && *sd ? sd : "C:";
    } else {
      drive = path.substr(0, 2);
    }
    drive += "\\";
    std::vector<std::int64_t> sizes;
    for (size_t i = 1; i < parts.size() && i <= 2; ++i) {
      if (!all_digits(parts[i])) continue;
      try {
        sizes.push_back(std::stoll(parts[i]));
      } catch (const std::exception&) {
      }
    }
    std::int64_t most = sizes.size() == 2 && sizes[1] > 0 ? (sizes[1] << 20) : 3 * total_ram;
    std::int64_t room = 0;
    try {
      room = std::max<std::int64_t>(0, free_bytes(drive) - PAGE_FILE_SPARE_DISK);
    } catch (const std::system_error&) {
      room = 0;
    }
    growth += std::max<std::int64_t>(0, std::min(most - page_file_now, room));
    page_file_now = 0;
  }
  return growth;
}

std::optional<double> seconds_since_input() { return std::nullopt; }

void windowless_streams() {
  for (int fd : {1, 2})
    if (fd_closed(fd)) point_at_null(fd, O_WRONLY);
  // Nobody sees download progress bars, and drawing them without a console once broke
  // downloads; children inherit the variable.
  ::setenv("HF_HUB_DISABLE_PROGRESS_BARS", "1", 0);
}

void windowless_handles() {
  for (int fd : {0, 1, 2})
    if (fd_closed(fd)) point_at_null(fd, O_RDWR);
}

void trusted_certificates() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  trusted_certificates(exe.parent_path() / SHIPPED_CA_BUNDLE);
}

void trusted_certificates(const fs::path& bundle) {
  std::error_code ec;
  if (!fs::is_regular_file(bundle, ec)) return;
  std::lock_guard lock(ca_mutex);
  shipped_bundle = bundle;
}

std::vector<fs::path> ca_files(const std::optional<fs::path>& own_ca) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (own_ca)
    out.push_back(*own_ca);
  else if (fs::exists(SYSTEM_CA_BUNDLE, ec))
    out.emplace_back(SYSTEM_CA_BUNDLE);
  std::lock_guard lock(ca_mutex);
  if (shipped_bundle) out.push_back(*shipped_bundle);
  return out;
}

void lower_process_priority() { lower_process_priority(set_process_nice); }

void lower_process_priority(const NiceSetter& set_nice) {
  try {
    set_nice(LOW_PRIORITY_NICE);
  } catch (const std::exception& e) {
    logger()->warn("could not lower process priority: {}", e.what());
  } catch (...) {
    logger()->warn("could not lower process priority: {}", "unknown error");
  }
}

namespace {

// The sleep inhibitor a thread holds: logind keeps the machine from sleeping (and from idling
// into sleep) while any process holds such a descriptor open, and lets go when it is closed,
// also when the process dies. Each thread holds its own, released at the latest when the
// thread ends.
struct Inhibitor {
  int fd = -1;
  ~Inhibitor() { release(); }
  bool release() {
    if (fd < 0) return false;
    ::close(fd);
    fd = -1;
    return true;
  }
};
thread_local Inhibitor t_inhibitor;

constexpr uint64_t kInhibitTimeoutUsec = 5000000;  // logind answers at once when it is there

// Asks logind for a "block" inhibitor of sleep and idle; -1 when there is no system bus or no
// logind (containers, minimal systems) or it refuses.
int take_inhibitor() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    logger()->debug("no system bus to keep the machine awake: {}", std::strerror(-r));
    return -1;
  }
  sd_bus_set_method_call_timeout(bus, kInhibitTimeoutUsec);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int fd = -1;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep:idle", branding::APP_NAME,
                         "A scan is running", "block");
  if (r < 0) {
    logger()->debug("logind did not keep the machine awake: {}", error.message ? error.message : std::strerror(-r));
  } else {
    int held = -1;
    r = sd_bus_message_read(reply, "h", &held);
    // The message owns the descriptor it carries; ours is a copy that outlives it.
    if (r >= 0 && held >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

bool keep_awake(bool on) {
  if (!on) return t_inhibitor.release();
  if (t_inhibitor.fd >= 0) return true;
  t_inhibitor.fd = take_inhibitor();
  return t_inhibitor.fd >= 0;
}

}  // namespace reelkit
