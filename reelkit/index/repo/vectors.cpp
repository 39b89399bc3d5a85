#include "reelkit/index/repo/vectors.h"

#include <stdexcept>

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {
namespace {

using repo_detail::Batch;
using repo_detail::blob;
using repo_detail::opt;

// The two tables whose vectors a scan stage saves, each with its fixed statement.
const char* save_statement(const std::string& table) {
  if (table == "utterances") return "UPDATE utterances SET vec = ?, vec_model = ? WHERE id = ?";
  if (table == "shots") return "UPDATE shots SET caption_vec = ?, vec_model = ? WHERE id = ?";
  throw std::out_of_range("no text vectors are stored in table '" + table + "'");
}

std::vector<TextToEmbed> texts_of(Connection& conn, const char* sql, const std::string& asset_id,
                                  const std::string& model) {
  std::vector<TextToEmbed> out;
  Statement st(conn, sql);
  st.bind(1, asset_id).bind(2, model);
  while (st.step()) {
    Row r = st.row();
    out.push_back({r.text(0), r.text(1)});
  }
  return out;
}

}  // namespace

std::vector<Asset> assets_missing_vectors(Connection& conn, const std::string& lib_id,
                                          const std::string& model) {
  return repo_detail::assets_of(
      conn,
      "SELECT a.* FROM media_assets a WHERE a.library_id = ? AND ("
      "EXISTS (SELECT 1 FROM utterances u WHERE u.asset_id = a.id "
      "AND (u.vec IS NULL OR u.vec_model IS NOT ?)) OR "
      "EXISTS (SELECT 1 FROM shots s WHERE s.asset_id = a.id AND s.caption IS NOT NULL "
      "AND (s.caption_vec IS NULL OR s.vec_model IS NOT ?))) ORDER BY a.path",
      {lib_id, model, model});
}

std::pair<std::vector<TextToEmbed>, std::vector<TextToEmbed>> texts_missing_vectors(
    Connection& conn, const std::string& asset_id, const std::string& model) {
  auto lines = texts_of(conn,
                        "SELECT id, text FROM utterances WHERE asset_id = ? "
                        "AND (vec IS NULL OR vec_model IS NOT ?)",
                        asset_id, model);
  auto shots = texts_of(conn,
                        "SELECT id, caption FROM shots WHERE asset_id = ? AND caption IS NOT NULL "
                        "AND (caption_vec IS NULL OR vec_model IS NOT ?)",
                        asset_id, model);
  return {std::move(lines), std::move(shots)};
}

std::pair<int64_t, int64_t> texts_with_vectors(Connection& conn, const std::string& asset_id,
                                               const std::string& model) {
  auto count = [&](const char* sql) {
    auto row = conn.query_one(sql, {asset_id, model});
    return row ? row->integer(size_t{0}) : int64_t{0};
  };
  return {count("SELECT COUNT(*) FROM utterances WHERE asset_id = ? AND vec IS NOT NULL AND vec_model = ?"),
          count("SELECT COUNT(*) FROM shots WHERE asset_id = ? AND caption IS NOT NULL "
                "AND caption_vec IS NOT NULL AND vec_model = ?")};
}

void save_vectors(Connection& conn, const std::string& table, const std::vector<VectorRow>& rows,
                  const std::string& model) {
  const char* sql = save_statement(table);
  if (rows.empty()) return;
  Batch upd(conn, sql);
  for (const auto& r : rows) upd.run({blob(r.vec), model, r.id});
}

void replace_moments(Connection& conn, const std::string& asset_id,
                     const std::vector<MomentRow>& rows) {
  conn.execute("DELETE FROM moments WHERE asset_id = ?", {asset_id});
  if (rows.empty()) return;
  Batch ins(conn,
            "INSERT INTO moments (id, asset_id, start_sec, end_sec, shot_id, text, model, vec, "
            "vec_model) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.run({new_id(), asset_id, r.start_sec, r.end_sec, opt(r.shot_id), r.text, r.model,
             blob(r.vec), opt(r.vec_model)});
  }
}

std::vector<SemanticRow> semantic_rows(Connection& conn, const std::string& model) {
  std::vector<SemanticRow> out;
  Statement st(conn,
               "SELECT 'utt' AS src, u.id AS id, u.asset_id AS asset_id, u.start_sec AS start_sec, "
               "u.end_sec AS end_sec, u.text AS text, u.source AS source, u.language AS language, "
               "u.vec AS vec, a.library_id AS library_id, a.path AS path, NULL AS shot_id "
               "FROM utterances u JOIN media_assets a ON a.id = u.asset_id "
               "WHERE u.vec IS NOT NULL AND u.vec_model = ? "
               "UNION ALL "
               "SELECT 'shot', s.id, s.asset_id, s.start_sec, s.end_sec, s.caption, 'description', "
               "NULL, s.caption_vec, a.library_id, a.path, s.id "
               "FROM shots s JOIN media_assets a ON a.id = s.asset_id "
               "WHERE s.caption_vec IS NOT NULL AND s.vec_model = ? "
               "UNION ALL "
               "SELECT 'window', w.line_ids, w.asset_id, w.start_sec, w.end_sec, w.text, "
               "'transcript', NULL, w.vec, a.library_id, a.path, NULL "
               "FROM dialogue_windows w JOIN media_assets a ON a.id = w.asset_id "
               "WHERE w.vec IS NOT NULL AND w.vec_model = ? "
               "UNION ALL "
               "SELECT 'moment', m.id, m.asset_id, m.start_sec, m.end_sec, m.text, 'description', "
               "NULL, m.vec, a.library_id, a.path, m.shot_id "
               "FROM moments m JOIN media_assets a ON a.id = m.asset_id "
               "WHERE m.vec IS NOT NULL AND m.vec_model = ?");
  st.bind(1, model).bind(2, model).bind(3, model).bind(4, model);
  while (st.step()) {
    Row r = st.row();
    out.push_back({r.text(0), r.text(1), r.text(2), r.real(3), r.real(4), r.text(5), r.text(6),
                   r.opt_text(7), r.blob("vec"), r.text(9), r.text(10), r.opt_text(11)});
  }
  return out;
}

}  // namespace reelkit::index
