#include "reelkit/host/crash.h"
#include "reelkit/util/text.h"

#include "reelkit/util/fs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "reelkit/host/stacks.h"
#include "reelkit/util/log.h"

namespace reelkit::crash {

namespace {

util::Logger logger() { return util::get_logger("reelkit.crash"); }

// Serialises the heartbeat's read-change-write of running.json with its removal.
std::mutex run_lock;
// The fault-trace file held open for the fault handler.
std::mutex faults_mutex;
int faults_fd = -1;
fs::path faults_path;

bool is_number(const json& v) { return v.is_number(); }

// A record's time value: a non-zero number, else none.
std::optional<double> time_value(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !is_number(*it)) return std::nullopt;
  double v = it->get<double>();
  if (v == 0.0) return std::nullopt;
  return v;
}

std::string local_time(double epoch, const char* format) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), format, &tm);
  return std::string(buf, n);
}

double mtime_of(const fs::path& p, bool& ok) {
  struct stat st {};
  ok = ::lstat(p.c_str(), &st) == 0;
  if (!ok) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

json make_record(const fs::path& data_dir, const fs::path& logs_dir, const std::string& kind,
                 double at, const std::string& version, const json& started,
                 const std::string& faults = "") {
  json rec = json::object();
  rec["kind"] = kind;
  rec["at"] = at;
  rec["version"] = version;
  rec["started"] = started;
  rec["log"] = log_tail(logs_dir);
  rec["faults"] = last_chars(faults, STACK_CHARS);
  double since = started.is_number() && started.get<double>() != 0.0 ? started.get<double>() : at - 3600;
  auto stuck = newest_stuck(logs_dir, since);
  rec["stuck"] = stuck ? json(*stuck) : json(nullptr);
  write_record(data_dir / LAST_STOP, rec);
  return rec;
}

// The fault trace is one of the agent's own files: opened without following a link (which
// would empty the file it points to) and without waiting on a FIFO, append-only, emptied only
// once it is known to be a regular file with no other name (emptying a hard link empties the
// other name's file too). Anything else at its name is set aside.
int open_faults(const fs::path& path) {
  std::optional<util::SetAside> aside;
  const int fd = util::open_own_append(path, &aside);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  if (aside) logger()->warn("{}", aside->sentence());
  if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot empty " + path.string());
  }
  return fd;
}

void arm_trace(const fs::path& logs_dir, bool trace) {
  fs::create_directories(logs_dir);
  fs::path path = logs_dir / FAULTS;
  std::lock_guard lock(faults_mutex);
  if (!trace) {
    ::close(open_faults(path));
    return;
  }
  if (faults_fd >= 0) {
    disarm_fault_handler();
    ::close(faults_fd);
    faults_fd = -1;
  }
  int fd = open_faults(path);
  faults_fd = fd;
  faults_path = path;
  arm_fault_handler(fd);
}

