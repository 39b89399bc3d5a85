/*
 * Checks what happens to decoded segments before they become transcript lines: keep_segment drops
 * silent, garbled or invented ones, split_sentences cuts a segment into lines by its words, and
 * shifted moves a line in time. The helpers line and decoded build the segments with fixed times
 * and scores. For splitting, the raw words travel beside the segment in a separate vector, one per
 * word and in the same order, because they carry the blanks that the trimmed words have lost.
 */
#include "reelkit/speech/segments.h"

#include <gtest/gtest.h>

#include <optional>

namespace reelkit::speech {
namespace {

using models::TranscriptSegment;
using models::Word;
using O = std::optional<double>;

// Scores left out stay empty, which is different from 0 for the filter: an empty score can't count
// against a line.
TranscriptSegment line(const std::string& text, O nsp = std::nullopt, O lp = std::nullopt, O cr = std::nullopt) {
  TranscriptSegment s;
  s.start_sec = 1.0;
  s.end_sec = 2.0;
  s.text = text;
  s.no_speech_prob = nsp;
  s.avg_logprob = lp;
  s.compression_ratio = cr;
  return s;
}

// The general limits are strict. A line goes when no-speech is above 0.6 and log-probability is
// below -1.0, both at once, or when the ratio is above 2.4. Stock phrases such as "Thank you."
// face a tighter test where one bad score is enough: no-speech above 0.2 or log-probability below
// -0.7. The phrase has to be the whole line, so "Subtitles by the Amara team" stays, and without
// scores it is kept.
TEST(KeepSegmentTest, DropsSilentGarbledAndInventedLines) {
  struct Case {
    const char* name;
    TranscriptSegment seg;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"empty", line(""), false},
      {"only blanks, whatever the scores", line("   \t ", 0.0, 0.0), false},
      {"unsure no-speech guess", line("Hello there", 0.61, -1.01), false},
      {"log-probability exactly -1.0", line("Hello there", 0.61, -1.0), true},
      {"no-speech exactly 0.6", line("Hello there", 0.6, -2.0), true},
      {"sure despite no-speech", line("Hello there", 0.9, -0.5), true},
      {"ratio 2.4 stays", line("Hello there", 0.0, 0.0, 2.4), true},
      {"ratio 2.41 drops", line("Hello there", 0.0, 0.0, 2.41), false},
      {"ratio 0 counts as none", line("Hello there", 0.0, 0.0, 0.0), true},
      {"thank you, heard and sure", line("Thank you.", 0.1, -0.5), true},
      {"thank you, no-speech 0.3", line("Thank you.", 0.3, -0.5), false},
      {"thank you, unsure", line("Thank you.", 0.1, -0.8), false},
      {"thank you, exactly at both limits", line("Thank you.", 0.2, -0.7), true},
      {"thank you very much is no phantom", line("Thank you very much.", 0.5, -0.9), true},
      {"thanks for watching", line("Thanks for watching!", 0.5), false},
      {"thank you so much for watching", line("Thank you so much for watching.", 0.5), false},
      {"please subscribe", line("Please subscribe.", 0.5), false},
      {"subtitles by, alone", line("Subtitles by", 0.5), false},
      {"subtitles by a group", line("Subtitles by the Amara team", 0.5), true},
      {"transcribed by", line("Transcribed by", 0.5), false},
      {"subtitle service address", line("amara.org", 0.5), false},
      {"you in capitals", line("YOU.", 0.5), false},
      {"you, heard and sure", line("you", 0.1, -0.1), true},
      {"bye", line("Bye!", 0.5), false},
      {"only full stops", line("...", 0.5), false},
      {"only full stops, sure", line("...", 0.1, -0.1), true},
      {"musical notes", line("♪♪", 0.5), false},
      {"musical notes, sure", line("♪♪", 0.1, -0.1), true},
      {"a sung line is no phantom", line("♪ la la ♪", 0.5), true},
      {"young is not you", line("Young.", 0.5), true},
      {"no scores at all never lose a phantom", line("Thank you."), true},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_segment(c.seg), c.keep) << c.name;
}

// raw is the word as the decoder gives it, with a leading blank where a new word starts.
struct SplitWord {
  std::string raw;
  double start, end;
};

// The text is deliberately unlike the words, so a line rebuilt from words can be told from a
// segment that came back unchanged. Raw words are appended to the vector, so it has to start empty
// for each segment that is to be split.
TranscriptSegment decoded(const std::vector<SplitWord>& words, std::vector<std::string>* raw) {
  TranscriptSegment s = line("the decoder's own text", 0.25, -0.3, 1.5);
  s.start_sec = words.empty() ? 0.0 : words.front().start;
  s.end_sec = words.empty() ? 0.0 : words.back().end;
  for (const SplitWord& w : words) {
    std::string text = w.raw;
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    // The segment stores the trimmed word while raw keeps the blank; both lists grow together and
    // stay in step.
    s.words.push_back({text, w.start, w.end});
    raw->push_back(w.raw);
  }
  return s;
}

std::vector<std::string> texts(const std::vector<TranscriptSegment>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// A line ends after a sentence mark, Latin or full-width, or before a pause of more than 0.8 s.
// From 1.0 to 1.8 is exactly 0.8 and keeps the line; 1.81 splits it. Raw words are joined as they
// are and the leading blank is dropped, so Japanese words get no blanks between them.
// Abbreviations aren't recognised, hence "Mr." stands alone.
TEST(SplitSentencesTest, CutsAtPunctuationPausesAndTheLengthCap) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<SplitWord> words;
    V want;
  };
  const std::vector<Case> cases = {
      {"joined without a leading blank", {{" Hello", 0.0, 0.5}, {" there.", 0.5, 1.0}}, V{"Hello there."}},
      {"sentence end splits", {{" Go.", 0.0, 0.3}, {" Now!", 0.3, 0.6}, {" Why?", 0.6, 0.9}}, V{"Go.", "Now!", "Why?"}},
      {"abbreviation splits too", {{" Mr.", 0.0, 0.3}, {" Smith", 0.3, 0.6}}, V{"Mr.", "Smith"}},
      {"comma, semicolon, colon do not",
       {{" a,", 0.0, 0.1}, {" b;", 0.1, 0.2}, {" c:", 0.2, 0.3}, {" d", 0.3, 0.4}}, V{"a, b; c: d"}},
      {"ideographic full stop and full-width marks",
       {{"行く。", 0.0, 0.3}, {"本当？", 0.3, 0.6}, {"はい！", 0.6, 0.9}, {"ええ…", 0.9, 1.2}, {"そう", 1.2, 1.5}},
       V{"行く。", "本当？", "はい！", "ええ…", "そう"}},
      {"no blanks join without blanks", {{"今日", 0.0, 0.3}, {"は", 0.3, 0.4}, {"晴れ", 0.4, 0.8}}, V{"今日は晴れ"}},
      {"pause of exactly 0.8 s keeps", {{" one", 0.0, 1.0}, {" two", 1.8, 2.0}}, V{"one two"}},
      {"pause of 0.81 s splits", {{" one", 0.0, 1.0}, {" two", 1.81, 2.0}}, V{"one", "two"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> raw;
    TranscriptSegment seg = decoded(c.words, &raw);
    EXPECT_EQ(texts(split_sentences(seg, raw)), c.want) << c.name;
  }
}

TEST(SplitSentencesTest, LengthCapLetsALineRunOneWordPast) {
  std::vector<SplitWord> words;
  // Word i runs from i to i + 0.9, so neither pauses nor punctuation can cause a cut and the
  // length cap is left as the one reason.
  for (int i = 0; i < 40; ++i) words.push_back({" w", i * 1.0, i * 1.0 + 0.9});  // no pauses above 0.1 s
  std::vector<std::string> raw;
  auto lines = split_sentences(decoded(words, &raw), raw);
  ASSERT_GE(lines.size(), 2u);
  // The first word ending more than 15 s after 0.0 is the one ending at 15.9.
  EXPECT_DOUBLE_EQ(lines[0].start_sec, 0.0);
  EXPECT_DOUBLE_EQ(lines[0].end_sec, 15.9);
  // The length is looked at after a word has been added: word 14 ends at 14.9 and the line goes
  // on, word 15 ends at 15.9 and closes it. That makes 16 words, and the next line starts with the
  // word at 16.0.
  EXPECT_EQ(lines[0].words.size(), 16u);
  EXPECT_DOUBLE_EQ(lines[1].start_sec, 16.0);
}

// Scores belong to the whole segment and are copied to each piece, while the times come from the
// piece's own first and last word: " No" starts at 2.0 and " way" ends at 3.0. The gap of 0.5 s
// after "Yes." is too short to split, so the full stop does it.
TEST(SplitSentencesTest, PiecesKeepTheSegmentScoresAndWords) {
  std::vector<std::string> raw;
  auto seg = decoded({{" Yes.", 1.0, 1.5}, {" No", 2.0, 2.4}, {" way", 2.5, 3.0}}, &raw);
  auto lines = split_sentences(seg, raw);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.avg_logprob, O(-0.3));
    EXPECT_EQ(l.no_speech_prob, O(0.25));
    EXPECT_EQ(l.compression_ratio, O(1.5));
    EXPECT_FALSE(l.speaker.has_value());
  }
  EXPECT_DOUBLE_EQ(lines[1].start_sec, 2.0);
  EXPECT_DOUBLE_EQ(lines[1].end_sec, 3.0);
  ASSERT_EQ(lines[1].words.size(), 2u);
  EXPECT_EQ(lines[1].words[1].text, "way");
}

