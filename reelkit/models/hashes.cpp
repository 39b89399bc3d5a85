#include "reelkit/models/hashes.h"

#include <mutex>
#include <stdexcept>

#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"

namespace reelkit::models {

namespace {

std::mutex g_test_mutex;
std::map<std::pair<std::string, std::string>, std::string>& test_digests() {
  static std::map<std::pair<std::string, std::string>, std::string> digests;
  return digests;
}

std::runtime_error mismatch(const std::string& name) {
  return std::runtime_error(name + " failed its checksum; download it again");
}

}  // namespace

// Digests are pinned together with each provider's revision; a file whose digest is not yet
// pinned (empty here) is refused like an unknown one, so nothing unverified is ever fetched.
const std::map<std::pair<std::string, std::string>, std::string> SHA256 = {
    {{"Xenova/clip-vit-base-patch32", "onnx/vision_model_quantized.onnx"}, ""},
    {{"Xenova/clip-vit-base-patch32", "onnx/text_model_quantized.onnx"}, ""},
    {{"Xenova/clip-vit-base-patch32", "tokenizer.json"}, ""},
    {{"onnx-community/Florence-2-base-ft", "onnx/vision_encoder_quantized.onnx"}, ""},
    {{"onnx-community/Florence-2-base-ft", "onnx/embed_tokens_quantized.onnx"}, ""},
    {{"onnx-community/Florence-2-base-ft", "onnx/encoder_model_quantized.onnx"}, ""},
    {{"onnx-community/Florence-2-base-ft", "onnx/decoder_model_merged_quantized.onnx"}, ""},
    {{"onnx-community/Florence-2-base-ft", "tokenizer.json"}, ""},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "onnx/vision_model_fp16.onnx"}, ""},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "onnx/text_model_fp16.onnx"}, ""},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "tokenizer.json"}, ""},
    {{"SmilingWolf/wd-vit-tagger-v3", "model.onnx"}, ""},
    {{"SmilingWolf/wd-vit-tagger-v3", "selected_tags.csv"}, ""},
    {{"Xenova/multilingual-e5-small", "onnx/model_quantized.onnx"},
     "f80102d3f2a1229f387d3c81909990d8945513e347b0eab049f7de3c6f98c193"},
    {{"Xenova/multilingual-e5-small", "tokenizer.json"}, "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"},
    // The float16 ONNX export of the Mel-Band RoFormer vocals model, published by the maker.
    {{"tavelin/mel-roformer", "mel-roformer.fp16.onnx"}, ""},
    {{"csukuangfj/speaker-embedding-models", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"}, ""},
};

std::string sha256(const std::filesystem::path& path) { return util::sha256_file_hex(path); }

std::optional<std::string> expected_sha256(const std::string& repo, const std::string& name) {
  auto key = std::make_pair(repo, name);
  {
    std::lock_guard g(g_test_mutex);
    auto it = test_digests().find(key);
    if (it != test_digests().end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  auto it = SHA256.find(key);
  if (it == SHA256.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string checked_download(const std::string& repo, const std::string& name,
                             const std::string& revision, const std::string& cache_dir,
                             const HubClient& hub) {
  auto expected = expected_sha256(repo, name);
  if (!expected) throw std::runtime_error("no checksum known for " + repo + "/" + name + ": add it to hashes");
  // A fresh download is checked before it enters the cache; a file already cached is checked
  // here and removed when it no longer matches.
  auto fetched = hub.fetch(repo, name, revision, cache_dir, [&](const std::filesystem::path& tmp) {
    if (sha256(tmp) != *expected) throw mismatch(name);
  });
  if (!fetched.downloaded && sha256(fetched.path) != *expected) {
    util::remove_quietly(fetched.path);
    throw mismatch(name);
  }
  return fetched.path.string();
}

namespace testing {

void register_sha256(const std::string& repo, const std::string& name, const std::string& digest) {
  std::lock_guard g(g_test_mutex);
  test_digests()[{repo, name}] = digest;
}

void forget_sha256(const std::string& repo, const std::string& name) {
  std::lock_guard g(g_test_mutex);
  test_digests().erase({repo, name});
}

}  // namespace testing

}  // namespace reelkit::models
