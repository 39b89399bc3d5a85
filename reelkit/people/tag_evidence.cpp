// Whether a confident tagger name may name a face. The tagger names characters it does not know
// as look-alikes it knows, usually from another show; a name stands only when its file agrees:
// other characters of its franchise hold most of the file's confident faces, or the show label
// or the dialogue (here or in another file where the name is confident) says it and no other
// franchise dominates the file.
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "reelkit/models/tagger.h"
#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/people/franchise_file.h"
#include "reelkit/util/data_files.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

namespace {

struct FranchiseFile {
  std::map<std::string, std::string> tags;    // tag -> slug
  std::map<std::string, std::string> titles;  // slug -> title
};

std::mutex franchise_mutex;
std::optional<FranchiseFile> franchise_file;
std::optional<std::filesystem::path> franchise_override;

std::filesystem::path franchise_path() {
  if (franchise_override) return *franchise_override;
  return util::data_file_path("franchises.json");
}

std::vector<std::string> confident_tags(index::Connection& conn, const std::string& asset_id) {
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT tag FROM faces WHERE asset_id = ? AND tag_score >= ?",
                                  {asset_id, models::tagger::CHARACTER_THRESHOLD}))
    out.push_back(r.text(0));
  return out;
}

}  // namespace

void use_franchise_file(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(franchise_mutex);
  franchise_override = path;
  franchise_file.reset();
}

namespace {

const FranchiseFile& read_franchise_file() {
  std::lock_guard lock(franchise_mutex);
  if (franchise_file) return *franchise_file;
  const auto path = franchise_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  // A byte-order mark is refused like any other malformed text.
  auto data = nlohmann::json::parse(ss.str());
  const auto& map = data.at("franchises");
  FranchiseFile out;
  for (auto it = map.begin(); it != map.end(); ++it) out.tags[it.key()] = it.value().get<std::string>();
  // Titles are optional: a slug without one is shown by the slug's own words.
  if (auto titles = data.find("titles"); titles != data.end() && titles->is_object())
    for (auto it = titles->begin(); it != titles->end(); ++it)
      if (it.value().is_string()) out.titles[it.key()] = it.value().get<std::string>();
  franchise_file = std::move(out);
  return *franchise_file;
}

}  // namespace

const std::map<std::string, std::string>& _franchises() { return read_franchise_file().tags; }

