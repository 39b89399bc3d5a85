// Speed of keyword search on a large index, each figure against its anchor in the same run:
//   - a broad prefix ("kato", about 2% of 1,000,000 lines) and narrower queries: the lines
//     part of keyword search against the bare full-text match ranked alone (the anchor) and
//     against the statement that joined every match to its line and file before the limit;
//     The lines part runs on a plain connection and on a kept one, as searches borrow them;
//   - the file-name part over 100,000 files: the plan chosen by candidate count and the earlier
//     plan (test and sort every trigram candidate) against a LIKE over every file.
// Each query's answer is compared with its reference statement's (lines: the joined statement;
// files: the LIKE over every file); any difference is printed and the exit status is 1.
// The index file is made once and kept in the data folder for later runs.
// Usage: bench_keyword [--dir D] [--lines N] [--files N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/index_fixture.h"
#include "reelkit/index/database.h"
#include "reelkit/search/keyword.h"

using namespace reelkit;
using Clock = std::chrono::steady_clock;

namespace {

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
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
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "rk-keyword-bench";
  size_t lines = 1000000, files = 100000;
  int runs = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--lines") lines = std::stoul(argv[i + 1]);
    if (a == "--files") files = std::stoul(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  std::filesystem::create_directories(dir);
  const auto db_path = dir / ("keyword-" + std::to_string(lines) + "-" + std::to_string(files) + ".db");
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
    bench::make_index(db_path, shape);
    std::fprintf(stderr, "  made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  index::Database db(db_path);  // brings an index made by an older build up to date
  // A plain connection and a kept one, as searches borrow.
  auto conn = index::connect(db_path);
  auto kept = index::lend(db_path);
  index::Connection& warm = **kept;
  std::printf("%zu lines, %zu files, p50 of %d runs; load average %s\n", lines, files, runs, load_average().c_str());
  int differ = 0;

  const std::string joined_before = bench::kJoinedKeywordSql;
  for (const std::string q : {"kato", "katori", "kato rine", "ne"}) {
    const std::string fts = *search::to_fts_query(q);
    const auto count = conn.query_one("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH ?", {fts});
    const double anchor = time_p50(runs, [&] {
      drain(conn, "SELECT rowid, rank FROM utterances_fts WHERE utterances_fts MATCH ? ORDER BY rank LIMIT 100", {fts});
    });
    const double before = time_p50(runs, [&] { drain(conn, joined_before, {fts, int64_t(100)}); });
    const double plain = time_p50(runs, [&] { search::detail::ranked_lines(conn, fts, std::nullopt, 100); });
    const double now = time_p50(runs, [&] { search::detail::ranked_lines(warm, fts, std::nullopt, 100); });
    const double whole = time_p50(runs, [&] { search::keyword_search(warm, q, std::nullopt, 50); });
    // The same lines in the same order as the joined statement gives.
    std::vector<std::pair<std::string, double>> want, got;
    for (const auto& r : conn.query(joined_before, {fts, int64_t(100)}))
      want.emplace_back(r.text("asset_id"), r.real("start_sec"));
    for (const auto& h : search::detail::ranked_lines(warm, fts, std::nullopt, 100))
      got.emplace_back(h.asset_id, h.start_sec);
    const bool same = got == want;
    differ += !same;
    std::printf(
        "lines \"%s\" (%lld matching): anchor FTS5 match+rank %.1f ms | joined before the limit %.1f ms | "
        "ranked in FTS, then joined: plain connection %.1f ms (%.2fx anchor), kept connection %.1f ms (%.2fx anchor) | "
        "keyword_search whole %.1f ms | top 100 %s\n",
        q.c_str(), static_cast<long long>(count->integer(size_t{0})), anchor, before, plain, plain / anchor, now,
        now / anchor, whole, same ? "the same" : "DIFFERENT");
  }

  const std::string rel = "substr(a.path, length(l.root_path) + 2)";
  for (const std::string q : {"kato", "episode 4711", "camera 5", "ep"}) {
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
    const std::string every = "SELECT a.id FROM media_assets a JOIN libraries l ON l.id = a.library_id WHERE " +
                              where + " ORDER BY a.path LIMIT ?";
    // The earlier plan: every file holding the trigrams of the words of three or more
    // characters is tested and sorted, however many there are.
    std::string trigrams;
    for (const auto& w : search::detail::file_name_words(q))
      if (w.size() >= 3) trigrams += (trigrams.empty() ? "\"" : " \"") + w + "\"";
    std::vector<index::Value> cand_args = args;
    std::string cand = every;
    if (!trigrams.empty()) {
      cand = "SELECT a.id FROM media_assets a JOIN libraries l ON l.id = a.library_id WHERE a.rowid IN (SELECT rowid "
             "FROM media_names_fts WHERE media_names_fts MATCH ?) AND " +
             where + " ORDER BY a.path LIMIT ?";
      cand_args.insert(cand_args.begin(), index::Value(trigrams));
    }
    size_t n_scan = 0, n_cand = 0, n_names = 0;
    const double scan = time_p50(runs, [&] { n_scan = drain(warm, every, args); });
    const double before = time_p50(runs, [&] { n_cand = drain(warm, cand, cand_args); });
    const double names =
        time_p50(runs, [&] { n_names = search::detail::file_name_hits(warm, q, "", {}, 50).size(); });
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
  if (differ) std::printf("%d queries answered differently\n", differ);
  return differ ? 1 : 0;
}
