// Writes the schema a new index is made with, as C++ source: every schema step applied to an
// empty database, then the result read back whole (its tables, then indexes, views and
// triggers, and the rows the steps left, full-text tables' own included). A new index then
// takes one script instead of every step again: each column a step adds makes SQLite read the
// whole schema again, which cost a new index some 40 ms.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reelkit/index/migrations.h"
#include "reelkit/index/schema.h"
#include "reelkit/index/sqlite.h"

namespace {

using reelkit::index::Connection;
using reelkit::index::Row;

constexpr const char* DELIMITER = "new_index";

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The rows of `table` as INSERT statements, each value written by SQLite's quote().
std::string rows_of(Connection& conn, const std::string& table) {
  std::vector<std::string> columns;
  for (const Row& r : conn.query("SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0", {table}))
    columns.push_back(r.text(0));
  if (columns.empty()) return {};
  std::string select = "SELECT ";
  std::string names;
  for (size_t i = 0; i < columns.size(); ++i) {
    select += (i ? " || ',' || " : "") + std::string("quote(") + quoted_name(columns[i]) + ")";
    names += (i ? ", " : "") + quoted_name(columns[i]);
  }
  select += " FROM " + quoted_name(table);
  std::string out;
  for (const Row& r : conn.query(select))
    out += "INSERT INTO " + quoted_name(table) + " (" + names + ") VALUES (" + r.text(0) + ");\n";
  return out;
}

std::string snapshot(Connection& conn) {
  std::set<std::string> shadow, virtual_tables;
  for (const Row& r : conn.query("SELECT name, type FROM pragma_table_list WHERE schema = 'main'")) {
    if (r.text(1) == "shadow") shadow.insert(r.text(0));
    if (r.text(1) == "virtual") virtual_tables.insert(r.text(0));
  }
  std::string script;
  std::vector<std::string> tables;
  for (const char* type : {"table", "index", "view", "trigger"}) {
    for (const Row& r : conn.query("SELECT name, sql FROM sqlite_schema WHERE type = ? AND sql IS NOT NULL "
                                   "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                                   {std::string(type)})) {
      const std::string name = r.text(0);
      if (shadow.count(name)) continue;  // made by its full-text table
      script += r.text(1) + ";\n";
      if (std::string(type) == "table" && !virtual_tables.count(name)) tables.push_back(name);
    }
  }
  // The full-text tables' own rows (their settings and structure) as the steps left them.
  for (const auto& name : shadow) {
    script += "DELETE FROM " + quoted_name(name) + ";\n";
    script += rows_of(conn, name);
  }
  for (const auto& name : tables) script += rows_of(conn, name);
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  // The build runs it with the file to write; anything else gets the usage, and writes nothing.
  const char* usage = "usage: %s OUTPUT\nWrites the schema a new index is made with, as C++ source, to OUTPUT.\n";
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::printf(usage, argv[0]);
    return 0;
  }
  if (argc != 2 || first.empty() || first[0] == '-') {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  try {
    Connection conn = Connection::open_memory();
    const int version = reelkit::index::migrate(conn);
    const std::string script = snapshot(conn);
    if (script.find(std::string(")") + DELIMITER + "\"") != std::string::npos) {
      std::fprintf(stderr, "the schema holds the text that ends the snapshot's string\n");
      return 1;
    }
    std::ostringstream out;
    out << "// Made by the build (reelkit/index/snapshot) from the schema steps: do not edit.\n"
        << "inline constexpr int NEW_INDEX_VERSION = " << version << ";\n"
        << "inline constexpr std::string_view NEW_INDEX_SQL = R\"" << DELIMITER << "(\n"
        << script << ")" << DELIMITER << "\";\n";
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
