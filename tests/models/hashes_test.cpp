/*
 * Compares the SHA256 table with the repository and file names that downloads are asked for, in
 * both directions: names the providers use must have a row, and the rows must add up to the
 * expected list. A second test walks the table itself and checks how rows with and without a
 * digest behave.
 */
#include "reelkit/models/hashes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "reelkit/models/siglip.h"
#include "reelkit/models/voices.h"

namespace reelkit::models {
namespace {

using Key = std::pair<std::string, std::string>;

std::set<Key> table_keys() {
  std::set<Key> keys;
  for (const auto& [key, digest] : SHA256) keys.insert(key);
  return keys;
}

// Every file a provider downloads has its row, under the repository id the provider passes
// byte for byte: a row keyed by a slightly different id would refuse that provider's download.
TEST(DigestTable, KeysAreTheFilesTheProvidersDownload) {
  // These names come from the providers' own constants, so changing one there without changing its
  // row fails here.
  std::set<Key> providers = {
      {voices::REPO, voices::FILE},
  };
  for (const auto& [part, file] : siglip::FILES()) providers.insert({siglip::REPO, file});
  const std::set<Key> keys = table_keys();
  for (const Key& k : providers) EXPECT_TRUE(keys.count(k)) << k.first << "/" << k.second;

  // Providers still to come pin these rows; their repository names and files are fixed.
  const std::vector<std::pair<std::string, std::set<std::string>>> by_name = {
      {"clip-vit-base-patch32", {"onnx/vision_model_quantized.onnx", "onnx/text_model_quantized.onnx", "tokenizer.json"}},
      {"Florence-2-base-ft",
       {"onnx/vision_encoder_quantized.onnx", "onnx/embed_tokens_quantized.onnx", "onnx/encoder_model_quantized.onnx",
        "onnx/decoder_model_merged_quantized.onnx", "tokenizer.json"}},
      {"siglip2-base-patch16-256-ONNX", {"onnx/vision_model_fp16.onnx", "onnx/text_model_fp16.onnx", "tokenizer.json"}},
      {"wd-vit-tagger-v3", {"model.onnx", "selected_tags.csv"}},
      {"multilingual-e5-small", {"onnx/model_quantized.onnx", "tokenizer.json"}},
      {"mel-roformer", {"mel-roformer.fp16.onnx"}},
      {"speaker-embedding-models", {"3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"}},
  };
  size_t rows = 0;
  for (const auto& [name, files] : by_name) {
    std::set<std::string> found;
    std::set<std::string> repos;
    for (const auto& [repo, file] : keys) {
      // The name must be the whole part after the slash: "x/mel-roformer" matches,
      // "x/my-mel-roformer" does not. The strict size comparison comes first, as it keeps the
      // index of the slash from going below zero.
      if (repo.size() > name.size() && repo.compare(repo.size() - name.size(), name.size(), name) == 0 &&
          repo[repo.size() - name.size() - 1] == '/') {
        found.insert(file);
        repos.insert(repo);
      }
    }
    // Equality of the sets also catches a surplus file pinned under the same repository.
    EXPECT_EQ(found, files) << name;
    EXPECT_EQ(repos.size(), 1u) << name << ": one repository id per provider";
    rows += found.size();
  }
  // 3 + 5 + 3 + 2 + 2 + 1 + 1 files make 17. With the table size equal to that, no row can lie
  // outside the list above, so a new row needs an entry there and both totals raised.
  EXPECT_EQ(rows, 17u);
  EXPECT_EQ(SHA256.size(), 17u);
}

TEST(DigestTable, RowsWithoutAKnownDigestAreRefusedBeforeAnyDownload) {
  for (const auto& [key, digest] : SHA256) {
    const auto& [repo, name] = key;
    if (!digest.empty()) {
      EXPECT_EQ(digest.size(), 64u) << repo << "/" << name;
      continue;
    }
    EXPECT_EQ(expected_sha256(repo, name), std::nullopt) << repo << "/" << name;
    try {
      // Neither the revision nor the cache folder is real. The exact message below shows that the
      // refusal came from the missing digest and not from a failed transfer.
      checked_download(repo, name, std::string(40, '0'), "/nonexistent-cache");
      ADD_FAILURE() << "no error for " << repo << "/" << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "no checksum known for " + repo + "/" + name + ": add it to hashes");
    }
  }
}

}  // namespace
}  // namespace reelkit::models
