#include "reelkit/search/changes.h"

#include <string>
#include <string_view>

namespace reelkit::search {

// Every trigger bumps one or both counters per changed row; a rescan of a file therefore moves
// the counter even when it leaves every count and largest rowid as they were.
const std::string_view CHANGE_COUNTERS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS index_generations (
  name TEXT PRIMARY KEY,
  n INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO index_generations (name, n) VALUES ('pictures', 0), ('meaning', 0);

CREATE TRIGGER IF NOT EXISTS rk_gen_shots_ai AFTER INSERT ON shots BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name IN ('pictures', 'meaning');
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shots_ad AFTER DELETE ON shots BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name IN ('pictures', 'meaning');
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shots_au_pictures
AFTER UPDATE OF embedding, model, start_sec, end_sec, motion, asset_id ON shots BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'pictures';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shots_au_meaning
AFTER UPDATE OF caption, caption_vec, vec_model, start_sec, end_sec, asset_id ON shots BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;

CREATE TRIGGER IF NOT EXISTS rk_gen_frames_ai AFTER INSERT ON shot_frames BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'pictures';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_frames_ad AFTER DELETE ON shot_frames BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'pictures';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_frames_au
AFTER UPDATE OF embedding, model, t, thumb_path, shot_id ON shot_frames BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'pictures';
END;

CREATE TRIGGER IF NOT EXISTS rk_gen_assets_ad AFTER DELETE ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name IN ('pictures', 'meaning');
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_assets_au_pictures
AFTER UPDATE OF library_id, path, show, show_label, episode ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'pictures';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_assets_au_meaning
AFTER UPDATE OF library_id, path ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;

CREATE TRIGGER IF NOT EXISTS rk_gen_utterances_ai AFTER INSERT ON utterances BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_utterances_ad AFTER DELETE ON utterances BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_utterances_au
AFTER UPDATE OF vec, vec_model, text, start_sec, end_sec, source, language, asset_id ON utterances BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;

CREATE TRIGGER IF NOT EXISTS rk_gen_windows_ai AFTER INSERT ON dialogue_windows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_windows_ad AFTER DELETE ON dialogue_windows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_windows_au
AFTER UPDATE OF vec, vec_model, text, line_ids, start_sec, end_sec, asset_id ON dialogue_windows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;

CREATE TRIGGER IF NOT EXISTS rk_gen_moments_ai AFTER INSERT ON moments BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_moments_ad AFTER DELETE ON moments BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_moments_au
AFTER UPDATE OF vec, vec_model, text, shot_id, start_sec, end_sec, asset_id ON moments BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'meaning';
END;

INSERT OR IGNORE INTO index_generations (name, n) VALUES ('shows', 0), ('show_files', 0);
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_assets_label AFTER UPDATE OF show_label ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_picks_ai AFTER INSERT ON library_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_picks_ad AFTER DELETE ON library_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_picks_au AFTER UPDATE ON library_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_casts_ai AFTER INSERT ON cast_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_casts_ad AFTER DELETE ON cast_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_shows_casts_au AFTER UPDATE OF title, other_titles ON cast_shows BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'shows';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_show_files_ai AFTER INSERT ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'show_files';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_show_files_ad AFTER DELETE ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'show_files';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_show_files_au AFTER UPDATE OF path, library_id, show ON media_assets BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'show_files';
END;
INSERT OR IGNORE INTO index_generations (name, n) VALUES ('faces', 0);
CREATE TRIGGER IF NOT EXISTS rk_gen_faces_ai AFTER INSERT ON faces BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'faces';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_faces_ad AFTER DELETE ON faces BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'faces';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_faces_au AFTER UPDATE OF fingerprint, shot_id, asset_id ON faces BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'faces';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_show_files_roots AFTER UPDATE OF root_path ON libraries BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'show_files';
END;
INSERT OR IGNORE INTO index_generations (name, n) VALUES ('names', 0);
CREATE TRIGGER IF NOT EXISTS rk_gen_names_faces AFTER UPDATE OF character_id, assigned_by ON faces BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'names';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_names_ai AFTER INSERT ON characters BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'names';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_names_ad AFTER DELETE ON characters BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'names';
END;
CREATE TRIGGER IF NOT EXISTS rk_gen_names_au AFTER UPDATE OF merged_into, renamed ON characters BEGIN
  UPDATE index_generations SET n = n + 1 WHERE name = 'names';
END;
)sql";

void install_change_counters(index::Connection& conn) {
  try {
    conn.execute_script("BEGIN IMMEDIATE;\n" + std::string(CHANGE_COUNTERS_SQL) + "\nCOMMIT;");
  } catch (...) {
    // A failed script leaves its transaction open (unless BEGIN itself failed).
    try {
      conn.execute_script("ROLLBACK");
    } catch (const index::SqliteError&) {
    }
    throw;
  }
}

std::optional<int64_t> generation(index::Connection& conn, const char* name) {
  // Read straight away: a search reads several counters, and looking the table up in the
  // schema first cost more than reading them.
  std::optional<index::Row> row;
  try {
    row = conn.query_one("SELECT n FROM index_generations WHERE name = ?", {std::string(name)});
  } catch (const index::SqliteError& e) {
    if (std::string_view(e.what()).rfind("no such table", 0) == 0) return std::nullopt;
    throw;
  }
  if (!row) return std::nullopt;
  return row->integer(0);
}

}  // namespace reelkit::search
