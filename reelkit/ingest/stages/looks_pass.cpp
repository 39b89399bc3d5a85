// The PE-Core pass over a library, the refine job's body and the pruning of kept looks frames.
// Loading PE-Core once per library instead of once per file (to free graphics memory for the
// video model between files) saves minutes per hour of footage; PE-Core and the video model
// never hold graphics memory at the same time because the pass unloads PE-Core however it ends.
#include <algorithm>
#include <chrono>
#include <set>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/stages/looks.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.looks"); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void unload(models::ImageEmbedder& pe) {
  if (auto* u = dynamic_cast<models::Unloadable*>(&pe)) u->unload();
}

}  // namespace

PassHost pass_host(IngestRunner& runner) {
  PassHost h;
  h.db = &runner.db();
  h.settings = &runner.settings();
  h.checkpoint = [&runner](const std::string& job_id) { runner.checkpoint(job_id); };
  h.needs_looks = [&runner](index::Connection& conn, const index::Asset& a, bool chars_on) {
    auto stages = runner.pending_stages(conn, a, chars_on);
    return std::find(stages.begin(), stages.end(), "looks") != stages.end();
  };
  return h;
}

void looks_pe_pass(const PassHost& host, const LooksServices& services, const std::string& job_id,
                   const std::string& lib_id, bool chars_on) {
  std::vector<index::Asset> files;
  host.db->session([&](index::Connection& conn) {
    for (auto& a : index::queue(conn, lib_id))
      if (host.needs_looks(conn, a, chars_on)) files.push_back(std::move(a));
  });
  if (files.empty()) return;

  models::ImageEmbedder& pe = services.pe_core();
  const std::string model = pe.model_id();
  if (services.release_gpu_models) services.release_gpu_models();
  if (services.stop_llama) services.stop_llama({});
  try {
    for (const auto& file : files) {
      if (host.checkpoint) host.checkpoint(job_id);
      std::vector<index::Shot> shots;
      Twins twins;
      bool skip = false;
      const std::string name = fs::path(file.path).filename().string();
      host.db->session([&](index::Connection& conn) {
        shots = index::shots_for_asset(conn, file.id);
        if (shots.empty() || has_vectors(conn, file.id, model, int64_t(shots.size()))) {
          skip = true;
          return;
        }
        index::update_job(conn, job_id, {{"detail", "Watching shots in " + name}});
        twins = find_twins(
            conn, file, [&](const std::string& other) { return vectors_done(conn, other, model); },
            services.same_picture);
      });
      if (skip) continue;
      const double started = wall_now();
      std::vector<index::ShotVectorRow> rows;
      try {
        std::set<std::string> repeats;
        for (const auto& [here, there] : twins) repeats.insert(here);
        ShotFrames frames = looks_frames_for(*host.db, *host.settings, file, shots, services);
        auto checkpoint = [&] {
          if (host.checkpoint) host.checkpoint(job_id);
        };
        rows = pe_rows(checkpoint, pe, shots, frames.pe, {}, repeats);
      } catch (const JobCancelled&) {
        throw;
      } catch (const LowDiskSpace&) {
        throw;
      } catch (const std::exception& e) {
        log()->warn("looks: PE-Core for {} failed: {}", file.path, e.what());
        continue;
      }
      host.db->session([&](index::Connection& conn) {
        auto copied = twin_vectors(conn, twins, model);
        rows.insert(rows.end(), copied.begin(), copied.end());
        index::replace_shot_vectors(conn, file.id, model, rows);
      });
      if (services.trace)
        if (auto t = services.trace(job_id)) t->step(name, "looks (PE-Core)", started, wall_now(), "looks");
    }
  } catch (...) {
    unload(pe);
    throw;
  }
  unload(pe);
}

void refine_looks(IngestRunner& runner, const LooksServices& services, const std::string& job_id,
                  const std::string& lib_id) {
  runner.db().session(
      [&](index::Connection& conn) { index::update_job(conn, job_id, {{"detail", "Improving picture search"}}); });
  const bool chars_on = runner.features().characters_enabled();
  looks_pe_pass(pass_host(runner), services, job_id, lib_id, chars_on);
  runner.run_queue(job_id, lib_id, chars_on, [](const std::string&, const std::string&) {},
                   std::vector<std::string>{"looks"});
}

int64_t prune_looks_cache(const index::Database& db, const Settings& settings, bool looks_on,
                          std::optional<fs::file_time_type> now) {
  const fs::path root = looks_cache::path_for(settings.cache_dir(), "x").parent_path();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  std::set<std::string> pending;
  db.session([&](index::Connection& conn) {
    for (const auto& r : conn.query(
             "SELECT id FROM media_assets WHERE id NOT IN (SELECT asset_id FROM asset_stages "
             "WHERE stage = 'looks' AND status IN ('done', 'skipped'))"))
      pending.insert(r.text(size_t(0)));
  });
  const fs::file_time_type at = now.value_or(fs::file_time_type::clock::now());
  int64_t n = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    const fs::path p = entry.path();
    bool stale;
    if (p.extension() == ".tmp") {
      // An archive being written is a young .tmp file; only leftovers of interrupted writes go.
      auto age = std::chrono::duration<double>(at - fs::last_write_time(p)).count();
      stale = age > 3600.0;
    } else {
      stale = !looks_on || !pending.count(p.stem().string());
    }
    if (!stale) continue;
    if (fs::is_directory(fs::symlink_status(p)))
      throw fs::filesystem_error("not a looks archive", p, std::make_error_code(std::errc::is_a_directory));
    fs::remove(p);
    ++n;
  }
  return n;
}

}  // namespace reelkit::ingest::stages
