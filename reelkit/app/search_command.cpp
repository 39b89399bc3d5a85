/*
 * Registers two terminal subcommands, one that runs a single query and one that scores stored test
 * searches, and carries them out through the same hybrid search. The callable returned at
 * registration runs after parsing: it opens the database, builds the scan and the search models,
 * then hands over to one of the two functions. Each function first collects shared model handles
 * in a local holder and passes the search a view of raw pointers into it, so the holder has to
 * outlive the search. Results go to the output stream, while the single query reports parts it had
 * to do without on the error stream.
 */
#include "reelkit/app/search_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include "reelkit/account/feedback.h"
#include "reelkit/app/scan_setup.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/left_out.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/log_escape.h"
#include "reelkit/util/text.h"

namespace reelkit::cli {

namespace {

std::string fixed(double x, int decimals) { return util::format_fixed(x, decimals); }

// Width is a minimum counted by util::char_count, not bytes: "visual" padded to 9 gains three
// spaces, and longer text passes through uncut.
std::string pad_right(std::string s, size_t width) {
  while (util::char_count(s) < width) s += ' ';
  return s;
}
std::string pad_left(std::string s, size_t width) {
  while (util::char_count(s) < width) s = " " + s;
  return s;
}

// Owns what a search borrows. The shared pointers keep the models alive while the raw pointers
// handed out by view are in use.
struct Held {
  std::shared_ptr<models::ImageEmbedder> embedder;
  std::shared_ptr<search::QueryEmbedder> text_embedder;
  std::shared_ptr<search::Reranker> reranker;
  std::shared_ptr<const search::VideoRanker> video;
  std::shared_ptr<search::VisualIndex> visual;
  search::SemanticIndex semantic;
  std::vector<std::string> left_out;
  // A null index is replaced by a new empty one, so view can always point at an index.
  explicit Held(std::shared_ptr<search::VisualIndex> v)
      : visual(v ? std::move(v) : std::make_shared<search::VisualIndex>()) {}
  // The result points into this object, so it must not be used after the holder is gone.
  search::SearchModels view(search::SearchProviders& p) {
    search::SearchModels m;
    m.index = visual.get();
    m.embedder = embedder.get();
    m.text_embedder = text_embedder.get();
    m.semantic_index = &semantic;
    m.characters = p.characters();
    m.left_out = &left_out;
    return m;
  }
};

}  // namespace

int search_index(const index::Database& db, search::SearchProviders& models,
                 std::shared_ptr<search::VisualIndex> visual, const std::string& query, int limit, std::ostream& out,
                 std::ostream& err) {
  // The models the search route holds for a request, re-rankers included, so that a search
  // from here answers what the panel's would.
  Held held(std::move(visual));
  held.embedder = models.embedder();
  held.text_embedder = models.text_embedder();
  held.reranker = models.reranker();
  held.video = models.video_ranker();
  // Taken after the embedders are assigned, because view copies their raw pointers as they are at
  // that moment.
  auto m = held.view(models);
  search::HybridOptions o;
  o.limit = limit;
  o.reranker = held.reranker.get();
  // The video ranker takes part only when there is a re-ranker too.
  o.video = held.reranker ? held.video.get() : nullptr;
  auto hits = db.warm_session([&](index::Connection& conn) { return search::hybrid_search(conn, query, m, o); });
  if (held.reranker) models.release_refine();
  for (const auto& h : hits) {
    // Only the start is padded, so starts line up on the decimal point: 12.5 to 15 prints as three
    // spaces, then 12.50-15.00s.
    std::string times = pad_left(fixed(h.start_sec, 2), 8);
    if (h.end_sec) times += "-" + fixed(*h.end_sec, 2);
    // Names and lines come from the library's files: a name or a subtitle line holding an
    // escape sequence would retitle or clear the user's terminal.
    out << pad_right(h.kind, 9) << ' ' << times << "s  " << util::escape_controls(h.path) << "\n";
    out << "          " << util::escape_controls(h.snippet) << "\n";
  }
  if (hits.empty()) out << "no results\n";
  // Read after the search, which gets this list through the view's left_out pointer.
  const auto left = search::left_out_parts(held.left_out, [&](const std::string& part) { return models.installed(part); });
  if (!left.empty()) {
    err << "left out:";
    for (size_t i = 0; i < left.size(); ++i) err << (i ? "; " : " ") << util::escape_controls(left[i].text);
    err << "\n";
  }
  out.flush();
  return 0;
}

int score_test_searches(const index::Database& db, search::SearchProviders& models,
                        std::shared_ptr<search::VisualIndex> visual, std::ostream& out) {
  Held held(std::move(visual));
  held.embedder = models.embedder();
  held.text_embedder = models.text_embedder();
  held.reranker = models.reranker();
  held.video = models.video_ranker();
  auto m = held.view(models);
  auto scores = db.session([&](index::Connection& conn) {
    return feedback::score_tests(conn, [&](const std::string& query, const std::string& kind) {
      search::HybridOptions o;
      // Matches the "top 10" share printed below.
      o.limit = 10;
      o.reranker = held.reranker.get();
      o.video = held.video.get();
      search::Filters f;
      // Each test is searched only within its own kind, so hits of another kind can't take up its
      // ranks.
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
    // Any kind other than "visual" is labelled Dialogue; top10 is a fraction, so 0.8 prints as
    // 80%.
    out << pad_right(kind == "visual" ? "Shots" : "Dialogue", 9) << ' ' << pad_left(std::to_string(s.searches), 4)
        << " searches  MRR " << fixed(s.mrr, 3) << "  found in the top 10: " << util::round_to_int(s.top10 * 100)
        << "%\n";
  }
  out.flush();
  return 0;
}

// The callable gives no value when neither subcommand was parsed, otherwise the exit code.
std::function<std::optional<int>()> add_search_commands(CLI::App& app) {
  struct Args {
    std::string query;
    int limit = 20;
  };
  // Shared with the returned callable, since CLI11 fills these fields during parsing, after this
  // function has returned.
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
    // The model registry the agent's routes search with: the character route, the re-rankers
    // and the models the saved choices put in force. `score-tests` measures the enhanced
    // search on the processor "auto", whatever the saved choices say.
    Preferences prefs;
    if (*search_cmd) {
      prefs = PreferenceStore(settings.prefs_path()).load();
    } else {
      prefs.search_models = "enhanced";
    }
    app::Scan scan = app::make_scan(db, settings, prefs);
    auto visual = std::make_shared<search::VisualIndex>();
    auto models = app::make_search_models(scan.models, visual, settings);
    // Shuts the runner down on every way out, exceptions included. Declared last, it is destroyed
    // first, while the models, the scan and the database still exist.
    struct Done {
      app::Scan& scan;
      ~Done() { scan.runner->shutdown(); }
    } done{scan};
    if (*search_cmd) return search_index(db, *models, visual, args->query, args->limit, std::cout, std::cerr);
    return score_test_searches(db, *models, visual, std::cout);
  };
}

}  // namespace reelkit::cli