// The armed fault trace linked from elsewhere while the agent runs (a backup of the data folder)
// would take the stacks of a crash into the backup's file: a fresh one of its own is armed.
void rearm_if_linked() {
  std::lock_guard lock(faults_mutex);
  if (faults_fd < 0 || util::own_regular_file(faults_fd)) return;
  try {
    const int fd = open_faults(faults_path);
    // Arming again replaces the descriptor: no moment goes without a trace.
    arm_fault_handler(fd);
    ::close(faults_fd);
    faults_fd = fd;
  } catch (const std::exception& e) {
    logger()->warn("couldn't set up the crash trace file: {}", e.what());
  }
}

}  // namespace

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<json> read_record(const fs::path& path) {
  auto text = util::read_own_file(path, util::STATE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  try {
    json v = json::parse(*text);  // rejects text that is not UTF-8
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_record(const fs::path& path, const json& data) {
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  util::DumpOptions opts;
  opts.indent = 1;
  util::write_file_atomic_via(path, tmp, util::py_dumps(data, opts));
}

std::optional<std::string> read_text_lossy(const fs::path& path, std::uint64_t max_bytes, util::FilePart part) {
  auto text = util::read_own_file_part(path, max_bytes, part);
  if (!text) return std::nullopt;
  return util::utf8_replace(*text);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  bool pending = false;  // a line has started (text after the last break)
  size_t i = 0;
  auto end_line = [&](size_t skip) {
    lines.push_back(std::move(cur));
    cur.clear();
    pending = false;
    i += skip;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      end_line(i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      end_line(1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_line(2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_line(3);
    } else {
      cur.push_back(static_cast<char>(c));
      pending = true;
      ++i;
    }
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

std::vector<std::string> log_tail(const fs::path& logs_dir) {
  // The log rotates before it reaches LOG_MAX_BYTES; a longer one is read from its end.
  const fs::path path = logs_dir / LOG_FILE;
  auto text = read_text_lossy(path, util::LOG_MAX_BYTES, util::FilePart::last);
  if (!text) return {};
  auto lines = split_lines(*text);
  // A read that began inside a line leaves that line's end alone: it goes.
  struct stat st {};
  if (!lines.empty() && ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > util::LOG_MAX_BYTES)
    lines.erase(lines.begin());
  if (lines.size() > LOG_LINES) lines.erase(lines.begin(), lines.end() - LOG_LINES);
  return lines;
}

std::optional<std::string> newest_stuck(const fs::path& logs_dir, double since) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  double best_time = 0.0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (::fnmatch("stuck-*.txt", name.c_str(), 0) != 0) continue;
    bool ok;
    double t = mtime_of(it->path(), ok);
    if (!ok || t < since) continue;
    if (!best || t > best_time) {
      best = name;
      best_time = t;
    }
  }
  return best;
}

std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    try {
      return std::stod(line.substr(6));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool system_shutdowns(double since) { return system_shutdowns(since, boot_time); }

bool system_shutdowns(double since, const std::function<std::optional<double>()>& boot) {
  std::optional<double> booted = boot();
  // Unknown boot time: no shutdown is seen and the stop counts as unexpected.
  return booted && *booted >= since;
}

std::optional<json> start(const fs::path& data_dir, const fs::path& logs_dir,
                          const std::string& version, const Clock& now,
                          const ShutdownProbe& shutdowns, bool trace) {
  std::optional<json> run = read_record(data_dir / RUNNING);
  std::string faults = read_text_lossy(logs_dir / FAULTS, TEXT_READ_BYTES, util::FilePart::last).value_or("");
  std::optional<json> result;

  // A start or beat that is not a number can only come from hand editing: no record.
  auto bad_time = [&](const char* key) {
    auto it = run->find(key);
    return it != run->end() && !it->is_null() && !it->is_number();
  };
  if (run && !run->empty() && !bad_time("beat") && !bad_time("started")) {
    auto v = run->find("version");
    if (v != run->end() && v->is_string() && v->get<std::string>() == version) {
      std::optional<double> since = time_value(*run, "beat");
      if (!since) since = time_value(*run, "started");
      if (!since) since = now();
      bool ended_by_system = shutdowns ? shutdowns(*since) : system_shutdowns(*since);
      if (ended_by_system) {
        logger()->info("the last run ended with the system shutting down or restarting");
      } else {
        auto st = run->find("started");
        json started = st != run->end() && st->is_number() ? *st : json(nullptr);
        double shown = started.is_number() ? started.get<double>() : *since;
        logger()->warn("the last run (started {}) stopped unexpectedly", local_time(shown, "%d %b %H:%M"));
        result = make_record(data_dir, logs_dir, "stopped", *since, version, started, faults);
      }
    }
  }

  double t = now();
  json mine = json::object();
  mine["pid"] = static_cast<long long>(::getpid());
  mine["version"] = version;
  mine["started"] = t;
  mine["beat"] = t;
  write_record(data_dir / RUNNING, mine);

  try {
    arm_trace(logs_dir, trace);
  } catch (const std::exception& e) {
    logger()->warn("couldn't set up the crash trace file: {}", e.what());
  }
  return result;
}

void beat(const fs::path& data_dir, const util::Event& stop, double every, const Clock& now) {
  for (;;) {
    if (stop.wait_for(every)) return;
    std::lock_guard lock(run_lock);
    auto run = read_record(data_dir / RUNNING);
    if (!run) return;  // removed by a clean stop, or unreadable
    (*run)["beat"] = now();
    try {
      write_record(data_dir / RUNNING, *run);
    } catch (const std::system_error&) {
      // The next heartbeat tries again.
    }
    rearm_if_linked();
  }
}

void stopped_cleanly(const fs::path& data_dir) {
  std::lock_guard lock(run_lock);
  std::error_code ec;
  fs::remove(data_dir / RUNNING, ec);
}

json froze(const fs::path& data_dir, const fs::path& logs_dir, const std::string& version,
           const Clock& now) {
  auto run = read_record(data_dir / RUNNING);
  json started = nullptr;
  if (run) {
    auto it = run->find("started");
    if (it != run->end()) started = *it;
  }
  return make_record(data_dir, logs_dir, "froze", now(), version, started);
}

}  // namespace reelkit::crash
