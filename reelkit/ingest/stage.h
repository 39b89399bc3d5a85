// The stage contract: a stage is a function (StageContext&) -> detail text, registered by name
// in a StageRegistry that the composition root fills before it builds the scan runner; return a
// short summary for "done", throw StageSkipped(reason) for "skipped", let JobCancelled and
// LowDiskSpace out to stop the scan, and throw anything else to fail only this step.
//
// In more detail:
//
// * Registration. Stages live in the `stages` target above `ingest`, so the runner never links
//   to them: each stage module offers a function such as
//       void add_probe_stages(ingest::StageRegistry& registry, <what it needs>);
//   which calls `registry.add("probe", fn)` for every stage it brings, capturing the models or
//   other services it needs (through interfaces: models::Transcriber, models::ImageEmbedder,
//   ... or the module's own interface). The composition root (app/agent.cpp, the `index`
//   command) fills one registry, then hands it to the runner, after which it is read-only and
//   shared by every scan thread. A stage name must be one of STAGE_VERSIONS; adding a name
//   twice is refused. A due catalogue stage nobody registered fails its step once (row
//   "error", detail NOT_BUILT), so the file reads "partial"; the step runs for real once a
//   build registers the stage.
//
// * What a stage receives (StageContext): the job id, the stage name and the lane it runs in,
//   the file's asset row as read just before the step, the index database (open one
//   short unit of work per write with `ctx.db->session(...)`; never keep a connection across a
//   checkpoint), the settings, a snapshot of the user's scan choices, the scan's feature
//   switches, `checkpoint()` (call it inside every long loop: it raises JobCancelled when the
//   job was stopped and waits while the job is paused), `set_detail(text)` (replaces the job
//   row's detail text, e.g. a percentage) and, for "transcribe" only, `prepared()` (the audio
//   prepared ahead by the registry's prepare function, waited for; null when none was made)
//   and, for the stage with a read-ahead, what its read-ahead made (null when none was made or
//   it failed: the stage then does that work itself).
//
// * What it returns: the step's detail text ("12 shots", "142 lines, whisper:small"); the
//   runner appends " [x.x s]" and stores the row ("done", STAGE_VERSIONS version, the recipe
//   code), then recomputes the file's status in the same unit of work. The stage writes its
//   own output rows (shots, lines, vectors) itself, in its own units of work.
//
// * Errors:
//     StageSkipped(reason)       -> row "skipped", detail = reason ("no audio", "no shots").
//     JobCancelled               -> passes through; no row; the job ends "cancelled".
//     reelkit::LowDiskSpace      -> passes through; no row; the job ends "failed" with it.
//     expected failures          -> row "error", detail = message (first 2000 characters),
//                                   warning logged; the scan goes on. Expected: any
//                                   std::runtime_error (media::FFmpegError, media::ProbeError,
//                                   util::ProgramNotFound, std::system_error and
//                                   std::filesystem::filesystem_error, reelkit::Error of any
//                                   kind but `internal`).
//     anything else              -> row "error", detail = "<error type>: <message>" (first
//                                   2000 characters), logged as an error with its type; the
//                                   scan goes on. (std::logic_error, std::bad_alloc, json
//                                   errors, reelkit::Error of kind `internal`.)
//   A stage that loops over items and catches their failures must rethrow JobCancelled and
//   LowDiskSpace.
//
// * Threads: stages run on several threads at once (up to 4 files of the quick pass, the
//   dialogue and picture lanes of one file side by side, the previous file's after-speech
//   steps). A stage function must be safe to call concurrently for different files.
//
// The catalogue (stage_base.h) fixes the names, versions and groups:
//
//   stage       version  pass / lane                                      required for "indexed"
//   probe       3        quick pass (4 files at once), lane "quick"       yes
//   subtitles   1        quick pass, after every probe, lane "quick"       yes
//   visual      2        searchable pass, picture lane                     yes
//   frames      1        searchable pass, picture lane                     no
//   characters  4        searchable pass when it fits, else deep pass      no
//   transcribe  1        searchable pass, dialogue lane                    yes
//   unloop      1        searchable pass, dialogue lane                    no
//   semantic    1        dialogue lane, after speech                       no
//   loudness    1        dialogue lane, after speech                       no
//   exchanges   1        dialogue lane, after speech                       no
//   voices      1        dialogue lane, after speech                       no
//   looks       1        deep pass (or the idle-time refine job)           no
//   records     1        deep pass                                         no
//   moments     1        deep pass                                         no
//   translate   1        deep pass                                         no
//   captions    2        descriptions pass (video files, path order)       no
//   edit_copy   2        last, after every other pass                      no
//
//   A file's per-file run order (pending_stages): visual, transcribe, unloop, semantic,
//   loudness, exchanges, frames, characters, records, looks, moments, voices, edit_copy,
//   translate. Trace lanes: "quick (several files at once)" for probe and subtitles,
//   "dialogue" for the dialogue lane, the stage's own name for characters, looks, records,
//   moments and translate, "picture" for the rest.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/settings/settings.h"
#include "reelkit/settings/storage.h"

