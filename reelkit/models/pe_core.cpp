/*
 * Turns pictures and texts into unit-length vectors through two separately loaded model halves. A
 * call to embed_images or embed_text asks session() for its half; on a load, file() finds or
 * downloads the graph and weights, checks the digest of a download and gathers them in one folder,
 * and create_session opens the result. The session is fetched before `lock_` is taken, because
 * loading takes `lock_` itself at its end; the run then happens under it. make_small_text prepares
 * an int8 text graph and drops the loaded text half, so that the next load picks the copy up.
 */
#include "reelkit/models/pe_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "reelkit/models/ort_copies.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::models::pe_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "reelkit.providers.pe_core";

// Guards the table below; expected() copies a digest out under it, so no reference to an entry
// outlives the lock.
std::mutex g_test_mutex;
std::map<std::string, std::string>& test_digests() {
  static std::map<std::string, std::string> d;
  return d;
}

}  // namespace

// The graph must stay first in each list: file() keeps this order when it collects paths and
// returns element 0 as the path to open.
const std::map<std::string, std::vector<std::string>>& FILES() {
  static const std::map<std::string, std::vector<std::string>> files = {
      {"vision", {"image.onnx", "image.onnx_data"}},
      {"text", {"text.onnx", "text.onnx_data"}},
      {"tokenizer", {"tokenizer.json"}},
  };
  return files;
}

// Pinned together with REPO and REVISION; an empty digest refuses the download.
const std::map<std::string, std::string>& SHA256() {
  static const std::map<std::string, std::string> digests = {
      {"image.onnx", ""}, {"image.onnx_data", ""}, {"text.onnx", ""}, {"text.onnx_data", ""}, {"tokenizer.json", ""},
  };
  return digests;
}

namespace {
// The test table is asked first, so a registered digest wins over the built-in one. A built-in
// entry that is absent or empty gives none, which file() turns into an error before anything is
// fetched.
std::optional<std::string> expected(const std::string& name) {
  {
    std::lock_guard g(g_test_mutex);
    auto it = test_digests().find(name);
    if (it != test_digests().end()) return it->second;
  }
  auto it = SHA256().find(name);
  if (it == SHA256().end() || it->second.empty()) return std::nullopt;
  return it->second;
}
}  // namespace

std::vector<float> preprocess(std::string_view jpeg) { return squeezed_picture(jpeg, SIZE); }

std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text) {
  // With 32 places, 5 ids become those 5 and 27 zeros, while 40 ids become the first 31 and then
  // 49407.
  auto ids = tok.encode(util::lower(text)).ids;
  return tokenizer::fit_ids(std::move(ids), CONTEXT, 0, EOT);
}

std::string sha256_file(const fs::path& path) { return util::sha256_file_hex(path); }

std::vector<std::string> gather(const std::vector<std::string>& paths, const fs::path& folder, double min_free_gb) {
  std::set<fs::path> parents;
  // Links are resolved first, so files that appear side by side but really lie in different
  // folders count as apart. canonical throws when a path does not exist.
  for (const auto& p : paths) parents.insert(fs::canonical(p).parent_path());
  if (parents.size() > 1) {
    // A hard link cannot cross drives: what lies on another drive than the folder is copied and
    // takes real space, so it must leave the reserve like every other bulky write.
    fs::path existing = existing_ancestor(folder);
    // The folder itself may not exist yet, so its drive is read from an ancestor that does. If
    // this stat fails, the space check is skipped and gathering goes ahead.
    struct stat target {};
    if (::stat(existing.c_str(), &target) == 0) {
      std::int64_t copied = 0;
      for (const auto& p : paths) {
        struct stat st {};
        fs::path real = fs::canonical(p);
        if (::stat(real.c_str(), &st) == 0 && st.st_dev != target.st_dev) {
          std::error_code ec;
          fs::path dst = folder / fs::path(p).filename();
          // A file of the same name and size already in the folder is not counted again, so a
          // repeated call asks for no space for it. Only the size is compared, not the content.
          if (fs::is_regular_file(dst, ec) && fs::file_size(dst, ec) == std::uintmax_t(st.st_size)) continue;
          copied += st.st_size;
        }
      }
      if (copied > 0) ensure_free(folder, copied, min_free_gb, "preparing the enhanced picture search model");
    }
  }
  return models::side_by_side(paths, folder.string());
}

namespace testing {
void register_sha256(const std::string& name, const std::string& digest) {
  std::lock_guard g(g_test_mutex);
  test_digests()[name] = digest;
}
void forget_sha256(const std::string& name) {
  std::lock_guard g(g_test_mutex);
  test_digests().erase(name);
}
}  // namespace testing

}  // namespace reelkit::models::pe_core

