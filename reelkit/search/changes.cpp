/*
 * Builds the SQL whose triggers count changes to the index tables, and reads those counts back.
 * One script keeps a counter per name in index_generations; the other keeps in index_file_changes,
 * for each file, the value its counter had when one of the file's rows last changed. Two marks
 * from change_mark, an earlier and a later one, let files_changed_since list the files changed
 * since the first, or answer none when the notes cannot tell. The second script copies counters
 * that the first creates, so install_change_counters runs them in that order, inside one
 * transaction.
 */
#include "reelkit/search/changes.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// One trigger that notes, for each file the changed row belongs to, the counters of the
// indexes named in `columns` ("pictures", "meaning"). A removal notes only files that still
// exist: the rows of a removed file go with it, and its note is gone already.
std::string file_trigger(const std::string& name, const std::string& event, const std::vector<std::string>& files,
                         const std::vector<std::string>& columns, bool removal) {
  // For {"pictures"} these become ", pictures", a subselect of the counter's present value, and
  // "pictures = excluded.pictures". A trigger for one index thus leaves the other column of an
  // existing note as it was, and null in a new note.
  std::string cols, values, sets;
  for (const auto& c : columns) {
    cols += ", " + c;
    values += ", (SELECT n FROM index_generations WHERE name = '" + c + "')";
    sets += std::string(sets.empty() ? "" : ", ") + c + " = excluded." + c;
  }
  // UNION drops duplicates, so an update that leaves asset_id alone gives one row for NEW and OLD
  // together, and one that moves a row from file A to file B gives both files.
  std::string from;
  for (const auto& f : files) from += std::string(from.empty() ? "SELECT " : " UNION SELECT ") + f + " AS f";
  // The null test matters for ids looked up through a shot: when the shot is not found the lookup
  // gives null, which the table's primary key would refuse, failing the statement that fired the
  // trigger. The WHERE also keeps SQLite from reading ON CONFLICT as a join condition of the
  // SELECT. Because of IF NOT EXISTS, a database that already has a trigger of this name keeps the
  // old body, so an edit here reaches only databases without it.
  return "CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + event +
         " BEGIN\n  INSERT INTO index_file_changes (asset_id" + cols + ")\n  SELECT f" + values + " FROM (" + from +
         ") WHERE f IS NOT NULL" + (removal ? " AND f IN (SELECT id FROM media_assets)" : "") +
         "\n  ON CONFLICT (asset_id) DO UPDATE SET " + sets + ";\nEND;\n";
}

