// The vocals routes: a panel inside an editing program sends a clip's media file and the part
// of it used on the timeline, gets a task at once, and polls it until a WAV file with every
// voice of that part is written. One clip is separated at a time; the model stays open for the
// next (the isolator lets it go two idle minutes after the last clip).
//
// Ownership: the router owns one Vocals object: the task table, the isolator, the queue of
// waiting tasks and the one worker thread that takes them in turn. At most MAX_WAITING tasks
// wait; more are refused with 429, so a flood of requests costs neither threads nor memory.
// The agent's stop (its `stopping` signal) ends the running task at once: its ffmpeg is killed
// by the stop, and the worker walks away from a model load or a separation segment under way
// (they finish on a helper of their own, which the agent's end does not wait for). The
// destructor fails the waiting tasks, stops the running one the same way and joins the worker,
// so no thread outlives the agent's state. Tasks copy what they need of the settings when accepted.
// Locks: `tasks_lock_` guards the table, each record and the queue; the worker never holds it
// while working.
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/vocals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <set>
#include <map>

#include "reelkit/api/deps.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/host/system.h"
#include "reelkit/media/export.h"
#include "reelkit/media/reasons.h"
#include "reelkit/models/vocals.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::api::routes {

namespace fs = std::filesystem;
namespace v = models::vocals;

namespace vocals_detail {

std::string span_text(double start, std::optional<double> end) {
  auto one = [](double t) {
    long long minutes = static_cast<long long>(std::floor(t / 60.0));
    long long seconds = static_cast<long long>(std::fmod(t, 60.0));  // cut, never rounded up
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lldm%02llds", minutes, seconds);
    return std::string(buf);
  };
  std::string s = one(start);
  if (end) s += "-" + one(*end);
  return s;
}

std::string output_name(const fs::path& source, double start, std::optional<double> end) {
  std::string tail = " " + span_text(start, end) + " vocals";
  std::u32string stem = util::to_u32(media::safe_name(source.stem().string()));
  size_t room = NAME_MAX_CHARS > util::char_count(tail) ? NAME_MAX_CHARS - util::char_count(tail) : 0;
  if (stem.size() > room) stem.resize(room);
  while (!stem.empty() && std::u32string_view(U" .-_[(").find(stem.back()) != std::u32string_view::npos)
    stem.pop_back();
  return (stem.empty() ? std::string("clip") : util::from_u32(stem)) + tail;
}

fs::path reserve_output(const fs::path& folder, const std::string& name) {
  if ((folder / name).native().find('\0') != std::string::npos)
    throw fs::filesystem_error("a path can't hold a NUL character", folder, std::make_error_code(std::errc::invalid_argument));
  fs::create_directories(folder);
  for (int n = 1; n <= media::FREE_NAME_TRIES; ++n) {
    fs::path candidate = folder / (n == 1 ? name + ".wav" : name + " (" + std::to_string(n) + ").wav");
    // Created exclusively: two tasks accepted together never get the same file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) throw fs::filesystem_error("can't create the file", candidate, std::error_code(errno, std::generic_category()));
  }
  throw fs::filesystem_error("no free file name", folder, std::make_error_code(std::errc::file_exists));
}

}  // namespace vocals_detail

namespace {

using namespace vocals_detail;

constexpr size_t KEEP_TASKS = 50;
// Tasks that may wait for their turn; each holds a reserved file in the user's folder.
constexpr size_t MAX_WAITING = 20;
const std::string WAITING_FULL = std::to_string(MAX_WAITING) +
                                 " clips are already waiting for their vocals; try again when one is done.";

std::string last_chars(const std::string& text, size_t n) {
  std::u32string u = util::to_u32(util::utf8_replace(text));
  if (u.size() > n) u.erase(0, u.size() - n);
  return util::from_u32(u);
}

double round_to(double x, int digits) { return util::round_half_even(x, digits); }

struct Job {
  std::string id;
  std::string ffmpeg;
  fs::path source;
  double start = 0;
  std::optional<double> end;
  fs::path out;
};

// Removes the empty file that reserved a task's name: left behind it would only mislead.
void drop_reserved(const fs::path& out) {
  std::error_code ec;
  if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) == 0) fs::remove(out, ec);
}

class Vocals {
 public:
  Vocals(fs::path models_dir, double min_free_gb, std::shared_ptr<util::Leave> leave)
      : models_dir_(std::move(models_dir)), min_free_gb_(min_free_gb), leave_(std::move(leave)) {}
  ~Vocals() {
    std::deque<Job> left;
    leave_->now("the agent stopped during the separation");
    {
      std::lock_guard g(tasks_lock_);
      stopping_ = true;
      left.swap(queue_);
      for (const auto& job : left) finish(job.id, {{"status", "failed"}, {"error", "the agent stopped before this clip's turn"}});
    }
    wake_.notify_all();
    for (const auto& job : left) drop_reserved(job.out);
    // The running task sees stopping_ at its next segment, and its ffmpeg is killed.
    if (worker_.joinable()) worker_.join();
  }

