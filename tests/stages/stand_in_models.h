// The stand-in models a real scan runs with, placed in the model-hub cache of a models folder
// at the real pinned repositories, revisions and file names, so the agent finds them there
// without a network and without hashing (a cached file is used as it is): the picture search
// model (with a small BPE tokenizer), the multilingual text embedder (with a small Unigram
// tokenizer), the speaker model, and whisper.cpp's tiny model and voice
// detector made by scripts/make_test_whisper_model.py. The agent must be told to use the tiny
// speech model (RK_WHISPER_MODEL=tiny).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "reelkit/models/florence.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/siglip.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/models/voices.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/util/process.h"

namespace reelkit::ingest::testing {

inline std::filesystem::path fixtures() { return std::filesystem::path(RK_SOURCE_DIR) / "tests" / "fixtures"; }

inline void seed_file(const std::filesystem::path& models_dir, const std::string& repo, const std::string& revision,
                      const std::string& file, const std::filesystem::path& src) {
  auto dst = models::HubClient::cache_path(models_dir, repo, file, revision);
  std::filesystem::create_directories(dst.parent_path());
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
}

// `work`: a folder for the generated whisper.cpp files.
inline void seed_scan_models(const std::filesystem::path& models_dir, const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  for (const auto& [key, file] : models::siglip::FILES())
    seed_file(models_dir, models::siglip::REPO, models::siglip::REVISION, file,
              key == "tokenizer" ? fixtures() / "tokenizers" / "bart_bpe.json"
                                 : fixtures() / "models" / "siglip" / fs::path(file).filename());
  namespace te = models::text_embed;
  seed_file(models_dir, te::REPO, te::REVISION, te::FILES().at("model"),
            fixtures() / "models" / "text_embed" / "model_quantized.onnx");
  seed_file(models_dir, te::REPO, te::REVISION, te::FILES().at("tokenizer"),
            fixtures() / "tokenizers" / "unigram_spm.json");
  // The caption model: captions run on a PC with 8 threads and 8 GB unless switched off.
  for (const auto& [key, file] : models::florence::FILES())
    seed_file(models_dir, models::florence::REPO, models::florence::REVISION, file,
              key == "tokenizer" ? fixtures() / "tokenizers" / "bart_bpe.json"
                                 : fixtures() / "models" / "florence" / fs::path(file).filename());
  seed_file(models_dir, models::voices::REPO, models::voices::REVISION, models::voices::FILE,
            fixtures() / "models" / "voices" / models::voices::FILE);
  if (!fs::exists(work / "ggml-tiny-test.bin")) {
    auto r = util::run_process({"python3", std::string(RK_SOURCE_DIR) + "/scripts/make_test_whisper_model.py",
                                work.string()},
                               {.timeout_s = 120});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  seed_file(models_dir, speech::WHISPER_CPP_REPO, speech::WHISPER_CPP_REVISION,
            speech::WHISPER_CPP_FILES.at("tiny").name, work / "ggml-tiny-test.bin");
  seed_file(models_dir, speech::VAD_REPO, speech::VAD_REVISION, speech::VAD_FILE.name, work / "ggml-vad-test.bin");
}

}  // namespace reelkit::ingest::testing
