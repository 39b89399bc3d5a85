// Strings found inside the text of lines and file names, not only at the start of a word:
// through the trigram tables `utterances_cjk` (the lines holding Japanese, Chinese or Korean
// characters) and `media_names_fts` (what the file-name search tests), read by their instance
// tables (`utterances_cjk_at`, `media_names_at`: one row per trigram of every indexed text,
// with its row id and position).
//
// Every indexed text ends in two U+0001 characters, so every character of it begins a
// trigram and a trigram's position is its first character's. A string of one or two
// characters then occurs exactly where a trigram beginning with it does; a longer one where its
// trigrams stand one after another. FTS5's own query finds neither a string shorter than a
// trigram nor, in 3.40, a LIKE pattern of one.
//
// Case is folded as the trigram tokenizer folds it: callers pass strings folded by
// trigram_fold.
// Functions read through the caller's connection, one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/index/full_text.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// Whether `s` holds a hiragana or katakana (U+3040 to U+30FF), a CJK ideograph (U+3400 to
// U+9FFF) or a Hangul syllable (U+AC00 to U+D7AF): the characters whose lines `utterances_cjk`
// holds.
bool holds_cjk(std::string_view s);

// `s` with its letters folded as the trigram tables fold the texts they hold (further than a
// lower-casing: final sigma to sigma, micro sign to mu, long s to s, full-width letters to
// their lower case), one code point for each of `s`'s; with the byte offset in `s` of each
// code point when `at` is given.
std::u32string trigram_fold(Connection& conn, std::string_view s, std::vector<size_t>* at = nullptr);

// The name of a SQL function of one text that gives it folded as trigram_fold folds it (NULL
// gives NULL), so that a statement tests texts as the trigram tables hold them. The first call
// on a connection registers it there (and so has SQLite prepare its kept statements again,
// once); later calls only give the name. Safe on any thread, for the caller's connection.
const char* trigram_fold_function(Connection& conn);

struct LineCount {
  int64_t rowid = 0;  // of `utterances`
  int count = 0;      // times the string occurs in the line
};

// The lines of `utterances_cjk` holding `s` (not empty), in row id order.
std::vector<LineCount> cjk_lines_holding(Connection& conn, std::string_view s);

// Every line holding every one of `strings` (each not empty) and accepted by `keep` (when
// given), with a bm25 rank computed as FTS5 computes it for words: each string counted where
// it occurs in the line, the line's length in characters, the mean length and each string's
// number of lines over the whole table. Best first through RankedLines, ties by row id.
RankedLines ranked_cjk_lines(Connection& conn, const std::vector<std::string>& strings,
                             const std::function<bool(int64_t)>& keep = {});

// Row ids of the files whose names index holds `s` (one or two characters), ascending; none
// when `s` occurs there more than `cap` times (reading stops there).
std::optional<std::vector<int64_t>> files_holding(Connection& conn, std::string_view s, size_t cap);

}  // namespace reelkit::index
