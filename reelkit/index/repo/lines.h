// Lines of speech and text (transcripts, subtitle cues, translations), their loudness, and the
// dialogue windows joined from them. Each replace deletes a file's rows of one kind and inserts
// the new ones with one prepared statement, inside the caller's unit of work, so it takes effect
// whole or not at all; the full-text table follows by the schema's triggers. Every function
// takes the caller's open connection first and never commits; stateless and lock-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// A line as the writers hand it in (replace_utterances) and as transcript_lines reads it back.
struct LineRow {
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> track;
  std::optional<std::string> words_json;
};

// A timed text: a translated line handed in, or a line read back by foreign_lines.
struct TimedText {
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
};

// A stored line of any source, as utterances_of reads it.
struct Utterance {
  std::string id;
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
  std::string source;
  std::optional<std::string> language;
};

struct WindowRow {
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
  std::string line_ids;  // JSON list of the joined line ids
  std::optional<Bytes> vec;
  std::optional<std::string> vec_model;
};

struct LoudnessRow {
  std::optional<double> loudness;
  std::string line_id;
};

// The speech layer's loop finder: index ranges [i, j) of lines that form a loop.
using LoopFinder =
    std::function<std::vector<std::pair<size_t, size_t>>(const std::vector<LineRow>& lines)>;

// The file's "transcript" lines by start.
std::vector<LineRow> transcript_lines(Connection& conn, const std::string& asset_id);
// Whether `loop_spans` finds a loop in the file's transcript; false without lines.
bool has_loops(Connection& conn, const std::string& asset_id, const LoopFinder& loop_spans);
// Replaces the file's lines of `source`, carrying a meaning vector over to a new line whose text
// is identical and whose start rounds to the same hundredth. Clears the file's dialogue windows
// and its "exchanges" and "loudness" records; for "transcript" also its translations and its
// "translate" record.
void replace_utterances(Connection& conn, const std::string& asset_id, const std::string& source,
                        const std::vector<LineRow>& rows);
// Transcript lines tagged with a language whose first two letters (case ignored) differ from
// those of `language`, by start.
std::vector<TimedText> foreign_lines(Connection& conn, const std::string& asset_id,
                                          const std::string& language);
// Replaces the file's translations; returns per row the new line's id, or none for empty text.
std::vector<std::optional<std::string>> replace_translations(
    Connection& conn, const std::string& asset_id, const std::string& language,
    const std::vector<TimedText>& rows);
// Lines of every source, by source then start.
std::vector<Utterance> utterances_of(Connection& conn, const std::string& asset_id);
void replace_windows(Connection& conn, const std::string& asset_id,
                     const std::vector<WindowRow>& rows);
void set_loudness(Connection& conn, const std::vector<LoudnessRow>& rows);
// Gives `dst_id` the lines of `src_id` of one source (through replace_utterances) and returns
// the source file's language, or none when it has no row.
std::optional<std::string> copy_utterances(Connection& conn, const std::string& src_id,
                                           const std::string& dst_id, const std::string& source);
// Distinct languages of the file's lines of one source (untagged lines not counted).
std::set<std::string> utterance_languages(Connection& conn, const std::string& asset_id,
                                          const std::string& source);
// Deletes the "transcribe" record of every file of the library whose probed audio streams carry
// two or more languages; returns how many files that was. A streams text that is not the
// expected JSON throws before anything is deleted.
int64_t reset_multilingual_transcripts(Connection& conn, const std::string& lib_id);

}  // namespace reelkit::index
