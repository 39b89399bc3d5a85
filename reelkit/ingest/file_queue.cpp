// The file queue of a pass and its lanes: the queue walked in the user's order, two files
// planned ahead, the dialogue lane beside the picture lane, the after-speech lane, and the
// quick pass's parallel runs.
#include "reelkit/ingest/pipeline.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "reelkit/host/system.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/needs.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/runner_detail.h"
#include "reelkit/ingest/step.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

using namespace detail;

void IngestRunner::run_queue(const std::string& job_id, const std::string& lib_id, bool chars_on, const TickFn& tick,
                             const std::optional<std::vector<std::string>>& only) {
  std::set<std::string> tried;
  // Files with nothing to do for `only` in this call: skipped when the queue is read again, so
  // that a long finished head of the queue is not planned again after every file.
  std::set<std::string> clean;
  std::set<std::string> prefetched;
  TaskHandle tail;
  WorkerPool prefetch("prefetch", 1), dialogue("dialogue", 1), after("after-speech", 1);
  const bool searchable = only && *only == to_strings(SEARCHABLE_STAGES);
  // The read-ahead stage's input (the loudness step's audio levels) is read for the file in
  // work and the next files that have the stage pending, IO_WORKERS at once, while the files
  // before them run: one file at a time, the dialogue lane would otherwise decode each file's
  // audio in turn with the processor's other cores idle.
  const std::string& ahead_stage = stages_->read_ahead_stage();
  const bool reading =
      stages_->read_ahead() && (!only || std::find(only->begin(), only->end(), ahead_stage) != only->end());
  std::set<std::string> read_started;
  std::unique_ptr<WorkerPool> reader;
  if (reading) reader = std::make_unique<WorkerPool>(ahead_stage, IO_WORKERS);
  auto finish = [&] {
    for (const auto& id : prefetched) discard_prefetch(id);
    if (reader) reader->shutdown(true, true);
    for (const auto& id : read_started) take_read_ahead(id);
    after.shutdown(true, false);
    dialogue.shutdown(true, false);
    prefetch.shutdown(true, false);
    // No file is in work any more: the job's end is recorded next, and a queue read between the
    // two would name a file as being scanned by a job already completed.
    std::lock_guard lock(active_mutex_);
    current_.erase(lib_id);
  };
  // The queue order as last read, and how far into it every file was taken or found clean: a
  // turn starts there, so that the finished head of a long queue is not walked again after
  // every file. The order is read again when the user gives a new one, or when a turn over the
  // order read before finds nothing, since files may have come since.
  std::vector<std::string> order;
  size_t head = 0;
  bool have_order = false;
  uint64_t order_seen = 0;
  auto finished = [&](const std::string& id) { return tried.count(id) > 0 || clean.count(id) > 0; };
  uint64_t plan_seen = plan_changes_.load();
  try {
    for (;;) {
      checkpoint(job_id);
      if (const uint64_t now = plan_changes_.load(); now != plan_seen) {
        clean.clear();
        head = 0;
        plan_seen = now;
      }
      if (queue_changes_.load() != order_seen) have_order = false;
      std::vector<std::pair<index::Asset, std::vector<std::string>>> todo;
      // The file in work and the next ones (at most IO_WORKERS past the two planned) whose
      // stages include the read-ahead stage, in queue order.
      std::vector<index::Asset> upcoming;
      db_.session([&](index::Connection& conn) {
        const ScanChoices snapshot = choices();
        NeedsInputs in{*features_, snapshot, settings_, [this](const std::string& s) { return accepted(s); },
                       stages_.get(), loops_};
        // Files already taken or found clean in this call cost one look-up of their id.
        auto walk = [&] {
          size_t past = 0;
          for (size_t i = head; i < order.size(); ++i) {
            if (finished(order[i])) continue;
            auto found = index::get_asset(conn, order[i]);
            if (!found) {
              clean.insert(order[i]);  // gone from the index since the order was read
              continue;
            }
            index::Asset& a = *found;
            std::vector<std::string> stages;
            for (auto& s : ingest::pending_stages(conn, a, chars_on, in))
              if (!only || std::find(only->begin(), only->end(), s) != only->end()) stages.push_back(s);
            const bool planned = todo.size() < 2;
            if (planned && searchable && std::find(stages.begin(), stages.end(), "characters") != stages.end() &&
                !characters_fit(job_id, a, stages))
              stages.erase(std::find(stages.begin(), stages.end(), "characters"));
            if (stages.empty()) {
              clean.insert(a.id);
              continue;
            }
            if (reading && std::find(stages.begin(), stages.end(), ahead_stage) != stages.end())
              upcoming.push_back(a);
            if (!planned) {
              // Past the two planned files only for the read-ahead.
              if (++past >= static_cast<size_t>(IO_WORKERS)) break;
              continue;
            }
            todo.emplace_back(std::move(a), std::move(stages));
            if (todo.size() == 2 && !reading) break;
          }
        };
        for (bool fresh = !have_order;;) {
          if (!have_order) {
            // The queue order (the user's positions first, then by path), as ids alone.
            order_seen = queue_changes_.load();
            order = index::queue_ids(conn, lib_id);
            head = 0;
            have_order = true;
          }
          while (head < order.size() && finished(order[head])) ++head;
          walk();
          if (!todo.empty() || fresh) break;
          have_order = false;
          fresh = true;
        }
      });
      if (todo.empty()) {
        if (tail) {
          auto t = std::move(tail);
          tail = nullptr;
          t->get();
        }
        break;
      }
      const index::Asset& file = todo[0].first;
      tried.insert(file.id);
      for (const auto& a : upcoming)
        if (!reading_ahead(a.id) && read_started.insert(a.id).second) start_read_ahead(a, *reader);
      if (todo.size() == 2) {
        const auto& next = todo[1];
        bool transcribes = std::find(next.second.begin(), next.second.end(), "transcribe") != next.second.end();
        bool known;
        {
          std::lock_guard lock(state_mutex_);
          known = prefetch_.count(next.first.id) > 0;
        }
        if (transcribes && !known && stages_->prepare()) {
          start_prefetch(job_id, next.first, prefetch);
          prefetched.insert(next.first.id);
        }
      }
      {
        std::lock_guard lock(active_mutex_);
        current_[lib_id] = file.id;
      }
      auto rest = run_file(job_id, lib_id, file.id, todo[0].second, tick, dialogue);
      if (tail) {
        auto t = std::move(tail);
        tail = nullptr;
        t->get();
      }
      if (!rest.empty()) {
        const std::string id = file.id;
        tail = after.submit([this, job_id, lib_id, id, rest, tick] { run_steps(job_id, lib_id, id, rest, tick); });
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

std::vector<std::string> IngestRunner::run_file(const std::string& job_id, const std::string& lib_id,
                                                const std::string& asset_id, const std::vector<std::string>& stages,
                                                const TickFn& tick, WorkerPool& lane) {
  // Stages this build does not have give neither lane work: they are all recorded first, in
  // one unit of work, and the lanes run the others.
  std::vector<std::string> built, unbuilt;
  for (const auto& s : stages) (stages_->find(s) ? built : unbuilt).push_back(s);
  if (!unbuilt.empty()) {
    try {
      run_unbuilt(job_id, unbuilt, asset_id);
    } catch (...) {
      for (const auto& s : unbuilt) release_prepared(s, asset_id);
      throw;
    }
    for (const auto& s : unbuilt) {
      release_prepared(s, asset_id);
      after_step(lib_id, asset_id, s, tick);
    }
  }
  std::vector<std::string> dialogue, picture, rest;
  for (const auto& s : built) (in_group(DIALOGUE_LANE, s) ? dialogue : picture).push_back(s);
  if (std::find(dialogue.begin(), dialogue.end(), "transcribe") != dialogue.end() && overlap_after_speech()) {
    std::vector<std::string> keep;
    for (const auto& s : dialogue) (in_group(AFTER_SPEECH, s) ? rest : keep).push_back(s);
    dialogue = keep;
  }
  if (dialogue.empty() || picture.empty()) {
    std::vector<std::string> all = dialogue;
    all.insert(all.end(), picture.begin(), picture.end());
    run_steps(job_id, lib_id, asset_id, all, tick);
    return rest;
  }
  auto side = lane.submit([this, job_id, lib_id, asset_id, dialogue, tick] {
    run_steps(job_id, lib_id, asset_id, dialogue, tick);
  });
  try {
    run_steps(job_id, lib_id, asset_id, picture, tick);
  } catch (...) {
    side->wait();
    throw;
  }
  side->get();
  return rest;
}

void IngestRunner::run_steps(const std::string& job_id, const std::string& lib_id, const std::string& asset_id,
                             const std::vector<std::string>& todo, const TickFn& tick) {
  for (const auto& stage : todo) {
    run_stage(job_id, stage, asset_id);
    after_step(lib_id, asset_id, stage, tick);
  }
}

void IngestRunner::after_step(const std::string& lib_id, const std::string& asset_id, const std::string& stage,
                              const TickFn& tick) {
  if (stage == "characters")
    db_.session([&](index::Connection& conn) { hooks_->after_characters(conn, lib_id, asset_id); });
  if (tick) tick(asset_id, stage);
}

void IngestRunner::run_parallel(const std::string& job_id, const std::string& stage,
                                const std::vector<index::Asset>& assets, const TickFn& tick) {
  if (assets.empty()) return;
  const int workers = std::min<int>(IO_WORKERS, std::max<int>(1, static_cast<int>(assets.size())));
  WorkerPool pool(stage, workers);
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<size_t> order;
  };
  auto done = std::make_shared<Done>();
  std::vector<TaskHandle> tasks;
  tasks.reserve(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) {
    const std::string id = assets[i].id;
    tasks.push_back(pool.submit([this, job_id, stage, id, i, done] {
      Finally report{[&] {
        std::lock_guard lock(done->mutex);
        done->order.push_back(i);
        done->cv.notify_all();
      }};
      run_stage(job_id, stage, id);
    }));
  }
  for (size_t taken = 0; taken < assets.size(); ++taken) {
    size_t i;
    {
      std::unique_lock lock(done->mutex);
      done->cv.wait(lock, [&] { return done->order.size() > taken; });
      i = done->order[taken];
    }
    try {
      tasks[i]->get();
    } catch (...) {
      pool.shutdown(true, true);
      throw;
    }
    if (tick) tick(assets[i].id, stage);
  }
}

bool IngestRunner::characters_fit(const std::string& job_id, const index::Asset& asset,
                                  const std::vector<std::string>& stages) {
  auto record = live(job_id);
  const std::string order = choices().scan_order;
  if (record) return record->timing().characters_fit(asset.duration_sec, stages, order);
  std::unique_ptr<StepTiming> timing;
  if (make_timing_) timing = db_.session([&](index::Connection& conn) { return make_timing_(conn); });
  if (!timing) timing = std::make_unique<StepCounts>();
  return timing->characters_fit(asset.duration_sec, stages, order);
}

}  // namespace reelkit::ingest
