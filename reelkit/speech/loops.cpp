/*
 * Finds looping stretches of a transcript and picks the lines to keep when repeats are dropped.
 * Both jobs compare lines by line_key, so case and punctuation don't count, and lines without
 * words equal one another. loop_spans asks for a minimum number of repeats; drop_repeats_indexes
 * drops from the first repeat on.
 */
#include "reelkit/speech/loops.h"

#include <algorithm>

#include "reelkit/util/text.h"

namespace reelkit::speech {

namespace {

// Word characters without the underscore: letters and numbers of any script.
const util::Regex& word_pattern() {
  static const util::Regex re("[^\\W_]+");
  return re;
}

}  // namespace

std::string line_key(std::string_view text) {
  const std::string folded = util::casefold(text);
  std::string key;
  for (const util::Regex::Match& m : word_pattern().finditer(folded)) {
    if (!key.empty()) key += ' ';
    key += m.str();
  }
  return key;
}

std::vector<std::pair<size_t, size_t>> loop_spans(const std::vector<LoopLine>& lines) {
  const size_t n = lines.size();
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const LoopLine& l : lines) keys.push_back(line_key(l.text));

  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < n; ++i)
    if (lines[i].end_sec - lines[i].start_sec >= LOOP_LINE_SEC) spans.emplace_back(i, i + 1);

  // Period 1 needs 5 equal lines, period 2 needs 6 lines (3 turns of two). For A B A B A B the
  // second pass starts j at 2, finds each key equal to the one two back, and records [0, 6).
  const std::pair<size_t, size_t> passes[] = {{1, LOOP_RUN}, {2, 2 * LOOP_CYCLES}};
  for (auto [period, least] : passes) {
    size_t i = 0;
    while (i < n) {
      size_t j = i + period;
      while (j < n && keys[j] == keys[j - period]) ++j;
      // Near the end i + period can pass n, hence j <= n. The last test keeps one line repeated
      // from counting as two taking turns; the length test before it keeps i + 1 in range.
      if (j <= n && j - i >= least && (period == 1 || keys[i] != keys[i + 1])) {
        spans.emplace_back(i, j);
        i = j;
      } else {
        ++i;
      }
    }
  }

  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& s : spans) {
    // Touching ranges join too: [0, 5) and [5, 6) become [0, 6).
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

std::vector<size_t> drop_repeats_indexes(const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const std::string& t : texts) keys.push_back(line_key(t));
  std::vector<size_t> kept;
  std::vector<std::string> kept_keys;
  for (size_t k = 0; k < keys.size(); ++k) {
    bool drop = false;
    if (!kept_keys.empty() && keys[k] == kept_keys.back()) drop = true;
    // Catches turn-taking: in A B A B the third line and the one before it are the two last kept,
    // so it goes; the fourth equals the last kept line and went above.
    if (!drop && kept_keys.size() >= 2 && k >= 1 && keys[k] != keys[k - 1]) {
      const std::string& last = kept_keys[kept_keys.size() - 1];
      const std::string& second = kept_keys[kept_keys.size() - 2];
      const bool same_set =
          (keys[k] == last && keys[k - 1] == second) || (keys[k] == second && keys[k - 1] == last);
      if (same_set) drop = true;
    }
    if (drop) continue;
    kept.push_back(k);
    kept_keys.push_back(keys[k]);
  }
  return kept;
}

}  // namespace reelkit::speech
