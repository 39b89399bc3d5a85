#include "reelkit/index/schema.h"

#include <sqlite3.h>

#include "reelkit/index/migrations.h"

#include <algorithm>

// Invariants of this file: a step, once shipped, never changes (files in the field were made
// by it); new schema only ever comes as a new step at the end. Columns added by ALTER TABLE
// land after the existing ones, so the column order of a new index is the order of the steps.

namespace reelkit::index {

namespace {

constexpr std::string_view STEP_1 = R"sql(
CREATE TABLE libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE media_assets (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  duration_sec REAL,
  fps REAL,
  width INTEGER,
  height INTEGER,
  tc_start TEXT,
  has_audio INTEGER,
  status TEXT NOT NULL DEFAULT 'discovered',
  error TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (library_id, path)
);
CREATE INDEX idx_assets_fingerprint ON media_assets(fingerprint);
CREATE TABLE utterances (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  text TEXT NOT NULL,
  speaker_id TEXT
);
CREATE INDEX idx_utterances_asset ON utterances(asset_id, start_sec);
CREATE VIRTUAL TABLE utterances_fts USING fts5(text, content='utterances', content_rowid='rowid');
CREATE TRIGGER utterances_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO utterances_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER utterances_ad AFTER DELETE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  total INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Stemming and accent folding for dialogue search: "hands" finds "hand", "cafe" finds "café".
constexpr std::string_view STEP_2 = R"sql(
ALTER TABLE media_assets ADD COLUMN kind TEXT;
ALTER TABLE media_assets ADD COLUMN creation_time TEXT;
ALTER TABLE media_assets ADD COLUMN tc_start_sec REAL;
ALTER TABLE media_assets ADD COLUMN language TEXT;
ALTER TABLE media_assets ADD COLUMN streams_json TEXT;
ALTER TABLE media_assets ADD COLUMN meta_json TEXT;
ALTER TABLE media_assets ADD COLUMN search_text TEXT;
ALTER TABLE utterances ADD COLUMN source TEXT NOT NULL DEFAULT 'transcript';
ALTER TABLE utterances ADD COLUMN language TEXT;
ALTER TABLE utterances ADD COLUMN track TEXT;
ALTER TABLE utterances ADD COLUMN words_json TEXT;
CREATE INDEX idx_utterances_source ON utterances(asset_id, source);
DROP TRIGGER utterances_ai;
DROP TRIGGER utterances_ad;
DROP TABLE utterances_fts;
CREATE VIRTUAL TABLE utterances_fts USING fts5(text, content='utterances', content_rowid='rowid',
  tokenize='porter unicode61 remove_diacritics 2');
CREATE TRIGGER utterances_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO utterances_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER utterances_ad AFTER DELETE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
INSERT INTO utterances_fts(utterances_fts) VALUES ('rebuild');
CREATE TABLE asset_stages (
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  stage TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  detail TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (asset_id, stage)
);
ALTER TABLE jobs ADD COLUMN detail TEXT;
)sql";

constexpr std::string_view STEP_3 = R"sql(
CREATE TABLE shots (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  keyframe_sec REAL NOT NULL,
  thumb_path TEXT NOT NULL,
  embedding BLOB,
  model TEXT
);
CREATE INDEX idx_shots_asset ON shots(asset_id, start_sec);
)sql";

constexpr std::string_view STEP_4 = R"sql(
ALTER TABLE shots ADD COLUMN caption TEXT;
ALTER TABLE shots ADD COLUMN caption_model TEXT;
ALTER TABLE shots ADD COLUMN caption_vec BLOB;
ALTER TABLE utterances ADD COLUMN vec BLOB;
ALTER TABLE utterances ADD COLUMN vec_model TEXT;
ALTER TABLE shots ADD COLUMN vec_model TEXT;
)sql";

constexpr std::string_view STEP_5 = R"sql(
ALTER TABLE media_assets ADD COLUMN show TEXT;
ALTER TABLE media_assets ADD COLUMN season INTEGER;
ALTER TABLE media_assets ADD COLUMN episode REAL;
CREATE INDEX idx_assets_show ON media_assets(library_id, show, season, episode);
ALTER TABLE shots ADD COLUMN motion REAL;
)sql";

