// PE-Core L/14 336 px picture and text vectors: the picture model of enhanced re-ranking.
// Pictures are squeezed to 336 x 336 (bilinear, aspect not kept) and scaled to -1..1; texts
// are lower-cased, tokenised and fed as exactly 32 ids (cut; when all 32 places are full the
// last id becomes the end-of-text id 49407; then padded with 0). Vectors are 1024 wide,
// float32, rows of unit length.
//
// Each half is a graph with its weights in an external file; the embedder checks the five
// files against its own digest table (a file found in the cache is used as it is) and gathers
// a graph and its weights into models_dir/pe-core/<revision> when the cache keeps them apart.
// The text half runs from its int8 copy once make_small_text has made one.
//
// Ownership: the embedder owns its two halves and its tokenizer; construction touches no file.
// Thread safety: every public call may come from any thread. One non re-entrant lock guards
// the sessions, the tokenizer and every model run; picture preprocessing and the int8
// conversion run outside it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/halves.h"
#include "reelkit/tokenizer/tokenizer.h"

namespace reelkit::models::pe_core {

// The L/14 336 px export this agent reads. No digest of its files is known, so every download
// is refused with the "no checksum known" sentence, while files already in the hub cache at
// this revision (or gathered in the models folder) are still found.
inline constexpr const char* REPO = "bep256/PE-Core-L14-336-ONNX";
inline constexpr const char* REVISION = "08d27aa8e48defea686014534f4a000c2d8a64df";
// Part key -> files in the repository, graph first.
const std::map<std::string, std::vector<std::string>>& FILES();
// File name -> SHA-256 (64 lower-case hex digits); a downloaded file must match its entry.
const std::map<std::string, std::string>& SHA256();
inline constexpr long long DOWNLOAD_MB = 2700;
inline constexpr const char* MODEL_ID = "pe-core-l14-336";
inline constexpr size_t EMBED_DIM = 1024;
inline constexpr int SIZE = 336;
inline constexpr size_t CONTEXT = 32;
inline constexpr int64_t EOT = 49407;
inline constexpr size_t DEFAULT_BATCH = 8;

// One encoded picture to the 3 x 336 x 336 input, channels first, values in -1..1.
std::vector<float> preprocess(std::string_view jpeg);

// The 32 ids one text is fed as.
std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text);

// The file's SHA-256 as 64 lower-case hex digits, read 1 MiB at a time.
std::string sha256_file(const std::filesystem::path& path);

// The model-file steps the embedder uses around its graphs: gathering a graph and its weights
// into one real folder, the float16 copy for a graphics card, and the int8 text copy. Unset
// members take the model runtime's own (ort_copies.h), the gathering step guarded by gather()
// below.
struct CopySteps {
  std::function<std::vector<std::string>(const std::vector<std::string>&, const std::filesystem::path&)> side_by_side;
  std::function<bool()> gpu_likely;
  std::function<std::string(const std::string&, bool)> float16_copy;
  std::function<std::optional<std::string>(const std::string&)> int8_ready;
  std::function<std::optional<std::string>(const std::string&)> int8_copy;
};

// side_by_side with a free-space guard: when the files must be gathered and the target folder
// lies on another drive than a file (so it will be copied, not linked), ensure_free first asks
// for those files' size plus the `min_free_gb` reserve.
std::vector<std::string> gather(const std::vector<std::string>& paths, const std::filesystem::path& folder,
                                double min_free_gb = 1.0);

namespace testing {
// Pins a digest for a stand-in file; never called by the agent.
void register_sha256(const std::string& name, const std::string& digest);
void forget_sha256(const std::string& name);
}  // namespace testing

}  // namespace reelkit::models::pe_core

namespace reelkit::models {

class PECoreEmbedder final : public ImageEmbedder, public Unloadable {
 public:
  PECoreEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, int idle_unload_sec = 300,
                 ModelHooks hooks = {}, pe_core::CopySteps steps = {});

  std::string model_id() const override { return pe_core::MODEL_ID; }

  // N pictures -> N x 1024, in groups of `batch` (at least 1). An empty list gives 0 rows and
  // touches nothing.
  Matrix embed_images(const std::vector<std::string>& jpegs) override {
    return embed_images(jpegs, pe_core::DEFAULT_BATCH);
  }
  Matrix embed_images(const std::vector<std::string>& jpegs, size_t batch);
  // N texts -> N x 1024, one run per text; the tokenizer and text half load first.
  Matrix embed_text(const std::vector<std::string>& texts) override;

  // true: the int8 copy of the text half exists (made now or earlier); false: making it
  // failed; none: the text files were never downloaded, nothing was done. Never downloads.
  std::optional<bool> make_small_text();

  void unload_idle(std::optional<double> older_than = std::nullopt) override;
  void unload() override;

  bool loaded(const std::string& key) const;
  // The graph the loaded half runs from (for the small-text switch); none when not loaded.
  std::optional<std::string> loaded_path(const std::string& key) const;

 private:
  std::string file(const std::string& key);                  // with or without lock_
  // Never with lock_ held: a half loads with no lock of the model's held (see Halves).
  std::shared_ptr<Session> session(const std::string& key);

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  int idle_unload_sec_;
  ModelHooks hooks_;
  pe_core::CopySteps steps_;
  ModelSource source_;

  mutable std::mutex lock_;  // paths_, the tokenizer, and one run at a time
  Halves halves_;
  std::map<std::string, std::string> paths_;  // key -> the graph its loaded session runs
  std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
};

}  // namespace reelkit::models
