#include "reelkit/app/search_setup.h"

#include <mutex>
#include <set>
#include <utility>

#include "reelkit/app/served_models.h"
#include "reelkit/index/database.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/models/siglip.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/log.h"

namespace reelkit::app {

namespace {

// Who says a line: the voice ties the scan made, for the searches that read speakers.
void add_voices(search::CharacterServices& c) {
  c.lines_by = [](index::Connection& conn, const std::vector<std::string>& ids) {
    return ingest::voices::lines_by(conn, ids);
  };
  c.voice_owners = [](index::Connection& conn, const std::vector<search::SearchHit>& hits,
                      const std::vector<std::string>& exclude) {
    std::vector<ingest::voices::HitRef> refs;
    refs.reserve(hits.size());
    for (const auto& h : hits) refs.push_back({h.asset_id, h.start_sec});
    return ingest::voices::voice_owners(conn, refs, exclude);
  };
}

// Cast members named in a query and how much each shot looks like the people named, for the
// said-and-seen ranking.
void add_likeness(search::CharacterServices& c) {
  c.cast_in_query = [](index::Connection& conn, const std::string& rest, const std::optional<std::string>& library_id,
                       const std::set<std::string>& known) {
    auto [members, words] = search::_cast_in_query(conn, rest, library_id, known);
    std::vector<std::string> ids;
    for (const auto& m : members) ids.push_back(m.text("id"));
    return std::make_pair(std::move(ids), std::move(words));
  };
  c.person_likeness = [](index::Connection& conn, const std::vector<std::string>& character_ids,
                         const std::vector<std::string>& cast_only)
      -> std::optional<std::pair<std::vector<std::string>, std::vector<double>>> {
    std::vector<search::CastMember> members;
    for (const auto& id : cast_only)
      if (auto row = conn.query_one("SELECT * FROM cast_members WHERE id = ?", {id})) members.push_back(std::move(*row));
    auto found = search::person_likeness(conn, character_ids, members);
    if (!found) return std::nullopt;
    return std::make_pair(std::move(found->shot_ids),
                          std::vector<double>(found->likeness.begin(), found->likeness.end()));
  };
}

// What every provider offers without a model: tag search, voices and likeness.
search::CharacterServices model_free_services() {
  search::CharacterServices c;
  c.tag_search = [](index::Connection& conn, const std::string& q, const std::optional<std::string>& library_id,
                    int limit) { return search::tag_search(conn, q, library_id, std::min(limit, 20)); };
  add_voices(c);
  add_likeness(c);
  return c;
}

class StandardSearchModels : public search::SearchProviders {
 public:
  StandardSearchModels(const Settings& settings, int threads) : settings_(settings), threads_(threads) {}

  std::shared_ptr<models::ImageEmbedder> embedder() override {
    if (!*models::siglip::REVISION) return nullptr;
    std::call_once(once_, [this] {
      picture_ = std::make_shared<models::SiglipEmbedder>(settings_.models_dir(), threads_, settings_.min_free_gb,
                                                          settings_.model_idle_unload_sec);
    });
    return picture_;
  }
  // The standard multilingual model; the served enhanced one and the re-rankers come with the
  // model registry's choice of search models.
  std::shared_ptr<search::QueryEmbedder> text_embedder() override {
    if (!*models::text_embed::REVISION) return nullptr;
    std::call_once(text_once_, [this] { text_ = make_e5(settings_, threads_); });
    return text_;
  }
  void free_models() override {
    if (picture_) picture_->unload();
  }
  search::CharacterServices characters() override {
    search::CharacterServices c = model_free_services();
    return c;
  }

 private:
  Settings settings_;
  int threads_;
  std::once_flag once_, text_once_;
  std::shared_ptr<models::SiglipEmbedder> picture_;
  std::shared_ptr<E5TextModel> text_;
};

class RegistrySearchModels : public search::SearchProviders {
 public:
  RegistrySearchModels(std::shared_ptr<ingest::stages::ModelsMixin> models, std::shared_ptr<search::VisualIndex> visual)
      : models_(std::move(models)), visual_(std::move(visual)) {}

  std::shared_ptr<models::ImageEmbedder> embedder() override {
    if (!models_->factories().embedder) return nullptr;
    return facet<models::ImageEmbedder>([this] { return models_->embedder(); }, "picture");
  }
  std::shared_ptr<search::QueryEmbedder> text_embedder() override {
    return facet<search::QueryEmbedder>([this] { return models_->text_embedder(); }, "text");
  }
  std::shared_ptr<search::Reranker> reranker() override {
    return facet<search::Reranker>([this] { return models_->reranker(); }, "re-ranking");
  }
  // Only where picture re-ranking is on (enhanced search on a graphics card).
  std::shared_ptr<const search::VideoRanker> video_ranker() override {
    return facet<search::VideoRanker>([this] { return models_->video_ranker(); }, "picture re-rank");
  }
  void release_refine() override { models_->release_refine(); }
  // Tag search needs no model; the characters' shots are ranked with the picture model, so
  // without it a character's name falls through to the general search.
  search::CharacterServices characters() override {
    search::CharacterServices c = model_free_services();
    auto pictures = embedder();
    if (!pictures || !visual_) return c;
    c.character_search = [pictures, visual = visual_](index::Connection& conn, const std::string& q,
                                                      const std::optional<std::string>& library_id, int limit,
                                                      const std::optional<std::vector<std::string>>& ids) {
      return search::character_search(conn, q, *visual, *pictures, library_id, limit, ids, true);
    };
    return c;
  }

 private:
  // A model that cannot be made leaves its part of the search out; the search says so.
  template <class T>
  std::shared_ptr<T> facet(const std::function<std::shared_ptr<ingest::stages::Held>()>& get, const char* what) {
    try {
      auto held = get();
      return held ? held->as<T>() : nullptr;
    } catch (const std::exception& e) {
      util::get_logger("reelkit.search.hybrid")->warn("the {} model for search is not available: {}", what, e.what());
      return nullptr;
    }
  }
  std::shared_ptr<ingest::stages::ModelsMixin> models_;
  std::shared_ptr<search::VisualIndex> visual_;
};

class SearchWarmer : public api::Warmer {
 public:
  explicit SearchWarmer(api::AppState& state) : state_(state) {}
  void quick_search() override {
    if (!state_.db || !state_.visual) return;
    auto picture = state_.search_models ? state_.search_models->embedder() : nullptr;
    auto text = state_.search_models ? state_.search_models->text_embedder() : nullptr;
    search::SearchModels m;
    m.index = state_.visual.get();
    m.embedder = picture.get();
    m.text_embedder = text.get();
    m.semantic_index = state_.semantic.get();
    search::SearchOptions o;
    o.limit = 10;
    state_.db->session([&](index::Connection& conn) { search::search_candidates(conn, "a person", m, o); });
  }
  std::vector<std::pair<std::string, std::function<void()>>> steps(bool) override { return {}; }

 private:
  api::AppState& state_;
};

}  // namespace

std::shared_ptr<search::SearchProviders> make_search_models(const Settings& settings, int threads) {
  return std::make_shared<StandardSearchModels>(settings, threads);
}

std::shared_ptr<search::SearchProviders> make_search_models(std::shared_ptr<ingest::stages::ModelsMixin> models,
                                                            std::shared_ptr<search::VisualIndex> visual) {
  return std::make_shared<RegistrySearchModels>(std::move(models), std::move(visual));
}

std::shared_ptr<api::Warmer> make_warmer(api::AppState& state) { return std::make_shared<SearchWarmer>(state); }

}  // namespace reelkit::app
