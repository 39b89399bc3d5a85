#include "reelkit/index/migrations.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/util/text.h"

namespace reelkit::index {

namespace {

// Pragmas go through execute_script: it never opens an implicit transaction, and
// foreign_keys is silently ignored inside one.
void pragma(Connection& conn, const std::string& text) { conn.execute_script(text); }

void run_script_step(Connection& conn, std::string_view sql, int n, const std::function<void()>& before_commit = {}) {
  std::string text = "BEGIN;\n";
  text += sql;
  text += "\nPRAGMA user_version = " + std::to_string(n) + ";";
  try {
    conn.execute_script(text);
    if (before_commit) before_commit();
    conn.execute_script("COMMIT");
  } catch (...) {
    if (conn.in_transaction()) conn.rollback();
    throw;
  }
}

void run_callable_step(Connection& conn, const Migration& step, int n, const StepProgress& progress,
                       const std::function<void()>& before_commit) {
  // With foreign keys off, rebuilding a table leaves the rows that point at it alone.
  pragma(conn, "PRAGMA foreign_keys=OFF");
  try {
    conn.execute_script("BEGIN");
    if (step.call_reporting)
      step.call_reporting(conn, progress ? progress : StepProgress([](double) {}));
    else
      step.call(conn);
    conn.execute_script("PRAGMA user_version = " + std::to_string(n));
    if (before_commit) before_commit();
    conn.execute_script("COMMIT");
  } catch (...) {
    try {
      if (conn.in_transaction()) conn.execute_script("ROLLBACK");
    } catch (...) {
    }
    pragma(conn, "PRAGMA foreign_keys=ON");
    throw;
  }
  pragma(conn, "PRAGMA foreign_keys=ON");
}

struct Character {
  std::string id;
  std::string name;
  std::optional<std::string> auto_tag;
  bool renamed = false;
  bool hidden = false;
  std::string source;
  int64_t faces = 0;
};

bool has_tag(const Character& c) { return c.auto_tag && !c.auto_tag->empty(); }

void rebuild_characters_without_library(Connection& conn) {
  conn.execute(
      "CREATE TABLE characters_new ("
      " id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " auto_tag TEXT,"
      " source TEXT NOT NULL,"
      " hidden INTEGER NOT NULL DEFAULT 0,"
      " merged_into TEXT REFERENCES characters(id) ON DELETE SET NULL,"
      " renamed INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
  conn.execute(
      "INSERT INTO characters_new (id, name, auto_tag, source, hidden, merged_into, renamed, created_at)"
      " SELECT id, name, auto_tag, source, hidden, merged_into, renamed, created_at FROM characters");
  conn.execute("DROP TABLE characters");
  conn.execute("ALTER TABLE characters_new RENAME TO characters");
  conn.execute("CREATE INDEX idx_characters_tag ON characters(auto_tag)");
}

std::vector<Character> read_live_characters(Connection& conn) {
  std::vector<Character> out;
  for (const Row& r : conn.query(
           "SELECT c.id, c.name, c.auto_tag, c.renamed, c.hidden, c.source,"
           " (SELECT COUNT(*) FROM faces f WHERE f.character_id = c.id) AS n"
           " FROM characters c WHERE c.merged_into IS NULL ORDER BY c.rowid")) {
    Character c;
    c.id = r.text("id");
    c.name = r.text("name");
    c.auto_tag = r.opt_text("auto_tag");
    c.renamed = r.integer("renamed") != 0;
    c.hidden = r.integer("hidden") != 0;
    c.source = r.text("source");
    c.faces = r.integer("n");
    out.push_back(std::move(c));
  }
  return out;
}

struct Group {
  std::string key;
  std::vector<Character> members;
  bool removed = false;
  size_t joined_into = 0;  // where its members went, when removed
};

// Groups of characters that must become one: same case-folded name (only names a user gave or
// the tagger made), then groups sharing a tagger tag join the first group that showed it.
std::vector<Group> group_duplicates(const std::vector<Character>& live) {
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_key;
  for (const Character& c : live) {
    if (!c.renamed && c.source != "tag") continue;
    std::string key = util::casefold(c.name);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      by_key.emplace(key, groups.size());
      groups.push_back(Group{key, {c}});
    } else {
      groups[it->second].members.push_back(c);
    }
  }
  // A tag recorded for a group that later moved names the group that received it.
  auto resolve = [&](size_t g) {
    while (groups[g].removed) g = groups[g].joined_into;
    return g;
  };
  std::unordered_map<std::string, size_t> tag_owner;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t m = 0; m < groups[g].members.size(); ++m) {
      const Character& c = groups[g].members[m];
      if (!has_tag(c)) continue;
      auto it = tag_owner.find(*c.auto_tag);
      if (it == tag_owner.end()) {
        tag_owner.emplace(*c.auto_tag, g);
        continue;
      }
      size_t target = resolve(it->second);
      if (target == g) continue;
      auto& dest = groups[target].members;
      dest.insert(dest.end(), groups[g].members.begin(), groups[g].members.end());
      groups[g].members.clear();
      groups[g].removed = true;
      groups[g].joined_into = target;
      break;
    }
  }
  return groups;
}

