/*
 * Prepares the model files that sessions load: it gathers scattered files into one folder, and
 * finds or makes float16 and int8 variants beside the source model. The name helpers derive each
 * variant's files from the source name, and the lookups check those same names, so both must
 * change together. A finished variant on disk is reused. When float16 conversion throws, the
 * caller gets the original path back; int8 reports absence as nullopt.
 */
#include "reelkit/models/ort_copies.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "reelkit/util/log.h"

namespace reelkit::models {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.providers.ort_session"); }

std::string stem_of(const std::string& name) { return fs::path(name).filename().stem().string(); }

// Gives 0 when stat fails, which callers testing for more than one link read as not shared.
nlink_t link_count(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_nlink;
}

// The suffix follows the full file name: "model.onnx" gives "model.onnx_data".
fs::path weights_of(const fs::path& graph) { return graph.parent_path() / (graph.filename().string() + "_data"); }

}  // namespace

// Folders are compared after symlinks are resolved, so links in one folder to files in different
// ones still get gathered. A path that doesn't exist makes canonical throw.
std::vector<std::string> side_by_side(const std::vector<std::string>& paths, const std::string& folder) {
  std::vector<fs::path> real;
  std::set<fs::path> parents;
  for (const auto& p : paths) {
    real.push_back(fs::canonical(p));
    parents.insert(real.back().parent_path());
  }
  if (parents.size() == 1) return paths;
  fs::create_directories(folder);
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    fs::path dest = fs::path(folder) / fs::path(paths[i]).filename();
    std::error_code ec;
    bool same = fs::is_regular_file(dest, ec) && fs::file_size(dest, ec) == fs::file_size(real[i]);
    if (!same) {
      // create_hard_link fails if the destination exists, so a stale file has to go first;
      // removing a missing one is no error.
      fs::remove(dest);
      fs::create_hard_link(real[i], dest, ec);
      // Another drive, or a file system without hard links: a plain copy serves.
      if (ec) fs::copy_file(real[i], dest, fs::copy_options::overwrite_existing);
    }
    out.push_back(dest.string());
  }
  return out;
}

// "model.onnx" gives "model-fp16.onnx" and, with external data, "model-fp16.tmp.onnx.data".
std::vector<std::string> float16_files(const std::string& name, bool external_data) {
  std::string stem = stem_of(name);
  std::vector<std::string> out = {stem + "-fp16.onnx"};
  if (external_data) out.push_back(stem + "-fp16.tmp.onnx.data");
  return out;
}

std::string float16_copy(const std::string& path, bool external_data) {
  fs::path source(path);
  fs::path folder = source.parent_path();
  fs::path copy = folder / float16_files(source.filename().string())[0];
  std::string stem = copy.stem().string();  // "<stem>-fp16"
  std::error_code ec;
  // A copy whose weights have gone would fail to load on every start; it is made again.
  bool whole = !external_data || fs::exists(folder / (stem + ".tmp.onnx.data"), ec);
  if (fs::exists(copy, ec) && whole) return copy.string();

  fs::path scratch = folder / (stem + ".src");
  fs::path tmp = folder / (stem + ".tmp.onnx");
  // Stays the float32 path unless both the conversion and the rename succeed.
  std::string result = path;
  try {
    fs::path read_from = source;
    fs::path weights = weights_of(source);
    if (external_data && fs::exists(weights) && link_count(weights) > 1) {
      // The weights are linked elsewhere (a gathered folder); read copies so nothing shared is
      // touched while converting.
      fs::create_directories(scratch);
      fs::copy_file(source, scratch / source.filename(), fs::copy_options::overwrite_existing);
      fs::copy_file(weights, scratch / weights.filename(), fs::copy_options::overwrite_existing);
      read_from = scratch / source.filename();
    }
    detail::convert_float16(read_from, tmp, external_data);
    // Renaming last means an interrupted conversion never leaves a partial graph under the final
    // name. The weights keep their ".tmp" name, which the check above looks for.
    fs::rename(tmp, copy);
    result = copy.string();
  } catch (const std::exception& e) {
    log()->warn("float16 copy of {} failed, using float32: {}", source.filename().string(), e.what());
  }
  fs::remove_all(scratch, ec);
  return result;
}

std::vector<std::string> int8_files(const std::string& name) {
  std::string stem = stem_of(name);
  return {stem + "-int8.onnx", stem + "-int8.onnx.data"};
}

// A graph without its weights file, or the reverse, counts as not ready.
std::optional<std::string> int8_ready(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  auto names = int8_files(fs::path(path).filename().string());
  std::error_code ec;
  if (fs::is_regular_file(folder / names[0], ec) && fs::is_regular_file(folder / names[1], ec))
    return (folder / names[0]).string();
  return std::nullopt;
}

std::optional<std::string> int8_copy(const std::string& path) {
  if (auto ready = int8_ready(path)) return ready;
  fs::path source(path);
  fs::path work = source.parent_path() / (fs::path(int8_files(source.filename().string())[0]).stem().string() + ".work");
  std::error_code ec;
  fs::remove_all(work, ec);
  // ONNX Runtime's quantisation tools are Python; this build has no converter for int8, so the
  // callers keep the float32 model.
  log()->warn("int8 copy of {} failed: {}", source.filename().string(),
              "no int8 converter in this build");
  fs::remove_all(work, ec);
  return std::nullopt;
}

}  // namespace reelkit::models
