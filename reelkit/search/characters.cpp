#include "reelkit/search/characters.h"

#include "reelkit/util/text.h"

namespace reelkit::search {

std::map<std::string, std::vector<std::string>> characters_in_shots(index::Connection& conn,
                                                                    const std::vector<std::string>& shot_ids) {
  std::map<std::string, std::vector<std::string>> out;
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
      params.emplace_back(shot_ids[at + i]);
    }
    for (const auto& r : conn.query("SELECT DISTINCT f.shot_id, c.name FROM faces f JOIN characters c ON c.id = "
                                    "f.character_id WHERE f.shot_id IN (" +
                                        marks + ") AND c.hidden = 0 AND c.merged_into IS NULL ORDER BY c.name",
                                    params))
      out[r.text(0)].push_back(r.text(1));
  }
  return out;
}

std::string series_of(const std::string& file_name) {
  static const util::Regex brackets(R"(\[[^\]]*\]|\([^)]*\))");
  static const util::Regex dots("[._]+");
  static const util::Regex mark(
      R"(\s(?:-\s*\d|#\d|s\d{1,2}(?:\s?e\d+)?\b|ep?\s?\d+\b|(?:19|20)\d\d\b|\d{3,4}p\b|season\b|episode\b))",
      util::Regex::Options{.ignore_case = true});
  static const util::Regex spaces("\\s+");
  const std::string stem = std::filesystem::path(file_name).stem().string();
  std::string s = dots.sub(brackets.sub(stem, " "), " ");
  if (const auto m = mark.search(s)) s = s.substr(0, m->start);
  s = spaces.sub(s, " ");
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '-')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '-')) --b;
  s = s.substr(a, b - a);
  return util::casefold(s.empty() ? stem : s);
}

std::filesystem::path source_folder(const std::string& path, const std::optional<std::string>& root) {
  const std::filesystem::path p(path);
  if (root && !root->empty() && (*root)[0] != '(') {
    const std::filesystem::path r(*root);
    const auto rel = p.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != ".." && rel.is_relative() && rel.string() != ".") {
      auto it = rel.begin();
      const auto first = *it;
      if (++it != rel.end()) return r / first;
      return r / ("[" + series_of(p.filename().string()) + "]");
    }
  }
  return p.parent_path();
}

}  // namespace reelkit::search