namespace reelkit::models {

namespace fs = std::filesystem;

// source_ and halves_ are built from the member hooks_, since the parameter has been moved from by
// then; hooks_ must therefore stay declared before both in the class.
PECoreEmbedder::PECoreEmbedder(fs::path models_dir, int threads, double min_free_gb, int idle_unload_sec,
                               ModelHooks hooks, pe_core::CopySteps steps)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      idle_unload_sec_(idle_unload_sec),
      hooks_(std::move(hooks)),
      steps_(std::move(steps)),
      source_(hooks_.source.value_or(ModelSource{pe_core::REPO, pe_core::REVISION})),
      halves_(hooks_.monotonic) {
  // Copied into a local so that the stored function holds the number itself and no pointer to the
  // embedder. Each step is filled in on its own, so a caller may replace just one.
  double reserve = min_free_gb_;
  if (!steps_.side_by_side)
    steps_.side_by_side = [reserve](const std::vector<std::string>& p, const fs::path& f) {
      return pe_core::gather(p, f, reserve);
    };
  if (!steps_.gpu_likely) steps_.gpu_likely = [] { return models::gpu_likely(); };
  if (!steps_.float16_copy) steps_.float16_copy = [](const std::string& p, bool ext) { return float16_copy(p, ext); };
  if (!steps_.int8_ready) steps_.int8_ready = [](const std::string& p) { return int8_ready(p); };
  if (!steps_.int8_copy) steps_.int8_copy = [](const std::string& p) { return int8_copy(p); };
}

std::string PECoreEmbedder::file(const std::string& key) {
  require_pinned(source_);
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  std::vector<std::string> paths;
  for (const auto& name : pe_core::FILES().at(key)) {
    // A cached file skips the digest, the space check and the download, so a half whose files are
    // all cached loads even when no digest is known.
    if (auto cached = hub.cached(source_.repo, name, source_.revision, models_dir_)) {
      paths.push_back(cached->string());
      continue;
    }
    auto digest = pe_core::expected(name);
    if (!digest) throw std::runtime_error("no checksum known for " + source_.repo + "/" + name + ": add it to pe_core");
    // Every missing file asks for the full 2700 MB, which is 2,831,155,200 bytes, whatever its own
    // size.
    ensure_free(models_dir_, pe_core::DOWNLOAD_MB * 1048576LL, min_free_gb_,
                "downloading the enhanced picture search model");
    util::get_logger(pe_core::LOGGER)->info("downloading {} ({})", name, source_.repo);
    // The digest is checked on the finished temporary file, so a mismatch never enters the
    // cache and the next call downloads the file afresh.
    auto fetched = hub.fetch(source_.repo, name, source_.revision, models_dir_, [&](const fs::path& tmp) {
      if (pe_core::sha256_file(tmp) != *digest)
        throw std::runtime_error(name + " failed its checksum; download it again");
    });
    paths.push_back(fetched.path.string());
  }
  // The revision is part of the folder name, so graphs and weights of two revisions never share a
  // folder.
  auto gathered = steps_.side_by_side(paths, models_dir_ / "pe-core" / source_.revision);
  return gathered.at(0);
}

// The loader below locks `lock_` once the session is open, and that mutex is not re-entrant: a
// caller already holding it would deadlock on a load.
std::shared_ptr<Session> PECoreEmbedder::session(const std::string& key) {
  return halves_.get(key, [&] {
    std::string path = file(key);
    bool half = false;
    std::optional<ExampleShapes> example;
    if (key == "vision") {
      if (steps_.gpu_likely()) {
        std::string copy = steps_.float16_copy(path, true);
        // Getting the same path back means there is no separate float16 graph to use, so `half`
        // stays false and the full graph is opened.
        half = copy != path;
        path = copy;
      }
      // One picture, 1 x 3 x 336 x 336, gives the session runtime a full input shape for its
      // timing runs.
      example = ExampleShapes{{"pixel_values", {1, 3, pe_core::SIZE, pe_core::SIZE}}};
    } else if (auto small = steps_.int8_ready(path)) {
      path = *small;
    }
    // Only the picture half may use a graphics card; the text half passes false and no example
    // shape.
    auto sess = create_session(path, threads_, key == "vision", half, example);
    std::lock_guard g(lock_);
    // Recorded only after the session opened, so a failed load leaves the earlier entry as it was.
    paths_[key] = path;
    return sess;
  });
}

Matrix PECoreEmbedder::embed_images(const std::vector<std::string>& jpegs, size_t batch) {
  Matrix out;
  out.cols = pe_core::EMBED_DIM;
  // An empty list returns before the batch check, so even a batch of 0 is accepted with it.
  if (jpegs.empty()) return out;
  if (batch < 1) throw std::invalid_argument("batch must be at least 1");
  const size_t plane = size_t(3) * pe_core::SIZE * pe_core::SIZE;
  std::vector<float> rows;
  size_t width = 0;
  for (size_t start = 0; start < jpegs.size(); start += batch) {
    // The last group may be smaller: 20 pictures in groups of 8 run as 8, 8 and 4.
    size_t n = std::min(batch, jpegs.size() - start);
    auto stacked = stack_pictures(jpegs, start, n, plane, pe_core::preprocess);
    Feed feed;
    feed.emplace("pixel_values", Tensor::of_floats({int64_t(n), 3, pe_core::SIZE, pe_core::SIZE}, stacked));
    std::vector<Tensor> outs;
    {
      // Fetched anew for each group, so a half unloaded between groups is loaded again. The local
      // pointer keeps the session alive through the run even if the half is unloaded meanwhile.
      auto sess = session("vision");
      std::lock_guard g(lock_);
      outs = sess->run({}, feed);
    }
    if (outs.empty()) throw std::runtime_error("the picture model returned no output");
    auto m = rows_of(outs[0]);
    width = m.cols;
    rows.insert(rows.end(), m.data.begin(), m.data.end());
  }
  // The width comes from the model's own output; EMBED_DIM only stands for an empty list.
  out.cols = width;
  out.rows = jpegs.size();
  out.data = std::move(rows);
  normalise_rows(out);
  return out;
}

Matrix PECoreEmbedder::embed_text(const std::vector<std::string>& texts) {
  Matrix out;
  out.cols = pe_core::EMBED_DIM;
  std::shared_ptr<tokenizer::Tokenizer> tok;
  {
    // file() does not touch `lock_`, so it can run here with the lock held. The block ends before
    // session("text"), whose loader needs the lock.
    std::lock_guard g(lock_);
    if (!tokenizer_)
      halves_.load("tokenizer", [&] {
        tokenizer_ = std::make_shared<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(file("tokenizer")));
      });
    tok = tokenizer_;
  }
  auto sess = session("text");
  {
    std::lock_guard g(lock_);
    // The lock is held across all texts, so picture runs wait until the whole list is done. An
    // empty list still loads the tokenizer and the text half before it returns 0 rows.
    for (const auto& text : texts) {
      auto ids = pe_core::text_ids(*tok, text);
      Feed feed;
      feed.emplace("input_ids", Tensor::of_int64({1, int64_t(pe_core::CONTEXT)}, ids));
      auto outs = sess->run({}, feed);
      if (outs.empty()) throw std::runtime_error("the text model returned no output");
      auto m = rows_of(outs[0]);
      if (m.rows < 1) throw std::runtime_error("the text model returned no row");
      out.cols = m.cols;
      out.data.insert(out.data.end(), m.row(0), m.row(0) + m.cols);
      ++out.rows;
    }
  }
  normalise_rows(out);
  return out;
}