// characters.library_id and its index live only until step 11 makes the cast shared.
constexpr std::string_view STEP_6 = R"sql(
CREATE TABLE characters (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  auto_tag TEXT,
  source TEXT NOT NULL,
  hidden INTEGER NOT NULL DEFAULT 0,
  merged_into TEXT REFERENCES characters(id) ON DELETE SET NULL,
  renamed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_characters_lib ON characters(library_id);
CREATE TABLE faces (
  id TEXT PRIMARY KEY,
  shot_id TEXT NOT NULL REFERENCES shots(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  x0 REAL,
  y0 REAL,
  x1 REAL,
  y1 REAL,
  score REAL NOT NULL,
  crop_path TEXT NOT NULL,
  tag TEXT,
  tag_score REAL,
  fingerprint BLOB,
  character_id TEXT REFERENCES characters(id) ON DELETE SET NULL,
  assigned_by TEXT
);
CREATE INDEX idx_faces_character ON faces(character_id);
CREATE INDEX idx_faces_shot ON faces(shot_id);
CREATE INDEX idx_faces_asset ON faces(asset_id);
ALTER TABLE shots ADD COLUMN tags TEXT;
CREATE VIRTUAL TABLE shot_tags_fts USING fts5(tags, content='shots', content_rowid='rowid',
  tokenize='porter unicode61');
CREATE TRIGGER shots_tags_ai AFTER INSERT ON shots BEGIN
  INSERT INTO shot_tags_fts(rowid, tags) VALUES (new.rowid, COALESCE(new.tags, ''));
END;
CREATE TRIGGER shots_tags_au AFTER UPDATE OF tags ON shots BEGIN
  INSERT INTO shot_tags_fts(shot_tags_fts, rowid, tags) VALUES ('delete', old.rowid, COALESCE(old.tags, ''));
  INSERT INTO shot_tags_fts(rowid, tags) VALUES (new.rowid, COALESCE(new.tags, ''));
END;
CREATE TRIGGER shots_tags_ad AFTER DELETE ON shots BEGIN
  INSERT INTO shot_tags_fts(shot_tags_fts, rowid, tags) VALUES ('delete', old.rowid, COALESCE(old.tags, ''));
END;
INSERT INTO shot_tags_fts(shot_tags_fts) VALUES ('rebuild');
)sql";

constexpr std::string_view STEP_7 = R"sql(
ALTER TABLE media_assets ADD COLUMN queue_pos REAL;
)sql";

constexpr std::string_view STEP_8 = R"sql(
ALTER TABLE libraries ADD COLUMN kind TEXT NOT NULL DEFAULT 'folder';
CREATE TABLE library_files (
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (library_id, path)
);
)sql";

// The keyframe nudge: each keyframe moves a little into its shot (further in long files),
// never past the shot's end.
constexpr std::string_view STEP_9 = R"sql(
UPDATE shots SET keyframe_sec = MIN(end_sec, keyframe_sec + COALESCE(
  (SELECT CASE
            WHEN a.duration_sec IS NULL OR a.duration_sec <= 3600 THEN 0.25
            WHEN a.duration_sec <= 14400 THEN 0.5
            ELSE 1.0
          END
   FROM media_assets a WHERE a.id = shots.asset_id), 0.25));
)sql";

constexpr std::string_view STEP_10 = R"sql(
CREATE TABLE shot_frames (
  id TEXT PRIMARY KEY,
  shot_id TEXT NOT NULL REFERENCES shots(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  t REAL NOT NULL,
  thumb_path TEXT NOT NULL,
  embedding BLOB,
  model TEXT
);
CREATE INDEX idx_shot_frames_shot ON shot_frames(shot_id);
CREATE INDEX idx_shot_frames_asset ON shot_frames(asset_id);
CREATE TABLE dialogue_windows (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  text TEXT NOT NULL,
  line_ids TEXT NOT NULL,
  vec BLOB,
  vec_model TEXT
);
CREATE INDEX idx_dialogue_windows_asset ON dialogue_windows(asset_id, start_sec);
ALTER TABLE utterances ADD COLUMN loudness REAL;
)sql";

constexpr std::string_view STEP_12 = R"sql(
CREATE TABLE shot_vectors (
  shot_id TEXT NOT NULL REFERENCES shots(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  vec BLOB NOT NULL,
  PRIMARY KEY (shot_id, model)
);
CREATE INDEX idx_shot_vectors_asset ON shot_vectors(asset_id, model);
)sql";

