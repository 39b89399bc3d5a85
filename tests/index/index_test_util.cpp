#include "tests/index/index_test_util.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "reelkit/index/database.h"

#include "reelkit/index/migrations.h"

namespace reelkit::index::testing {

void TempDirTest::SetUp() {
  scratch_ = std::make_unique<reelkit::testing::Scratch>("rk-index");
  dir_ = scratch_->root();
}

void TempDirTest::TearDown() { scratch_.reset(); }

Connection open_file(const fs::path& path) {
  Connection::OpenOptions o;
  o.busy_timeout_s = 5;
  o.implicit_transactions = true;
  o.foreign_keys = true;
  return Connection::open(path, o);
}

void make_file_at_version(const fs::path& path, int n) {
  Connection conn = open_file(path);
  std::vector<Migration> first(MIGRATIONS.begin(), MIGRATIONS.begin() + n);
  migrate(conn, first);
}

int64_t count(Connection& conn, const std::string& sql, const std::vector<Value>& params) {
  auto row = conn.query_one(sql, params);
  return row ? row->integer(0) : 0;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string value_text(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) {
    std::ostringstream ss;
    ss.precision(17);
    ss << *p;
    return ss.str();
  }
  if (auto p = std::get_if<std::string>(&v)) return "'" + *p + "'";
  return "blob:" + std::to_string(std::get<Blob>(v).bytes.size());
}

std::string collapse_spaces(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "fts5(text, content='utterances', tokenize='porter unicode61')" -> its arguments.
std::vector<std::string> fts_arguments(const std::string& sql) {
  auto open = sql.find('(');
  auto close = sql.rfind(')');
  std::string inner = sql.substr(open + 1, close - open - 1);
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  for (char c : inner) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      args.push_back(collapse_spaces(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  args.push_back(collapse_spaces(cur));
  return args;
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::string describe_schema(Connection& conn) {
  std::vector<std::string> tables, virtuals;
  for (const Row& r : conn.query("PRAGMA table_list")) {
    std::string name = r.text("name");
    if (r.text("schema") != "main" || name.rfind("sqlite_", 0) == 0) continue;
    if (r.text("type") == "table") tables.push_back(name);
    if (r.text("type") == "virtual") virtuals.push_back(name);
  }
  std::sort(tables.begin(), tables.end());
  std::vector<std::string> out;
  std::vector<std::string> indexes;
  for (const auto& t : tables) {
    out.push_back("table " + t);
    for (const Row& c : conn.query("PRAGMA table_info(" + t + ")")) {
      out.push_back("  column " + c.text("name") + " " + c.text("type") + " notnull=" + c.text("notnull") +
                    " default=" + c.text("dflt_value") + " pk=" + c.text("pk"));
    }
    std::vector<std::string> uniques, fks;
    for (const Row& ix : conn.query("PRAGMA index_list(" + t + ")")) {
      std::string name = ix.text("name");
      std::vector<std::string> cols;
      for (const Row& ic : conn.query("PRAGMA index_info(" + name + ")")) cols.push_back(ic.text("name"));
      std::string list;
      for (size_t i = 0; i < cols.size(); ++i) list += (i ? ", " : "") + cols[i];
      if (ix.text("origin") == "u") uniques.push_back("  unique (" + list + ")");
      const bool read_only_aid = std::find(READ_INDEXES.begin(), READ_INDEXES.end(), name) != READ_INDEXES.end();
      if (ix.text("origin") == "c" && !read_only_aid) {
        std::string line = "index " + name + " on " + t + " (" + list + ")";
        if (ix.integer("partial")) {
          auto sql = conn.query_one("SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?", {name});
          std::string text = collapse_spaces(sql->text(0));
          auto w = lower_ascii(text).find(" where ");
          line += " where " + text.substr(w + 7);
        }
        indexes.push_back(line);
      }
    }
    for (const Row& fk : conn.query("PRAGMA foreign_key_list(" + t + ")"))
      fks.push_back("  foreign key " + fk.text("from") + " -> " + fk.text("table") + "(" + fk.text("to") +
                    ") on delete " + fk.text("on_delete"));
    std::sort(uniques.begin(), uniques.end());
    std::sort(fks.begin(), fks.end());
    out.insert(out.end(), uniques.begin(), uniques.end());
    out.insert(out.end(), fks.begin(), fks.end());
  }
  std::sort(indexes.begin(), indexes.end());
  out.insert(out.end(), indexes.begin(), indexes.end());
  std::sort(virtuals.begin(), virtuals.end());
  for (const auto& v : virtuals) {
    auto sql = conn.query_one("SELECT sql FROM sqlite_schema WHERE name = ?", {v});
    std::string line = "fulltext " + v;
    std::string options;
    for (const auto& a : fts_arguments(sql->text(0))) {
      auto eq = a.find('=');
      if (eq == std::string::npos)
        line += " (" + a + ")";
      else
        options += " " + collapse_spaces(a.substr(0, eq)) + "=" + unquote(collapse_spaces(a.substr(eq + 1)));
    }
    out.push_back(line + options);
  }
  std::vector<std::string> triggers;
  for (const Row& r : conn.query("SELECT name, tbl_name, sql FROM sqlite_schema WHERE type = 'trigger'")) {
    std::string head = lower_ascii(collapse_spaces(r.text("sql")));
    auto after = head.find(" after ");
    auto on = head.find(" on ");
    triggers.push_back("trigger " + r.text("name") + " after " + head.substr(after + 7, on - after - 7) + " on " +
                       r.text("tbl_name"));
  }
  std::sort(triggers.begin(), triggers.end());
  out.insert(out.end(), triggers.begin(), triggers.end());
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::string dump_rows(Connection& conn) {
  std::string out;
  std::vector<std::string> tables;
  for (const Row& r : conn.query("PRAGMA table_list"))
    if (r.text("schema") == "main" && r.text("type") == "table" && r.text("name").rfind("sqlite_", 0) != 0)
      tables.push_back(r.text("name"));
  std::sort(tables.begin(), tables.end());
  for (const auto& t : tables) {
    out += "[" + t + "]\n";
    for (const Row& r : conn.query("SELECT rowid, * FROM " + t + " ORDER BY rowid")) {
      for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + value_text(r.at(i));
      out += "\n";
    }
  }
  return out;
}

}  // namespace reelkit::index::testing