namespace reelkit::ingest {

// The detail of the "error" row the runner stores for a catalogue stage that no module of this
// build registered.
inline constexpr const char* NOT_BUILT = "not in this build";

// The user's scan choices, copied whole at the start of every step (the settings routes may
// replace them while a scan runs).
struct ScanChoices {
  std::string whisper_model = "auto";
  bool fast_indexing = false;
  std::string describe_shots = "auto";   // "auto" | "on" | "off"
  std::string find_characters = "auto";  // "auto" | "on" | "off"
  std::string search_models = "auto";    // "auto" | "standard" | "enhanced"
  std::string scan_order = "everything";  // "everything" | "dialogue_first"
};

// The feature switches and model identities a scan plans with, supplied by the caller (the scan
// model registry of the layers above). Every answer may change between calls; each call must be
// safe from any thread. The defaults describe a build without those models: every optional
// feature off, no image or text model.
class ScanFeatures {
 public:
  virtual ~ScanFeatures() = default;
  virtual bool characters_enabled() { return false; }
  virtual bool captions_enabled() { return false; }
  virtual bool records_enabled() { return false; }
  virtual bool moments_enabled() { return records_enabled(); }
  virtual bool looks_enabled() { return false; }
  virtual bool translation_enabled() { return false; }
  virtual bool edit_copies_enabled() { return false; }
  // From the extension alone: whether the file may need an editor copy at all.
  virtual bool may_need_copy(const std::filesystem::path&) { return false; }
  // A graphics card the local model servers can use.
  virtual bool gpu_for_llama() { return false; }
  // The picture embedder's model id (part of the visual, frames and characters recipes); may
  // make the model on first use. None when there is no picture model.
  virtual std::optional<std::string> image_model_id() { return std::nullopt; }
  // The model id of the text embedder that makes meaning vectors now; none when there is none.
  virtual std::optional<std::string> text_model_id() { return std::nullopt; }
  // Sentences of the model downloads that failed lately ("couldn't download the speech model
  // (ggml-base-q8_0.bin): no network connection"); a finished scan's job detail names them.
  virtual std::vector<std::string> models_missing() { return {}; }
  // At the runner's shutdown: close what holds threads or processes (the transcriber).
  virtual void close() {}
};

// Work the scan does around its stages that belongs to the layers above (shots and pictures,
// characters, descriptions). Called on the scan job's thread; the defaults do nothing. An
// implementation lets JobCancelled and LowDiskSpace out and throws on failure.
class ScanHooks {
 public:
  virtual ~ScanHooks() = default;
  // After the quick pass: re-embed shots made by an older picture model. A failure other than
  // JobCancelled and LowDiskSpace is logged and the scan goes on.
  virtual void backfill_embeddings(const std::string& /*job_id*/, const std::string& /*lib_id*/) {}
  // After every "characters" step of a file, whatever its outcome, in one unit of work:
  // footage classification, character assignment, voice links, captions of anime files.
  virtual void after_characters(index::Connection&, const std::string& /*lib_id*/,
                                const std::string& /*asset_id*/) {}
  // Before the deep pass's looks stage (when looks are enabled and not left to idle time).
  virtual void looks_pe_pass(const std::string& /*job_id*/, const std::string& /*lib_id*/,
                             bool /*chars_on*/) {}
  // The library-wide steps (characters on, faces not turned off).
  virtual void library_steps(const std::string& /*lib_id*/) {}
  // Descriptions pass: true when the file is animated footage (the characters stage found anime
  // faces); such files lose their older captions except shot records.
  virtual bool is_anime(index::Connection&, const std::string& /*asset_id*/) { return false; }
  virtual void clear_captions(index::Connection&, const std::string& /*asset_id*/) {}
  // After the passes: remove thumbnails and looks frames no row refers to.
  virtual void prune_thumbnails() {}
  virtual void prune_looks_cache() {}
};

// Work prepared ahead for a file's transcription (audio checked, track chosen, WAV extracted).
// The dialogue stage derives its own record from it; the runner reads only `wav`, which it
// deletes when the preparation is dropped or the transcribe step has ended.
struct PreparedWork {
  virtual ~PreparedWork() = default;
  std::optional<std::filesystem::path> wav;
};

struct StageContext {
  std::string job_id;
  std::string stage;
  std::string lane;       // "quick (several files at once)", "dialogue", "picture", ...
  index::Asset asset;     // the file's row as read just before the step
  const index::Database* db = nullptr;
  const Settings* settings = nullptr;
  ScanChoices choices;
  ScanFeatures* features = nullptr;  // never null inside a scan

