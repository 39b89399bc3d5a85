// The large stand-in index the search benchmarks measure: one library of video files, shots
// with random picture vectors, and said lines of made-up words, with or without meaning vectors
// and sources. One seed drives every draw, so a shape gives the same words, times and vectors on
// every run and in every benchmark: figures stay comparable between runs, builds and programs.
// Also the stand-in query models that embed into the same spaces (random unit vectors hashed
// from the query, so a model's own time is left out and the retrievers do their full work).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/models/base.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/embedders.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/text.h"

namespace reelkit::bench {

inline constexpr size_t kPictureDims = 768;
inline constexpr size_t kTextDims = 384;
inline const std::string kPictureModel = "siglip2-b16-256";
inline const std::string kTextModel = "e5-small-multilingual-q8";

// The keyword statement that joins every match to its line and file before the limit: the
// keyword benches measure today's search against it.
inline constexpr const char* kJoinedKeywordSql =
    "SELECT a.id AS asset_id, a.path, u.start_sec, u.end_sec, u.source, u.language,\n"
    "snippet(utterances_fts, 0, '[', ']', '\xE2\x80\xA6', 12) AS snippet,\n"
    "bm25(utterances_fts) AS rank\n"
    "FROM utterances_fts\n"
    "JOIN utterances u ON u.rowid = utterances_fts.rowid\n"
    "JOIN media_assets a ON a.id = u.asset_id\n"
    "WHERE utterances_fts MATCH ? \n"
    "ORDER BY u.source = 'translation', rank, u.source = 'subtitle' LIMIT ?";

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float uniform() { return float(next() >> 40) / float(1 << 24) * 2.0f - 1.0f; }
};

inline std::vector<float> random_unit(Rng& rng, size_t d) {
  std::vector<float> v(d);
  double n = 0;
  for (auto& x : v) {
    x = rng.uniform();
    n += double(x) * x;
  }
  for (auto& x : v) x = float(x / std::sqrt(n));
  return v;
}

inline const char* const kSyllables[] = {"ka", "to", "ri", "ne",  "mo",  "sa",  "hi", "ru", "de", "lo",
                                         "mi", "ta", "po", "shi", "ven", "gar", "el", "bo", "nu", "fa"};

// The 400 two-syllable words, in syllable order.
inline std::vector<std::string> pair_words() {
  std::vector<std::string> words;
  for (const char* a : kSyllables)
    for (const char* b : kSyllables) words.push_back(std::string(a) + b);
  return words;
}

