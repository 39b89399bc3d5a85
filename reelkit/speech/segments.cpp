/*
 * Filters and reshapes transcript segments: keep_segment rejects lines that look invented,
 * split_sentences cuts a segment into sentence-sized lines by its word timings, and shifted moves
 * a segment in time. Each works on its arguments alone and leaves the segment it is given
 * unchanged.
 */
#include "reelkit/speech/segments.h"

#include <stdexcept>

#include "reelkit/util/text.h"

namespace reelkit::speech {

namespace {

// Stock lines Whisper writes where nobody speaks, copied from the sign-offs and subtitle
// credits of online videos; followed by nothing but full stops, exclamation marks and blanks.
// amara.org is the volunteer subtitling service whose credit lines the models learned.
const util::Regex& phantoms() {
  static const util::Regex re(
      "(?:thanks? (you )?(so much )?for watching|please subscribe|subtitles? by|transcribed by|"
      "amara\\.org|you|thank you\\.?|bye\\.?|\\.+|♪+)[.!\\s]*$",
      util::Regex::Options{.ignore_case = true});
  return re;
}

const util::Regex& sentence_end() {
  static const util::Regex re("[.?!…。？！]$");
  return re;
}

}  // namespace

bool is_phantom(const std::string& text) { return phantoms().match(text).has_value(); }

bool keep_segment(const models::TranscriptSegment& seg) {
  const std::string text = util::strip(seg.text);
  if (text.empty()) return false;
  // A missing score counts as 0.0, which trips none of the limits. An ordinary line has to fail
  // both scores to go, a stock line only one, at milder limits: with 0.3 and -0.5 "Thank you." is
  // dropped and other text stays.
  const double nsp = seg.no_speech_prob.value_or(0.0);
  const double lp = seg.avg_logprob.value_or(0.0);
  if (nsp > 0.6 && lp < -1.0) return false;
  if (seg.compression_ratio && *seg.compression_ratio != 0.0 && *seg.compression_ratio > 2.4) return false;
  if (is_phantom(text) && (nsp > 0.2 || lp < -0.7)) return false;
  return true;
}

std::vector<models::TranscriptSegment> split_sentences(const models::TranscriptSegment& seg,
                                                       const std::vector<std::string>& raw_words,
                                                       double max_gap, double max_len) {
  // With no more than one word there is nowhere to cut, so the segment keeps its own text and
  // times.
  if (seg.words.size() <= 1) return {seg};
  if (raw_words.size() < seg.words.size())
    throw std::invalid_argument("split_sentences: fewer raw words than words");
  std::vector<models::TranscriptSegment> out;
  std::vector<models::Word> current;
  std::string raw;
  const size_t n = seg.words.size();
  for (size_t i = 0; i < n; ++i) {
    const models::Word& w = seg.words[i];
    current.push_back(w);
    raw += raw_words[i];
    const models::Word* next = i + 1 < n ? &seg.words[i + 1] : nullptr;
    // The null test comes first because the gap test reads next; it also closes the line at the
    // last word, so no words are left over. Length is measured after the word was added, so a line
    // can run over max_len by its last word: with a limit of 10 s, words ending at 9.8 and 10.4 s
    // share a line, cut after the second.
    const bool ends = next == nullptr || sentence_end().search(w.text).has_value() ||
                      next->start_sec - w.end_sec > max_gap || w.end_sec - current.front().start_sec > max_len;
    if (!ends) continue;
    models::TranscriptSegment line;
    line.start_sec = current.front().start_sec;
    line.end_sec = current.back().end_sec;
    line.text = util::strip(raw);
    line.words = current;
    // Each piece carries the whole segment's scores, as there are none per word.
    line.avg_logprob = seg.avg_logprob;
    line.no_speech_prob = seg.no_speech_prob;
    line.compression_ratio = seg.compression_ratio;
    out.push_back(std::move(line));
    current.clear();
    raw.clear();
  }
  return out;
}

models::TranscriptSegment shifted(const models::TranscriptSegment& seg, double by) {
  models::TranscriptSegment out = seg;
  out.start_sec += by;
  out.end_sec += by;
  // Words hold times on the same clock as their segment, so they have to move with it.
  for (models::Word& w : out.words) {
    w.start_sec += by;
    w.end_sec += by;
  }
  return out;
}

}  // namespace reelkit::speech
