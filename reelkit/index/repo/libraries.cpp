/*
 * Reads and writes library rows and the picked files, labels and face data that belong to them.
 * The writers here that take folders or files as filesystem paths store them through
 * canonical_text, so two spellings of one place meet in one row, and labels pass through
 * clean_label in the same way. Functions that return a Library write first and then read the row
 * back with get_library, so its counts and column defaults come from the database. Several
 * functions run more than one statement and rely on the caller's transaction to tie them together.
 */
#include "reelkit/index/repo/libraries.h"

#include <system_error>

#include "reelkit/index/repo/rows.h"
#include "reelkit/util/names.h"
#include "reelkit/util/text.h"

namespace reelkit::index {
namespace {

using repo_detail::Batch;
using repo_detail::library_from;
using repo_detail::opt;

// LEFT JOIN keeps a library without files, and COUNT(a.id) skips its null row and gives 0. The
// CASE has no ELSE, so other statuses become null and are not counted: three files, one of them in
// error, give 3 and 1. GROUP BY also matters for an unknown id: a bare aggregate would return one
// row even then, and get_library could not report none.
constexpr const char* kLibrarySql =
    "SELECT l.*, COUNT(a.id) AS asset_count, COUNT(CASE WHEN a.status = 'error' THEN 1 END) AS unreadable_count "
    "FROM libraries l "
    "LEFT JOIN media_assets a ON a.library_id = l.id WHERE l.id = ? GROUP BY l.id";

// Counted in code points, not bytes, because clean_label cuts the decoded text.
constexpr size_t kLabelMax = 120;

// Python's str.isspace(): the separators str.split() breaks on.
bool is_py_space(char32_t c) {
  // The ranges are exact: U+200B, the zero-width space, lies just past 0x200A and counts as an
  // ordinary character.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Path.resolve(): absolute, links followed, "." and ".." resolved; a missing tail is kept.
std::string canonical_text(const std::filesystem::path& p) {
  // The error_code overloads report a filesystem failure instead of throwing, and each failure has
  // a fallback: first the path as given, then a normal form made from the text alone, in which
  // links are not followed.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::filesystem::path c = std::filesystem::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  // A trailing slash would make "/a/b/" and "/a/b" two different roots, so it goes; the size check
  // keeps "/" itself from becoming empty.
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string last_component(const std::string& canonical) {
  auto pos = canonical.find_last_of('/');
  return pos == std::string::npos ? canonical : canonical.substr(pos + 1);
}

// The name a library takes from its folder: the folder's last part without the characters a
// name may not hold (a folder may be named with a direction override, or with a filler only);
// when nothing of it shows, the nearest folder above it that shows something; the root itself
// when none does.
std::string name_from_folder(const std::string& canonical) {
  // Each round drops the last part: if the end of "/media/Show/x" shows nothing, rest becomes
  // "/media/Show" and the name is "Show". For "/x" the cut leaves an empty text, which ends the
  // loop.
  std::string rest = canonical;
  while (!rest.empty()) {
    std::string name = util::strip(util::without_unfit(last_component(rest)));
    if (!util::shows_nothing(name)) return name;
    auto pos = rest.find_last_of('/');
    if (pos == std::string::npos) break;
    rest.resize(pos);
  }
  return canonical;
}

}  // namespace

std::optional<Library> get_library(Connection& conn, const std::string& lib_id) {
  auto row = conn.query_one(kLibrarySql, {lib_id});
  if (!row) return std::nullopt;
  return library_from(*row);
}

std::vector<Library> list_libraries(Connection& conn) {
  // real_faces is an EXISTS subquery because joining faces would repeat a file's row once per face
  // and inflate both counts.
  auto rows = conn.query(
      "SELECT l.*, COUNT(a.id) AS asset_count, COUNT(CASE WHEN a.status = 'error' THEN 1 END) AS unreadable_count, "
      "EXISTS (SELECT 1 FROM media_assets m JOIN faces f ON f.asset_id = m.id "
      "WHERE m.library_id = l.id AND m.footage = 'live') AS real_faces "
      "FROM libraries l LEFT JOIN media_assets a ON a.library_id = l.id "
      "GROUP BY l.id ORDER BY l.created_at, l.rowid");
  std::vector<Library> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(library_from(r));
  return out;
}

bool faces_off(Connection& conn, const std::string& lib_id) {
  auto row = conn.query_one("SELECT faces_off FROM libraries WHERE id = ?", {lib_id});
  // An unknown library and a null flag both read as false, so false does not prove that the
  // library exists.
  if (!row || row->is_null(0)) return false;
  return row->integer(0) != 0;
}

std::vector<std::string> delete_face_data(Connection& conn, const std::string& lib_id) {
  // Picture paths and group ids must be read before the DELETE below, since the face rows are the
  // only place they are taken from.
  std::vector<std::string> crops;
  for (const auto& r : conn.query(
           "SELECT crop_path FROM faces "
           "WHERE asset_id IN (SELECT id FROM media_assets WHERE library_id = ?)",
           {lib_id})) {
    crops.push_back(r.text(0));
  }
  std::vector<std::string> groups;
  for (const auto& r : conn.query(
           "SELECT DISTINCT character_id FROM faces "
           "WHERE asset_id IN (SELECT id FROM media_assets WHERE library_id = ?) "
           "AND character_id IS NOT NULL",
           {lib_id})) {
    groups.push_back(r.text(0));
  }
  conn.execute(
      "DELETE FROM faces WHERE asset_id IN (SELECT id FROM media_assets WHERE library_id = ?)",
      {lib_id});
  if (!groups.empty()) {
    // A group may also hold faces from another library, so each one is checked again after the
    // delete: it goes only if no face is left anywhere and it has no cast link. The id is bound
    // twice, once for each placeholder.
    Batch del(conn,
              "DELETE FROM characters WHERE id = ? AND cast_id IS NULL "
              "AND NOT EXISTS (SELECT 1 FROM faces WHERE character_id = ?)");
    for (const auto& g : groups) del.run({g, g});
  }
  conn.execute(
      "DELETE FROM asset_stages WHERE stage = 'characters' "
      "AND asset_id IN (SELECT id FROM media_assets WHERE library_id = ?)",
      {lib_id});
  conn.execute("UPDATE libraries SET steps_recipe = NULL WHERE id = ?", {lib_id});
  return crops;
}

bool delete_library(Connection& conn, const std::string& lib_id) {
  return conn.execute("DELETE FROM libraries WHERE id = ?", {lib_id}) > 0;
}

Library create_library(Connection& conn, const std::filesystem::path& root,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& show_label) {
  const std::string root_text = canonical_text(root);
  const auto label = clean_label(show_label);
  // An existing library is matched by its root alone, and a name passed for it is ignored.
  if (auto row = conn.query_one("SELECT id FROM libraries WHERE root_path = ?", {root_text})) {
    const std::string id = row->text(0);
    // A blank label is no request to clear one: only a label with words is applied.
    // set_show_label cleans; the raw text goes in, since cleaning twice would trim a blank the
    // cut left at the end.
    if (label) set_show_label(conn, id, show_label);
    return *get_library(conn, id);
  }
  const std::string id = new_id();
  // A given name is stored as it stands; an empty one counts as not given.
  const std::string shown = (name && !name->empty()) ? *name : name_from_folder(root_text);
  conn.execute("INSERT INTO libraries (id, name, root_path, show_label) VALUES (?, ?, ?, ?)",
               {id, shown, root_text, opt(label)});
  return *get_library(conn, id);
}

std::optional<Library> move_library(Connection& conn, const std::string& lib_id,
                                    const std::filesystem::path& root) {
  // Only the root changes: paths already stored for the library's files are not rewritten here.
  conn.execute("UPDATE libraries SET root_path = ? WHERE id = ?", {canonical_text(root), lib_id});
  return get_library(conn, lib_id);
}

Library files_library(Connection& conn) {
  // Found by kind rather than by path, so later calls return the row that the first one inserted.
  if (auto row = conn.query_one("SELECT id FROM libraries WHERE kind = 'files' LIMIT 1")) {
    return *get_library(conn, row->text(0));
  }
  const std::string id = new_id();
  conn.execute(
      "INSERT INTO libraries (id, name, root_path, kind) VALUES (?, 'Individual videos', ?, 'files')",
      {id, std::string(FILES_LIBRARY_ROOT)});
  return *get_library(conn, id);
}

int64_t add_library_files(Connection& conn, const std::string& lib_id,
                          const std::vector<std::filesystem::path>& paths,
                          const std::optional<std::string>& show_label) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  int64_t added = 0;
  {
    Batch ins(conn,
              "INSERT INTO library_files (library_id, path) VALUES (?, ?) "
              "ON CONFLICT (library_id, path) DO NOTHING");
    for (const auto& p : paths) {
      // The canonical text is both stored and kept for the label step, so the two match exactly. A
      // path given twice adds 1, as its second insert hits the conflict and changes nothing.
      texts.push_back(canonical_text(p));
      added += ins.run({lib_id, texts.back()});
    }
  }
  const auto label = clean_label(show_label);
  // Runs after the inserts so that new rows get the label too. An empty list still counts as a
  // list, so it labels nothing rather than the whole library.
  if (label) set_show_label(conn, lib_id, show_label, texts);
  return added;
}

std::vector<std::string> library_files(Connection& conn, const std::string& lib_id) {
  std::vector<std::string> out;
  for (const auto& r : conn.query(
           "SELECT path FROM library_files WHERE library_id = ? ORDER BY added_at, path",
           {lib_id})) {
    out.push_back(r.text(0));
  }
  return out;
}

bool remove_library_file(Connection& conn, const std::string& lib_id, const std::string& path) {
  const bool listed =
      conn.execute("DELETE FROM library_files WHERE library_id = ? AND path = ?", {lib_id, path}) > 0;
  // Runs even when the path was not listed, so an indexed row can go while the result is false.
  // The path is compared as given and must equal the stored canonical text.
  conn.execute("DELETE FROM media_assets WHERE library_id = ? AND path = ?", {lib_id, path});
  return listed;
}

std::optional<std::string> clean_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  const std::u32string in = util::to_u32(*label);
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : in) {
    if (is_py_space(c)) {
      // A blank is only noted here and written when another character follows, which drops leading
      // and trailing runs: "  The \t Show " becomes "The Show".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  // Cutting after the runs are collapsed keeps dropped blanks from using up the limit, and cutting
  // code points cannot split a UTF-8 sequence.
  if (out.size() > kLabelMax) out.resize(kLabelMax);
  if (out.empty()) return std::nullopt;
  return util::from_u32(out);
}

int64_t set_show_label(Connection& conn, const std::string& lib_id,
                       const std::optional<std::string>& label,
                       const std::optional<std::vector<std::string>>& paths) {
  // Here a missing or blank label clears the stored one, unlike in create_library and
  // add_library_files, which skip the call.
  const Value value = opt(clean_label(label));
  if (!paths) {
    conn.execute("UPDATE libraries SET show_label = ? WHERE id = ?", {value, lib_id});
    conn.execute("UPDATE library_files SET show_label = ? WHERE library_id = ?", {value, lib_id});
    return conn.execute("UPDATE media_assets SET show_label = ? WHERE library_id = ?",
                        {value, lib_id});
  }
  if (paths->empty()) return 0;
  Batch listed(conn, "UPDATE library_files SET show_label = ? WHERE library_id = ? AND path = ?");
  Batch indexed(conn, "UPDATE media_assets SET show_label = ? WHERE library_id = ? AND path = ?");
  int64_t changed = 0;
  for (const auto& p : *paths) {
    listed.run({value, lib_id, p});
    // Only indexed rows are counted; a file that is listed but not yet indexed gets its label
    // without adding to the result.
    changed += indexed.run({value, lib_id, p});
  }
  return changed;
}

}  // namespace reelkit::index
