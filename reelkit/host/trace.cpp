/*
 * Measures searches through a thread-local record pointer and stores scan steps as JSON lines, one
 * file per job. A timing guard puts its record in the slot, span guards opened on the same thread
 * add their seconds to it, and the end of the timing guard restores the former record, so guards
 * have to end in reverse order of creation. ScanTrace prunes older files when constructed, then
 * opens its own at the first step and appends to it. The reading side loads those lines back,
 * finds the newest file by modification time and turns steps into timeline events.
 */
#include "reelkit/host/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit {

namespace fs = std::filesystem;
using util::json;

namespace {

// Not owning: points at the record held by the innermost timing guard alive on this thread, null
// when none is open.
thread_local TimingRecord* search_timing = nullptr;

double round4(double x) { return util::round_half_even(x, 4); }

// LF, CR and CRLF each end one line, so "a\r\nb\n" gives "a" and "b" with no empty entry after the
// last line end. Empty lines in between are kept.
std::vector<std::string> split_line_ends(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

struct TraceFile {
  fs::path path;
  fs::file_time_type mtime;
};

// The ".jsonl" files of a folder in listing order; files that vanish while listed are skipped.
std::vector<TraceFile> list_traces(const fs::path& folder) {
  std::vector<TraceFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    if (tec) continue;
    out.push_back({p, t});
  }
  return out;
}

// The sort is stable, so files with equal modification times stay in listing order.
void newest_first(std::vector<TraceFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const TraceFile& a, const TraceFile& b) { return a.mtime > b.mtime; });
}

void prune(const fs::path& folder) {
  auto files = list_traces(folder);
  newest_first(files);
  // Leaves a place for the trace about to be written: with 20 kept, indexes 0 to 18 survive and
  // the new file makes 20.
  for (size_t i = KEEP_SCANS - 1; i < files.size(); ++i) {
    std::error_code ec;
    fs::remove(files[i].path, ec);
    // Another scan starting at the same moment may have deleted it first.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("cannot delete an old scan trace", files[i].path, ec);
  }
}

}  // namespace

double perf_counter() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::optional<double> TimingRecord::get(const std::string& name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return v;
  return std::nullopt;
}

void TimingRecord::set(const std::string& name, double seconds) {
  for (auto& [k, v] : entries_)
    if (k == name) {
      v = seconds;
      return;
    }
  entries_.emplace_back(name, seconds);
}

json TimingRecord::to_json() const {
  json out = json::object();
  for (const auto& [k, v] : entries_) out[k] = v;
  return out;
}

timing::timing(TimingClock clock)
    : record_(std::make_shared<TimingRecord>(std::move(clock))), previous_(search_timing) {
  // The slot gets a plain pointer; record_ keeps the object alive for as long as the guard is
  // there to restore the slot.
  search_timing = record_.get();
  start_ = record_->clock()();
}

timing::~timing() {
  search_timing = previous_;
  if (!record_->contains("total")) record_->set("total", round4(record_->clock()() - start_));
}

// The record is fixed here, so a timing opened later inside this span does not receive its
// seconds. The span must end before that record is destroyed.
span::span(std::string name) : name_(std::move(name)), record_(search_timing) {
  if (record_) start_ = record_->clock()();
}

span::~span() {
  if (!record_) return;
  double elapsed = record_->clock()() - start_;
  // Spans with the same name add up: 0.12 s and then 0.03 s leave 0.15 in the entry, which keeps
  // its first position.
  record_->set(name_, round4(record_->get(name_).value_or(0.0) + elapsed));
}

TimingRecord* current_timing() { return search_timing; }

ScanTrace::ScanTrace(const fs::path& folder, const std::string& job_id)
    : path_(folder / (job_id + ".jsonl")) {
  fs::create_directories(folder);
  prune(folder);
}