// Each trigger here mirrors one in CHANGE_COUNTERS_SQL that moves 'pictures' or 'meaning', with
// the same events and columns. Keep the two in step: a column counted there but not noted here
// would move the counter while no file is listed as changed. Deleted files are the exception,
// since they have no note left and are counted in 'files_gone' instead.
std::string file_changes_sql() {
  const std::vector<std::string> both = {"pictures", "meaning"}, pictures = {"pictures"}, meaning = {"meaning"};
  // shot_frames rows are tied to a file only through their shot, so the file is looked up when the
  // trigger runs. If the shot row is already gone the lookup gives null and nothing is noted for
  // the frame; deleting the shot notes the file by its own trigger.
  const std::string shot_new = "(SELECT asset_id FROM shots WHERE id = NEW.shot_id)";
  const std::string shot_old = "(SELECT asset_id FROM shots WHERE id = OLD.shot_id)";
  // The '_files' rows hold the counter's value at the moment noting began. OR IGNORE keeps that
  // first value on later runs, which is what lets files_changed_since refuse marks from before it.
  std::string sql = R"sql(
CREATE TABLE IF NOT EXISTS index_file_changes (
  asset_id TEXT PRIMARY KEY,
  pictures INTEGER,
  meaning INTEGER
) WITHOUT ROWID;
INSERT OR IGNORE INTO index_generations (name, n) SELECT 'pictures_files', n FROM index_generations WHERE name = 'pictures';
INSERT OR IGNORE INTO index_generations (name, n) SELECT 'meaning_files', n FROM index_generations WHERE name = 'meaning';
INSERT OR IGNORE INTO index_generations (name, n) VALUES ('files_gone', 0);
CREATE TRIGGER IF NOT EXISTS rk_files_assets_ad AFTER DELETE ON media_assets BEGIN
  DELETE FROM index_file_changes WHERE asset_id = OLD.id;
  UPDATE index_generations SET n = n + 1 WHERE name = 'files_gone';
END;
)sql";
  sql += file_trigger("rk_files_shots_ai", "INSERT ON shots", {"NEW.asset_id"}, both, false);
  sql += file_trigger("rk_files_shots_ad", "DELETE ON shots", {"OLD.asset_id"}, both, true);
  // Both files are named because asset_id is among the columns: a shot that changes files alters
  // what the old one holds as well as the new one.
  sql += file_trigger("rk_files_shots_au_pictures",
                      "UPDATE OF embedding, model, start_sec, end_sec, motion, asset_id ON shots",
                      {"NEW.asset_id", "OLD.asset_id"}, pictures, false);
  sql += file_trigger("rk_files_shots_au_meaning",
                      "UPDATE OF caption, caption_vec, vec_model, start_sec, end_sec, asset_id ON shots",
                      {"NEW.asset_id", "OLD.asset_id"}, meaning, false);
  sql += file_trigger("rk_files_frames_ai", "INSERT ON shot_frames", {shot_new}, pictures, false);
  sql += file_trigger("rk_files_frames_ad", "DELETE ON shot_frames", {shot_old}, pictures, true);
  sql += file_trigger("rk_files_frames_au", "UPDATE OF embedding, model, t, thumb_path, shot_id ON shot_frames",
                      {shot_new, shot_old}, pictures, false);
  // NEW.id is enough here, as the row is the file itself and its id is not among the watched
  // columns.
  sql += file_trigger("rk_files_assets_au_pictures",
                      "UPDATE OF library_id, path, show, show_label, episode ON media_assets", {"NEW.id"}, pictures,
                      false);
  sql += file_trigger("rk_files_assets_au_meaning", "UPDATE OF library_id, path ON media_assets", {"NEW.id"}, meaning,
                      false);
  const std::vector<std::pair<std::string, std::string>> spoken = {
      {"utterances", "vec, vec_model, text, start_sec, end_sec, source, language, asset_id"},
      {"dialogue_windows", "vec, vec_model, text, line_ids, start_sec, end_sec, asset_id"},
      {"moments", "vec, vec_model, text, shot_id, start_sec, end_sec, asset_id"}};
  // The table name becomes part of the trigger name, as in rk_files_moments_ai, so each table gets
  // its own insert, delete and update trigger. These rows count for 'meaning' alone.
  for (const auto& [table, columns] : spoken) {
    sql += file_trigger("rk_files_" + table + "_ai", "INSERT ON " + table, {"NEW.asset_id"}, meaning, false);
    sql += file_trigger("rk_files_" + table + "_ad", "DELETE ON " + table, {"OLD.asset_id"}, meaning, true);
    sql += file_trigger("rk_files_" + table + "_au", "UPDATE OF " + columns + " ON " + table,
                        {"NEW.asset_id", "OLD.asset_id"}, meaning, false);
  }
  return sql;
}

}  // namespace

// Filled in during static initialisation, so an initialiser in another source file must not rely
// on it.
const std::string FILE_CHANGES_SQL = file_changes_sql();

