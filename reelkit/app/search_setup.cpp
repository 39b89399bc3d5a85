#include "reelkit/app/search_setup.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "reelkit/host/system.h"
#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/siglip.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/search/left_out.h"
#include "reelkit/speech/engine.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/search/anime.h"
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

// Whether the model cache holds every file of a pinned model, without the network.
bool cached_all(const std::filesystem::path& models_dir, const std::string& repo, const std::string& revision,
                const std::vector<std::string>& files) {
  if (revision.empty()) return false;
  const models::HubClient& hub = models::default_hub();
  for (const auto& f : files)
    if (!hub.cached(repo, f, revision, models_dir)) return false;
  return true;
}

// The file paths of a model's table (part -> file path in its repository).
std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [_, file] : files) out.push_back(file);
  return out;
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

class RegistrySearchModels : public search::SearchProviders {
 public:
  RegistrySearchModels(std::shared_ptr<ingest::stages::ModelsMixin> models, std::shared_ptr<search::VisualIndex> visual,
                       Settings settings)
      : models_(std::move(models)), visual_(std::move(visual)), settings_(std::move(settings)) {}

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
  // Asked by every search that tells what it left out, and each look stats the model files and
  // walks the folders a speech program may be in (a tenth of a served search's own work): an
  // answer is kept for a second, which a download or an install only shows a moment later.
  std::optional<bool> installed(const std::string& part) override {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(installed_mu_);
      auto it = installed_.find(part);
      if (it != installed_.end() && now - it->second.at < INSTALLED_KEPT) return it->second.answer;
    }
    const std::optional<bool> answer = look_installed(part);
    std::lock_guard<std::mutex> g(installed_mu_);
    installed_[part] = {answer, now};
    return answer;
  }

  // Tag search needs no model; the characters' shots are ranked with the picture model, so
  // without it a character's name falls through to the general search.
  search::CharacterServices characters() override {
    search::CharacterServices c = model_free_services();
    auto pictures = embedder();
    if (!pictures || !visual_) return c;
    c.character_search = [pictures, visual = visual_](index::Connection& conn, const std::string& q,
                                                      const std::optional<std::string>& library_id, int limit,
                                                      const std::optional<std::vector<std::string>>& ids,
                                                      bool likeness,
                                                      const std::function<void(const std::string&)>& leave_out) {
      return search::character_search(conn, q, *visual, *pictures, library_id, limit, ids, likeness, leave_out);
    };
    return c;
  }

 private:
  static constexpr std::chrono::seconds INSTALLED_KEPT{1};
  struct Installed {
    std::optional<bool> answer;
    std::chrono::steady_clock::time_point at;
  };

  std::optional<bool> look_installed(const std::string& part) {
    const Settings& s = settings_;
    try {
      if (part == search::PART_PICTURES) {
        if (!models_->factories().embedder) return false;
        return cached_all(s.models_dir(), models::siglip::REPO, models::siglip::REVISION,
                          names_of(models::siglip::FILES()));
      }
      if (part == search::PART_MEANING) {
        auto held = models_->text_embedder();
        if (!held) return false;
        if (held->server) return held->server->installed();
        return cached_all(s.models_dir(), models::text_embed::REPO, models::text_embed::REVISION,
                          names_of(models::text_embed::FILES()));
      }
      if (part == search::PART_SPEECH) {
        if (!s.transcribe) return std::nullopt;  // switched off: not a model to wait for
        const auto plan = speech::plan_engine(s, detect_hardware(), models_->speech_choice().first);
        // An engine this build cannot run has no model to wait for either: nothing is transcribed.
        if (speech::engine_unavailable_reason(plan.engine)) return false;
        if (plan.engine != "whisper.cpp") return std::nullopt;
        const auto row = speech::WHISPER_CPP_FILES.find(plan.model);
        if (row == speech::WHISPER_CPP_FILES.end()) return false;
        return cached_all(s.models_dir(), speech::WHISPER_CPP_REPO, speech::WHISPER_CPP_REVISION, {row->second.name});
      }
    } catch (const ingest::stages::ModelNotInBuild&) {
      return false;
    } catch (const std::exception& e) {
      util::get_logger("reelkit.search.hybrid")->warn("can't tell whether the {} model is there: {}", part, e.what());
    }
    return std::nullopt;
  }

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
  Settings settings_;
  std::mutex installed_mu_;
  std::map<std::string, Installed> installed_;
};

