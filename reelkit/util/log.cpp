#include "reelkit/util/log.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log_escape.h"
#include "reelkit/util/utf8.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <vector>

namespace reelkit::util {

namespace fs = std::filesystem;

namespace {

// Set while log_uncaught writes its record, whose lines are its own (its parts are escaped).
thread_local bool g_keep_line_ends = false;

// Python logging's layout: "%(asctime)s %(levelname)-7s %(name)s: %(message)s".
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto t = std::chrono::system_clock::to_time_t(msg.time);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char head[64];
    size_t n = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
    n += static_cast<size_t>(std::snprintf(head + n, sizeof head - n, ",%03d ", static_cast<int>(ms)));
    dest.append(head, head + n);
    const char* level = "INFO   ";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: level = "DEBUG  "; break;
      case spdlog::level::info: level = "INFO   "; break;
      case spdlog::level::warn: level = "WARNING"; break;
      case spdlog::level::err: level = "ERROR  "; break;
      case spdlog::level::critical: level = "CRITICAL"; break;
      default: break;
    }
    dest.append(level, level + std::strlen(level));
    dest.push_back(' ');
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.push_back(':');
    dest.push_back(' ');
    // Logged values (file names, request paths, program output) are untrusted: a line end in
    // one would forge a log line, an escape sequence would reach the terminal.
    const std::string safe = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()), g_keep_line_ends);
    dest.append(safe.data(), safe.data() + safe.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// agent.log with agent.log.1..N beside it, rotated before a line would bring the file to the
// size limit (Python's RotatingFileHandler rule).
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(fs::path path, size_t max_bytes, int backups)
      : path_(std::move(path)), max_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (max_ > 0 && size_ + buf.size() >= max_) rotate();
    // A copy or backup of the data folder may link the log while the agent runs (or another
    // `serve` set it aside for that): the next line goes to a file of its own at the name, never
    // into the other name's file.
    if (file_ && !own_regular_file(::fileno(file_))) {
      std::fclose(file_);
      file_ = nullptr;
    }
    if (!file_) open();
    write_note();
    if (!file_ || std::fwrite(buf.data(), 1, buf.size(), file_) != buf.size()) {
      std::fprintf(stderr, "--- logging error: cannot write %s\n", path_.c_str());
      return;
    }
    std::fflush(file_);
    size_ += buf.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  // The log is one of the agent's own files: never written through a link, symbolic or hard
  // (a backup's copy would take every line), never waited on as a FIFO (a start would hang
  // before its first line). Something else at its name is set aside and the fresh log's first
  // line says so, written here: this sink cannot log through the loggers while it holds their
  // lock.
  void open() {
    std::optional<SetAside> aside;
    const int fd = open_own_append(path_, &aside);
    if (fd < 0) {
      std::fprintf(stderr, "--- logging error: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
      return;
    }
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
      ::close(fd);
      return;
    }
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<size_t>(pos) : 0;
    if (aside) note_ = aside->sentence();
  }
  // The note of a log set aside, as the first line of the new one (once the formatter is set).
  void write_note() {
    if (note_.empty() || !file_) return;
    const std::string text = std::move(note_);
    note_.clear();
    spdlog::details::log_msg note("reelkit.util.log", spdlog::level::warn, text);
    spdlog::memory_buf_t buf;
    formatter_->format(note, buf);
    if (std::fwrite(buf.data(), 1, buf.size(), file_) == buf.size()) size_ += buf.size();
  }
  void rotate() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto numbered = [&](int i) {
      fs::path p = path_;
      p += "." + std::to_string(i);
      return p;
    };
    fs::remove(numbered(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
    if (ec) std::fprintf(stderr, "--- logging error: cannot rotate %s: %s\n", path_.c_str(), ec.message().c_str());
    open();
  }
  fs::path path_;
  size_t max_;
  int backups_;
  FILE* file_ = nullptr;
  size_t size_ = 0;
  std::string note_;
};

// Every logger holds this one sink; setup_logging swaps what is behind it.
class RootSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    for (auto& s : children_) s->log(msg);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    for (auto& s : children_) s->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void replace(std::vector<std::shared_ptr<spdlog::sinks::sink>> children) {
    std::lock_guard lock(mutex_);
    children_ = std::move(children);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> children_;
};

std::shared_ptr<RootSink>& root_sink() {
  static auto* s = new std::shared_ptr<RootSink>(std::make_shared<RootSink>());
  return *s;
}
std::mutex g_loggers_mutex;
bool g_verbose = false;
spdlog::level::level_enum g_level = spdlog::level::info;
constexpr const char* kAccessLogger = "reelkit.access";

spdlog::level::level_enum level_for(const std::string& name) {
  if (name == kAccessLogger && !g_verbose) return spdlog::level::warn;
  return g_level;
}

bool stderr_is_useful() {
  struct stat err_st, null_st;
  if (fstat(2, &err_st) != 0) return false;
  if (stat("/dev/null", &null_st) == 0 && err_st.st_dev == null_st.st_dev && err_st.st_ino == null_st.st_ino)
    return false;
  return true;
}


}  // namespace

