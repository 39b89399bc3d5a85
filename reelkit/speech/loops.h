// Transcript loops: finding the stretches where speech recognition repeated itself (one line
// over and over, two lines taking turns, one line held for ages) and keeping one copy of what
// still repeats. Works on any line records with text, start_sec and end_sec (transcript
// segments, or lines read back from the index). The transcriber's unloop uses these to
// transcribe such stretches again; the loop repair stage and the index's has_loops use
// loop_spans on stored lines.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reelkit::speech {

inline constexpr int LOOP_RUN = 5;            // one line repeated this many times in a row
inline constexpr int LOOP_CYCLES = 3;         // two lines taking turns this many times
inline constexpr double LOOP_LINE_SEC = 45.0; // one line lasting this long or longer
inline constexpr double LOOP_PAD_SEC = 1.0;   // audio added on each side when transcribed again

// A line's comparison form: case-folded words (runs of letters and numbers) joined by one
// blank; "No! No!" and "No, no." are both "no no"; lines without words have the empty key.
std::string line_key(std::string_view text);

// The half-open index ranges [i, j) of the lines that loop, sorted, neither overlapping nor
// touching. `Line` needs text, start_sec and end_sec.
struct LoopLine {
  std::string text;
  double start_sec = 0.0;
  double end_sec = 0.0;
};
std::vector<std::pair<size_t, size_t>> loop_spans(const std::vector<LoopLine>& lines);

// The indexes of the lines kept when repeats are dropped (a line equal to the last kept one,
// or two lines taking turns), in order.
std::vector<size_t> drop_repeats_indexes(const std::vector<std::string>& texts);

template <typename L>
std::vector<std::pair<size_t, size_t>> loop_spans_of(const std::vector<L>& lines) {
  std::vector<LoopLine> plain;
  plain.reserve(lines.size());
  for (const L& l : lines) plain.push_back({l.text, l.start_sec, l.end_sec});
  return loop_spans(plain);
}

// The lines with repeats kept once, in their given order.
template <typename L>
std::vector<L> drop_repeats(const std::vector<L>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const L& l : lines) texts.push_back(l.text);
  std::vector<L> out;
  for (size_t k : drop_repeats_indexes(texts)) out.push_back(lines[k]);
  return out;
}

}  // namespace reelkit::speech