// Two- and three-syllable words, sorted: rarer words and shared beginnings, as prefix queries want.
inline std::vector<std::string> triple_words() {
  std::vector<std::string> words;
  for (const char* a : kSyllables)
    for (const char* b : kSyllables)
      for (int c = 0; c < 25; ++c) words.push_back(std::string(a) + b + (c < 20 ? kSyllables[c] : ""));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Japanese-like words without blanks between them: two kanji, sometimes a third, sometimes a
// particle after them, as the lines of a Japanese subtitle track run.
inline std::vector<std::string> cjk_words() {
  std::vector<std::string> words;
  std::string kanji;
  for (char32_t c = 0x5C71; c < 0x5C71 + 60; ++c) util::append_utf8(kanji, c);  // 60 ideographs
  const std::u32string k = util::to_u32(kanji);
  const char* particles[] = {"", "", "の", "が", "を", "に", "は", "で"};
  for (size_t a = 0; a < k.size(); ++a)
    for (size_t b = 0; b < 50; ++b) {
      std::u32string w{k[a], k[(a + b + 1) % k.size()]};
      if (b % 5 == 0) w += k[(a * 7 + b) % k.size()];
      words.push_back(util::from_u32(w) + particles[(a + b) % 8]);
    }
  return words;
}

struct IndexShape {
  size_t files = 1000;
  // Show folders named by a word and a camera note on every 7th file, for file-name search.
  bool named_shows = false;
  size_t shots = 0;
  size_t shots_per_file = 1000;  // shot i belongs to file i / shots_per_file (wrapping)
  size_t lines = 0;
  size_t lines_per_file = 1000;
  std::vector<std::string> words = pair_words();  // 6 to 12 of them make a line
  bool line_vectors = true;                       // a meaning vector on every line
  bool line_sources = false;  // else every line is a transcript; half transcripts, a quarter each of the others
  // Every line a subtitle (a season's subtitle files), whatever line_sources says.
  bool all_subtitles = false;
  // When not 0, every line that is not CJK has this many words (before the breadth words), so
  // that lines holding a word once tie on rank as a season's short lines do.
  int words_per_line = 0;
  // Every cjk_every-th line (none when 0) is 4 to 8 of these words without blanks between them.
  size_t cjk_every = 0;
  std::vector<std::string> cjk = cjk_words();
  // Words held by a known share of the lines that are not CJK, each drawn apart from the
  // others (and from the draws above, which stay as they are): kBreadthWords.
  bool breadth_words = false;
  // The schema steps the index is made with (an index of an earlier version); all when null.
  const std::vector<index::Migration>* steps = nullptr;
  // When not 0, shot i's picture is "t<i % thumbs>.jpg", so an answer's thumbnails are files of
  // their own as a scan leaves them; else every shot names "x.jpg".
  size_t thumbs = 0;
};

// A word and the share of lines holding it, for keyword searches of every breadth.
struct BreadthWord {
  const char* word;
  double share;
};
inline constexpr BreadthWord kBreadthWords[] = {{"qone", 0.01}, {"qthree", 0.03}, {"qten", 0.10}, {"qforty", 0.40}};

// Writes the bound row; commits every 100,000 rows (and says so), so a large fixture never
// holds one huge transaction.
inline void insert_row(index::Connection& conn, index::Statement& st, size_t i, const char* what) {
  st.step();
  st.reset();
  if (i % 100000 == 99999) {
    conn.commit();
    std::fprintf(stderr, "  %zu %s\n", i + 1, what);
  }
}

inline void written(index::Connection& conn, const char* what, std::chrono::steady_clock::time_point t0) {
  conn.commit();
  std::fprintf(stderr, "  %s written in %.1f s\n", what,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

inline void make_index(const std::filesystem::path& db_path, const IndexShape& shape) {
  using Clock = std::chrono::steady_clock;
  index::DatabaseOptions options;
  options.steps = shape.steps;
  index::Database db(db_path, std::nullopt, options);
  auto conn = index::connect(db_path);
  conn.execute_script("PRAGMA synchronous = OFF");
  search::install_change_counters(conn);
  const std::string lib = util::uuid4();
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'bench', '/media/bench')", {lib});
  std::vector<std::string> assets;
  {
    index::Statement st(conn,
                        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind, search_text) "
                        "VALUES (?, ?, ?, ?, 1, 'video', ?)");
    for (size_t i = 0; i < shape.files; ++i) {
      assets.push_back(util::uuid4());
      const std::string show = shape.named_shows ? shape.words[(i / 24) % shape.words.size()] + " " : "Show ";
      st.bind_all({assets.back(), lib,
                   "/media/bench/" + show + std::to_string(i / 24) + "/episode " + std::to_string(i) + ".mkv",
                   "fp" + std::to_string(i),
                   shape.named_shows && i % 7 == 0 ? index::Value("camera " + std::to_string(i % 13))
                                                   : index::Value(index::Null{})});
      st.step();
      st.reset();
    }
    conn.commit();
  }
  Rng rng{0x9e3779b97f4a7c15ull};
  if (shape.shots) {
    const auto t0 = Clock::now();
    index::Statement st(conn,
                        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, "
                        "embedding, model) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (size_t i = 0; i < shape.shots; ++i) {
      const size_t k = i % shape.shots_per_file;
      const double t = double(k) * 4.0;
      const std::string thumb = shape.thumbs ? "t" + std::to_string(i % shape.thumbs) + ".jpg" : "x.jpg";
      st.bind_all({util::uuid4(), assets[i / shape.shots_per_file % assets.size()], int64_t(k), t, t + 4.0, t, thumb,
                   index::Blob{util::to_float16_bytes(random_unit(rng, kPictureDims))}, kPictureModel});
      insert_row(conn, st, i, "shots");
    }
    written(conn, "shots", t0);
  }
  if (shape.lines) {
    static const std::string sources[] = {"transcript", "transcript", "subtitle", "translation"};
    const auto t0 = Clock::now();
    index::Statement st(conn,
                        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, vec, vec_model, source) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (size_t i = 0; i < shape.lines; ++i) {
      std::string text;
      if (shape.cjk_every && i % shape.cjk_every == shape.cjk_every - 1) {
        const int n = 4 + int(rng.next() % 5);
        for (int w = 0; w < n; ++w) text += shape.cjk[rng.next() % shape.cjk.size()];
      } else {
        const int n = shape.words_per_line ? shape.words_per_line : 6 + int(rng.next() % 7);
        for (int w = 0; w < n; ++w) {
          if (w) text += ' ';
          text += shape.words[rng.next() % shape.words.size()];
        }
        if (shape.breadth_words) {
          // Shares of every line, CJK lines included.
          const double plain = shape.cjk_every ? 1.0 - 1.0 / double(shape.cjk_every) : 1.0;
          Rng own{0x9E3779B97F4A7C15ull ^ (uint64_t(i) * 0xBF58476D1CE4E5B9ull + 1)};
          for (const auto& b : kBreadthWords)
            if (double(own.next() >> 11) / double(uint64_t(1) << 53) < b.share / plain)
              text += std::string(" ") + b.word;
        }
      }
      index::Value vec = index::Null{}, vec_model = index::Null{};
      if (shape.line_vectors) {
        vec = index::Blob{util::to_float16_bytes(random_unit(rng, kTextDims))};
        vec_model = kTextModel;
      }
      const std::string& source =
          shape.all_subtitles ? sources[2] : shape.line_sources ? sources[rng.next() % 4] : sources[0];
      const double t = double(i % shape.lines_per_file) * 3.0;
      st.bind_all(
          {util::uuid4(), assets[i / shape.lines_per_file % assets.size()], t, t + 2.5, text, vec, vec_model, source});
      insert_row(conn, st, i, "lines");
    }
    written(conn, "lines", t0);
  }
}

// Shots and lines spread evenly over the shape's files.
inline IndexShape spread_over_files(size_t shots, size_t lines, size_t files = 1000) {
  IndexShape shape;
  shape.files = files;
  shape.shots = shots;
  shape.shots_per_file = std::max<size_t>(1, shots / files);
  shape.lines = lines;
  shape.lines_per_file = std::max<size_t>(1, lines / files);
  return shape;
}

// Makes home/index.db of the shape unless an earlier run made it whole. It is made in a folder
// beside home, marked "ready" there and renamed to home once whole, so home only ever holds a
// finished index. A run stopped while making it leaves that folder: the next run removes the
// index files it holds (the only files making one writes) and starts again. A home without the
// mark is not one these benchmarks made: it is left as it is, and the run ends saying so.
inline std::filesystem::path make_index_once(const std::filesystem::path& home, const IndexShape& shape) {
  namespace fs = std::filesystem;
  const auto db_path = home / "index.db";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(home / "ready", ec))) return db_path;
  auto give_up = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  };
  if (fs::exists(fs::symlink_status(home, ec)))
    give_up(home.string() + " holds no index a benchmark finished (no ready mark); remove it or choose another --dir");
  const fs::path making = home.string() + ".making";
  if (fs::exists(fs::symlink_status(making, ec))) {
    for (const char* name : {"index.db", "index.db-wal", "index.db-shm", "index.db-journal", "ready"})
      fs::remove(making / name, ec);
    if (!fs::remove(making, ec) || ec)
      give_up(making.string() + " holds more than a stopped run's index; remove it or choose another --dir");
  }
  fs::create_directories(making);
  std::fprintf(stderr, "making the index (%zu files, %zu shots, %zu lines) in %s\n", shape.files, shape.shots,
               shape.lines, home.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  make_index(making / "index.db", shape);
  std::FILE* ready = std::fopen((making / "ready").c_str(), "wx");
  if (!ready || std::fclose(ready) != 0) give_up("can't write " + (making / "ready").string());
  fs::rename(making, home);
  std::fprintf(stderr, "  made in %.0f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return db_path;
}

class FixturePictureModel : public models::ImageEmbedder {
 public:
  std::string model_id() const override { return kPictureModel; }
  models::Matrix embed_text(const std::vector<std::string>& texts) override {
    models::Matrix m{texts.size(), kPictureDims, {}};
    for (const auto& t : texts) {
      Rng r{std::hash<std::string>{}(t) | 1};
      auto v = random_unit(r, kPictureDims);
      m.data.insert(m.data.end(), v.begin(), v.end());
    }
    return m;
  }
  models::Matrix embed_images(const std::vector<std::string>& j) override { return embed_text(j); }
};

class FixtureTextModel : public search::QueryEmbedder {
 public:
  std::string model_id() const override { return kTextModel; }
  std::vector<float> embed_query(const std::string& text) override {
    Rng r{std::hash<std::string>{}(text) | 1};
    return random_unit(r, kTextDims);
  }
};

}  // namespace reelkit::bench