constexpr std::string_view STEP_13 = R"sql(
ALTER TABLE media_assets ADD COLUMN show_label TEXT;
ALTER TABLE libraries ADD COLUMN show_label TEXT;
ALTER TABLE library_files ADD COLUMN show_label TEXT;
)sql";

constexpr std::string_view STEP_14 = R"sql(
CREATE TABLE moments (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  shot_id TEXT REFERENCES shots(id) ON DELETE SET NULL,
  text TEXT NOT NULL,
  model TEXT NOT NULL,
  vec BLOB,
  vec_model TEXT
);
CREATE INDEX idx_moments_asset ON moments(asset_id, start_sec);
)sql";

constexpr std::string_view STEP_15 = R"sql(
CREATE TABLE search_log (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  query TEXT NOT NULL,
  filters TEXT NOT NULL,
  results TEXT NOT NULL
);
CREATE TABLE result_feedback (
  search_id TEXT NOT NULL REFERENCES search_log(id) ON DELETE CASCADE,
  result_key TEXT NOT NULL,
  verdict TEXT,
  used INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (search_id, result_key)
);
)sql";

constexpr std::string_view STEP_16 = R"sql(
ALTER TABLE asset_stages ADD COLUMN recipe TEXT;
)sql";

constexpr std::string_view STEP_17 = R"sql(
ALTER TABLE search_log ADD COLUMN timings TEXT;
)sql";

constexpr std::string_view STEP_18 = R"sql(
ALTER TABLE media_assets ADD COLUMN footage TEXT;
CREATE TABLE cast_shows (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  other_titles TEXT,
  entries TEXT,
  fetched_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE library_shows (
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  show_id TEXT NOT NULL REFERENCES cast_shows(id) ON DELETE CASCADE,
  confirmed INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (library_id, show_id)
);
CREATE TABLE cast_members (
  id TEXT PRIMARY KEY,
  show_id TEXT NOT NULL REFERENCES cast_shows(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  native TEXT,
  other_names TEXT,
  spoiler_names TEXT,
  role TEXT,
  portrait TEXT,
  portrait_vec BLOB,
  portrait_model TEXT
);
CREATE INDEX idx_cast_members_show ON cast_members(show_id);
ALTER TABLE characters ADD COLUMN cast_id TEXT;
)sql";

// Some earlier builds made these already; step 19 (a callable step) adds what is missing.

constexpr std::string_view STEP_20 = R"sql(
CREATE INDEX IF NOT EXISTS utterances_with_vec ON utterances(asset_id) WHERE vec IS NOT NULL;
CREATE INDEX IF NOT EXISTS shots_with_caption_vec ON shots(asset_id) WHERE caption_vec IS NOT NULL;
CREATE INDEX IF NOT EXISTS windows_with_vec ON dialogue_windows(asset_id) WHERE vec IS NOT NULL;
CREATE INDEX IF NOT EXISTS moments_with_vec ON moments(asset_id) WHERE vec IS NOT NULL;
)sql";

// Its schema change was withdrawn; the step stays so that later steps keep their numbers.
constexpr std::string_view STEP_21 = R"sql(
SELECT 1;
)sql";

// Dialogue windows and the exchanges stage are rebuilt by the next scan of every file.
constexpr std::string_view STEP_22 = R"sql(
DELETE FROM dialogue_windows;
DELETE FROM asset_stages WHERE stage = 'exchanges';
)sql";

constexpr std::string_view STEP_24 = R"sql(
ALTER TABLE libraries ADD COLUMN steps_recipe TEXT;
)sql";

constexpr std::string_view STEP_25 = R"sql(
CREATE TABLE join_offers (
  group_id TEXT PRIMARY KEY REFERENCES characters(id) ON DELETE CASCADE,
  character_id TEXT NOT NULL,
  likeness REAL NOT NULL,
  state TEXT NOT NULL DEFAULT 'open',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_join_offers_character ON join_offers(character_id, state);
)sql";

constexpr std::string_view STEP_26 = R"sql(
ALTER TABLE libraries ADD COLUMN faces_off INTEGER NOT NULL DEFAULT 0;
)sql";

