// Shaping an engine's lines before they are stored: the keep filter that drops silent,
// garbled and invented lines, the sentence splitter that cuts a long decoder segment into
// sentence-sized lines by its word timings, and the shift that places a re-transcribed
// slice's lines at the slice's position in the file.
// Thread safety: pure functions; the two patterns are built once and only read.
#pragma once

#include <string>
#include <vector>

#include "reelkit/models/base.h"

namespace reelkit::speech {

// Whether one transcribed line stays: not empty, not a no-speech guess the model is unsure
// of, not text that repeats itself (compression ratio above 2.4), and not a stock phrase
// ("Thanks for watching", "you", "...", "♪") unless the model heard speech and is sure of it.
// Missing scores count as 0.0.
bool keep_segment(const models::TranscriptSegment& seg);

// Whether the trimmed text is one of the phantom lines, matched case-insensitively.
bool is_phantom(const std::string& text);

inline constexpr double SPLIT_MAX_GAP = 0.8;
inline constexpr double SPLIT_MAX_LEN = 15.0;

// Cuts `seg` into lines at sentence punctuation, at pauses longer than max_gap, and after the
// first word ending more than max_len after the line began. raw_words are the words' texts
// as decoded (with the model's own spacing), one per word; the lines' texts join them, so
// languages written without blanks join correctly. Each piece keeps the segment's scores. A
// segment of at most one word comes back unchanged. Throws std::invalid_argument when
// raw_words has fewer entries than seg has words.
std::vector<models::TranscriptSegment> split_sentences(const models::TranscriptSegment& seg,
                                                       const std::vector<std::string>& raw_words,
                                                       double max_gap = SPLIT_MAX_GAP,
                                                       double max_len = SPLIT_MAX_LEN);

// A copy of `seg` with its times and every word's times moved later by `by` seconds.
models::TranscriptSegment shifted(const models::TranscriptSegment& seg, double by);

}  // namespace reelkit::speech