void ScanTrace::step(const std::string& file, const std::string& stage, double start, double end,
                     const std::string& lane) const {
  json line = json::object();
  line["file"] = file;
  line["stage"] = stage;
  line["start"] = util::round_half_even(start, 3);
  line["end"] = util::round_half_even(end, 3);
  line["lane"] = lane;
  std::string text = util::py_dumps(line) + "\n";
  const int fd = output();
  // One write per line: O_APPEND places each whole line at the end, so lanes never interleave.
  ssize_t n;
  // An interrupted write that returned -1 has written nothing, so repeating it cannot duplicate
  // the line.
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0) throw std::system_error(err, std::generic_category(), "cannot write " + path_.string());
  // A partial write is an error rather than continued, because the remainder could land behind
  // another lane's line.
  if (static_cast<size_t>(n) != text.size())
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                            "short write to " + path_.string());
}

int ScanTrace::output() const {
  // The lock makes check, close and reopen one step; otherwise two lanes writing their first lines
  // could both open the file.
  std::lock_guard lock(open_mutex_);
  // Linked from elsewhere meanwhile (a backup of the storage folder): the next line goes to a
  // file of its own at the name.
  if (fd_ >= 0 && !util::own_regular_file(fd_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    std::optional<util::SetAside> aside;
    fd_ = util::open_own_append(path_, &aside);
    const int err = errno;
    if (fd_ < 0) throw std::system_error(err, std::generic_category(), "cannot open " + path_.string());
    if (aside) util::get_logger("reelkit.trace")->warn("{}", aside->sentence());
  }
  return fd_;
}

ScanTrace::~ScanTrace() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<json> read_scan(const fs::path& folder, const std::string& job_id) {
  auto text = util::read_own_file(folder / (job_id + ".jsonl"), TRACE_MAX_BYTES);
  if (!text) return {};
  std::vector<json> steps;
  for (const auto& line : split_line_ends(*text)) {
    if (line.empty()) continue;
    steps.push_back(json::parse(line));
  }
  return steps;
}

std::optional<std::string> latest_scan(const fs::path& folder) {
  auto files = list_traces(folder);
  if (files.empty()) return std::nullopt;
  newest_first(files);
  // The stem is the name without ".jsonl", which is the job id that read_scan takes.
  return files.front().path.stem().string();
}

json chrome_trace(const std::vector<json>& steps) {
  std::set<std::string> lane_set;
  for (const auto& s : steps) lane_set.insert(s.at("lane").get<std::string>());
  // Sorted and free of duplicates, as lane_no needs for its binary search; a lane's index becomes
  // its thread number in the events.
  std::vector<std::string> lanes(lane_set.begin(), lane_set.end());  // byte order = code points
  auto lane_no = [&](const std::string& lane) {
    return static_cast<int>(std::lower_bound(lanes.begin(), lanes.end(), lane) - lanes.begin());
  };
  // The smallest start becomes time zero. All steps are searched, since lines from parallel lanes
  // need not be in start order.
  double t0 = 0.0;
  for (size_t i = 0; i < steps.size(); ++i) {
    double s = steps[i].at("start").get<double>();
    if (i == 0 || s < t0) t0 = s;
  }
  json events = json::array();
  // Metadata events give each thread number its lane name in the viewer.
  for (const auto& lane : lanes) {
    json e = json::object();
    e["name"] = "thread_name";
    e["ph"] = "M";
    e["pid"] = 1;
    e["tid"] = lane_no(lane);
    e["args"] = json::object({{"name", lane}});
    events.push_back(std::move(e));
  }
  for (const auto& s : steps) {
    std::string stage = s.at("stage").get<std::string>();
    std::string file = s.at("file").get<std::string>();
    double start = s.at("start").get<double>();
    double end = s.at("end").get<double>();
    json e = json::object();
    e["name"] = stage + " " + file;
    e["cat"] = stage;
    e["ph"] = "X";
    e["pid"] = 1;
    e["tid"] = lane_no(s.at("lane").get<std::string>());
    // The format counts in microseconds: with t0 at 12.0, a step from 12.5 to 12.75 gets ts 500000
    // and dur 250000.
    e["ts"] = util::round_to_int((start - t0) * 1000000.0);
    e["dur"] = util::round_to_int((end - start) * 1000000.0);
    events.push_back(std::move(e));
  }
  json out = json::object();
  out["traceEvents"] = std::move(events);
  out["displayTimeUnit"] = "ms";
  return out;
}

}  // namespace reelkit