// File names and metadata, searched by any part of a word (three characters or more).
constexpr std::string_view STEP_27 = R"sql(
CREATE VIRTUAL TABLE media_names_fts USING fts5(path, search_text, content='media_assets', content_rowid='rowid',
  tokenize='trigram');
CREATE TRIGGER media_names_ai AFTER INSERT ON media_assets BEGIN
  INSERT INTO media_names_fts(rowid, path, search_text) VALUES (new.rowid, new.path, new.search_text);
END;
CREATE TRIGGER media_names_ad AFTER DELETE ON media_assets BEGIN
  INSERT INTO media_names_fts(media_names_fts, rowid, path, search_text)
  VALUES ('delete', old.rowid, old.path, old.search_text);
END;
CREATE TRIGGER media_names_au AFTER UPDATE OF path, search_text ON media_assets BEGIN
  INSERT INTO media_names_fts(media_names_fts, rowid, path, search_text)
  VALUES ('delete', old.rowid, old.path, old.search_text);
  INSERT INTO media_names_fts(rowid, path, search_text) VALUES (new.rowid, new.path, new.search_text);
END;
INSERT INTO media_names_fts(media_names_fts) VALUES ('rebuild');
)sql";

// Files are looked up by path alone (which file a face or a folder belongs to, across
// libraries); the only other index on path leads with the library.
constexpr std::string_view STEP_28 = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_path ON media_assets(path);
)sql";

// Japanese, Chinese and Korean lines, searched by any part of them: the lines' full-text table
// keeps a run of kana and kanji as one word, so a word inside a sentence was never found. Only
// the lines holding such a character (hiragana, katakana, CJK ideographs, Hangul syllables) are
// indexed here, each followed by two U+0001 characters so that every character of the line,
// the last two included, begins a trigram: a word of one or two characters is then found
// through the trigrams it begins (the instance table), and a trigram's position is the
// character's. Lines are never stored twice: the table keeps only its index.
//
// The names index now holds exactly what the file-name search tests (the path relative to its
// library's folder, or the file's own name for individually added files, a blank and the
// metadata text), padded the same way, so that a word of one or two characters is found
// through it too, and a word found only in a library's folder no longer makes every file of
// the library a candidate. It keeps its own copy, so that a file is always removed by row id.
constexpr std::string_view STEP_29_LINES = R"sql(
CREATE VIRTUAL TABLE utterances_cjk USING fts5(text, content='', tokenize='trigram');
CREATE VIRTUAL TABLE utterances_cjk_at USING fts5vocab(utterances_cjk, 'instance');
CREATE TRIGGER utterances_cjk_ai AFTER INSERT ON utterances
WHEN new.text GLOB '*[' || char(12352) || '-' || char(12543) || char(13312) || '-' || char(40959) || char(44032) || '-' || char(55215) || ']*' BEGIN
  INSERT INTO utterances_cjk(rowid, text) VALUES (new.rowid, new.text || char(1, 1));
END;
CREATE TRIGGER utterances_cjk_ad AFTER DELETE ON utterances
WHEN old.text GLOB '*[' || char(12352) || '-' || char(12543) || char(13312) || '-' || char(40959) || char(44032) || '-' || char(55215) || ']*' BEGIN
  INSERT INTO utterances_cjk(utterances_cjk, rowid, text) VALUES ('delete', old.rowid, old.text || char(1, 1));
END;
CREATE TRIGGER utterances_cjk_au AFTER UPDATE OF text ON utterances BEGIN
  INSERT INTO utterances_cjk(utterances_cjk, rowid, text) SELECT 'delete', old.rowid, old.text || char(1, 1)
  WHERE old.text GLOB '*[' || char(12352) || '-' || char(12543) || char(13312) || '-' || char(40959) || char(44032) || '-' || char(55215) || ']*';
  INSERT INTO utterances_cjk(rowid, text) SELECT new.rowid, new.text || char(1, 1)
  WHERE new.text GLOB '*[' || char(12352) || '-' || char(12543) || char(13312) || '-' || char(40959) || char(44032) || '-' || char(55215) || ']*';
