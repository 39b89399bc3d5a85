// Lines about someone: "sad lines about Mara", "badass quotes about the hero", "what people say
// about her". Such a query becomes a request (the person's name word and one plain sentence of
// what the tone says about a person), answered from the meaning index: only dialogue lines that
// name the person, in the forms this library's dialogue writes the name, and that say more than
// the name, ranked by meaning against the request's sentence.
//
// State: the count of mid-sentence capitalised words per meaning-index build, recounted on the
// first call after each rebuild; the swap is guarded, the counting is not (two searches may both
// count; the counts depend only on the rows). Everything else is per call; thread-safe.
// Nothing here touches the database; the caller refreshes the meaning index first.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/search/embedders.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/semantic.h"

namespace reelkit::search {

inline constexpr double SAME_LINE_SEC = 5.0;
inline constexpr int SPELLING_MIN_USES = 5;
inline constexpr int MIN_OTHER_WORDS = 3;

// Tone word -> what it says about a person.
extern const std::map<std::string, std::string> TONES;

struct AboutRequest {
  std::string name;      // one case-folded word
  std::string sentence;  // begins with the capitalised name
  bool cased = false;    // the name matches only capitalised, case-sensitively
  bool operator==(const AboutRequest&) const = default;
};

// Whether the query has the asking wording ("lines about", "quotes about", ...).
bool asks_about(const std::string& q);
// The first word after "about" that is neither filler nor a tone word, case-folded.
std::optional<std::string> subject_word(const std::string& q);
// A request when the query asks about someone whose name is in `names` (case-folded words).
std::optional<AboutRequest> about_request(const std::string& q, const std::set<std::string>& names);
// The other forms (case-folded) in which the dialogue of `set` writes `name`.
std::set<std::string> spellings(const std::shared_ptr<const SemanticSet>& set, const std::string& name);
// The same over the index's current build.
std::set<std::string> spellings(const SemanticIndex& index, const std::string& name);
// The lines about the person, best first, at most `want`. Errors of the embedder propagate.
std::vector<SearchHit> lines_about(const SemanticIndex& index, QueryEmbedder& embedder, const AboutRequest& request,
                                   const std::optional<std::string>& library_id, int want);

namespace detail {
// Whether a line says more than the names: MIN_OTHER_WORDS other letter runs.
bool says_something(const std::string& text, const std::set<std::string>& names);
}  // namespace detail

}  // namespace reelkit::search