// One statement reads all three values, so they belong to the same state of the database. The
// third is only tested for presence: a name without a '_files' row, such as 'faces', yields none
// even though its counter exists.
std::optional<ChangeMark> change_mark(index::Connection& conn, const char* name) {
  std::optional<index::Row> row;
  try {
    row = conn.query_one(
        "SELECT (SELECT n FROM index_generations WHERE name = ?1), "
        "(SELECT n FROM index_generations WHERE name = 'files_gone'), "
        "(SELECT n FROM index_generations WHERE name = ?1 || '_files')",
        {std::string(name)});
  } catch (const index::SqliteError& e) {
    // A database without the counters table is an expected state and means no mark; other errors,
    // such as a locked database, go to the caller.
    if (std::string_view(e.what()).rfind("no such table", 0) == 0) return std::nullopt;
    throw;
  }
  // A subselect that finds no row gives null rather than no result, so a missing counter shows up
  // here.
  if (!row || row->is_null(0) || row->is_null(1) || row->is_null(2)) return std::nullopt;
  return ChangeMark{row->integer(0), row->integer(1)};
}

// None means the notes cannot answer and says nothing about what changed; an empty list without
// removals means that no file was noted since the mark.
std::optional<FileChanges> files_changed_since(index::Connection& conn, const char* name, const ChangeMark& since,
                                               const ChangeMark& now) {
  // A column name cannot be bound as a parameter and is pasted into the query below, so only the
  // two names that have a column get past this test.
  const std::string column(name);
  if (column != GENERATION_PICTURES && column != GENERATION_MEANING) return std::nullopt;
  // Counters only grow within one database. A mark of 40 against a present 12 therefore comes from
  // another state of it, and the difference would mean nothing.
  if (now.generation < since.generation || now.gone < since.gone) return std::nullopt;
  // With noting begun at 10, a mark of 7 is refused because changes 8 to 10 left no file names,
  // while a mark of 10 is accepted.
  const auto from = conn.query_one("SELECT n FROM index_generations WHERE name = ?", {column + "_files"});
  if (!from || from->is_null(0) || since.generation < from->integer(0)) return std::nullopt;
  FileChanges out;
  // The note of a deleted file goes with it, so its id cannot be listed; the caller learns only
  // that some file went.
  out.removals = now.gone != since.gone;
  // One row per file, read whole: an index on the counters would cost every written row more.
  index::Statement st(conn, "SELECT asset_id FROM index_file_changes WHERE " + column + " >= ?");
  // The comparison is >= because a note may be written before or after the counter moves,
  // depending on which trigger runs first. From a mark of 5, the next change is noted as 5 or 6,
  // and a plain > would miss the 5. The price is that a file noted at exactly 5 before the mark is
  // listed again. There is no upper bound either, so files changed after `now` may appear too.
  st.bind(1, since.generation);
  while (st.step()) out.files.push_back(st.row().text(size_t(0)));
  return out;
}

// Can be run again on a database that has the counters: existing tables, triggers and counts stay
// as they are. The connection must have no transaction open, since SQLite does not nest BEGIN.
// IMMEDIATE takes the write lock at the start, so no other writer can change rows between copying
// the starting values and creating the triggers that note files.
void install_change_counters(index::Connection& conn) {
  try {
    conn.execute_script("BEGIN IMMEDIATE;\n" + std::string(CHANGE_COUNTERS_SQL) + FILE_CHANGES_SQL + "\nCOMMIT;");
  } catch (...) {
    // A failed script leaves its transaction open (unless BEGIN itself failed).
    try {
      // When BEGIN failed there is nothing to roll back and this fails as well; that second error
      // is dropped so that the first one reaches the caller.
      conn.execute_script("ROLLBACK");
    } catch (const index::SqliteError&) {
    }
    throw;
  }
}

// None, for a missing table or an unknown name, differs from 0, which is a counter that exists and
// has not moved yet.
std::optional<int64_t> generation(index::Connection& conn, const char* name) {
  // Read straight away: a search reads several counters, and looking the table up in the
  // schema first cost more than reading them.
  std::optional<index::Row> row;
  try {
    row = conn.query_one("SELECT n FROM index_generations WHERE name = ?", {std::string(name)});
  } catch (const index::SqliteError& e) {
    // Only the missing table is turned into none, recognised by the start of SQLite's message.
    if (std::string_view(e.what()).rfind("no such table", 0) == 0) return std::nullopt;
    throw;
  }
  if (!row) return std::nullopt;
  return row->integer(0);
}

}  // namespace reelkit::search
