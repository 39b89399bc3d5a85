// The helpers every character operation shares: fingerprints, merge chains, names of unnamed
// groups, scopes and the romanisation-tolerant name form.
#include <filesystem>
#include <set>

#include "reelkit/ingest/footage.h"
#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

const char* const SHOW_OF_FILES =
    "SELECT a.id AS asset_id, lower(trim(COALESCE(a.show_label, l.show_label, l.name, ''))) AS show "
    "FROM media_assets a JOIN libraries l ON l.id = a.library_id";

std::optional<Vec> _vec(const std::optional<std::string>& blob, std::optional<int> dim) {
  if (!blob || blob->empty()) return std::nullopt;
  const size_t n = blob->size();
  if (dim ? n != 2 * static_cast<size_t>(*dim) : n % 2 != 0) return std::nullopt;
  Vec v(static_cast<Eigen::Index>(n / 2));
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  for (size_t i = 0; i < n / 2; ++i)
    v[static_cast<Eigen::Index>(i)] = util::half_to_float(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  const float len = v.norm();
  if (!(len > 0) || !std::isfinite(len)) return std::nullopt;
  v /= len;
  return v;
}

std::string _resolve(index::Connection& conn, const std::string& char_id) {
  std::string current = char_id;
  std::set<std::string> seen;
  while (true) {
    if (!seen.insert(current).second) return current;
    auto row = conn.query_one("SELECT merged_into FROM characters WHERE id = ?", {current});
    if (!row) return current;
    auto next = row->opt_text(0);
    if (!next || next->empty()) return current;
    current = *next;
  }
}

std::string _unknown_name(index::Connection& conn) {
  std::set<std::string> names;
  for (const auto& r : conn.query("SELECT name FROM characters WHERE merged_into IS NULL")) names.insert(r.text(0));
  for (int n = 1;; ++n) {
    std::string name = "Unknown character " + std::to_string(n);
    if (!names.count(name)) return name;
  }
}

std::string _scope_key(const std::string& asset_id) {
  return std::string(MATCH_SCOPE) == "file" ? asset_id : std::string();
}

namespace {
std::string alnum_only(const std::string& s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}
std::string replace_pass(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}
}  // namespace

std::string _show_key(const std::string& label) { return alnum_only(util::casefold(label)); }

std::string fold_vowels(std::string s) {
  s = replace_pass(s, "ou", "o");
  s = replace_pass(s, "uu", "u");
  s = replace_pass(s, "oo", "o");
  return replace_pass(s, "ii", "i");
}

std::string _norm(const std::string& word) { return fold_vowels(alnum_only(util::lower(word))); }

std::vector<std::pair<std::string, std::string>> person_rows(index::Connection& conn,
                                                              const std::vector<std::string>& char_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> keys;
  std::set<std::string> given;
  for (const auto& id : char_ids) {
    if (!given.insert(id).second) continue;
    if (keys.count(id)) continue;
    out.emplace_back(id, id);
    keys.insert(id);
    auto row = conn.query_one("SELECT name, cast_id FROM characters WHERE id = ?", {id});
    if (!row) continue;
    index::Value cast = row->at(1);
    for (const auto& r : conn.query("SELECT id FROM characters WHERE merged_into IS NULL AND (lower(name) = lower(?) "
                                    "OR (? IS NOT NULL AND cast_id = ?))",
                                    {row->at(0), cast, cast})) {
      std::string other = r.text(0);
      if (keys.insert(other).second) out.emplace_back(other, id);
    }
  }
  return out;
}

bool may_name_automatically(const std::optional<std::string>& footage, const std::optional<std::string>& shot_tags) {
  if (footage && *footage != "drawn" && *footage != "3d") return false;
  if (shot_tags) {
    size_t start = 0;
    const std::string& t = *shot_tags;
    while (start <= t.size()) {
      size_t comma = t.find(',', start);
      if (comma == std::string::npos) comma = t.size();
      const std::string piece = util::strip(std::string_view(t).substr(start, comma - start));
      for (const char* live : ingest::footage::LIVE_TAGS)
        if (piece == live) return false;
      start = comma + 1;
    }
  }
  return true;
}

std::string series_of(const std::string& file_name) {
  static const util::Regex brackets(R"([\[(][^\])]*[\])])");
  static const util::Regex dots("[._]+");
  static const util::Regex mark(
      R"(\s(?:s\d{1,2}\s?e\d{1,3}|s\d{1,2}\b|-\s*\d{1,4}\b|ep?\s?\d{1,4}\b|(?:19|20)\d\d\b|\d{3,4}p\b|season\b|episode\b))",
      util::Regex::Options{.ignore_case = true});
  static const util::Regex spaces("\\s+");
  const std::string stem = std::filesystem::path(file_name).stem().string();
  std::string s = " " + dots.sub(brackets.sub(stem, " "), " ");
  if (const auto m = mark.search(s)) s = s.substr(0, m->start);
  s = spaces.sub(s, " ");
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '-')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '-')) --b;
  s = util::casefold(s.substr(a, b - a));
  return s.empty() ? util::casefold(stem) : s;
}

std::string source_folder(const std::string& path, const std::optional<std::string>& root) {
  const std::filesystem::path p(path);
  if (root && !root->empty() && (*root)[0] != '(') {
    const std::filesystem::path r(*root);
    const auto rel = p.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != ".." && rel.is_relative() && rel.string() != ".") {
      auto it = rel.begin();
      const auto first = *it;
      if (++it != rel.end()) return (r / first).string();
      return (r / ("[" + series_of(p.filename().string()) + "]")).string();
    }
  }
  return p.parent_path().string();
}

}  // namespace reelkit::people