END;
)sql";
// The lines already there, by rowid range (?1 < rowid <= ?2): the lines the triggers' GLOB
// takes, told by glob_takes_cjk_line (the GLOB itself took a third of the step on 1,000,000
// lines: it tries its character class at every character of every line).
constexpr std::string_view STEP_29_LINES_FILL = R"sql(
INSERT INTO utterances_cjk(rowid, text) SELECT rowid, text || char(1, 1) FROM utterances
WHERE rowid > ? AND rowid <= ? AND reelkit_glob_takes_cjk_line(text)
)sql";
constexpr std::string_view STEP_29_NAMES = R"sql(
DROP TRIGGER media_names_ai;
DROP TRIGGER media_names_ad;
DROP TRIGGER media_names_au;
DROP TABLE media_names_fts;
CREATE VIRTUAL TABLE media_names_fts USING fts5(name, tokenize='trigram', columnsize=0);
CREATE VIRTUAL TABLE media_names_at USING fts5vocab(media_names_fts, 'instance');
CREATE TRIGGER media_names_ai AFTER INSERT ON media_assets BEGIN
  INSERT INTO media_names_fts(rowid, name) VALUES (new.rowid, coalesce((SELECT CASE WHEN l.root_path = '(individual videos)' THEN replace(replace(new.path, char(92), '/'), rtrim(replace(new.path, char(92), '/'), replace(replace(new.path, char(92), '/'), '/', '')), '')
    ELSE substr(new.path, length(l.root_path) + 2) END FROM libraries l WHERE l.id = new.library_id), new.path)
    || ' ' || coalesce(new.search_text, '') || char(1, 1));
END;
CREATE TRIGGER media_names_ad AFTER DELETE ON media_assets BEGIN
  DELETE FROM media_names_fts WHERE rowid = old.rowid;
END;
CREATE TRIGGER media_names_au AFTER UPDATE OF path, search_text, library_id ON media_assets BEGIN
  DELETE FROM media_names_fts WHERE rowid = old.rowid;
  INSERT INTO media_names_fts(rowid, name) VALUES (new.rowid, coalesce((SELECT CASE WHEN l.root_path = '(individual videos)' THEN replace(replace(new.path, char(92), '/'), rtrim(replace(new.path, char(92), '/'), replace(replace(new.path, char(92), '/'), '/', '')), '')
    ELSE substr(new.path, length(l.root_path) + 2) END FROM libraries l WHERE l.id = new.library_id), new.path)
    || ' ' || coalesce(new.search_text, '') || char(1, 1));
END;
CREATE TRIGGER libraries_names_au AFTER UPDATE OF root_path ON libraries BEGIN
  DELETE FROM media_names_fts WHERE rowid IN (SELECT rowid FROM media_assets WHERE library_id = new.id);
  INSERT INTO media_names_fts(rowid, name) SELECT a.rowid, coalesce((SELECT CASE WHEN l.root_path = '(individual videos)' THEN replace(replace(a.path, char(92), '/'), rtrim(replace(a.path, char(92), '/'), replace(replace(a.path, char(92), '/'), '/', '')), '')
    ELSE substr(a.path, length(l.root_path) + 2) END FROM libraries l WHERE l.id = a.library_id), a.path)
    || ' ' || coalesce(a.search_text, '') || char(1, 1)
  FROM media_assets a WHERE a.library_id = new.id;
END;
)sql";
// The files already there, by rowid range.
constexpr std::string_view STEP_29_NAMES_FILL = R"sql(
INSERT INTO media_names_fts(rowid, name) SELECT a.rowid, coalesce((SELECT CASE WHEN l.root_path = '(individual videos)' THEN replace(replace(a.path, char(92), '/'), rtrim(replace(a.path, char(92), '/'), replace(replace(a.path, char(92), '/'), '/', '')), '')
    ELSE substr(a.path, length(l.root_path) + 2) END FROM libraries l WHERE l.id = a.library_id), a.path)
    || ' ' || coalesce(a.search_text, '') || char(1, 1)
FROM media_assets a WHERE a.rowid > ? AND a.rowid <= ?
)sql";