void merge_group(Connection& conn, const Group& group) {
  const auto& members = group.members;
  auto rank = [](const Character& c) { return std::make_tuple(c.renamed, !c.hidden, c.faces); };
  size_t keep_i = 0;
  for (size_t i = 1; i < members.size(); ++i)
    if (rank(members[i]) > rank(members[keep_i])) keep_i = i;
  const Character& keep = members[keep_i];
  for (const Character& other : members) {
    if (other.id == keep.id) continue;
    conn.execute("UPDATE faces SET character_id = ? WHERE character_id = ?", {keep.id, other.id});
    conn.execute("UPDATE characters SET merged_into = ? WHERE merged_into = ?", {keep.id, other.id});
    conn.execute("UPDATE characters SET merged_into = ?, hidden = 1 WHERE id = ?", {keep.id, other.id});
  }
  bool any_visible = std::any_of(members.begin(), members.end(), [](const Character& c) { return !c.hidden; });
  if (any_visible) conn.execute("UPDATE characters SET hidden = 0 WHERE id = ?", {keep.id});
  if (!has_tag(keep)) {
    Value tag = Null{};
    for (const Character& c : members)
      if (has_tag(c)) {
        tag = *c.auto_tag;
        break;
      }
    conn.execute("UPDATE characters SET auto_tag = ? WHERE id = ?", {tag, keep.id});
  }
}

void number_unknown_characters(Connection& conn) {
  static const std::string PREFIX = "Unknown character ";
  std::unordered_set<std::string> seen;
  for (const Row& r :
       conn.query("SELECT id, name FROM characters WHERE merged_into IS NULL ORDER BY created_at, id")) {
    std::string name = r.text("name");
    if (seen.count(name) && name.rfind(PREFIX, 0) == 0) {
      int k = 1;
      while (seen.count(PREFIX + std::to_string(k))) ++k;
      name = PREFIX + std::to_string(k);
      conn.execute("UPDATE characters SET name = ? WHERE id = ?", {name, r.text("id")});
    }
    seen.insert(name);
  }
}

struct MissingColumn {
  const char* table;
  const char* column;
  const char* declaration;
};

constexpr MissingColumn MISSING_20_OCT[] = {
    {"cast_members", "image_url", "TEXT"},
    {"media_assets", "edit_copy", "TEXT"},
    {"libraries", "audio_pref", "TEXT NOT NULL DEFAULT 'original'"},
    {"utterances", "voice", "TEXT"},
};

}  // namespace

int user_version(Connection& conn) {
  auto row = conn.query_one("PRAGMA user_version");
  return row ? static_cast<int>(row->integer(0)) : 0;
}

std::set<std::string> _columns(Connection& conn, const std::string& table) {
  std::set<std::string> names;
  for (const Row& r : conn.query("PRAGMA table_info(" + table + ")")) names.insert(r.text(1));
  return names;
}

