#include "reelkit/util/data_files.h"

#include <stdexcept>

#include "reelkit/util/build_constants.h"

namespace reelkit::util {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> own_folder() {
  static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
  }();
  return folder;
}

// True when `inner` is `outer` or lies below it, compared by their lexical parts.
bool inside(const fs::path& inner, const fs::path& outer) {
  fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  if (b.empty() || !b.is_absolute()) return false;
  auto i = a.begin();
  for (auto j = b.begin(); j != b.end(); ++j, ++i) {
    if (j->empty()) continue;  // a trailing separator
    if (i == a.end() || *i != *j) return false;
  }
  return true;
}

const DataFile& find(const std::string& name) {
  for (const auto& f : data_files())
    if (name == f.name) return f;
  throw std::logic_error("no data file " + name);
}

}  // namespace

const std::vector<DataFile>& data_files() {
  static const std::vector<DataFile> files = {
      {"intent_examples.json", "reelkit/search/intent_examples.json"},
      {"franchises.json", "reelkit/people/franchises.json"},
      {"resolve_import.lua", "reelkit/media/resolve_import.lua"},
      {"licence.txt", "reelkit/account/legal/licence.txt"},
      {"privacy.txt", "reelkit/account/legal/privacy.txt"},
      {"third-party-licences.txt", "", true},
  };
  return files;
}

fs::path data_file_path(const DataFile& file, const std::optional<fs::path>& program_dir, const fs::path& build_root,
                        const fs::path& source_root) {
  if (!program_dir) return fs::path(file.name);
  fs::path beside = *program_dir / file.name;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  if (inside(*program_dir, build_root))
    return file.generated ? build_root / "bin" / file.name : source_root / file.source_path;
  return beside;
}

fs::path data_file_path(const std::string& name) {
  return data_file_path(find(name), own_folder(), RK_BINARY_ROOT, RK_SOURCE_ROOT);
}

std::optional<std::string> missing_data_files() {
  std::vector<fs::path> missing;
  for (const auto& f : data_files()) {
    fs::path p = data_file_path(f.name);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) missing.push_back(p);
  }
  if (missing.empty()) return std::nullopt;
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i].filename().string();
  }
  fs::path folder = missing[0].parent_path();
  const bool one = missing.size() == 1;
  return std::string(one ? "The agent's data file " : "The agent's data files ") + names +
         (one ? " is missing" : " are missing") + " (looked in " +
         (folder.empty() ? std::string("the working folder") : folder.string()) + "); reinstall Tavelin to put " +
         (one ? "it" : "them") + " back.";
}

}  // namespace reelkit::util
