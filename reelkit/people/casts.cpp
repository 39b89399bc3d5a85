#include "reelkit/people/casts.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "reelkit/util/text.h"

namespace reelkit::people {
namespace {

// Case-folded runs of letters and digits.
std::vector<std::string> words(const std::string& text) {
  static const util::Regex re("[^\\W_]+");
  std::vector<std::string> out;
  for (const auto& m : re.finditer(util::casefold(text))) out.push_back(m.str());
  return out;
}

// Whether `needle` stands in `hay` as consecutive words.
bool holds(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool all = true;
    for (size_t j = 0; j < needle.size() && all; ++j) all = hay[i + j] == needle[j];
    if (all) return true;
  }
  return false;
}

}  // namespace

std::set<std::string> shows_for_file(index::Connection& conn, const std::string& path, const std::string& library_id) {
  const auto row =
      conn.query_one("SELECT show_label FROM media_assets WHERE library_id = ? AND path = ?", {library_id, path});
  return ShowsForFiles(conn)(path, library_id, row ? row->opt_text(0) : std::nullopt);
}

std::set<std::string> ShowsForFiles::operator()(const std::string& path, const std::string& library_id,
                                                const std::optional<std::string>& label) {
  auto found = picked_.find(library_id);
  if (found == picked_.end()) {
    std::vector<Picked> list;
    for (const auto& r :
         conn_.query("SELECT s.id, s.title, s.other_titles FROM library_shows l JOIN cast_shows s ON s.id = l.show_id "
                     "WHERE l.library_id = ? AND l.confirmed = 1 ORDER BY s.id",
                     {library_id})) {
      Picked p{r.text(0), {words(r.text(1))}};
      if (const auto other = r.opt_text(2)) {
        const auto j = nlohmann::json::parse(*other, nullptr, false);
        if (j.is_array())
          for (const auto& t : j)
            if (t.is_string()) p.titles.push_back(words(t.get<std::string>()));
      }
      list.push_back(std::move(p));
    }
    found = picked_.emplace(library_id, std::move(list)).first;
  }
  const std::vector<Picked>& picked = found->second;
  if (picked.empty()) return {};
  if (picked.size() == 1) return {picked[0].id};

  const auto named_in = [&](const std::vector<std::string>& text) {
    std::set<std::string> out;
    for (const auto& p : picked)
      for (const auto& t : p.titles)
        if (holds(text, t)) out.insert(p.id);
    return out;
  };
  if (label) {
    if (auto s = named_in(words(*label)); !s.empty()) return s;
  }
  const std::filesystem::path p(path);
  const std::string folder = p.parent_path().filename().string();
  auto where = words(folder);
  const auto stem = words(p.stem().string());
  where.push_back("/");  // a title never runs from the folder into the file name
  where.insert(where.end(), stem.begin(), stem.end());
  if (auto s = named_in(where); !s.empty()) return s;
  const auto folder_words = words(folder);
  std::set<std::string> out;
  for (const auto& pk : picked)
    for (const auto& t : pk.titles)
      if (holds(t, folder_words)) out.insert(pk.id);
  return out;
}

}  // namespace reelkit::people
