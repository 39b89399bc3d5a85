// The whole keyword search for one common Japanese character ("の", in about a tenth of the
// lines) against the English word "kato" (about 2 % of the lines, a prefix) on the same index, in
// the same run: the ratio of their medians, which the goal keeps at 2 or less. Each index size is
// measured in every state a search meets the CJK lines' lengths in once the index stands still:
// with the characters' places kept in memory (an index within MAX_KEPT_CHARS), and without them
// (the lines found through the trigram table's pages, as past that bound).
//
// The indexes are made once (bench/support/index_fixture.h: every fourth line Japanese) in
// DIR/lines-N-files-F, and kept for later runs; the lines' lengths are kept beside them, as the
// agent keeps them in its data folder.
// Usage: bench_one_character [--dir D] [--lines N] [--large N] [--lines-per-file K] [--runs N]
// (400,000 and 5,000,000 lines unless told: the second takes about 2.3 GB and, the first time,
// most of an hour to make on a loaded machine).
// Each answer is checked: the lines "の" finds are those a LIKE over every line finds, the same
// in both states; a difference is printed and the exit status is 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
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

using namespace reelkit;
using Clock = std::chrono::steady_clock;

namespace {

std::string answer(index::Connection& conn, const std::string& q) {
  std::string keys;
  for (const auto& h : search::keyword_search(conn, q, std::nullopt, 50)) {
    char k[160];
    std::snprintf(k, sizeof k, "%s@%.3f@%.17g ", h.asset_id.c_str(), h.start_sec, h.score);
    keys += k + h.snippet + "|";
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "rk-one-character-bench";
  size_t small = 400000, large = 5000000;
  size_t lines_per_file = 500;
  size_t runs = 15;
  bench::Args("A common Japanese character against an English word, whole keyword search, on generated indexes.")
      .option("--dir", dir, "folder of the generated indexes")
      .option("--lines", small, "lines of the first index")
      .option("--large", large, "lines of the second index (0: none)")
      .option("--lines-per-file", lines_per_file, "lines of each file")
      .option("--runs", runs, "runs of each query")
      .read(argc, argv);
  std::vector<size_t> line_counts = {small};
  if (large) line_counts.push_back(large);
  if (runs < 1 || lines_per_file == 0 || small == 0) {
    std::fprintf(stderr, "%s: --lines, --runs and --lines-per-file must be at least 1\n", argv[0]);
    return 2;
  }
  const std::string no = "\xE3\x81\xAE";  // の
  int differ = 0;
  std::string summary;
  for (const size_t lines : line_counts) {
    bench::IndexShape shape;
    shape.lines = lines;
    shape.files = std::max<size_t>(1, lines / lines_per_file);
    shape.lines_per_file = lines_per_file;
    shape.named_shows = true;
    shape.words = bench::triple_words();
    shape.line_vectors = false;
    shape.line_sources = true;
    shape.cjk_every = 4;
    shape.breadth_words = true;
    const auto home = dir / ("lines-" + std::to_string(lines) + "-files-" + std::to_string(shape.files));
    std::filesystem::create_directories(dir);
    const auto db_path = bench::make_index_once(home, shape);
    index::Database db(db_path);  // brings an index made by an older build up to date
    auto conn = index::connect(db_path);
    auto kept = index::lend(db_path);
    index::Connection& warm = **kept;
    index::keep_lengths_between_runs(db_path, dir / ("lengths-" + home.filename().string() + ".bin"));
    auto settle = [&] {
      index::ranked_line_matches(warm, "\"kato\"*");
      index::ranked_line_matches(warm, "\"kato\"*");
      index::wait_for_kept_lengths(db_path);
    };
    settle();
    const auto cjk = index::kept_cjk_lengths(warm);
    const bool chars_kept = cjk && !cjk->chars.empty();
    const int64_t holding =
        conn.query_one("SELECT count(*) FROM utterances WHERE text LIKE ?", {"%" + no + "%"})->integer(size_t{0});
    const int64_t kato = conn.query_one("SELECT count(*) FROM utterances_fts WHERE utterances_fts MATCH ?",
                                        {*search::to_fts_query("kato")})
                             ->integer(size_t{0});
    std::printf("%zu lines in %zu files; load average %s; \"%s\" in %lld lines (%.1f %%), \"kato\" in %lld (%.1f %%); "
                "medians of %zu runs\n",
                lines, shape.files, bench::load_average().c_str(), no.c_str(), static_cast<long long>(holding),
                100.0 * double(holding) / double(lines), static_cast<long long>(kato),
                100.0 * double(kato) / double(lines), runs);
    // The answer once the characters' places are kept, when they are, is the reference.
    const std::string reference = answer(warm, no);
    auto measure = [&](const char* state) {
      const auto timed = bench::interleaved(int(runs), {[&] { search::keyword_search(warm, "kato", std::nullopt, 50); },
                                                        [&] { search::keyword_search(warm, no, std::nullopt, 50); }});
      const double t[] = {timed[0].wall, timed[1].wall};
      const bool same = answer(warm, no) == reference &&
                        int64_t(index::ranked_cjk_lines(warm, {no}).size()) == holding;
      differ += !same;
      const double ratio = t[1] / t[0];
      char row[320];
      std::snprintf(row, sizeof row,
                    "  %zu lines, %s: \"kato\" %.2f ms, \"%s\" %.2f ms: %.2fx (goal 2x or less: %s) | lines %s\n",
                    lines, state, t[0], no.c_str(), t[1], ratio, ratio <= 2.0 ? "met" : "NOT met",
                    same ? "those a LIKE over every line finds" : "DIFFERENT");
      std::fputs(row, stdout);
      summary += row;
    };
    measure(chars_kept ? "characters' places in memory" : "characters' places NOT kept (past MAX_KEPT_CHARS)");
    if (chars_kept) {
      // The same index read as one past the bound reads it: its lengths kept, but not where each
      // character stands.
      index::wait_for_kept_lengths(db_path);
      index::set_kept_characters_limit(0);
      index::forget_kept_lengths(db_path);
      settle();
      measure("characters' places NOT kept (as past MAX_KEPT_CHARS)");
      index::set_kept_characters_limit(std::nullopt);
      index::forget_kept_lengths(db_path);
    }
  }
  std::printf("summary, load average %s:\n%s", bench::load_average().c_str(), summary.c_str());
  if (differ) std::printf("%d answers differed\n", differ);
  return differ ? 1 : 0;
}
