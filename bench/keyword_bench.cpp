// Speed of keyword search on a large index, each figure against its anchor in the same run:
//   - a broad prefix ("kato", about 2% of 1,000,000 lines) and narrower queries: the lines
//     part of keyword search against the bare full-text match ranked alone (the anchor), against
//     the statement that joined every match to its line and file before the limit, and against
//     the earlier lines part that walked FTS5's own "ORDER BY rank" (bm25 with a length look-up
//     per match). Everything runs on a kept connection, as searches borrow them (with their
//     larger page cache); the lines part also on a plain connection with SQLite's default cache.
//     The lines' lengths are in memory, as in an agent whose index stood still between two
//     searches; ranking every match is also timed reading each match's length record instead;
//   - the file-name part over 100,000 files: the plan chosen by candidate count and the earlier
//     plan (test and sort every trigram candidate) against a LIKE over every file, which is also
//     what a word of one or two characters cost before it was looked up in the names index;
//   - Japanese words inside lines (every fourth line of the index is Japanese, without blanks):
//     the whole keyword search for a word of one, two or three characters against the whole
//     keyword search for English words in the same run (the anchor of that part); and the lines
//     holding one or two characters read from the trigram table's pages against the instance
//     table counting them (its anchor).
// Each query's answer is compared with its reference statement's (lines: the joined statement,
// and the whole keyword search's lines with it; files: the LIKE over every file; Japanese
// words: a LIKE over every line); any difference is printed and the exit status is 1.
// The index file is made once and kept in the data folder for later runs.
//   - with --tied 1, the words by breadth over lines that tie (every line a subtitle of one word
//     and the breadth words it holds), against the same anchor;
//   - with --after-commit 1, the first search after a commit of one line against the same search
//     once the index stood still (the anchor), for each breadth word.
// Usage: bench_keyword [--dir D] [--lines N] [--files N] [--runs N] [--lines-only Q] [--tied 1]
//                      [--after-commit 1]
// --lines-only Q measures the lines part for that one query alone (no file names).
// --japanese 1 measures the Japanese words against the English ones alone.
// RK_BENCH_LARGE_BLOCKS=1 runs with the agent's allocator policy (util/large_blocks.h): compare
// a run with it and one without, one after the other.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "bench/support/timing.h"
#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/index/substrings.h"
#include "reelkit/search/keyword.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/large_blocks.h"
#include "reelkit/util/text.h"

using namespace reelkit;
using Clock = std::chrono::steady_clock;