  // Filled by the runner; a context made by hand (tests) may leave them empty.
  std::function<void()> on_checkpoint;
  std::function<void(const std::string&)> on_detail;
  std::function<std::shared_ptr<PreparedWork>()> on_prepared;

  // Raises JobCancelled when the job was stopped; waits while it is paused.
  void checkpoint() const {
    if (on_checkpoint) on_checkpoint();
  }
  // Replaces the job row's detail text.
  void set_detail(const std::string& text) const {
    if (on_detail) on_detail(text);
  }
  // "transcribe": the file's prepared audio (waited for; its failure rethrown), or null. The
  // stage with a read-ahead: what it read (waited for), null when there is none or it failed.
  std::shared_ptr<PreparedWork> prepared() const { return on_prepared ? on_prepared() : nullptr; }
  std::filesystem::path path() const { return std::filesystem::path(asset.path); }
};

// The detail text of a done step (the runner adds the time).
using StageFn = std::function<std::string(StageContext&)>;
// Prepares a file's transcription ahead of time, on the "prefetch" thread; `ctx.stage` is
// "transcribe". Throw StageSkipped or any error: the transcribe step then meets it itself.
using PrepareFn = std::function<std::shared_ptr<PreparedWork>(StageContext& ctx)>;

// Reads a stage's input ahead for the files after the current one, several files at once, on
// the file queue's read-ahead pool ("loudness": the audio levels). `ctx.stage` is that stage;
// the context has no checkpoint, detail or prepared work. Returns the work for the stage's
// `prepared()`, or null when the stage should do it itself; a failure is dropped (the stage
// then meets it itself).
//
// Stage name -> stage function. Filled on one thread before the runner is built; read-only and
// shared afterwards.
class StageRegistry {
 public:
  // Throws std::invalid_argument for a name outside STAGE_VERSIONS or a name added twice.
  void add(const std::string& name, StageFn fn);
  // The transcription's prefetch (at most one).
  void set_prepare(PrepareFn fn);
  const StageFn* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  const PrepareFn& prepare() const { return prepare_; }
  // The read-ahead of one stage (at most one), see above.
  void set_read_ahead(const std::string& stage, PrepareFn fn);
  const PrepareFn& read_ahead() const { return read_ahead_; }
  const std::string& read_ahead_stage() const { return read_ahead_stage_; }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, StageFn> stages_;
  PrepareFn prepare_;
  std::string read_ahead_stage_;
  PrepareFn read_ahead_;
};

}  // namespace reelkit::ingest
