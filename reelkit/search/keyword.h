// Keyword retrieval: the words of a search in what is said (the full-text table of lines:
// transcripts, subtitle cues, translations) and in file names and recorder metadata. Line hits
// come first (people's own lines before translations, best rank first), then whole-file hits.
// Dialogue found in recorder audio is linked to the video clips shot at the same time.
//
// Stateless: every call runs on its caller's thread with the caller's open connection and
// reads the per-search file scope of that thread (scope.h).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/search/hit.h"

namespace reelkit::search {

inline constexpr double LINK_TOLERANCE_SEC = 2.0;
// The most distinct words the file-name search tests, each one condition of its statement; the
// database refuses a statement past a thousand of them, and no file name holds more.
inline constexpr size_t MAX_NAME_WORDS = 64;
// Past this many files holding the words' trigrams (or this many occurrences of a word of one
// or two characters in the names index), the file-name search walks the files in path order
// instead of testing and sorting every such file.
inline constexpr int64_t WALK_PAST_CANDIDATES = 2000;
// A snippet of a line found by a word inside it: at most this many characters, starting this
// many before the first mark.
inline constexpr size_t CJK_SNIPPET_CHARS = 32;
inline constexpr size_t CJK_SNIPPET_LEAD = 8;

// The full-text query: every word run of `q` double-quoted, the last one followed by "*" (a
// prefix), joined by blanks; none when `q` has no word. Nothing else of the text reaches the
// query, so quotes, operators (NEAR, OR, "*", ":") and control bytes are only separators.
std::optional<std::string> to_fts_query(std::string_view q);

// Best first; at most `limit` hits. An empty `library_id` means every library. With `kinds`,
// only hits of those kinds, and the limit is counted in them: a search for file names alone is
// not crowded out by lines.
std::vector<SearchHit> keyword_search(index::Connection& conn, std::string_view q,
                                      const std::optional<std::string>& library_id = std::nullopt, int limit = 50,
                                      const std::optional<std::set<std::string>>& kinds = std::nullopt);

namespace detail {
// Drops hits that overlap a better (earlier) hit of the same file.
std::vector<SearchHit> dedupe(const std::vector<SearchHit>& hits);
// A recorder audio file's clock: its library, its start timecode and the day it was recorded.
struct AudioClock {
  std::string library_id;
  double tc_start = 0;
  std::optional<std::string> day;
};
// By file id.
using AudioClocks = std::map<std::string, AudioClock>;
// Fills `linked` of hits that lie in recorder audio with a start timecode. With `known` (the
// clocks of every audio file among the hits' files, read with them), the files are not read
// again.
void link_audio_hits(index::Connection& conn, std::vector<SearchHit>& hits, const AudioClocks* known = nullptr);
// The lines matching the full-text query `fts`, best first, at most `want`: lines that are not
// translations by rank (subtitles after spoken lines of equal rank), then translations.
std::vector<SearchHit> ranked_lines(index::Connection& conn, const std::string& fts,
                                    const std::optional<std::string>& library_id, int want);
// Whether a word run of q holds a Japanese, Chinese or Korean character (index::holds_cjk).
bool has_cjk_word(std::string_view q);
// The lines holding every such word of q anywhere in them, and each other word of q anywhere
// in them too (or as the full-text table finds words), ranked by bm25 over where the CJK words
// occur; in the order and at most `want` as ranked_lines. Snippets are the line (or
// CJK_SNIPPET_CHARS of it) with each occurrence of any word between "[" and "]". With `clocks`,
// the clocks of the recorder audio among their files are added to it.
std::vector<SearchHit> ranked_cjk_lines(index::Connection& conn, std::string_view q,
                                        const std::optional<std::string>& library_id, int want,
                                        AudioClocks* clocks = nullptr);
// `text` with every occurrence of `strings` between "[" and "]", letters folded on both sides
// as the trigram tables fold them, cut to CJK_SNIPPET_CHARS characters around the first with
// "…" where it cuts.
std::string mark_strings(index::Connection& conn, std::string_view text, const std::vector<std::string>& strings);
// The words the file-name search tests: the word runs of q with their letters folded as the
// names index folds them (index::trigram_fold), each once, in order, at most MAX_NAME_WORDS of
// them.
std::vector<std::string> file_name_words(index::Connection& conn, std::string_view q);
// Files whose relative path or metadata holds every word of q (letters folded on both sides as
// the names index folds them), by path; at most `limit`.
// `filter` is a fixed " AND ..." clause over `a` with its arguments.
std::vector<SearchHit> file_name_hits(index::Connection& conn, std::string_view q, const std::string& filter,
                                      const std::vector<index::Value>& filter_args, int limit);
}  // namespace detail

}  // namespace reelkit::search