namespace {

using bench::interleaved;
using bench::load_average;
using bench::Timed;

double p50(std::vector<double> v) { return bench::median(std::move(v)); }

double time_p50(int runs, const std::function<void()>& f) {
  f();  // warm the page cache
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return p50(ms);
}

// The lines part as it was before it ranked the matches itself: FTS5's "ORDER BY rank" walked
// until the list was full, each row joined to its line, snippets for the kept rows. Only the
// rowids and order matter here (no library filter, no scope).
std::vector<std::pair<std::string, double>> earlier_ranked_lines(index::Connection& conn, const std::string& fts,
                                                                 int want) {
  struct Kept {
    int64_t rowid;
    double rank;
    bool subtitle;
    std::string asset;
    double start;
  };
  std::vector<Kept> main, translations;
  index::Statement ranked(conn, "SELECT rowid, rank FROM utterances_fts WHERE utterances_fts MATCH ? ORDER BY rank");
  ranked.bind(1, fts);
  index::Statement line(conn,
                        "SELECT u.asset_id, u.start_sec, u.end_sec, u.source, u.language, a.path, a.library_id\n"
                        "FROM utterances u JOIN media_assets a ON a.id = u.asset_id WHERE u.rowid = ?");
  while (ranked.step()) {
    const auto r = ranked.row();
    const double rank = r.real(1);
    if (main.size() >= size_t(want) && rank > main[size_t(want) - 1].rank) break;
    line.reset();
    line.bind(1, r.integer(size_t{0}));
    if (!line.step()) continue;
    const auto l = line.row();
    const std::string source = l.text(3);
    auto& into = source == "translation" ? translations : main;
    if (&into == &translations && (translations.size() >= size_t(want) || main.size() >= size_t(want))) continue;
    into.push_back(Kept{r.integer(size_t{0}), rank, source == "subtitle", l.text(size_t{0}), l.real(1)});
  }
  std::stable_sort(main.begin(), main.end(), [](const Kept& a, const Kept& b) {
    return a.rank != b.rank ? a.rank < b.rank : (!a.subtitle && b.subtitle);
  });
  for (auto& t : translations) main.push_back(std::move(t));
  if (main.size() > size_t(want)) main.erase(main.begin() + want, main.end());
  std::string ids = "[";
  for (const auto& k : main) ids += (ids.size() > 1 ? "," : "") + std::to_string(k.rowid);
  ids += "]";
  size_t snippets = 0;
  for (const auto& r : conn.query("SELECT rowid, snippet(utterances_fts, 0, '[', ']', '\xE2\x80\xA6', 12)\n"
                                  "FROM utterances_fts WHERE utterances_fts MATCH ?\n"
                                  "AND +rowid IN (SELECT value FROM json_each(?))",
                                  {fts, ids}))
    snippets += r.text(1).size();
  std::vector<std::pair<std::string, double>> out;
  for (const auto& k : main) out.emplace_back(k.asset, k.start);
  return out;
}

size_t drain(index::Connection& conn, const std::string& sql, const std::vector<index::Value>& args) {
  index::Statement st(conn, sql);
  st.bind_all(args);
  size_t n = 0;
  while (st.step()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's allocator policy (util/large_blocks.h) is set by its start-up, not by the
  // search: RK_BENCH_LARGE_BLOCKS=1 sets it here too, for figures with and without it.
  const char* large_blocks = std::getenv("RK_BENCH_LARGE_BLOCKS");
  const bool blocks_apart = large_blocks && std::string(large_blocks) == "1";
  if (blocks_apart) util::map_large_blocks_apart();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "rk-keyword-bench";
  size_t lines = 1000000, files = 100000;
  int runs = 21;
  std::vector<std::string> line_queries = {"kato", "katori", "kato rine", "ne"};
  for (const auto& b : bench::kBreadthWords) line_queries.push_back(b.word);
  bool names = true, japanese_only = false, tied = false, after_commit = false;
  std::string lines_only;
  int japanese = 0, tied_runs = 0, after_commit_runs = 0;
  bench::Args("Keyword search against the plain full-text query, on a generated index.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--lines", lines, "dialogue lines in the index")
      .option("--files", files, "files in the index")
      .option("--runs", runs, "runs of each query")
      .option("--lines-only", lines_only, "time this one line query alone")
      .option("--japanese", japanese, "1: the Japanese queries only")
      .option("--tied", tied_runs, "1: a season's subtitles, whose lines tie on rank")
      .option("--after-commit", after_commit_runs, "1: the searches right after a write")
      .read(argc, argv);
  if (!lines_only.empty()) {
    line_queries = {lines_only};
    names = false;
  }
  if (japanese != 0) {
    line_queries.clear();
    japanese_only = true;
  }
  tied = tied_runs != 0;
  after_commit = after_commit_runs != 0;
  if (tied) {
    // A season's subtitles: every line one word and the breadth words it holds, so that the
    // lines holding a word once all tie on rank.
    line_queries.clear();
    for (const auto& b : bench::kBreadthWords) line_queries.push_back(b.word);
    names = false;
    files = std::max<size_t>(1, lines / 500);
  }
  if (after_commit) {
    line_queries.clear();
    names = false;
  }
  std::filesystem::create_directories(dir);
  const auto db_path = dir / ((tied ? "keyword-tied-" : "keyword-breadths-") + std::to_string(lines) + "-" +
                               std::to_string(files) + ".db");
  if (!std::filesystem::exists(db_path)) {
    std::fprintf(stderr, "making %s\n", db_path.c_str());
    const auto t0 = Clock::now();
    bench::IndexShape shape;
    shape.files = files;
    shape.named_shows = true;
    shape.lines = lines;
    shape.words = bench::triple_words();
    shape.line_vectors = false;
    shape.line_sources = true;
    shape.cjk_every = tied ? 0 : 4;
    shape.breadth_words = true;
    if (tied) {
      shape.words_per_line = 1;
      shape.all_subtitles = true;
    }
    bench::make_index(db_path, shape);
    std::fprintf(stderr, "  made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  index::Database db(db_path);  // brings an index made by an older build up to date
  // A plain connection and a kept one, as searches borrow.
  auto conn = index::connect(db_path);
  auto kept = index::lend(db_path);
  index::Connection& warm = **kept;
  // The lengths are kept between runs, as the agent keeps them in its data folder.
  const auto kept_file = dir / ("lengths-" + db_path.stem().string() + ".bin");
  index::keep_lengths_between_runs(db_path, kept_file);
  // Two rankings at one state of the index have its lines' lengths read into memory.
  index::ranked_line_matches(warm, "\"kato\"*");
  index::ranked_line_matches(warm, "\"kato\"*");
  index::wait_for_kept_lengths(db_path);
  const bool in_memory = index::ranked_line_matches(warm, "\"kato\"*").kept_lengths();
  std::printf("%zu lines, %zu files, p50 of %d runs; load average %s; lengths %s; large blocks %s\n", lines, files,
              runs, load_average().c_str(), in_memory ? "in memory" : "NOT in memory",
              blocks_apart ? "mapped apart (as the agent)" : "as glibc decides");
  int differ = 0;

  const std::string joined_before = bench::kJoinedKeywordSql;
  std::string breadths;  // the summary: one row per breadth word
  for (const std::string& q : line_queries) {
    const std::string fts = *search::to_fts_query(q);
    const auto count = conn.query_one("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH ?", {fts});
    const auto t = interleaved(
        runs,
        {[&] {
           drain(warm, "SELECT rowid, rank FROM utterances_fts WHERE utterances_fts MATCH ? ORDER BY rank LIMIT 100",
                 {fts});
         },
         [&] {
           drain(warm, joined_before, {fts, int64_t(100)});
         },
         [&] { earlier_ranked_lines(warm, fts, 100); },
         [&] { search::detail::ranked_lines(conn, fts, std::nullopt, 100); },
         [&] { search::detail::ranked_lines(warm, fts, std::nullopt, 100); },
         [&] { search::keyword_search(warm, q, std::nullopt, 50); }, [&] { index::ranked_line_matches(warm, fts); },
         [&] { index::ranked_line_matches(warm, fts, false); }});
    const Timed anchor = t[0], before = t[1], earlier = t[2], plain = t[3], now = t[4], whole = t[5], rank = t[6],
                records = t[7];
    // The same lines in the same order as the joined statement gives.
    std::vector<std::pair<std::string, double>> want, got;
    for (const auto& r : conn.query(joined_before, {fts, int64_t(100)}))
      want.emplace_back(r.text("asset_id"), r.real("start_sec"));
    for (const auto& h : search::detail::ranked_lines(warm, fts, std::nullopt, 100))
      got.emplace_back(h.asset_id, h.start_sec);
    // Every match ranked alike from memory and from the length records.
    auto from_memory = index::ranked_line_matches(warm, fts), from_records = index::ranked_line_matches(warm, fts, false);
    bool ranks_same = from_memory.size() == from_records.size();
    for (index::RankedLine x, y; ranks_same && from_memory.next(x);)
      ranks_same = from_records.next(y) && x.rowid == y.rowid && x.rank == y.rank;
    // The whole search's lines: the joined statement's first 100 without overlaps, first 50.
    std::vector<search::SearchHit> joined;
    for (const auto& r : conn.query(joined_before, {fts, int64_t(100)}))
      joined.emplace_back(r.text("asset_id"), r.text("path"), r.real("start_sec"), r.real("end_sec"), "", "", 0.0);
    std::vector<std::pair<std::string, double>> want_whole, got_whole;
    for (const auto& h : search::detail::dedupe(joined))
      if (want_whole.size() < 50) want_whole.emplace_back(h.asset_id, h.start_sec);
    for (const auto& h : search::keyword_search(warm, q, std::nullopt, 50))
      if (h.kind != search::KIND_FILENAME) got_whole.emplace_back(h.asset_id, h.start_sec);
    const bool same =
        got == want && earlier_ranked_lines(warm, fts, 100) == want && ranks_same && got_whole == want_whole;
    differ += !same;
    auto both = [](const Timed& x, const Timed& a) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.1f ms (%.2fx), cpu %.1f ms (%.2fx)", x.wall, x.wall / a.wall, x.cpu,
                    x.cpu / a.cpu);
      return std::string(buf);
    };
    std::printf(
        "lines \"%s\" (%lld matching), p50 and ratio to the anchor:\n"
        "  anchor FTS5 match+rank LIMIT 100      %.1f ms, cpu %.1f ms (kept connection, as all but one below)\n"
        "  joined before the limit               %s\n"
        "  earlier: FTS5's rank order, joined    %s\n"
        "  now, plain connection (2 MB cache)    %s\n"
        "  now, kept connection                  %s  (%.2fx earlier)\n"
        "  keyword_search whole (limit 50)       %s\n"
        "  of it, ranking every match alone      %s\n"
        "  the same from the length records      %s  (in memory %.2fx of it)\n"
        "  top 100 %s\n",
        q.c_str(), static_cast<long long>(count->integer(size_t{0})), anchor.wall, anchor.cpu,
        both(before, anchor).c_str(), both(earlier, anchor).c_str(), both(plain, anchor).c_str(),
        both(now, anchor).c_str(), now.wall / earlier.wall, both(whole, anchor).c_str(), both(rank, anchor).c_str(),
        both(records, anchor).c_str(), rank.wall / records.wall, same ? "the same (now, earlier, the whole search's first 50 lines and the joined statement; every rank from memory and records)" : "DIFFERENT");
    for (const auto& b : bench::kBreadthWords) {
      if (q != b.word) continue;
      char row[256];
      std::snprintf(row, sizeof row,
                    "  %4.0f%% of lines \"%s\" (%lld): keyword_search %.1f ms, raw FTS5 %.1f ms: %.2fx (cpu %.2fx) | "
                    "top 100 %s\n",
                    b.share * 100, b.word, static_cast<long long>(count->integer(size_t{0})), whole.wall, anchor.wall,
                    whole.wall / anchor.wall, whole.cpu / anchor.cpu, same ? "the same" : "DIFFERENT");
      breadths += row;
    }
  }
  if (!breadths.empty())
    std::printf("words by breadth%s, the whole keyword search (limit 50) against FTS5's match + rank LIMIT 100:\n%s",
                tied ? " (lines of one word and the breadth words, every one a subtitle: ties)" : "",
                breadths.c_str());

  // The first search after a commit of one line (as a scan makes every few seconds) against the
  // same search once the index has stood still (the lengths read again in the old way, if the
  // commit did not bring them up to date), each round one line more; paired rounds.
  if (after_commit) {
    std::printf("the first search after a one-line commit against the settled one, whole keyword search (limit 50):\n");
    const std::string asset = conn.query_one("SELECT id FROM media_assets ORDER BY path LIMIT 1")->text(size_t{0});
    int64_t written = conn.query_one("SELECT count(*) FROM utterances")->integer(size_t{0});
    for (const auto& b : bench::kBreadthWords) {
      const std::string q = b.word, fts = *search::to_fts_query(q);
      std::vector<double> first_ms, settled_ms;
      bool same = true, kept_after = true;
      for (int r = 0; r < runs; ++r) {
        ++written;
        conn.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) VALUES (?, ?, ?, ?, ?, ?)",
                     {util::uuid4(), asset, double(written), double(written) + 1.0,
                      std::string("harbour said ") + b.word, r % 2 ? "subtitle" : "transcript"});
        conn.commit();
        auto t0 = Clock::now();
        const auto first = search::keyword_search(warm, q, std::nullopt, 50);
        first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        kept_after = kept_after && index::ranked_line_matches(warm, fts).kept_lengths();
        index::ranked_line_matches(warm, fts);
        index::wait_for_kept_lengths(db_path);
        t0 = Clock::now();
        const auto settled = search::keyword_search(warm, q, std::nullopt, 50);
        settled_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        same = same && first.size() == settled.size();
        for (size_t k = 0; same && k < first.size(); ++k)
          same = first[k].asset_id == settled[k].asset_id && first[k].start_sec == settled[k].start_sec &&
                 first[k].score == settled[k].score;
      }
      differ += !same;
      const int64_t n = conn.query_one("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH ?", {fts})
                            ->integer(size_t{0});
      std::printf("  %4.0f%% of lines \"%s\" (%lld): first after the commit %.1f ms, settled %.1f ms: %.2fx | "
                  "lengths in memory after it: %s | top 50 %s\n",
                  b.share * 100, b.word, static_cast<long long>(n), p50(first_ms), p50(settled_ms),
                  p50(first_ms) / p50(settled_ms), kept_after ? "yes" : "no", same ? "the same" : "DIFFERENT");
    }
  }