// The modification time of a file scanned while it still had a blank block (a download that
// stalled, or silence in uncompressed sound): such a file is read again once it changes, since
// its fingerprint does not see its middle.
constexpr std::string_view STEP_30 = R"sql(
ALTER TABLE media_assets ADD COLUMN blank_mtime_ns INTEGER;
)sql";
// Whether `text GLOB '*[<hiragana and katakana><CJK ideographs><Hangul syllables>]*'` (the
// triggers' test) holds, decided the way SQLite's GLOB reads the text: up to its first NUL
// byte, character by character as its own UTF-8 reader decodes them (a lead byte takes every
// continuation byte after it; what decodes below 0x80, to a surrogate or to U+FFFE/U+FFFF
// reads U+FFFD), so that malformed text is judged as the triggers judge it, and a blob as
// this library's GLOB judges one.
bool glob_takes_cjk_line(const unsigned char* z) {
  // SQLite's sqlite3Utf8Trans1: the value bits of a lead byte 0xC0..0xFF.
  static constexpr unsigned char LEAD[64] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
      12, 13, 14, 15, 0,  1,  2,  3,  4,  5,  6,  7,  0,  1,  2,  3,  0,  1,  0,  0};
  while (*z) {
    uint32_t c = *z++;
    if (c >= 0xc0) {
      c = LEAD[c - 0xc0];
      while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    if ((c >= 12352 && c <= 12543) || (c >= 13312 && c <= 40959) || (c >= 44032 && c <= 55215)) return true;
  }
  return false;
}

void glob_takes_cjk_line_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A library built so (Debian's is) has GLOB match no blob at all.
  static const bool blobs_unmatched = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (blobs_unmatched && sqlite3_value_type(argv[0]) == SQLITE_BLOB) return sqlite3_result_int(ctx, 0);
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    return sqlite3_result_error_nomem(ctx);
  }
  sqlite3_result_int(ctx, glob_takes_cjk_line(text) ? 1 : 0);
}

// The fills run range by range, so that an update over a million lines says how far it is; the
// result is the one of a single statement over each table.
void cjk_and_names(Connection& conn, const StepProgress& progress) {
  constexpr int64_t RANGE = 50000;
  auto largest = [&](const char* sql) {
    auto row = conn.query_one(sql);
    return row && !row->is_null(0) ? row->integer(0) : int64_t{0};
  };
  const int64_t lines = largest("SELECT MAX(rowid) FROM utterances");
  const int64_t files = largest("SELECT MAX(rowid) FROM media_assets");
  // A file's name costs about what a line does.
  const double total = std::max<double>(1.0, static_cast<double>(lines + files));
  auto fill = [&](std::string_view sql, int64_t upto, int64_t before) {
    Statement st(conn, std::string(sql));
    for (int64_t from = 0; from < upto; from += RANGE) {
      st.bind_all({from, std::min(from + RANGE, upto)});
      while (st.step()) {
      }
      st.reset();
      progress(static_cast<double>(before + std::min(from + RANGE, upto)) / total);
    }
  };
  if (sqlite3_create_function_v2(conn.raw(), "reelkit_glob_takes_cjk_line", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                 glob_takes_cjk_line_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    conn.raise(sqlite3_errcode(conn.raw()));
  conn.execute_script(std::string(STEP_29_LINES));
  fill(STEP_29_LINES_FILL, lines, 0);
  conn.execute_script(std::string(STEP_29_NAMES));
  fill(STEP_29_NAMES_FILL, files, lines);
}

Migration script(std::string_view sql) { return Migration{sql, {}}; }
Migration callable(void (*fn)(Connection&)) { return Migration{{}, fn}; }
Migration reporting(void (*fn)(Connection&, const StepProgress&)) { return Migration{{}, {}, fn}; }

}  // namespace

const std::vector<Migration> MIGRATIONS = {
    script(STEP_1),  script(STEP_2),  script(STEP_3),  script(STEP_4),
    script(STEP_5),  script(STEP_6),  script(STEP_7),  script(STEP_8),
    script(STEP_9),  script(STEP_10), callable(&_shared_characters), script(STEP_12),
    script(STEP_13), script(STEP_14), script(STEP_15), script(STEP_16),
    script(STEP_17), script(STEP_18), callable(&_add_missing_20_oct), script(STEP_20),
    script(STEP_21), script(STEP_22), callable(&_group_series), script(STEP_24),
    script(STEP_25), script(STEP_26), script(STEP_27), script(STEP_28),
    reporting(&cjk_and_names), script(STEP_30),
};

}  // namespace reelkit::index
