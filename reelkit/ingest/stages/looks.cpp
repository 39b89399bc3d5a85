/*
 * Fills shot_vectors for one file under two model ids. run_looks first tries to take over the
 * vectors of an identical file and ends there if it copied a row. Otherwise it gathers frames,
 * runs PE-Core shot by shot on the calling thread, then sends the video embedder's requests
 * through a pool. Shots that repeat another file's shots are left out of both runs, and their
 * stored rows are added before saving. The archive of kept frames is removed only after the last
 * write, so an error before that leaves it for another run.
 */
#include "reelkit/ingest/stages/looks.h"

#include <map>
#include <span>
#include <stdexcept>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/pool.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

std::string half_bytes(const std::vector<float>& v) { return util::to_float16_bytes(std::span<const float>(v)); }

// Unloading is an optional ability, found by the cast; an embedder without it is left as it is.
void unload(models::ImageEmbedder& pe) {
  if (auto* u = dynamic_cast<models::Unloadable*>(&pe)) u->unload();
}

std::set<std::string> twin_keys(const Twins& twins) {
  std::set<std::string> out;
  for (const auto& [here, there] : twins) out.insert(here);
  return out;
}

// Step "identical file": every vector of the source's shots, by shot index, grouped by model in
// the order first met. Returns the number of rows kept.
size_t copy_identical(index::Connection& conn, const std::string& asset_id, const std::string& source,
                      const std::vector<index::Shot>& shots) {
  // The two files have different shot ids, so rows are matched by shot index. If the source has
  // shots 0, 1, 2 and this file only 0 and 1, the vectors of shot 2 are dropped; with two models,
  // 4 rows are kept.
  std::map<int64_t, std::string> by_idx;
  for (const auto& s : shots) by_idx[s.idx] = s.id;
  std::vector<std::string> order;
  std::map<std::string, std::vector<index::ShotVectorRow>> groups;
  size_t kept = 0;
  for (const auto& r : conn.query(
           "SELECT s.idx AS idx, v.model AS model, v.vec AS vec FROM shot_vectors v "
           "JOIN shots s ON s.id = v.shot_id WHERE v.asset_id = ?",
           {source})) {
    auto it = by_idx.find(r.integer("idx"));
    if (it == by_idx.end()) continue;
    std::string model = r.text("model");
    if (!groups.count(model)) order.push_back(model);
    groups[model].push_back({it->second, r.blob("vec")});
    ++kept;
  }
  for (const auto& m : order) index::replace_shot_vectors(conn, asset_id, m, groups[m]);
  return kept;
}

}  // namespace

std::vector<index::ShotVectorRow> pe_rows(const std::function<void()>& checkpoint, models::ImageEmbedder& pe,
                                          const std::vector<index::Shot>& shots, const std::vector<Jpeg>& frames,
                                          const std::function<void(const std::string&)>& progress,
                                          const std::set<std::string>& skip) {
  // Frames and shots are paired by position alone, so a list of another length could store a
  // vector under the wrong shot.
  if (frames.size() != shots.size())
    throw std::logic_error("looks: " + std::to_string(frames.size()) + " PE-Core frames for " +
                           std::to_string(shots.size()) + " shots");
  std::vector<index::ShotVectorRow> rows;
  const size_t n = shots.size();
  for (size_t i = 0; i < n; ++i) {
    const Jpeg& f = frames[i];
    // A shot with a null or empty frame gets no row, so the result can be shorter than the shot
    // list.
    if (f && !f->empty() && !skip.count(shots[i].id)) {
      models::Matrix m = pe.embed_images({*f});
      if (m.rows < 1) throw std::runtime_error("the PE-Core model returned no vector");
      rows.push_back({shots[i].id, util::to_float16_bytes(std::span<const float>(m.row(0), m.cols))});
    }
    // Counts positions, not embeddings, so a cancel is noticed even across a long run of skipped
    // shots. With 120 shots this runs at 0, 50 and 100.
    if (i % 50 == 0) {
      if (checkpoint) checkpoint();
      if (progress) progress(std::to_string(i) + "/" + std::to_string(n));
    }
  }
  return rows;
}

bool has_vectors(index::Connection& conn, const std::string& asset_id, const std::string& model, int64_t n_shots) {
  // Without this test a file with no shots would count as done, since 0 >= 0.
  if (n_shots <= 0) return false;
  // The join leaves out vectors whose shot no longer exists. With 10 shots and 10 rows, 3 of them
  // for vanished shots, the count is 7 and the file is not done.
  auto r = conn.query_one(
      "SELECT COUNT(*) FROM shot_vectors v JOIN shots s ON s.id = v.shot_id WHERE v.asset_id = ? AND v.model = ?",
      {asset_id, model});
  return r && r->integer(size_t(0)) >= n_shots;
}

bool vectors_done(index::Connection& conn, const std::string& asset_id, const std::string& model) {
  auto r = conn.query_one("SELECT COUNT(*) FROM shots WHERE asset_id = ?", {asset_id});
  return has_vectors(conn, asset_id, model, r ? r->integer(size_t(0)) : 0);
}

std::vector<index::ShotVectorRow> twin_vectors(index::Connection& conn, const Twins& twins, const std::string& model) {
  std::vector<index::ShotVectorRow> out;
  for (const auto& [here, there] : twins) {
    auto r = conn.query_one("SELECT vec FROM shot_vectors WHERE shot_id = ? AND model = ?", {there, model});
    if (r) out.push_back({here, r->blob("vec")});
  }
  return out;
}