TEST(SplitSentencesTest, AtMostOneWordComesBackUnchangedAndTooFewRawWordsFail) {
  std::vector<std::string> raw;
  auto none = decoded({}, &raw);
  none.text = "  kept as it is ";
  // Without words there is nothing to rebuild from, so even the outer blanks of the text survive.
  auto out = split_sentences(none, raw);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "  kept as it is ");
  auto one = decoded({{" Hi", 0.0, 0.4}}, &raw);
  // An empty raw list is accepted here, because a segment with one word is returned before the raw
  // words are needed.
  EXPECT_EQ(split_sentences(one, {}).at(0).text, "the decoder's own text");

  std::vector<std::string> raw2;
  auto two = decoded({{" a", 0.0, 0.1}, {" b", 0.1, 0.2}}, &raw2);
  // Two words with one raw word can't be paired up, so the call throws instead of reading past the
  // list.
  EXPECT_THROW(split_sentences(two, {" a"}), std::invalid_argument);
}

// The offset is added to the line and to each of its words, 1.0 + 12.5 = 13.5; if the words were
// left behind, they would fall outside their own line. Text, speaker and scores are carried over.
TEST(ShiftedTest, MovesTheLineAndItsWords) {
  TranscriptSegment s = line("Hi there", 0.1, -0.2, 1.1);
  s.words = {{"Hi", 1.0, 1.4}, {"there", 1.5, 2.0}};
  s.speaker = "A";
  TranscriptSegment moved = shifted(s, 12.5);
  EXPECT_DOUBLE_EQ(moved.start_sec, 13.5);
  EXPECT_DOUBLE_EQ(moved.end_sec, 14.5);
  EXPECT_DOUBLE_EQ(moved.words[0].start_sec, 13.5);
  EXPECT_DOUBLE_EQ(moved.words[0].end_sec, 13.9);
  EXPECT_DOUBLE_EQ(moved.words[1].start_sec, 14.0);
  EXPECT_DOUBLE_EQ(moved.words[1].end_sec, 14.5);
  EXPECT_EQ(moved.text, s.text);
  EXPECT_EQ(moved.speaker, s.speaker);
  EXPECT_EQ(moved.compression_ratio, s.compression_ratio);
  EXPECT_DOUBLE_EQ(s.start_sec, 1.0);  // the original is untouched
  // An offset of 0 is an ordinary case and gives an equal copy.
  TranscriptSegment same = shifted(s, 0.0);
  EXPECT_DOUBLE_EQ(same.words[1].end_sec, 2.0);
  EXPECT_EQ(same.text, s.text);
}

}  // namespace
}  // namespace reelkit::speech
