// Records the data-access functions hand out: one plain struct per kind of row, absent values as
// std::optional. Each record is made fresh for every call and owned by the caller; nothing here
// refers back to the connection it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace reelkit::index {

// float16 vector bytes (little-endian half-precision values, no header), stored as given.
using Bytes = std::string;

// root_path of the one library that holds individually picked files; no real folder can be
// spelled like this, so it never clashes with a folder library.
// A fresh row id: a random version-4 UUID in its canonical 36-character lower-case form.
std::string new_id();

inline constexpr const char* FILES_LIBRARY_ROOT = "(individual videos)";

// A row of `libraries` plus what is computed on each read.
struct Library {
  std::string id;
  std::string name;
  std::string root_path;
  std::string created_at;
  std::string kind;  // "folder" or "files"
  std::optional<std::string> show_label;
  std::string audio_pref;  // "original" or "dub"
  std::optional<std::string> steps_recipe;
  int64_t faces_off = 0;
  int64_t asset_count = 0;
  // Of those, the files whose reading failed (status "error"): never searchable, so what a
  // finished scan calls ready leaves them out.
  int64_t unreadable_count = 0;
  // Only list_libraries fills it: 1 when a face was found in a file classified "live".
  std::optional<int64_t> real_faces;
};

// A row of `media_assets`, every column.
struct Asset {
  std::string id;
  std::string library_id;
  std::string path;
  std::string fingerprint;
  int64_t size_bytes = 0;
  std::optional<double> duration_sec;
  std::optional<double> fps;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> tc_start;
  std::optional<int64_t> has_audio;
  std::string status;
  std::optional<std::string> error;
  std::string updated_at;
  std::optional<std::string> kind;
  std::optional<std::string> creation_time;
  std::optional<double> tc_start_sec;
  std::optional<std::string> language;
  std::optional<std::string> streams_json;
  std::optional<std::string> meta_json;
  std::optional<std::string> search_text;
  std::optional<std::string> show;
  std::optional<int64_t> season;
  std::optional<double> episode;
  std::optional<double> queue_pos;
  std::optional<std::string> show_label;
  std::optional<std::string> footage;
  std::optional<std::string> edit_copy;
};

// A row of `jobs`.
struct Job {
  std::string id;
  std::string library_id;
  std::string kind;
  std::string status;
  int64_t total = 0;
  int64_t done = 0;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> detail;
};

// A row of `asset_stages`: the last run of one stage on one file.
struct StageRecord {
  std::string asset_id;
  std::string stage;
  int64_t version = 0;
  std::string status;  // "done", "skipped" or "error"
  std::optional<std::string> detail;
  std::string updated_at;
  std::optional<std::string> recipe;
};

// A row of `shots`, every column.
struct Shot {
  std::string id;
  std::string asset_id;
  int64_t idx = 0;
  double start_sec = 0;
  double end_sec = 0;
  double keyframe_sec = 0;
  std::string thumb_path;
  std::optional<Bytes> embedding;
  std::optional<std::string> model;
  std::optional<std::string> caption;
  std::optional<std::string> caption_model;
  std::optional<Bytes> caption_vec;
  std::optional<std::string> vec_model;
  std::optional<double> motion;
  std::optional<std::string> tags;
};

// A row of `faces`, every column.
struct Face {
  std::string id;
  std::string shot_id;
  std::string asset_id;
  std::optional<double> x0, y0, x1, y1;
  double score = 0;
  std::string crop_path;
  std::optional<std::string> tag;
  std::optional<double> tag_score;
  std::optional<Bytes> fingerprint;
  std::optional<std::string> character_id;
  std::optional<std::string> assigned_by;
};

}  // namespace reelkit::index
