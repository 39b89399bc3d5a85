#include "reelkit/ingest/stages/model_inventory.h"

#include "reelkit/models/faces.h"
#include "reelkit/models/florence.h"
#include "reelkit/models/hashes.h"
#include "reelkit/models/pe_core.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/models/siglip.h"
#include "reelkit/models/tagger.h"
#include "reelkit/models/voices.h"
#include "reelkit/speech/whisper_plan.h"

namespace reelkit::ingest::stages {

namespace {

std::vector<std::string> values(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [key, file] : files) out.push_back(file);
  return out;
}

// The files the digest table holds for a repository, in table order.
std::vector<std::string> digest_files(const std::string& repo) {
  std::vector<std::string> out;
  for (const auto& [key, digest] : models::SHA256)
    if (key.first == repo) out.push_back(key.second);
  return out;
}

}  // namespace

models::ModelCatalogue model_catalogue() {
  models::ModelCatalogue c;
  c.siglip = {models::siglip::REPO, models::siglip::REVISION, values(models::siglip::FILES())};
  c.tagger = {models::tagger::REPO, models::tagger::REVISION, values(models::tagger::FILES())};
  c.text_embed = {models::served::E5_REPO, models::served::E5_REVISION, digest_files(models::served::E5_REPO)};
  c.florence = {models::florence::REPO, models::florence::REVISION, values(models::florence::FILES())};
  c.pe_core = {models::pe_core::REPO, models::pe_core::REVISION, {}};
  for (const auto& [part, files] : models::pe_core::FILES())
    c.pe_core.files.insert(c.pe_core.files.end(), files.begin(), files.end());
  c.pe_core_vision_graph = models::pe_core::FILES().at("vision").front();
  c.pe_core_text_graph = models::pe_core::FILES().at("text").front();
  c.video_embed = models::served::VIDEO_EMBED_MODEL();
  c.vlm = models::served::RECORDS_MODEL();
  c.moments = models::served::MOMENTS_MODEL();
  c.enhanced_text = models::served::EMBED_MODEL();
  c.reranker = models::served::RERANK_MODEL();
  c.whisper_cpp_repo = speech::WHISPER_CPP_REPO;
  c.whisper_cpp_revision = speech::WHISPER_CPP_REVISION;
  for (const auto& [id, file] : speech::WHISPER_CPP_FILES) c.whisper_cpp_files[id] = file.name;
  c.vad = {speech::VAD_REPO, speech::VAD_REVISION, {speech::VAD_FILE.name}};
  c.voices = {models::voices::REPO, models::voices::REVISION, {models::voices::FILE}};
  c.whisper_cpp_dir = speech::WHISPER_CPP_DIR;
  c.faces_model_id = models::faces::MODEL_ID;
  c.faces_model_file = models::faces::MODEL_FILE;
  c.tagger_model_id = models::tagger::MODEL_ID;
  return c;
}

std::pair<std::string, std::string> RegistryUse::speech_plan() {
  auto [model, fast] = registry_.speech_choice();
  speech::EnginePlan plan = speech::plan_engine(settings_, std::nullopt, model, fast);
  return {plan.engine, plan.model};
}

std::optional<std::filesystem::path> RegistryUse::whisper_cpp_exe() {
  return speech::whisper_cpp_exe(settings_.models_dir());
}

}  // namespace reelkit::ingest::stages