std::string run_looks(StageContext& ctx, const LooksServices& services) {
  models::ImageEmbedder& pe = services.pe_core();
  VideoEmbedder& vle = services.video_embedder();
  const index::Asset& file = ctx.asset;
  const fs::path archive = looks_cache::path_for(ctx.settings->cache_dir(), file.id);
  const std::string pe_model = pe.model_id();
  const std::string vle_model = vle.model_id();

  std::vector<index::Shot> shots;
  bool copied_whole = false;
  bool pe_done = false;
  Twins twins;
  ctx.db->session([&](index::Connection& conn) {
    shots = index::shots_for_asset(conn, file.id);
    auto source = index::find_done_duplicate(conn, file.fingerprint, file.id, "looks", STAGE_VERSIONS.at("looks"));
    if (shots.empty()) throw StageSkipped("no shots");
    // A source that yields no rows is treated like no source, and the normal work goes on. The
    // return below leaves only the lambda, so the flag carries the outcome out of the session.
    if (source && copy_identical(conn, file.id, *source, shots) > 0) {
      copied_whole = true;
      return;
    }
    pe_done = has_vectors(conn, file.id, pe_model, int64_t(shots.size()));
    twins = find_twins(
        conn, file, [&](const std::string& other) { return vectors_done(conn, other, vle_model); },
        services.same_picture);
  });
  const size_t n = shots.size();
  if (copied_whole) {
    looks_cache::remove(archive);
    return std::to_string(n) + " shots; copied from an identical file";
  }

  const std::string name = fs::path(file.path).filename().string();
  auto progress = [&](const std::string& text) { ctx.set_detail("Watching shots in " + name + " (" + text + ")"); };
  ShotFrames frames = looks_frames_for(*ctx.db, *ctx.settings, file, shots, services);
  ctx.checkpoint();
  // Memory is freed only once the frames are in hand, just before the first model call. "vle" is
  // named as the server to keep running.
  if (services.release_gpu_models) services.release_gpu_models();
  if (services.stop_llama) services.stop_llama({"vle"});

  const std::set<std::string> repeats = twin_keys(twins);
  if (!pe_done) {
    auto rows = pe_rows([&] { ctx.checkpoint(); }, pe, shots, frames.pe, progress, repeats);
    // PE-Core is finished for this file here, so it gives up its memory before the video model's
    // requests begin.
    unload(pe);
    // Saved before the video part starts: if that part fails or is cancelled, these rows remain,
    // and a later run that finds one for every shot skips PE-Core.
    ctx.db->session([&](index::Connection& conn) {
      auto copied = twin_vectors(conn, twins, pe_model);
      rows.insert(rows.end(), copied.begin(), copied.end());
      index::replace_shot_vectors(conn, file.id, pe_model, rows);
    });
  }

  if (frames.vle.size() != n)
    throw std::logic_error("looks: " + std::to_string(frames.vle.size()) + " frame lists for " + std::to_string(n) +
                           " shots");
  // Holds only shots that need a request: those without frames and those repeating a twin are left
  // out. It must be complete before the first submit, because the tasks point into it.
  std::vector<std::pair<std::string, std::vector<std::string>>> todo;
  for (size_t i = 0; i < n; ++i) {
    if (frames.vle[i].empty() || repeats.count(shots[i].id)) continue;
    std::vector<std::string> list;
    for (const auto& j : frames.vle[i]) list.push_back(*j);
    todo.emplace_back(shots[i].id, std::move(list));
  }

  std::vector<index::ShotVectorRow> vle_rows;
  {
    WorkerPool pool("looks", std::max(1, vle.slots()));
    std::vector<TaskHandle> tasks;
    std::vector<std::shared_ptr<std::vector<float>>> results;
    for (const auto& item : todo) {
      auto out = std::make_shared<std::vector<float>>();
      results.push_back(out);
      const std::vector<std::string>* list = &item.second;
      tasks.push_back(pool.submit([&vle, list, out] { *out = vle.embed_frames(*list); }));
    }
    try {
      size_t done = 0;
      for (size_t k = 0; k < tasks.size(); ++k) {
        tasks[k]->get();
        vle_rows.push_back({todo[k].first, half_bytes(*results[k])});
        ++done;
        if (done % 50 == 0) {
          ctx.checkpoint();
          progress(std::to_string(n + done) + "/" + std::to_string(2 * n));
        }
      }
    } catch (...) {
      // Requests not started are dropped; the running ones finish before the error passes on.
      pool.shutdown(true, true);
      throw;
    }
    pool.shutdown(true, false);
  }

  size_t copied_count = 0;
  ctx.db->session([&](index::Connection& conn) {
    auto copied = twin_vectors(conn, twins, vle_model);
    copied_count = copied.size();
    // Works on a copy so that vle_rows still counts only newly made vectors in the detail text.
    // With 10 shots, 3 copied repeats and 1 shot without frames, it reads "6 of 10 shots, 3 copied
    // from repeats".
    std::vector<index::ShotVectorRow> rows = vle_rows;
    rows.insert(rows.end(), copied.begin(), copied.end());
    index::replace_shot_vectors(conn, file.id, vle_model, rows);
  });
  looks_cache::remove(archive);
  return std::to_string(vle_rows.size()) + " of " + std::to_string(n) + " shots, " + std::to_string(copied_count) +
         " copied from repeats; " + pe_model + ", " + vle_model;
}

void add_looks_stage(StageRegistry& registry, LooksServices services) {
  // The services are captured by value, so the registered stage does not depend on the caller's
  // object staying alive.
  registry.add("looks", [services](StageContext& ctx) { return run_looks(ctx, services); });
}

}  // namespace reelkit::ingest::stages