  const std::string rel = "substr(a.path, length(l.root_path) + 2)";
  for (const std::string q : {"kato", "episode 4711", "camera 5", "ep", "x", "qz", "e", "7", "99", "di", "k",
                              "ep qz", "q_z"}) {
    if (!names || japanese_only) break;
    std::string where;
    std::vector<index::Value> args;
    size_t from = 0;
    while (from < q.size()) {
      size_t to = q.find(' ', from);
      if (to == std::string::npos) to = q.size();
      where += (where.empty() ? "" : " AND ") + std::string("lower(") + rel +
               " || ' ' || coalesce(a.search_text, '')) LIKE ?";
      args.emplace_back("%" + q.substr(from, to - from) + "%");
      from = to + 1;
    }
    args.emplace_back(int64_t(50));
    const std::string every = "SELECT a.id FROM media_assets a JOIN libraries l ON l.id = a.library_id WHERE " + where +
                              " ORDER BY a.path LIMIT ?";
    // The earlier plan: every file holding the trigrams of the words of three or more
    // characters is tested and sorted, however many there are.
    std::string trigrams;
    for (const auto& w : search::detail::file_name_words(warm, q))
      if (w.size() >= 3) trigrams += (trigrams.empty() ? "\"" : " \"") + w + "\"";
    std::vector<index::Value> cand_args = args;
    std::string cand = every;
    if (!trigrams.empty()) {
      cand =
          "SELECT a.id FROM media_assets a JOIN libraries l ON l.id = a.library_id WHERE a.rowid IN (SELECT rowid "
          "FROM media_names_fts WHERE media_names_fts MATCH ?) AND " +
          where + " ORDER BY a.path LIMIT ?";
      cand_args.insert(cand_args.begin(), index::Value(trigrams));
    }
    size_t n_scan = 0, n_cand = 0, n_names = 0;
    const double scan = time_p50(runs, [&] { n_scan = drain(warm, every, args); });
    const double before = time_p50(runs, [&] { n_cand = drain(warm, cand, cand_args); });
    const double names = time_p50(runs, [&] { n_names = search::detail::file_name_hits(warm, q, "", {}, 50).size(); });
    std::vector<std::string> want, got;
    for (const auto& r : warm.query(every, args)) want.push_back(r.text(size_t{0}));
    for (const auto& h : search::detail::file_name_hits(warm, q, "", {}, 50)) got.push_back(h.asset_id);
    const bool same = got == want;
    differ += !same;
    std::printf(
        "file names \"%s\": anchor LIKE over every file %.2f ms (%zu) | every trigram candidate %.2f ms (%zu, %.2fx) "
        "| plan by candidate count %.2f ms (%zu, %.2fx anchor) | files %s\n",
        q.c_str(), scan, n_scan, before, n_cand, before / scan, names, n_names, names / scan,
        same ? "the same" : "DIFFERENT");
  }
  // Japanese words inside lines against English words, the whole keyword search each time.
  if (names) {
    const auto words = bench::cjk_words();
    const auto u = util::to_u32(words[123]);
    const std::vector<std::string> english = {"kato", "katori", "kato rine"};
    const std::vector<std::string> cjk = {util::from_u32(u.substr(0, 2)), util::from_u32(util::to_u32(words[1000]).substr(0, 3)),
                                          util::from_u32(u.substr(1, 1)), util::from_u32(u.substr(0, 2)) + " " + util::from_u32(util::to_u32(words[77]).substr(0, 2)),
                                          "\xE3\x81\xAE"};
    std::vector<std::function<void()>> fs;
    for (const auto& q : english) fs.push_back([&warm, q] { search::keyword_search(warm, q, std::nullopt, 50); });
    for (const auto& q : cjk) fs.push_back([&warm, q] { search::keyword_search(warm, q, std::nullopt, 50); });
    const auto t = interleaved(runs, fs);
    std::vector<int64_t> counts;
    for (const auto& q : english)
      counts.push_back(conn.query_one("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH ?",
                                      {*search::to_fts_query(q)})
                           ->integer(size_t{0}));
    std::printf("Japanese words inside lines, whole keyword search (limit 50), p50 and ratio to English words:\n");
    for (size_t i = 0; i < english.size(); ++i)
      std::printf("  English \"%s\" (%lld lines)  %.2f ms, cpu %.2f ms\n", english[i].c_str(),
                  static_cast<long long>(counts[i]), t[i].wall, t[i].cpu);
    for (size_t i = 0; i < cjk.size(); ++i) {
      const auto& q = cjk[i];
      const Timed x = t[english.size() + i];
      // The reference: every line holding every word, by a LIKE over every line.
      std::string where;
      std::vector<index::Value> args;
      size_t from = 0;
      while (from < q.size()) {
        size_t to = q.find(' ', from);
        if (to == std::string::npos) to = q.size();
        where += (where.empty() ? "" : " AND ") + std::string("text LIKE ?");
        args.emplace_back("%" + q.substr(from, to - from) + "%");
        from = to + 1;
      }
      const int64_t holding = conn.query_one("SELECT COUNT(*) FROM utterances WHERE " + where, args)->integer(size_t{0});
      std::vector<std::string> ws;
      for (size_t a = 0, b; a < q.size(); a = b + 1) {
        b = q.find(' ', a);
        if (b == std::string::npos) b = q.size();
        ws.push_back(q.substr(a, b - a));
      }
      const auto found = index::ranked_cjk_lines(warm, ws);
      const auto hits = search::keyword_search(warm, q, std::nullopt, 50);
      bool marked = !hits.empty() || holding == 0;
      for (const auto& h : hits) marked = marked && h.snippet.find("[" + ws[0]) != std::string::npos;
      const bool same = int64_t(found.size()) == holding && marked;
      differ += !same;
      std::printf("  Japanese \"%s\" (%lld lines)  %.2f ms (%.2fx \"kato\", %.2fx \"katori\"), cpu %.2f ms | lines %s\n",
                  q.c_str(), static_cast<long long>(holding), x.wall, x.wall / t[0].wall, x.wall / t[1].wall, x.cpu,
                  same ? "those a LIKE over every line finds, each marked" : "DIFFERENT");
    }
  }
  // The lines holding one or two characters, as a ranking without kept characters finds them:
  // read from the trigram table's pages, against the instance table counting them by line (the
  // anchor), each answer against the anchor's.
  if (names) {
    const auto u = util::to_u32(bench::cjk_words()[123]);
    const std::string after = "\xF4\x90\x80\x80";
    std::printf("lines holding one or two characters, read from the pages against the instance table, p50:\n");
    for (const std::string q : {std::string("\xE3\x81\xAE"), util::from_u32(u.substr(1, 1)), util::from_u32(u.substr(0, 2))}) {
      std::vector<index::LineCount> paged;
      std::vector<std::pair<int64_t, int64_t>> counted;
      const auto t = interleaved(runs, {[&] { paged = index::cjk_lines_holding(warm, q); },
                                        [&] {
                                          counted.clear();
                                          for (const auto& r : warm.query("SELECT doc, count(*) FROM utterances_cjk_at WHERE term >= ?1 "
                                                                          "AND term < ?2 GROUP BY doc ORDER BY doc",
                                                                          {q, q + after}))
                                            counted.push_back({r.integer(size_t{0}), r.integer(1)});
                                        }});
      bool same = paged.size() == counted.size();
      for (size_t i = 0; same && i < paged.size(); ++i)
        same = paged[i].rowid == counted[i].first && paged[i].count == counted[i].second;
      differ += !same;
      std::printf("  \"%s\" (%zu lines)  pages %.2f ms (cpu %.2f), instance table %.2f ms (cpu %.2f): %.2fx | lines %s\n",
                  q.c_str(), paged.size(), t[0].wall, t[0].cpu, t[1].wall, t[1].cpu, t[0].wall / t[1].wall,
                  same ? "the same" : "DIFFERENT");
    }
  }
  // The same words in every state a search meets the lines' lengths in: inside a write (a scan
  // adding lines), before any are kept (a first start, a start whose kept file is out of date),
  // just after a start that takes the file kept between runs, just after a commit. Each figure
  // against "kato" in the same state, and each answer against the same search's answer once the
  // lengths are kept (inside the write: against the same write with nothing kept).
  if (names) {
    const auto words = bench::cjk_words();
    const auto u = util::to_u32(words[123]);
    const std::vector<std::string> qs = {"kato", util::from_u32(u.substr(0, 2)),
                                         util::from_u32(util::to_u32(words[1000]).substr(0, 3)),
                                         util::from_u32(u.substr(1, 1)), "\xE3\x81\xAE"};
    const std::string asset = conn.query_one("SELECT id FROM media_assets ORDER BY path LIMIT 1")->text(size_t{0});
    auto answer = [&warm](const std::string& q) {
      std::string keys;
      for (const auto& h : search::keyword_search(warm, q, std::nullopt, 50)) {
        char k[160];
        std::snprintf(k, sizeof k, "%s@%.3f@%.17g ", h.asset_id.c_str(), h.start_sec, h.score);
        keys += k + h.snippet + "|";
      }
      return keys;
    };
    auto settle = [&] {
      index::ranked_line_matches(warm, "\"kato\"*");
      index::ranked_line_matches(warm, "\"kato\"*");
      index::wait_for_kept_lengths(db_path);
    };
    auto print_state = [&](const char* what, const std::vector<std::vector<double>>& ms, bool kept, bool same) {
      std::printf("the same %s, whole keyword search (limit 50), p50 and ratio to \"kato\" (CJK lengths %s) | answers %s:\n",
                  what, kept ? "in memory" : "NOT in memory", same ? "the same" : "DIFFERENT");
      for (size_t i = 0; i < qs.size(); ++i)
        std::printf("  \"%s\"  %.2f ms (%.2fx)\n", qs[i].c_str(), p50(ms[i]), p50(ms[i]) / p50(ms[0]));
    };
    settle();
    std::vector<std::string> settled;
    for (const auto& q : qs) settled.push_back(answer(q));

    // Inside a write that added a Japanese line and an English one, as a scan's write does: the
    // answers of the same write made with nothing kept are the reference.
    const int64_t top = conn.query_one("SELECT max(rowid) FROM utterances")->integer(size_t{0});
    auto write_lines = [&] {
      warm.begin();
      warm.execute("INSERT INTO utterances (rowid, id, asset_id, start_sec, end_sec, text) VALUES (?, ?, ?, 0, 1, ?)",
                   {top + 1, "bench-inside-1", asset, util::from_u32(u.substr(0, 2)) + "\xE3\x81\xAE" + words[5]});
      warm.execute("INSERT INTO utterances (rowid, id, asset_id, start_sec, end_sec, text) VALUES (?, ?, ?, 1, 2, ?)",
                   {top + 2, "bench-inside-2", asset, std::string("kato said it inside")});
    };
    std::vector<std::string> unkept;
    index::wait_for_kept_lengths(db_path);
    index::forget_kept_lengths(db_path);
    write_lines();
    for (const auto& q : qs) unkept.push_back(answer(q));
    warm.rollback();
    index::start_kept_lengths(warm);  // the file kept between runs, at this state
    index::wait_for_kept_lengths(db_path);
    {
      write_lines();
      std::vector<std::vector<double>> ms(qs.size());
      std::vector<std::function<void()>> fs;
      for (size_t i = 0; i < qs.size(); ++i) fs.push_back([&, i] { search::keyword_search(warm, qs[i], std::nullopt, 50); });
      const auto t = interleaved(runs, fs);
      for (size_t i = 0; i < qs.size(); ++i) ms[i] = {t[i].wall};
      bool same = true;
      for (size_t i = 0; i < qs.size(); ++i) same = same && answer(qs[i]) == unkept[i];
      const bool kept = index::kept_cjk_lengths(warm) != nullptr;
      warm.rollback();
      differ += !same;
      print_state("inside a write that added a Japanese line and an English one", ms, kept, same);
    }

    // Before any lengths are kept: their read held back, so every search meets the index alone.
    {
      index::wait_for_kept_lengths(db_path);
      index::forget_kept_lengths(db_path);
      std::mutex held;
      std::unique_lock<std::mutex> holding(held);
      index::set_kept_lengths_hold([&held] { std::lock_guard<std::mutex> wait(held); });
      std::vector<std::function<void()>> fs;
      for (size_t i = 0; i < qs.size(); ++i) fs.push_back([&, i] { search::keyword_search(warm, qs[i], std::nullopt, 50); });
      const auto t = interleaved(runs, fs);
      std::vector<std::vector<double>> ms(qs.size());
      for (size_t i = 0; i < qs.size(); ++i) ms[i] = {t[i].wall};
      bool same = true;
      for (size_t i = 0; i < qs.size(); ++i) same = same && answer(qs[i]) == settled[i];
      const bool kept = index::kept_cjk_lengths(warm) != nullptr;
      holding.unlock();
      index::wait_for_kept_lengths(db_path);
      index::set_kept_lengths_hold(nullptr);
      differ += !same;
      print_state("before any lengths are kept (their read held back)", ms, kept, same);
    }

    // Just after a start that takes the lengths kept between runs, just after a commit of one
    // English line and just after one of a Japanese line: each search the first at its state.
    int64_t written = conn.query_one("SELECT max(rowid) FROM utterances")->integer(size_t{0});
    settle();
    for (const char* state : {"just after a start (lengths kept between runs)", "just after a one-line commit",
                              "just after a commit of one Japanese line"}) {
      const bool after_start = state[11] == 's';
      const bool japanese = std::string(state).find("Japanese") != std::string::npos;
      std::vector<std::vector<double>> ms(qs.size());
      bool kept = true;
      for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < qs.size(); ++i) {
          if (after_start) {
            index::wait_for_kept_lengths(db_path);
            index::forget_kept_lengths(db_path);
            index::start_kept_lengths(warm);
          } else {
            const std::string text = japanese ? words[size_t(written) % words.size()] + "\xE3\x81\xAE" +
                                                    words[size_t(written * 7) % words.size()]
                                              : std::string("harbour said again");
            conn.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, ?, ?, ?)",
                         {util::uuid4(), asset, double(++written), double(written) + 1.0, text});
            conn.commit();
          }
          const auto t0 = Clock::now();
          search::keyword_search(warm, qs[i], std::nullopt, 50);
          ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          kept = kept && index::kept_cjk_lengths(warm) != nullptr;
        }
      }
      print_state(state, ms, kept, true);
    }
  }
  if (differ) std::printf("%d queries answered differently\n", differ);
  return differ ? 1 : 0;
}
