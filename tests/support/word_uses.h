// The oracle for how often a word is capitalised mid-sentence in the index's lines, as the
// query reading counted it before it asked for several words at once: a pattern compiled for
// the word and a statement of its own. The people tests compare the one-statement count with
// it, the first-search benchmark times the two against each other. Header only, so that both
// build it without a library of their own.
#pragma once

#include <string>
#include <utility>

#include "reelkit/index/sqlite.h"
#include "reelkit/util/regex_literal.h"
#include "reelkit/util/text.h"

namespace reelkit::testing {

// {capitalised, lower-case} uses of `word` in its first 200 lines by the full-text table:
// each occurrence after a letter, digit, underscore or comma and a blank.
inline std::pair<int, int> uses_each_word(index::Connection& conn, const std::string& word) {
  if (word.empty()) return {0, 0};
  const util::Regex use("(?<=[\\w,]\\s)(" + util::regex_literal(word) + ")\\b",
                        util::Regex::Options{.ignore_case = true});
  int upper = 0, lower = 0;
  for (const auto& r : conn.query("SELECT u.text FROM utterances_fts JOIN utterances u ON u.rowid = utterances_fts.rowid "
                                  "WHERE utterances_fts MATCH ? LIMIT 200",
                                  {"\"" + word + "\""}))
    for (const auto& m : use.finditer(r.text(0))) {
      const std::string first = util::from_u32(util::to_u32(m.str(1)).substr(0, 1));
      (util::lower(first) != first ? upper : lower) += 1;
    }
  return {upper, lower};
}

}  // namespace reelkit::testing