std::optional<std::string> franchise_title(const std::string& slug) {
  const FranchiseFile* file = nullptr;
  try {
    file = &read_franchise_file();
  } catch (const std::exception&) {
    return std::nullopt;  // no map: the slug's words
  }
  const auto& titles = file->titles;
  auto it = titles.find(slug);
  if (it == titles.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> franchise_of(const std::optional<std::string>& tag) {
  if (!tag || tag->empty()) return std::nullopt;
  const auto& map = _franchises();
  auto it = map.find(*tag);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> _main_franchise(index::Connection& conn, const std::string& asset_id) {
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  int total = 0;
  for (const auto& tag : confident_tags(conn, asset_id)) {
    auto f = franchise_of(tag);
    if (!f || f->empty()) continue;
    if (!counts.count(*f)) order.push_back(*f);
    ++counts[*f];
    ++total;
  }
  if (total == 0) return std::nullopt;
  std::string best = order.front();
  for (const auto& f : order)
    if (counts[f] > counts[best]) best = f;
  const int n = counts[best];
  if (n >= FRANCHISE_MIN_FACES && n >= FRANCHISE_SHARE * total) return best;
  return std::nullopt;
}

bool fits_file(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
               MainCache* cache) {
  auto mine = franchise_of(tag);
  if (!mine) return true;
  std::optional<std::string> main;
  if (cache && cache->count(asset_id)) {
    main = cache->at(asset_id);
  } else {
    main = _main_franchise(conn, asset_id);
    if (cache) (*cache)[asset_id] = main;
  }
  return !main || *main == *mine;
}

bool franchise_backed(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
                      BackingCache* cache) {
  auto mine = franchise_of(tag);
  if (!mine) return false;
  BackingCounts counts;
  if (cache && cache->count(asset_id)) {
    counts = cache->at(asset_id);
  } else {
    for (const auto& t : confident_tags(conn, asset_id)) {
      // Tags outside the map count against every franchise under the no-franchise key; a
      // slug is never empty, so "" cannot clash with one.
      std::string f = franchise_of(t).value_or("");
      counts.tags[f].insert(t);
      ++counts.faces[f];
    }
    if (cache) (*cache)[asset_id] = counts;
  }
  auto tags = counts.tags.find(*mine);
  if (tags == counts.tags.end() || tags->second.size() < 2) return false;
  int own = 0, others = 0;
  for (const auto& [f, n] : counts.faces) (f == *mine ? own : others) += n;
  return own > others;
}

namespace {

// The words the label test sees: runs of a-z and 0-9 of the lower-cased text.
std::vector<std::string> label_words(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : util::ascii_lower(util::lower(s))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.back() += c;
    else if (!out.back().empty())
      out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Whether `part` (words joined) lies in the text of `words`. A short part must be a run of
// whole words there: "kon" (K-On!) sits inside "attackontitan" and "konosuba" letter-wise, but
// is no run of their words.
bool lies_in(const std::string& part, const std::vector<std::string>& words, const std::string& joined) {
  if (part.size() > SHORT_SLUG) return joined.find(part) != std::string::npos;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string run;
    for (size_t j = i; j < words.size() && run.size() < part.size(); ++j) {
      run += words[j];
      if (run == part) return true;
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

}  // namespace

bool _show_matches(const std::string& label, const std::string& franchise) {
  const auto label_w = label_words(label), slug_w = label_words(franchise);
  const std::string a = joined(label_w), b = joined(slug_w);
  if (a.empty() || b.empty()) return false;
  return lies_in(b, label_w, a) || lies_in(a, slug_w, b);
}

bool has_evidence(index::Connection& conn, const std::optional<std::string>& tag, const std::string& asset_id,
                  EvidenceCache* cache) {
  DialogueEvidence ev;
  if (cache && cache->count(asset_id)) {
    ev = cache->at(asset_id);
  } else {
    static const util::Regex letters(R"([^\W\d_]+)");
    static const util::Regex capital(R"((?<=[a-z,] )[A-Z][a-z]{2,})");
    for (const auto& r : conn.query("SELECT text FROM utterances WHERE asset_id = ?", {asset_id})) {
      const std::string text = r.text(0);
      for (const auto& m : letters.finditer(text))
        if (util::char_count(m.str()) >= 3) ev.spoken.insert(_norm(m.str()));
      for (const auto& m : capital.finditer(text)) ev.skeletons.insert(name_skeleton(m.str()));
    }
    auto row = conn.query_one("SELECT show_label FROM media_assets WHERE id = ?", {asset_id});
    if (row) {
      auto label = row->opt_text(0);
      if (label && !label->empty()) ev.show_label = label;
    }
    if (cache) (*cache)[asset_id] = ev;
  }
  if (ev.show_label && !ev.show_label->empty()) {
    auto f = franchise_of(tag);
    if (f && _show_matches(*ev.show_label, *f)) return true;
  }
  if (!tag) return false;
  std::string pretty = models::tagger::pretty_name(*tag);
  std::istringstream words(pretty);
  std::string w;
  while (words >> w) {
    std::string p = _norm(w);
    if (p.size() < 3) continue;
    if (ev.spoken.count(p)) return true;
    std::string sk = name_skeleton(p);
    if (sk.size() >= 3 && ev.skeletons.count(sk)) return true;
  }
  return false;
}

bool _TagEvidence::heard_somewhere(const std::string& tag) {
  if (auto it = _heard.find(tag); it != _heard.end()) return it->second;
  if (!_files_by_tag) {
    _files_by_tag.emplace();
    for (const auto& r : conn.query("SELECT DISTINCT tag, asset_id FROM faces WHERE tag_score >= ?",
                                    {models::tagger::CHARACTER_THRESHOLD}))
      (*_files_by_tag)[r.text(0)].push_back(r.text(1));
  }
  bool answer = false;
  if (auto it = _files_by_tag->find(tag); it != _files_by_tag->end())
    for (const auto& asset : it->second)
      if (has_evidence(conn, tag, asset, &_evidence)) {
        answer = true;
        break;
      }
  _heard[tag] = answer;
  return answer;
}

bool _TagEvidence::names(const std::optional<std::string>& tag, std::optional<double> score,
                         const std::string& asset_id) {
  if (!tag || tag->empty()) return false;
  if (score.value_or(0.0) < models::tagger::CHARACTER_THRESHOLD) return false;
  if (franchise_backed(conn, tag, asset_id, &_backing)) return true;
  bool e = has_evidence(conn, tag, asset_id, &_evidence);
  if (!e) e = heard_somewhere(*tag);
  if (!e) return false;
  return fits_file(conn, tag, asset_id, &_main);
}

}  // namespace reelkit::people