void make_schema(Connection& conn, std::string_view script, int version) { run_script_step(conn, script, version); }

int migrate(Connection& conn, const std::vector<Migration>& steps, const StepProgress& progress,
            const std::function<void()>& before_commit) {
  const int current = user_version(conn);
  const size_t first = static_cast<size_t>(std::max(current, 0));
  const double pending = first < steps.size() ? static_cast<double>(steps.size() - first) : 1.0;
  for (size_t i = first; i < steps.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    const double before = static_cast<double>(i - first);
    StepProgress within;
    if (progress) {
      progress(before / pending);
      within = [&progress, before, pending](double done) { progress((before + done) / pending); };
    }
    if (steps[i].is_callable())
      run_callable_step(conn, steps[i], n, within, before_commit);
    else
      run_script_step(conn, steps[i].sql, n, before_commit);
  }
  if (progress && first < steps.size()) progress(1.0);
  return static_cast<int>(steps.size());
}

void _shared_characters(Connection& conn) {
  rebuild_characters_without_library(conn);
  std::vector<Group> groups = group_duplicates(read_live_characters(conn));
  for (const Group& g : groups)
    if (!g.removed && g.members.size() >= 2) merge_group(conn, g);
  number_unknown_characters(conn);
}

void _add_missing_20_oct(Connection& conn) {
  for (const MissingColumn& m : MISSING_20_OCT) {
    if (_columns(conn, m.table).count(m.column)) continue;
    conn.execute(std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " + m.declaration);
  }
  conn.execute(
      "CREATE TABLE IF NOT EXISTS voices ("
      " id TEXT PRIMARY KEY,"
      " asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,"
      " lines INTEGER NOT NULL,"
      " centre BLOB,"
      " model TEXT,"
      " character_id TEXT REFERENCES characters(id) ON DELETE SET NULL,"
      " confidence REAL)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_voices_asset ON voices(asset_id)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS test_searches ("
      " id TEXT PRIMARY KEY,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
      " query TEXT NOT NULL,"
      " kind TEXT NOT NULL,"
      " asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,"
      " start_sec REAL NOT NULL,"
      " end_sec REAL NOT NULL)");
}

int64_t regroup_series(Connection& conn, const std::optional<std::string>& library_id) {
  std::vector<std::string> libraries;
  if (library_id) {
    libraries.push_back(*library_id);
  } else {
    for (const Row& r : conn.query("SELECT DISTINCT library_id FROM media_assets"))
      libraries.push_back(r.text(0));
  }
  int64_t changed = 0;
  for (const std::string& lib : libraries) {
    std::vector<std::string> shows;
    for (const Row& r :
         conn.query("SELECT DISTINCT show FROM media_assets WHERE library_id = ? AND show IS NOT NULL", {lib}))
      shows.push_back(r.text(0));
    std::stable_sort(shows.begin(), shows.end(), [](const std::string& a, const std::string& b) {
      return util::char_count(a) < util::char_count(b);
    });
    std::vector<std::string> folded;
    std::vector<size_t> lengths;
    folded.reserve(shows.size());
    lengths.reserve(shows.size());
    for (const auto& s : shows) {
      folded.push_back(util::casefold(s));
      lengths.push_back(util::char_count(s));
    }
    for (size_t i = 0; i < shows.size(); ++i) {
      // Only a shorter name can be a base: folding may lengthen a name ("\u00df" reads "ss"),
      // so the folded prefix test alone would let a longer name swallow a shorter show.
      for (size_t j = 0; j < shows.size() && lengths[j] < lengths[i]; ++j) {
        const std::string prefix = folded[j] + " ";
        if (folded[i].size() >= prefix.size() && folded[i].compare(0, prefix.size(), prefix) == 0) {
          changed += conn.execute("UPDATE media_assets SET show = ? WHERE library_id = ? AND show = ?",
                                  {shows[j], lib, shows[i]});
          break;
        }
      }
    }
  }
  return changed;
}

void _group_series(Connection& conn) { regroup_series(conn); }

}  // namespace reelkit::index