  bool has_room() {
    std::lock_guard g(tasks_lock_);
    return queue_.size() < MAX_WAITING;
  }

  // Queues the task; none (nothing kept) when MAX_WAITING tasks already wait.
  std::optional<json> add(Job job) {
    json record = {{"id", job.id}, {"status", "queued"}, {"progress", 0.0}, {"output", nullptr}, {"error", nullptr}};
    {
      std::lock_guard g(tasks_lock_);
      if (stopping_ || queue_.size() >= MAX_WAITING) return std::nullopt;
      // The worker first: a task is recorded as queued only with a thread to take it.
      if (!worker_.joinable()) worker_ = util::start_thread("vocals", [this] { run(); });
      order_.push_back(job.id);
      tasks_[job.id] = record;
      prune();
      isolator();
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return record;
  }

  std::optional<json> get(const std::string& id) {
    std::lock_guard g(tasks_lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The one isolator, made on the first accepted task. Called under tasks_lock_.
  std::shared_ptr<models::VocalIsolator> isolator() {
    if (!iso_) {
      int threads = std::max(1, detect_hardware().cpu_cores / 2);
      iso_ = std::make_shared<models::VocalIsolator>(models_dir_, threads, min_free_gb_);
    }
    return iso_;
  }

  // Drops the oldest finished records beyond KEEP_TASKS. A task still queued or running keeps
  // its record, so its client can always follow it; there are at most MAX_WAITING + 1 of them.
  // Called under tasks_lock_.
  void prune() {
    for (auto it = order_.begin(); it != order_.end() && tasks_.size() > KEEP_TASKS;) {
      auto rec = tasks_.find(*it);
      if (rec != tasks_.end() && !finished_.count(*it)) {
        ++it;
        continue;
      }
      if (rec != tasks_.end()) tasks_.erase(rec);
      finished_.erase(*it);
      it = order_.erase(it);
    }
  }

  // Called under tasks_lock_.
  void finish(const std::string& id, const json& fields) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    for (auto& [k, val] : fields.items()) it->second[k] = val;
    finished_.insert(id);
  }

  void update(const std::string& id, const json& fields, bool final = false) {
    std::lock_guard g(tasks_lock_);
    if (final) {
      finish(id, fields);
      prune();
      return;
    }
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    for (auto& [k, val] : fields.items()) it->second[k] = val;
  }

  // The one worker: takes the tasks in the order they came, one at a time.
  void run() {
    util::WalkAwayScope walk_away(leave_);
    while (true) {
      Job job;
      std::shared_ptr<models::VocalIsolator> iso;
      {
        std::unique_lock g(tasks_lock_);
        wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        if (stopped()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        iso = isolator();
      }
      work(job, iso);
    }
  }

  bool stopped() const { return stopping_ || leave_->given(); }

  void work(const Job& job, const std::shared_ptr<models::VocalIsolator>& shared_iso) {
    models::VocalIsolator& iso = *shared_iso;
    auto log = util::get_logger("reelkit.api.routes.vocals");
    auto t0 = std::chrono::steady_clock::now();
    bool written = false;
    try {
      v::Audio x = v::read_audio(job.ffmpeg, job.source.string(), job.start, job.end, &stopping_);
      update(job.id, {{"status", iso.downloaded() ? "loading" : "downloading"}});
      // A model download or load takes its time and cannot be interrupted: a stop walks away.
      util::walk_away_from<bool>([shared_iso] {
        shared_iso->load();
        return true;
      });
      update(job.id, {{"status", "running"}});
      // One segment runs for seconds inside ONNX Runtime: a stop walks away from it.
      auto segment = [shared_iso](const std::vector<float>& spec) {
        return util::walk_away_from<std::vector<float>>([shared_iso, spec] { return shared_iso->run(spec); });
      };
      v::Audio y = v::separate(segment, x,
                               [&](double f) {
                                 if (stopped()) throw std::runtime_error("the agent stopped during the separation");
                                 update(job.id, {{"progress", round_to(f, 3)}});
                               });
      double seconds_of_audio = x.seconds();
      x = v::Audio();  // the input is no longer needed: keep one clip's worth in memory
      // ffmpeg writes a hidden sibling that replaces the reserved name only when whole: a
      // write cut short (a full drive, a stopped agent) never leaves part of the vocals under
      // the name a user opens.
      const fs::path part = job.out.parent_path() / (".rk-" + util::token_urlsafe(6) + ".part.wav");
      try {
        v::write_wav(job.ffmpeg, part, y, &stopping_);
        fs::rename(part, job.out);
      } catch (const fs::filesystem_error& e) {
        std::error_code ec;
        fs::remove(part, ec);
        log->warn("saving the vocals of {} as {} failed: {}", job.source.string(), job.out.string(), e.what());
        if (disk_full(e.code())) throw;
        throw std::runtime_error("couldn't save " + job.out.filename().string() + ": " + media::plain_reason(e.code()));
      } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(part, ec);
        if (disk_full(e)) throw;  // told below in its own words, under the file's real name
        std::string message = e.what();
        const std::string shown = part.filename().string();
        for (size_t at = 0; (at = message.find(shown, at)) != std::string::npos; at += job.out.filename().string().size())
          message.replace(at, shown.size(), job.out.filename().string());
        throw std::runtime_error(message);
      }
      written = true;
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      update(job.id, {{"status", "done"}, {"progress", 1.0}, {"output", job.out.string()}, {"seconds", round_to(took, 1)}},
             true);
      log->info("vocals of {} ({:.1f} s of audio) in {:.1f} s -> {}", job.source.filename().string(), seconds_of_audio,
                took, job.out.filename().string());
    } catch (const std::exception& e) {
      log->error("isolating vocals of {} failed: {}", job.source.string(), e.what());
      // Removed before the failure is told, so a client that sees it finds no such file.
      if (!written) drop_reserved(job.out);
      // A full drive is told as every answer tells it, with the step that helps.
      const std::string error = disk_full(e) ? disk_full_sentence(job.out.filename().string()) : e.what();
      update(job.id, {{"status", "failed"}, {"error", last_chars(error, 400)}}, true);
    }
    iso.done();
  }

  fs::path models_dir_;
  double min_free_gb_;
  std::shared_ptr<util::Leave> leave_;
  std::atomic<bool> stopping_{false};
  std::mutex tasks_lock_;
  std::condition_variable wake_;
  std::map<std::string, json> tasks_;
  std::list<std::string> order_;   // creation order of the records kept
  std::set<std::string> finished_;  // ids of kept records that are done or failed
  std::deque<Job> queue_;
  std::thread worker_;
  std::shared_ptr<models::VocalIsolator> iso_;
};

}  // namespace

Router vocals_router(AppState& state) {
  AppState* st = &state;
  auto vocals = std::make_shared<Vocals>(state.settings.models_dir(), state.settings.min_free_gb, state.stopping);
  Router r;
  r.post("/vocals", [st, vocals](Request& req) {
    json body = validate_body(body_record("IsolateVocals"), req);
    const Settings& settings = app_settings(*st);
    const PathMap& paths = app_paths(*st);
    const std::string path = body["path"].get<std::string>();
    fs::path source = paths.to_agent(path);
    // A relative path would be read from whatever folder the agent was started in.
    if (!source.is_absolute()) throw HttpError(400, "can't read that file: choose it by its full path");
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) throw HttpError(404, "file not found: " + path);
    double start = body["start_sec"].get<double>();
    std::optional<double> end;
    if (!body["end_sec"].is_null()) end = body["end_sec"].get<double>();
    if (end && !(*end > start)) throw HttpError(422, "the clip ends before it starts");
    if (end && *end - start > v::MAX_SECONDS)
      throw HttpError(422, "clips up to " + std::to_string(v::MAX_SECONDS / 60) + " minutes; trim it first");
    fs::path folder = settings.storage_root() / "vocals";
    if (body["folder"].is_string() && !body["folder"].get<std::string>().empty()) {
      std::string chosen = paths.to_agent(body["folder"].get<std::string>());
      const char* home = std::getenv("HOME");
      if ((chosen == "~" || chosen.rfind("~/", 0) == 0) && home && *home) chosen = home + chosen.substr(1);
      folder = chosen;
      // A relative folder would land under whatever folder the agent was started in.
      if (!folder.is_absolute()) throw HttpError(400, "can't save there: choose a full folder path");
    }
    if (!vocals->has_room()) throw HttpError(429, WAITING_FULL);
    Job job;
    try {
      job.out = reserve_output(folder, output_name(source, start, end));
    } catch (const fs::filesystem_error& e) {
      util::get_logger("reelkit.api.routes.vocals")->warn("can't save vocals in {}: {}", folder.string(), e.what());
      if (disk_full(e.code())) throw disk_full_error("the vocals there");
      throw HttpError(400, "can't save there: " + media::plain_reason(e.code()));
    }
    job.id = util::uuid4();
    job.id.erase(std::remove(job.id.begin(), job.id.end(), '-'), job.id.end());
    job.ffmpeg = settings.ffmpeg_path;
    job.source = source;
    job.start = start;
    job.end = end;
    const fs::path reserved = job.out;
    std::optional<json> record;
    try {
      record = vocals->add(std::move(job));
    } catch (...) {
      drop_reserved(reserved);  // no thread to be had: the task was not taken
      throw;
    }
    if (!record) {
      drop_reserved(reserved);
      throw HttpError(429, WAITING_FULL);
    }
    return Response::json_body(*record, 202);
  });
  r.get("/vocals/{task_id}", [st, vocals](Request& req) {
    auto task = vocals->get(req.path_params.at("task_id"));
    if (!task) throw HttpError(404, "no such task (the agent restarted?)");
    if ((*task)["output"].is_string() && !(*task)["output"].get<std::string>().empty())
      (*task)["output"] = app_paths(*st).to_host((*task)["output"].get<std::string>());
    return Response::json_body(*task);
  });
  return r;
}

}  // namespace reelkit::api::routes
