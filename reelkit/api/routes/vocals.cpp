// The vocals routes: a panel inside an editing program sends a clip's media file and the part
// of it used on the timeline, gets a task at once, and polls it until a WAV file with every
// voice of that part is written. One clip is separated at a time; the model stays open for the
// next (the isolator lets it go two idle minutes after the last clip).
//
// Ownership: the router owns one Vocals object (the task table, the isolator, the task
// threads). Its destructor asks running tasks to stop at their next segment and joins every
// task thread, so no thread outlives the agent's state. Tasks copy what they need of the
// settings when accepted.
// Locks: `tasks_lock_` guards the table and each record; `turn_` is held by the one working
// task for its whole work. Never take `tasks_lock_` while waiting for `turn_`.
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/vocals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <map>

#include "reelkit/api/deps.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/host/system.h"
#include "reelkit/media/export.h"
#include "reelkit/models/vocals.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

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
  fs::create_directories(folder);
  for (int n = 1;; ++n) {
    fs::path candidate = folder / (n == 1 ? name + ".wav" : name + " (" + std::to_string(n) + ").wav");
    // Created exclusively: two tasks accepted together never get the same file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) throw fs::filesystem_error("can't create the file", candidate, std::error_code(errno, std::generic_category()));
    if (n > 100000) throw fs::filesystem_error("no free name", candidate, std::make_error_code(std::errc::file_exists));
  }
}

}  // namespace vocals_detail

namespace {

using namespace vocals_detail;

constexpr size_t KEEP_TASKS = 50;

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

class Vocals {
 public:
  Vocals(fs::path models_dir, double min_free_gb) : models_dir_(std::move(models_dir)), min_free_gb_(min_free_gb) {}
  ~Vocals() {
    stopping_ = true;
    std::vector<std::thread> threads;
    {
      std::lock_guard g(tasks_lock_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  json add(Job job) {
    json record = {{"id", job.id}, {"status", "queued"}, {"progress", 0.0}, {"output", nullptr}, {"error", nullptr}};
    std::lock_guard g(tasks_lock_);
    order_.push_back(job.id);
    tasks_[job.id] = record;
    while (order_.size() > KEEP_TASKS) {
      tasks_.erase(order_.front());
      order_.pop_front();
    }
    isolator();
    threads_.push_back(util::start_thread("vocals", [this, job = std::move(job)] { work(job); }));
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

  void update(const std::string& id, const json& fields) {
    std::lock_guard g(tasks_lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;  // pruned: the work still ends and writes its file
    for (auto& [k, val] : fields.items()) it->second[k] = val;
  }

  void work(const Job& job) {
    std::shared_ptr<models::VocalIsolator> iso;
    {
      std::lock_guard g(tasks_lock_);
      iso = isolator();
    }
    std::lock_guard turn(turn_);
    auto log = util::get_logger("reelkit.api.routes.vocals");
    auto t0 = std::chrono::steady_clock::now();
    bool written = false;
    try {
      if (stopping_) throw std::runtime_error("the agent stopped before this clip's turn");
      v::Audio x = v::read_audio(job.ffmpeg, job.source.string(), job.start, job.end);
      update(job.id, {{"status", iso->downloaded() ? "loading" : "downloading"}});
      iso->load();
      update(job.id, {{"status", "running"}});
      v::Audio y = v::separate([&](const std::vector<float>& spec) { return iso->run(spec); }, x,
                               [&](double f) {
                                 if (stopping_) throw std::runtime_error("the agent stopped during the separation");
                                 update(job.id, {{"progress", round_to(f, 3)}});
                               });
      double seconds_of_audio = x.seconds();
      x = v::Audio();  // the input is no longer needed: keep one clip's worth in memory
      // ffmpeg writes a hidden sibling that replaces the reserved name only when whole: a
      // write cut short (a full drive, a stopped agent) never leaves part of the vocals under
      // the name a user opens.
      const fs::path part = job.out.parent_path() / (".rk-" + util::token_urlsafe(6) + ".part.wav");
      try {
        v::write_wav(job.ffmpeg, part, y);
        fs::rename(part, job.out);
      } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(part, ec);
        std::string message = e.what();
        const std::string shown = part.filename().string();
        for (size_t at = 0; (at = message.find(shown, at)) != std::string::npos; at += job.out.filename().string().size())
          message.replace(at, shown.size(), job.out.filename().string());
        throw std::runtime_error(message);
      }
      written = true;
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      update(job.id, {{"status", "done"}, {"progress", 1.0}, {"output", job.out.string()}, {"seconds", round_to(took, 1)}});
      log->info("vocals of {} ({:.1f} s of audio) in {:.1f} s -> {}", job.source.filename().string(), seconds_of_audio,
                took, job.out.filename().string());
    } catch (const std::exception& e) {
      log->error("isolating vocals of {} failed: {}", job.source.string(), e.what());
      // The name was reserved with an empty file; an empty file left behind would only mislead.
      // Removed before the failure is told, so a client that sees it finds no such file.
      std::error_code ec;
      if (!written && fs::is_regular_file(job.out, ec) && fs::file_size(job.out, ec) == 0) fs::remove(job.out, ec);
      update(job.id, {{"status", "failed"}, {"error", last_chars(e.what(), 400)}});
    }
    iso->done();
  }

  fs::path models_dir_;
  double min_free_gb_;
  std::atomic<bool> stopping_{false};
  std::mutex tasks_lock_;
  std::map<std::string, json> tasks_;
  std::list<std::string> order_;
  std::vector<std::thread> threads_;
  std::shared_ptr<models::VocalIsolator> iso_;
  std::mutex turn_;
};

}  // namespace

Router vocals_router(AppState& state) {
  AppState* st = &state;
  auto vocals = std::make_shared<Vocals>(state.settings.models_dir(), state.settings.min_free_gb);
  Router r;
  r.post("/vocals", [st, vocals](Request& req) {
    json body = validate_body(body_record("IsolateVocals"), req);
    const Settings& settings = app_settings(*st);
    const PathMap& paths = app_paths(*st);
    const std::string path = body["path"].get<std::string>();
    fs::path source = paths.to_agent(path);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) throw HttpError(404, "file not found: " + path);
    double start = body["start_sec"].get<double>();
    std::optional<double> end;
    if (!body["end_sec"].is_null()) end = body["end_sec"].get<double>();
    if (end && !(*end > start)) throw HttpError(422, "the clip ends before it starts");
    if (end && *end - start > v::MAX_SECONDS)
      throw HttpError(422, "clips up to " + std::to_string(v::MAX_SECONDS / 60) + " minutes; trim it first");
    fs::path folder = settings.storage_root() / "vocals";
    if (body["folder"].is_string() && !body["folder"].get<std::string>().empty())
      folder = paths.to_agent(body["folder"].get<std::string>());
    Job job;
    try {
      job.out = reserve_output(folder, output_name(source, start, end));
    } catch (const fs::filesystem_error& e) {
      throw HttpError(400, "can't save there: " + std::string(e.code().message()));
    }
    job.id = util::uuid4();
    job.id.erase(std::remove(job.id.begin(), job.id.end(), '-'), job.id.end());
    job.ffmpeg = settings.ffmpeg_path;
    job.source = source;
    job.start = start;
    job.end = end;
    return Response::json_body(vocals->add(std::move(job)), 202);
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