bool append_control_escape(std::string& out, char32_t c) {
  static const char* hex = "0123456789abcdef";
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  } else {
    return false;
  }
  return true;
}

std::string escape_controls(std::string_view text, bool keep_line_ends) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const CodeUnit& u : CodePoints(text)) {
    // Ill-formed bytes are written as escapes too: a lone 0x9b is the C1 escape sequence
    // introducer on a terminal that reads 8-bit controls, and a file name is not to choose.
    if (!u.valid) {
      for (unsigned char b : u.bytes) {
        out += "\\x";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
      }
    } else if (u.cp == '\n' && keep_line_ends) {
      out.push_back('\n');
    } else if (append_control_escape(out, u.cp)) {
    } else if (u.cp >= 0x80 && u.cp <= 0x9f) {
      // C1 controls (U+0080..U+009F): U+009B starts an escape sequence on many terminals.
      out += "\\u00";
      out.push_back(hex[u.cp >> 4]);
      out.push_back(hex[u.cp & 15]);
    } else {
      out.append(u.bytes);
    }
  }
  return out;
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

Logger get_logger(const std::string& name) {
  std::lock_guard lock(g_loggers_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, root_sink());
  logger->set_level(level_for(name));
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void setup_logging(bool verbose, const std::optional<fs::path>& log_file, bool to_stderr) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (to_stderr && stderr_is_useful()) {
    auto s = std::make_shared<StderrSink>();
    s->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(s);
  }
  if (log_file) {
    if (log_file->has_parent_path()) fs::create_directories(log_file->parent_path());
    auto s = std::make_shared<RotatingSink>(*log_file, LOG_MAX_BYTES, LOG_BACKUPS);
    s->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(s);
  }
  {
    std::lock_guard lock(g_loggers_mutex);
    g_verbose = verbose;
    g_level = verbose ? spdlog::level::debug : spdlog::level::info;
    root_sink()->replace(std::move(sinks));
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level_for(l->name())); });
  }
  install_crash_hooks();
}

bool logging_verbose() { return g_verbose; }

void flush_logs() { root_sink()->flush(); }

void log_uncaught(const std::exception_ptr& error, const std::string& thread_name) {
  std::string detail;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    detail = demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    detail = t ? demangle(t->name()) : "unknown error";
  }
  auto log = get_logger("reelkit.crash");
  g_keep_line_ends = true;
  if (thread_name.empty())
    log->critical("uncaught error\n{}", escape_controls(detail));
  else
    log->critical("uncaught error in thread {}\n{}", escape_controls(thread_name), escape_controls(detail));
  g_keep_line_ends = false;
  log->flush();
}

void install_crash_hooks() {
  std::set_terminate([] {
    log_uncaught(std::current_exception(), "");
    flush_logs();
    std::_Exit(1);
  });
}

namespace {
constexpr size_t kStretchKeys = 256;
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

OncePerStretch::OncePerStretch(double quiet_s, std::function<double()> clock)
    : quiet_s_(quiet_s), clock_(clock ? std::move(clock) : std::function<double()>(steady_seconds)) {}

bool OncePerStretch::say(const std::string& key, size_t* left_out) {
  const double now = clock_();
  std::lock_guard g(mutex_);
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second.last < quiet_s_) {
    it->second.last = now;
    ++it->second.left_out;
    return false;
  }
  if (it == seen_.end()) {
    if (seen_.size() >= kStretchKeys) {
      auto quietest = seen_.begin();
      for (auto i = seen_.begin(); i != seen_.end(); ++i)
        if (i->second.last < quietest->second.last) quietest = i;
      seen_.erase(quietest);
    }
    it = seen_.emplace(key, Seen{}).first;
  }
  if (left_out) *left_out = it->second.left_out;
  it->second = Seen{now, 0};
  return true;
}

}  // namespace reelkit::util
