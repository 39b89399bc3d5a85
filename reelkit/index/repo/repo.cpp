/*
 * Turns database rows into the plain record structs and runs prepared statements for the other
 * data-access functions. A query's row goes into one of the *_from readers, which look columns up
 * by name, so the order of columns in the SELECT does not matter but their names do. Columns read
 * with opt_* and no fallback keep NULL as an empty optional, while counters and sizes fall back to
 * 0. For writes, Batch binds and steps one statement again for each tuple of values.
 */
#include "reelkit/index/repo/repo.h"

#include "reelkit/index/repo/rows.h"
#include "reelkit/util/crypto.h"

namespace reelkit::index {

// The replace functions call this for every row they insert, so a replaced shot or frame gets a
// new id even when its content is the same; ids read before a replace no longer match anything.
std::string new_id() { return util::uuid4(); }

namespace repo_detail {

// The three computed columns at the end are asked for with has() first, because not every query
// that yields a library selects them.
Library library_from(const Row& row) {
  Library l;
  l.id = row.text("id");
  l.name = row.text("name");
  l.root_path = row.text("root_path");
  l.created_at = row.text("created_at");
  l.kind = row.text("kind");
  l.show_label = row.opt_text("show_label");
  l.audio_pref = row.text("audio_pref");
  l.steps_recipe = row.opt_text("steps_recipe");
  l.faces_off = row.opt_integer("faces_off").value_or(0);
  if (row.has("asset_count")) l.asset_count = row.opt_integer("asset_count").value_or(0);
  if (row.has("unreadable_count")) l.unreadable_count = row.opt_integer("unreadable_count").value_or(0);
  // Three outcomes: without the column the field stays empty, a NULL in it reads as 0, and a
  // number is taken as is. Empty therefore means "not asked", not "no faces".
  if (row.has("real_faces")) l.real_faces = row.opt_integer("real_faces").value_or(0);
  return l;
}

Asset asset_from(const Row& row) {
  Asset a;
  a.id = row.text("id");
  a.library_id = row.text("library_id");
  a.path = row.text("path");
  a.fingerprint = row.text("fingerprint");
  // A NULL size becomes 0 and can't be told from a real 0, unlike width or duration_sec, where
  // NULL stays visible as an empty optional.
  a.size_bytes = row.opt_integer("size_bytes").value_or(0);
  a.duration_sec = row.opt_real("duration_sec");
  a.fps = row.opt_real("fps");
  a.width = row.opt_integer("width");
  a.height = row.opt_integer("height");
  a.tc_start = row.opt_text("tc_start");
  a.has_audio = row.opt_integer("has_audio");
  a.status = row.text("status");
  a.error = row.opt_text("error");
  a.updated_at = row.text("updated_at");
  a.kind = row.opt_text("kind");
  a.creation_time = row.opt_text("creation_time");
  a.tc_start_sec = row.opt_real("tc_start_sec");
  a.language = row.opt_text("language");
  a.streams_json = row.opt_text("streams_json");
  a.meta_json = row.opt_text("meta_json");
  a.search_text = row.opt_text("search_text");
  a.show = row.opt_text("show");
  a.season = row.opt_integer("season");
  a.episode = row.opt_real("episode");
  a.queue_pos = row.opt_real("queue_pos");
  a.show_label = row.opt_text("show_label");
  a.footage = row.opt_text("footage");
  a.edit_copy = row.opt_text("edit_copy");
  return a;
}

Job job_from(const Row& row) {
  Job j;
  j.id = row.text("id");
  j.library_id = row.text("library_id");
  j.kind = row.text("kind");
  j.status = row.text("status");
  // NULL progress counts read as 0, so callers can do arithmetic on them without a check.
  j.total = row.opt_integer("total").value_or(0);
  j.done = row.opt_integer("done").value_or(0);
  j.error = row.opt_text("error");
  j.created_at = row.text("created_at");
  j.updated_at = row.text("updated_at");
  j.detail = row.opt_text("detail");
  return j;
}

StageRecord stage_from(const Row& row) {
  StageRecord s;
  s.asset_id = row.text("asset_id");
  s.stage = row.text("stage");
  s.version = row.opt_integer("version").value_or(0);
  s.status = row.text("status");
  s.detail = row.opt_text("detail");
  s.updated_at = row.text("updated_at");
  s.recipe = row.opt_text("recipe");
  return s;
}

// Needs a row with every column read here, which is why the callers use SELECT *. Both vectors
// stay empty on NULL, so a shot that is not embedded yet differs from one with bytes.
Shot shot_from(const Row& row) {
  Shot s;
  s.id = row.text("id");
  s.asset_id = row.text("asset_id");
  s.idx = row.opt_integer("idx").value_or(0);
  s.start_sec = row.real("start_sec");
  s.end_sec = row.real("end_sec");
  s.keyframe_sec = row.real("keyframe_sec");
  s.thumb_path = row.text("thumb_path");
  s.embedding = row.opt_blob("embedding");
  s.model = row.opt_text("model");
  s.caption = row.opt_text("caption");
  s.caption_model = row.opt_text("caption_model");
  s.caption_vec = row.opt_blob("caption_vec");
  s.vec_model = row.opt_text("vec_model");
  s.motion = row.opt_real("motion");
  s.tags = row.opt_text("tags");
  return s;
}

Face face_from(const Row& row) {
  Face f;
  f.id = row.text("id");
  f.shot_id = row.text("shot_id");
  f.asset_id = row.text("asset_id");
  f.x0 = row.opt_real("x0");
  f.y0 = row.opt_real("y0");
  f.x1 = row.opt_real("x1");
  f.y1 = row.opt_real("y1");
  f.score = row.real("score");
  f.crop_path = row.text("crop_path");
  f.tag = row.opt_text("tag");
  f.tag_score = row.opt_real("tag_score");
  f.fingerprint = row.opt_blob("fingerprint");
  f.character_id = row.opt_text("character_id");
  f.assigned_by = row.opt_text("assigned_by");
  return f;
}

// `params` fill the placeholders of `sql` from left to right, and the result keeps the order the
// SQL gives. The statement must select all columns asset_from reads; no match gives an empty
// vector.
std::vector<Asset> assets_of(Connection& conn, std::string_view sql, const std::vector<Value>& params) {
  Statement st(conn, sql);
  st.bind_all(params);
  std::vector<Asset> out;
  while (st.step()) out.push_back(asset_from(st.row()));
  return out;
}

int64_t Batch::run(const std::vector<Value>& params) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes before the binding on each run.
  stmt_.reset();
  stmt_.bind_all(params);
  while (stmt_.step()) {
  }
  // The count belongs to the connection, not to this statement, so it is read at once, before
  // another write on the same connection can replace it.
  return conn_->changes();
}

}  // namespace repo_detail
}  // namespace reelkit::index
