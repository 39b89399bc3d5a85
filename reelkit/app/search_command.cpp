#include "reelkit/app/search_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include "reelkit/account/feedback.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/text.h"

namespace reelkit::cli {

namespace {

std::string fixed(double x, int decimals) { return util::format_fixed(x, decimals); }

std::string pad_right(std::string s, size_t width) {
  while (util::char_count(s) < width) s += ' ';
  return s;
}
std::string pad_left(std::string s, size_t width) {
  while (util::char_count(s) < width) s = " " + s;
  return s;
}

struct Held {
  std::shared_ptr<models::ImageEmbedder> embedder;
  std::shared_ptr<search::QueryEmbedder> text_embedder;
  std::shared_ptr<search::Reranker> reranker;
  std::shared_ptr<const search::VideoRanker> video;
  search::VisualIndex visual;
  search::SemanticIndex semantic;
  std::vector<std::string> left_out;
  search::SearchModels view(search::SearchProviders& p) {
    search::SearchModels m;
    m.index = &visual;
    m.embedder = embedder.get();
    m.text_embedder = text_embedder.get();
    m.semantic_index = &semantic;
    m.characters = p.characters();
    m.left_out = &left_out;
    return m;
  }
};

}  // namespace

int search_index(const index::Database& db, search::SearchProviders& models, const std::string& query, int limit,
                 std::ostream& out, std::ostream& err) {
  Held held;
  held.embedder = models.embedder();
  held.text_embedder = models.text_embedder();
  auto m = held.view(models);
  search::HybridOptions o;
  o.limit = limit;
  auto hits = db.warm_session([&](index::Connection& conn) { return search::hybrid_search(conn, query, m, o); });
  for (const auto& h : hits) {
    std::string times = pad_left(fixed(h.start_sec, 2), 8);
    if (h.end_sec) times += "-" + fixed(*h.end_sec, 2);
    out << pad_right(h.kind, 9) << ' ' << times << "s  " << h.path << "\n";
    out << "          " << h.snippet << "\n";
  }
  if (hits.empty()) out << "no results\n";
  if (!held.left_out.empty()) {
    err << "left out (model not available):";
    for (size_t i = 0; i < held.left_out.size(); ++i) err << (i ? ", " : " ") << held.left_out[i];
    err << "\n";
  }
  out.flush();
  return 0;
}

int score_test_searches(const index::Database& db, search::SearchProviders& models, std::ostream& out) {
  Held held;
  held.embedder = models.embedder();
  held.text_embedder = models.text_embedder();
  held.reranker = models.reranker();
  held.video = models.video_ranker();
  auto m = held.view(models);
  auto scores = db.session([&](index::Connection& conn) {
    return feedback::score_tests(conn, [&](const std::string& query, const std::string& kind) {
      search::HybridOptions o;
      o.limit = 10;
      o.reranker = held.reranker.get();
      o.video = held.video.get();
      search::Filters f;
      f.kinds = {kind};
      o.filters = f;
      std::vector<feedback::HitSpan> spans;
      for (const auto& h : search::hybrid_search(conn, query, m, o)) spans.push_back({h.asset_id, h.start_sec, h.end_sec});
      return spans;
    });
  });
  models.free_models();
  if (scores.empty()) out << "no test searches yet (Settings > Test the search, in the panel)\n";
  for (const auto& [kind, s] : scores) {
    out << pad_right(kind == "visual" ? "Shots" : "Dialogue", 9) << ' ' << pad_left(std::to_string(s.searches), 4)
        << " searches  MRR " << fixed(s.mrr, 3) << "  found in the top 10: " << util::round_to_int(s.top10 * 100)
        << "%\n";
  }
  out.flush();
  return 0;
}

std::function<std::optional<int>()> add_search_commands(CLI::App& app) {
  struct Args {
    std::string query;
    int limit = 20;
  };
  auto args = std::make_shared<Args>();
  auto* score_cmd = app.add_subcommand(
      "score-tests",
      "Score the owner's own test searches (shown a moment, they typed how they'd search for it): mean reciprocal "
      "rank and top-10 share, per tab, as the app searches now.");
  auto* search_cmd =
      app.add_subcommand("search", "Search the index from the terminal (dialogue, subtitles, visuals, file names).");
  search_cmd->add_option("QUERY", args->query)->required();
  search_cmd->add_option("--limit", args->limit)->capture_default_str();
  return [search_cmd, score_cmd, args]() -> std::optional<int> {
    if (!*search_cmd && !*score_cmd) return std::nullopt;
    const Settings& settings = get_settings();
    index::Database db(settings.db_path());
    auto models = app::make_search_models(settings, 2);
    if (*search_cmd) return search_index(db, *models, args->query, args->limit, std::cout, std::cerr);
    return score_test_searches(db, *models, std::cout);
  };
}

}  // namespace reelkit::cli
