// The agent's only client of AniList, the outside service that lists anime shows and their
// characters: the show search, the cast of a picked show and of the seasons around it, and one
// character portrait. Only what the user typed, the ids of picked shows and portrait addresses
// from the service's own answers leave the PC.
//
// An AniList object owns one HTTP connection handle (kept open between its requests) and
// belongs to one thread; make one per use (a search, a cast fetch, one update's portraits). A 429 answer is waited out (Retry-After, at most 120 s a time, three times), so a call
// can block for minutes. Every failure reaches the caller as an exception whose text the routes
// and the cast update show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/util/errors.h"

namespace reelkit::people {

// The service's GraphQL endpoint and the domain it serves its pictures from.
inline constexpr const char* ANILIST_URL = "https://graphql.anilist.co";
inline constexpr const char* ANILIST_IMAGE_DOMAIN = "anilist.co";

// The endpoint to use: RK_ANILIST_URL when set and not empty (tests point it at a stand-in),
// else ANILIST_URL.
std::string anilist_url();

inline constexpr int MAX_ENTRIES = 12;
inline constexpr int PER_PAGE = 25;
inline constexpr int MAX_PAGES = 8;
inline constexpr size_t PORTRAIT_MAX_BYTES = 2097152;
inline constexpr int RETRIES = 3;

extern const char* const SEARCH_QUERY;
extern const char* const ENTRY_QUERY;

// A show found on the service (one entry: a season or a film).
struct Show {
  int64_t id = 0;
  std::string title;
  std::vector<std::string> other_titles;
  std::optional<int64_t> year;
  std::optional<std::string> format;
  std::optional<int64_t> episodes;
  std::optional<std::string> cover;
};

// One character of a fetched cast.
struct CastMember {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> native;
  std::vector<std::string> other_names;
  std::vector<std::string> spoiler_names;
  std::string role;
  std::optional<std::string> image;
  std::vector<int64_t> shows;  // the visited entries listing the character, in visiting order
};

// The service could not be used: a network failure or time-out, an error status, an error the
// service reported, an answer that can't be read, a refused or oversized portrait.
struct AniListError : Error {
  explicit AniListError(const std::string& message, std::optional<int> status_ = std::nullopt)
      : Error(ErrorKind::unavailable, message), status(status_) {}
  std::optional<int> status;  // the HTTP status, for a status error
};

// The call ended because its owner is stopping (Options::stopped answered true).
struct AniListStopped : AniListError {
  AniListStopped() : AniListError("the agent is stopping") {}
  // A portrait update ended for another reason than the agent's stop, told by `why`.
  explicit AniListStopped(const std::string& why) : AniListError(why) {}
};

class AniList {
 public:
  struct Options {
    std::string url = ANILIST_URL;
    std::string image_domain = ANILIST_IMAGE_DOMAIN;
    // Portraits are fetched over https only; tests against a loopback stand-in allow http.
    std::string image_scheme = "https";
    double timeout = 20.0;  // connecting, and the longest a transfer may stall
    // How a rate-limit wait sleeps (tests record the waits instead of sleeping).
    std::function<void(double)> sleep;
    // Asked before every request and about once a second while a transfer waits; true ends
    // the call with AniListStopped, so a stop never waits out a stalled answer.
    std::function<bool()> stopped;
  };

  AniList();
  explicit AniList(Options options);
  ~AniList();
  AniList(const AniList&) = delete;
  AniList& operator=(const AniList&) = delete;

  // At most 8 shows matching `q`, in the service's order.
  std::vector<Show> search(const std::string& q);
  // The visited entry ids (the picked one first) and every character of them once, in the
  // order first met. Fails as a whole when any post fails.
  std::pair<std::vector<int64_t>, std::vector<CastMember>> cast(int64_t show_id);
  // The picture behind one of the service's portrait addresses, at most PORTRAIT_MAX_BYTES.
  std::string portrait(const std::string& url);
  // One query; the answer's "data".
  nlohmann::json _post(const std::string& query, const nlohmann::json& variables);

 private:
  struct Handle;
  Options options_;
  std::unique_ptr<Handle> client_;
};

// One character node of an entry answer, with that edge's role.
CastMember _member(const nlohmann::json& node, const nlohmann::json& role);

}  // namespace reelkit::people