std::optional<bool> PECoreEmbedder::make_small_text() {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  if (source_.repo.empty() || source_.revision.empty()) return std::nullopt;
  // Both text files must be cached before file() is called, since file() would otherwise try to
  // download the missing one.
  for (const auto& name : pe_core::FILES().at("text"))
    if (!hub.cached(source_.repo, name, source_.revision, models_dir_)) return std::nullopt;
  std::string graph = file("text");
  if (steps_.int8_ready(graph)) return true;
  util::get_logger(pe_core::LOGGER)->info("making the small picture search text model (once)");
  if (!steps_.int8_copy(graph)) return false;
  // Dropped only after the copy was made. A session already loaded would keep running the full
  // graph; the next session("text") finds the copy through int8_ready. A run under way holds its
  // own pointer.
  halves_.drop("text");
  return true;
}

void PECoreEmbedder::unload_idle(std::optional<double> older_than) {
  halves_.unload_idle(older_than.value_or(double(idle_unload_sec_)));
}

void PECoreEmbedder::unload() { halves_.unload_all(); }

bool PECoreEmbedder::loaded(const std::string& key) const { return halves_.loaded(key); }

std::optional<std::string> PECoreEmbedder::loaded_path(const std::string& key) const {
  std::lock_guard g(lock_);
  // Asked first because unloading leaves the entry in paths_, which would otherwise name a graph
  // that is no longer loaded. The tokenizer never gets an entry, so its key gives none even when
  // loaded.
  if (!halves_.loaded(key)) return std::nullopt;
  auto it = paths_.find(key);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

}  // namespace reelkit::models