class SearchWarmer : public api::Warmer {
 public:
  explicit SearchWarmer(api::AppState& state) : state_(state) {}
  void quick_search() override {
    if (!state_.db) return;
    // Ranking reads every line's length: read them into memory now, beside the searches, so
    // the first ones after a start do not rank from the index while that read runs.
    // Read at an earlier run at the index's present state, they are taken from the cache.
    index::keep_lengths_between_runs(state_.db->path(), state_.settings.cache_dir() / "vectors" / "line-lengths.bin");
    state_.db->session([](index::Connection& conn) { index::start_kept_lengths(conn); });
    // Every search reads the shows of files: their map is read beside the searches from now.
    state_.db->session([](index::Connection& conn) { search::file_shows_ready(conn); });
    if (!state_.visual || !worth_warming()) return;
    auto* p = state_.search_models.get();
    // Only models whose files are there: loading the runtime for a model that cannot load, or
    // trying its download, is what an idle agent must not pay for.
    auto picture = p && p->installed(search::PART_PICTURES).value_or(true) ? p->embedder() : nullptr;
    auto text = p && p->installed(search::PART_MEANING).value_or(true) ? p->text_embedder() : nullptr;
    if (!picture && !text) return;
    search::SearchModels m;
    m.index = state_.visual.get();
    m.embedder = picture.get();
    m.text_embedder = text.get();
    m.semantic_index = state_.semantic.get();
    search::SearchOptions o;
    o.limit = 10;
    state_.db->session([&](index::Connection& conn) { search::search_candidates(conn, "a person", m, o); });
  }
  // The re-ranker scores "a" against "a"; unless the search is of the Dialogue tab, PE-Core
  // embeds "a" and the video embedding model embeds the query "a". Each step loads its model
  // (or starts its server); the answers are thrown away.
  std::vector<std::pair<std::string, std::function<void()>>> steps(bool said) override {
    std::vector<std::pair<std::string, std::function<void()>>> out;
    auto* p = state_.search_models.get();
    if (!p || !worth_warming()) return out;
    if (auto reranker = p->reranker())
      out.emplace_back("reranker", [reranker] { reranker->scores("a", {"a"}); });
    if (said) return out;
    if (auto video = p->video_ranker()) {
      out.emplace_back("picture re-rank", [video] {
        if (video->pe()) video->pe()->embed_text({"a"});
      });
      out.emplace_back("video re-rank", [video] {
        if (video->vle()) video->vle()->embed_query("a");
      });
    }
    return out;
  }

 private:
  // A warm-up pays off only when a search has something to find: lines or shots.
  bool worth_warming() {
    if (!state_.db) return false;
    return state_.db->session([](index::Connection& conn) {
      return conn.query_one("SELECT 1 FROM utterances LIMIT 1").has_value() ||
             conn.query_one("SELECT 1 FROM shots LIMIT 1").has_value();
    });
  }
  api::AppState& state_;
};

}  // namespace

std::shared_ptr<search::SearchProviders> make_search_models(std::shared_ptr<ingest::stages::ModelsMixin> models,
                                                            std::shared_ptr<search::VisualIndex> visual,
                                                            const Settings& settings) {
  return std::make_shared<RegistrySearchModels>(std::move(models), std::move(visual), settings);
}

std::shared_ptr<api::Warmer> make_warmer(api::AppState& state) { return std::make_shared<SearchWarmer>(state); }

}  // namespace reelkit::app
