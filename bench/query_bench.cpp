// Speed of query reading and of the shows cache:
//   - reading 1,000 varied queries the way a search does: minus-words (against an index with
//     known names), the said and seen split, the about-request test, names read as someone;
//   - the shows cache while a scan adds a file every 100 ms and searches run back to back:
//     rebuilds and cost per search, with the change generations and, for comparison, with the
//     count-and-rowid signature of an index without them;
//   - training the dialogue-intent model on the shipped examples (stand-in 384-value vectors).
// Usage: bench_query [--files N] [--seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "reelkit/index/database.h"
#include "reelkit/search/about.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/intent.h"
#include "reelkit/search/negatives.h"
#include "reelkit/search/query.h"
#include "reelkit/util/crypto.h"

namespace {

using namespace reelkit;
using SteadyClock = std::chrono::steady_clock;

// Seconds as a double, from a clock that does not jump when the system time is set.
double since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Builds the same list on every run. Where i % 7 is 3 the query is an about-request; otherwise a
// subject and a tail are joined. For i = 12 the subject is number 2, "a boy", and the tail is
// number (1 + 12) % 15 = 13, the Japanese one.
std::vector<std::string> varied_queries(size_t n) {
  const std::vector<std::string> subjects = {"old man", "girl", "a boy",       "teacher", "soldier",
                                             "mom",     "Mara", "the captain", "someone", "kid"};
  const std::vector<std::string> tails = {" saying thank you",
                                          " telling her friend that she's late",
                                          " shouting \xE2\x80\x9Crun!\xE2\x80\x9D",
                                          " crying in the rain",
                                          " apologizing to his sister for breaking the vase",
                                          " explaining how the engine works",
                                          " running -indoors",
                                          " fighting -old tom",
                                          " at sunset -\"big city\"",
                                          " says they will never give up while running",
                                          " complaining about the food in a restaurant",
                                          " walking home",
                                          " mirando al mar",
                                          " 泣いている",
                                          " thanks everyone"};
  std::vector<std::string> out;
  for (size_t i = 0; out.size() < n; ++i) {
    if (i % 7 == 3)
      out.push_back("sad lines about " + subjects[i % subjects.size()]);
    else
      out.push_back(subjects[i % subjects.size()] + tails[(i / subjects.size() + i) % tails.size()]);
  }
  return out;
}

// Times the whole chain first, then two of its steps alone. The steps alone get the full query,
// while in the chain split_query gets the text left by split_negatives, so the figures are not
// exact shares of the total.
void bench_reading(index::Connection& conn) {
  const auto queries = varied_queries(1000);
  const std::set<std::string> names = {"mara", "tom"};
  const std::vector<std::string> name_list(names.begin(), names.end());
  size_t said = 0, terms = 0, about = 0;
  auto t0 = SteadyClock::now();
  for (const auto& q : queries) {
    // This step goes first because the later ones must read the text it returns and not the raw
    // query.
    const auto [text, negs] = search::split_negatives(conn, q);
    terms += negs.size();
    const auto parts = search::split_query(text);
    // The said part is optional, so it counts only when it is present and not empty. The counts
    // are also printed, which shows whether the queries still reach each kind of reading.
    said += parts.said && !parts.said->empty();
    if (search::asks_about(text) && search::about_request(text, names)) ++about;
    (void)search::without_names(text, name_list);
  }
  const double all = since(t0);
  t0 = SteadyClock::now();
  for (const auto& q : queries) (void)search::split_query(q);
  const double split = since(t0);
  t0 = SteadyClock::now();
  for (const auto& q : queries) (void)search::split_negatives(conn, q);
  const double negatives = since(t0);
  // For 1,000 queries the total in milliseconds equals the time of one in microseconds, so the
  // same product is printed for both: 0.02 s is 20 ms in all and 20 us each.
  std::printf(
      "reading 1,000 queries: %.1f ms in all (%.1f us each); split_query alone %.1f us each; split_negatives "
      "alone %.1f us each (its known names are read from the index per query with a minus-word)\n",
      all * 1e3, all * 1e3, split * 1e3, negatives * 1e3);
  std::printf("  (%zu with a said part, %zu minus-words, %zu about-requests)\n", said, terms, about);
}

// Inserts n files in one transaction. The caller picks `from` so that the numbers in the paths do
// not meet those of earlier calls.
void add_files(index::Connection& conn, const std::string& lib, int n, int from) {
  conn.begin();
  for (int i = 0; i < n; ++i) {
    // The new id also makes the fingerprint unique, so no two rows look like the same content.
    const std::string id = util::uuid4();
    // The files spread over 40 show folders, and every third has no parsed show. Number 41 goes to
    // "Show 1" with "Parsed"; number 42 goes to "Show 2" with NULL.
    conn.execute(
        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind, show) VALUES (?, ?, ?, ?, 1, "
        "'video', ?)",
        {id, lib, "/lib/Show " + std::to_string((from + i) % 40) + "/ep" + std::to_string(from + i) + ".mkv", "fp" + id,
         (from + i) % 3 ? index::Value(std::string("Parsed")) : index::Value{}});
  }
  conn.commit();
}

// Runs a writer thread beside a reading loop for the given time. Each side opens its own
// connection, so the reader meets the new files as changes committed by another connection, as a
// search does during a scan.
void bench_shows_during_scan(const std::filesystem::path& db, const std::string& lib, int base, double seconds,
                             const char* label) {
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread scan([&] {
    auto w = index::connect(db);
    while (!stop) {
      // The added files start a million above the base, clear of those already in the index. With
      // 20,000 files the first run numbers them from 1,020,000.
      add_files(w, lib, 1, base + 1000000 + added.fetch_add(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto conn = index::connect(db);
  // A new cache for each call, so builds() counts the rebuilds of this run alone.
  search::FileShows shows;
  std::vector<double> costs;
  const auto t_end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < t_end) {
    const auto t0 = SteadyClock::now();
    (void)shows.get(conn);
    // Taken before the pause, so the cost is that of the cache call only.
    costs.push_back(since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // searches back to back
  }
  // The writer sees the flag after its current pause, up to about 100 ms later. The join must come
  // before this function returns, because the thread uses its local variables by reference.
  stop = true;
  scan.join();
  double sum = 0;
  for (double c : costs) sum += c;
  // Sorted so that the median and the maximum can be read by position. With an even number of
  // samples the median is the upper of the middle two: with 10, the sixth.
  std::sort(costs.begin(), costs.end());
  std::printf("%s: %zu searches, %d files added, %d rebuilds; per search mean %.3f ms, median %.3f ms, max %.1f ms\n",
              label, costs.size(), added.load(), shows.builds(), sum / double(costs.size()) * 1e3,
              costs[costs.size() / 2] * 1e3, costs.back() * 1e3);
}

// Gives repeatable vectors within a run without loading a model: each three-byte piece of the text
// adds one to a slot picked by its hash. Texts that share pieces get similar vectors, which gives
// the training something to work on.
class StandInModel : public search::BatchQueryEmbedder {
 public:
  std::string model_id() const override { return "e5-small-multilingual-q8"; }
  std::vector<float> embed_query(const std::string& text) override {
    std::vector<float> v(384, 0.0f);
    // The padding gives even an empty text two pieces of three bytes. Pieces are cut by byte and
    // may split a UTF-8 character, which does not matter for hashing.
    const std::string s = "  " + text + "  ";
    for (size_t i = 0; i + 3 <= s.size(); ++i) v[std::hash<std::string>{}(s.substr(i, 3)) % 384] += 1.0f;
    double n = 0;
    for (float x : v) n += double(x) * x;
    // Scales the vector to length one. The lower bound keeps the division from being by zero.
    for (float& x : v) x = float(x / std::sqrt(std::max(n, 1e-12)));
    return v;
  }
  std::vector<std::vector<float>> embed_queries(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embed_query(t));
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  double seconds = 5.0;
  bench::Args("Query reading with its shows cache while files are added.")
      .option("--files", files, "files in the index")
      .option("--seconds", seconds, "seconds of searching")
      .read(argc, argv);
  const auto dir = std::filesystem::temp_directory_path() / ("rk-query-bench-" + util::uuid4());
  std::filesystem::create_directories(dir);
  const auto db = dir / "index.db";
  { index::Database open(db); }
  auto conn = index::connect(db);
  search::install_change_counters(conn);
  const std::string lib = util::uuid4();
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'lib', '/lib')", {lib});
  conn.execute("INSERT INTO cast_shows (id, title) VALUES ('anilist:1', 'Night Train'), ('anilist:2', 'Harbor')");
  conn.execute("INSERT INTO library_shows (library_id, show_id) VALUES (?, 'anilist:1'), (?, 'anilist:2')", {lib, lib});
  // "Old Tom" is the two-word name behind the queries that end in "-old tom".
  conn.execute("INSERT INTO characters (id, name, source) VALUES ('c1', 'Old Tom', 'user'), ('c2', 'Mara', 'user')");
  add_files(conn, lib, files, 0);

  bench_reading(conn);
  std::printf("shows cache, %d files, a file added every 100 ms, a search every ~10 ms, %.0f s:\n", files, seconds);
  bench_shows_during_scan(db, lib, files, seconds, "  change generations");
  // The second run needs an index without change generations, so the triggers go and then their
  // table. This must follow the first run, which relies on them.
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rk_gen_%'"))
    conn.execute("DROP TRIGGER " + r.text(0));  // names from the index's own catalogue
  conn.execute("DROP TABLE index_generations");
  // The base is raised by 100,000 so that these files are numbered apart from those the first run
  // added: with 20,000 files, from 1,120,000.
  bench_shows_during_scan(db, lib, files + 100000, seconds, "  count-and-rowid signature");

  search::DialogueIntent intent;
  StandInModel model;
  // The first call is timed apart because it includes the training; the loop below uses the same
  // intent object and so measures a trained one.
  auto t0 = SteadyClock::now();
  (void)intent.dialogue_probability(&model, "thank you");
  const double train = since(t0);
  t0 = SteadyClock::now();
  for (int i = 0; i < 1000; ++i) (void)intent.dialogue_probability(&model, "girl crying in the rain");
  // Both times are multiplied by 1e3 but differ in unit: the first is one call in milliseconds,
  // the second is 1,000 calls, which gives microseconds for each.
  std::printf("dialogue intent: first call (training) %.1f ms; later calls %.1f us each (stand-in embedder)\n",
              train * 1e3, since(t0) * 1e3);
  // Closed before its database file is deleted.
  conn.close();
  std::filesystem::remove_all(dir);
  return 0;
}
