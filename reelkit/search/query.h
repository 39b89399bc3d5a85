// Reading a search into what should be seen and what should be said: "old man saying thank
// you" asks for an old man on screen (seen) while the words "thank you" are spoken (said).
// Speech verbs, loudness verbs with "that", quotes and a few fixed speech acts mark the said
// part, which is rewritten into the words a speaker would use ("he's late" -> "I'm late").
//
// No state: the patterns are compiled once at load and only read, so every call is
// thread-safe. No call fails or logs; any text is valid input.
#pragma once

#include <optional>
#include <string>

namespace reelkit::search {

struct QueryParts {
  std::string seen;                 // never none; may be empty
  std::optional<std::string> said;  // none: no speech cue found
  bool operator==(const QueryParts&) const = default;
};

QueryParts split_query(const std::string& q);

// A speaker's reported words about themselves as the words they say ("she's" -> "I'm").
std::string first_person(const std::string& text);
// Words said to a listener named in the query, addressed to that listener ("he's" -> "you're").
std::string second_person(const std::string& text);

namespace detail {
// Single blanks, spaces/commas/full stops trimmed; empty when it names nobody in particular.
std::string tidy(const std::string& text);
}  // namespace detail

}  // namespace reelkit::search
