/*
 * Turns a repository and file name into the digest its bytes must have, and lets a model file
 * through to callers once it matches. checked_download looks the digest up first, then hands the
 * hub client a check that runs on the temporary file, and hashes the file itself when the hub
 * found it already cached. Digests registered by tests sit in a separate map that is consulted
 * before the constant table. That map is the one piece of mutable state here, and g_test_mutex
 * guards it.
 */
#include "reelkit/models/hashes.h"

#include <mutex>
#include <stdexcept>

#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"

namespace reelkit::models {

namespace {

std::mutex g_test_mutex;
// Built on first use, so a registration made during static initialisation finds a constructed map.
// The returned reference is to shared state: callers hold g_test_mutex for as long as they use it
// or an iterator into it.
std::map<std::pair<std::string, std::string>, std::string>& test_digests() {
  static std::map<std::pair<std::string, std::string>, std::string> digests;
  return digests;
}

std::runtime_error mismatch(const std::string& name) {
  return std::runtime_error(name + " failed its checksum; download it again");
}

}  // namespace

// Digests are pinned together with each provider's revision (gathered from public records that
// pin these files; a wrong one shows as the download's own checksum refusal, never as a wrong
// model loaded). A file without a digest is refused like an unknown one.
const std::map<std::pair<std::string, std::string>, std::string> SHA256 = {
    {{"Xenova/clip-vit-base-patch32", "onnx/vision_model_quantized.onnx"}, "583fd1110a514667812fee7d684952aaf82a99b959760c8d7dca7e0ab9839299"},
    {{"Xenova/clip-vit-base-patch32", "onnx/text_model_quantized.onnx"}, "73baab855d406190da9faa498cfedf65f15cf309f4cc7385b7b032e6d08e5c3a"},
    {{"Xenova/clip-vit-base-patch32", "tokenizer.json"}, "f7f3b7af117d467b58374797691a6438d3e6b9e9cef800dfd5dced7f697a90cd"},
    {{"onnx-community/Florence-2-base-ft", "onnx/vision_encoder_quantized.onnx"}, "3b79d54f23f666f731549db23cb070c35a979ce19cbd9720e90e67a78dc9768c"},
    {{"onnx-community/Florence-2-base-ft", "onnx/embed_tokens_quantized.onnx"}, "6b2258db1c8ee9b160576ccde3cd3814d83a2edaed0dd1c6ca9ff3c38fa62214"},
    {{"onnx-community/Florence-2-base-ft", "onnx/encoder_model_quantized.onnx"}, "f4ad7a68f1fb875d3bcf735ea14a7021b7ba7e83baf7cf10289881b4ed6d9b85"},
    {{"onnx-community/Florence-2-base-ft", "onnx/decoder_model_merged_quantized.onnx"}, "f22f52f980c33df0efa15932c2f3db6d9d3595ce6387eca938b8cfe23dc4c641"},
    {{"onnx-community/Florence-2-base-ft", "tokenizer.json"}, "d69dcdb2323e124ac4f800cb9863ddccea0d7bb11e16125e8df3bd60f2f8aeac"},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "onnx/vision_model_fp16.onnx"}, "fe9ad8020a6d3d98d394c9be8f07064066135fc2f87ec11692de0b677c0ac4db"},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "onnx/text_model_fp16.onnx"}, "80954edffdc689599e5d5bc6a1738380bc9e8139a18e5c8892485f248b6b4890"},
    {{"onnx-community/siglip2-base-patch16-256-ONNX", "tokenizer.json"}, "cb9140fae3ac5122c972d37adf83e1248471a38147ad76f8215c8872c6fd8322"},
    {{"SmilingWolf/wd-vit-tagger-v3", "model.onnx"}, "35f23693620b668f4d53fd3c62bf65e40af739bc52c7eb0fbc49258b58d065b6"},
    {{"SmilingWolf/wd-vit-tagger-v3", "selected_tags.csv"}, "298633d94d0031d2081c0893f29c82eab7f0df00b08483ba8f29d1e979441217"},
    {{"Xenova/multilingual-e5-small", "onnx/model_quantized.onnx"}, "f80102d3f2a1229f387d3c81909990d8945513e347b0eab049f7de3c6f98c193"},
    {{"Xenova/multilingual-e5-small", "tokenizer.json"}, "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"},
    // The float16 ONNX export of the Mel-Band RoFormer vocals model.
    {{"audiojs/mel-roformer", "mel-roformer.fp16.onnx"}, "adcbbb826f12453fbb86652b503242d565a9c81cdef1bca2fe0e54752eba91ef"},
    {{"csukuangfj/speaker-embedding-models", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"}, "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2"},
};

std::string sha256(const std::filesystem::path& path) { return util::sha256_file_hex(path); }

// A registered digest wins over the built-in one, even when it is empty: registering "" for a file
// in the table makes that file count as unknown, so checked_download refuses it.
std::optional<std::string> expected_sha256(const std::string& repo, const std::string& name) {
  auto key = std::make_pair(repo, name);
  {
    // The lock covers the copy of the digest into the return value too, since another thread may
    // overwrite or erase the entry once it is released.
    std::lock_guard g(g_test_mutex);
    auto it = test_digests().find(key);
    if (it != test_digests().end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  // SHA256 is const and is read without a lock.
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
    // Throwing here makes fetch delete the temporary file and pass the error on, so a mismatching
    // download never gets its name in the cache.
    if (sha256(tmp) != *expected) throw mismatch(name);
  });
  // A fresh download was hashed by the check above and is not read twice. A cached file is hashed
  // again on each call, which costs a full read of the model.
  if (!fetched.downloaded && sha256(fetched.path) != *expected) {
    // Without the removal the next call would find the same bad file in the cache and fail again
    // instead of downloading it.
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

// Afterwards the built-in digest applies again, if the table has one for this file.
void forget_sha256(const std::string& repo, const std::string& name) {
  std::lock_guard g(g_test_mutex);
  test_digests().erase({repo, name});
}

}  // namespace testing

}  // namespace reelkit::models
