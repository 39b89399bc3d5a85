// Transfers go through libcurl on one easy handle per AniList object. Redirects are never
// followed (a portrait address must stay on the service's image hosts), and portraits are read
// as a stream that is abandoned as soon as it passes the cap.
#include "reelkit/people/anilist.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/utf8_ends.h"

namespace reelkit::people {

// Sends GraphQL posts and picture requests to the service and turns the answers into Show and
// CastMember values. search() and cast() go through _post(), which repeats a 429 answer and
// unwraps "data"; portrait() checks the address and then calls perform() itself. Each transfer
// gets its own Exchange, which the libcurl callbacks fill and which perform() and its caller read
// afterwards. The easy handle and the header lists are shared by the calls of one object, so those
// calls must not overlap. A needed JSON member that is missing ends the call with AniListError,
// while optional ones become empty values.
const char* const SEARCH_QUERY =
    "query ($q: String) { Page(perPage: 8) { media(search: $q, type: ANIME) {\n"
    "  id format seasonYear episodes title { romaji english native } synonyms\n"
    "  coverImage { medium } } } }";

// cast() sends this once per page, with PER_PAGE as $per, and goes on while hasNextPage is true.
// The relations come back with each page, but cast() reads them from page 1 only.
const char* const ENTRY_QUERY =
    "query ($id: Int, $page: Int, $per: Int) { Media(id: $id) {\n"
    "  id title { romaji english } synonyms\n"
    "  relations { edges { relationType node { id type } } }\n"
    "  characters(page: $page, perPage: $per, sort: [ROLE, RELEVANCE, ID]) {\n"
    "    pageInfo { hasNextPage }\n"
    "    edges { role node { id name { full native alternative alternativeSpoiler }\n"
    "                        image { large } } } } } }";

namespace {

using nlohmann::json;

// cast() walks along these relation types only; an entry linked in another way is not visited
// through that link.
const std::set<std::string> SAME_CAST = {"PREQUEL", "SEQUEL", "PARENT"};

util::Logger& log() {
  static util::Logger l = util::get_logger("reelkit.providers.anilist");
  return l;
}

// A member that may be missing or null: the text, else none.
std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON integer counts: 12 gives 12, while 12.5, "12", null or a missing member gives none.
std::optional<int64_t> int_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Never throws for a missing member, so lookups can be chained: a missing "coverImage" gives the
// shared null value, and text_of() on that gives none. The result is a reference into `obj`, so
// `obj` must outlive it.
const json& child(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Anything but an array gives an empty list. Entries that aren't text or are blank after stripping
// are dropped; order and duplicates stay.
std::vector<std::string> trimmed_names(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    std::string s = util::strip(v.get<std::string>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// For example, 503 reads as "Server error '503' for url '...'". A 302 reads as "Unexpected
// answer", since redirects come back here as plain statuses.
std::string status_text(long status, const std::string& url) {
  const std::string kind = status >= 500 ? "Server error" : status >= 400 ? "Client error" : "Unexpected answer";
  return kind + " '" + std::to_string(status) + "' for url '" + url + "'";
}

// Seconds of a Retry-After value; a date or other text is refused rather than guessed.
double retry_seconds(const std::optional<std::string>& header) {
  // A 429 without the header waits a minute.
  if (!header) return 60.0;
  const std::string v = util::strip(*header);
  size_t used = 0;
  double s = -1;
  try {
    s = std::stod(v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole value must be a number: for "12abc" stod reads 2 characters of 6, so it is refused.
  // "inf" and "nan" do parse, hence the isfinite test, and a failed parse arrives here with `used`
  // at 0.
  if (used == 0 || used != v.size() || !std::isfinite(s) || s < 0)
    throw AniListError("could not convert Retry-After '" + v + "' to seconds");
  return s;
}

// The state of one transfer, passed to the callbacks as their user pointer. The caller sets `cap`
// and `stopped` before perform(); the three flags tell perform() and the caller why a callback
// gave up. Make a fresh one for each transfer, as body, headers and flags aren't cleared between
// transfers.
struct Exchange {
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  size_t cap = 0;                               // 0: no cap
  bool over_cap = false;
  // Stall watch: libcurl's low-speed limit doesn't cover the wait for the first answer byte.
  double stall_s = 20.0;
  // Starts below any real byte count, so the first progress call counts as movement and restarts
  // the stall clock even when 0 bytes have moved.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
  const std::function<bool()>* stopped = nullptr;
  bool cancelled = false;
};

// Sent and received bytes are added up, so a long upload counts as movement too. A non-zero return
// makes libcurl end the transfer with an error; the flag set beforehand lets perform() tell a stop
// from a stall. The stop is asked first, so it wins when both apply.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* ex = static_cast<Exchange*>(user);
  // libcurl calls this at least once a second even while nothing moves.
  if (ex->stopped && *ex->stopped && (*ex->stopped)()) {
    ex->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != ex->moved) {
    ex->moved = dlnow + ulnow;
    ex->last_move = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - ex->last_move).count() > ex->stall_s) {
    ex->stalled = true;
    return 1;  // abandons the transfer
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.append(data, size * n);
  // The test runs after the append, so the body may be over the cap by part of one chunk when this
  // triggers. Exactly `cap` bytes still pass.
  if (ex->cap && ex->body.size() > ex->cap) {
    ex->over_cap = true;
    return 0;  // abandons the transfer
  }
  return size * n;
}

// libcurl hands over one header line per call, without a terminating zero, so the length has to
// come from size * n. Splitting at the first colon keeps later colons in the value, and a repeated
// header keeps its last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  // A status line starts a new header block, for example after an interim 100 answer; clearing
  // leaves only the final answer's headers.
  if (line.rfind("HTTP/", 0) == 0) ex->headers.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos)
    ex->headers[util::ascii_lower(util::strip(line.substr(0, colon)))] = util::strip(line.substr(colon + 1));
  return size * n;
}

}  // namespace

// Owns the libcurl objects of one AniList. The easy handle is cleaned up before the lists because
// its options may still point at them. Null members are fine here, so a half-built Handle can be
// destroyed.
struct AniList::Handle {
  CURL* curl = nullptr;
  curl_slist* json_headers = nullptr;
  curl_slist* accept_headers = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(json_headers);
    curl_slist_free_all(accept_headers);
  }
};

// An Options built with its defaults holds ANILIST_URL and doesn't ask this function; a caller
// that wants the override has to put the result into Options::url.
std::string anilist_url() {
  const char* v = std::getenv("RK_ANILIST_URL");
  return v && *v ? std::string(v) : std::string(ANILIST_URL);
}

AniList::AniList() : AniList(Options{}) {}

AniList::AniList(Options options) : options_(std::move(options)), client_(std::make_unique<Handle>()) {
  // The global set-up runs once per process, even when several threads build their first AniList
  // at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!options_.sleep)
    options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  client_->curl = curl_easy_init();
  // client_ already owns the Handle, so it is released when this throws.
  if (!client_->curl) throw AniListError("the network library failed to start");
  client_->accept_headers = curl_slist_append(nullptr, "Accept: application/json");
  client_->json_headers = curl_slist_append(nullptr, "Accept: application/json");
  client_->json_headers = curl_slist_append(client_->json_headers, "Content-Type: application/json");
  // A header name with nothing after the colon makes libcurl leave that header out, so a larger
  // post doesn't pause for a "100 Continue" answer.
  client_->json_headers = curl_slist_append(client_->json_headers, "Expect:");
}

// Defaulted here rather than in the header because unique_ptr needs the full Handle type to delete
// it.
AniList::~AniList() = default;

namespace {

// One transfer on `curl`; throws the network error, else returns the status.
long perform(CURL* c, const std::string& url, curl_slist* headers, const std::string* post, Exchange& ex,
             double timeout) {
  // Clears the options of the previous transfer but keeps its open connections. Without this, a
  // portrait request after a query would still be set up as a post.
  curl_easy_reset(c);
  // Rounded up to whole seconds and at least 1: 20.5 becomes 21 and 0.2 becomes 1. A 0 would mean
  // libcurl's own default for connecting and would switch the low-speed limit off.
  const long wait_s = std::max(1L, static_cast<long>(std::ceil(timeout)));
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `post` must stay alive and unchanged until the transfer
    // ends. The explicit size lets the body hold any bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which doesn't work well in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, wait_s);
  // A stalled read or write fails after the time-out; a slow but moving transfer goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, wait_s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  ex.stall_s = static_cast<double>(wait_s);
  // Progress calls are off by default; without this line on_progress would never run, and neither
  // the stop nor the stall watch would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  const CURLcode rc = curl_easy_perform(c);
  // The flags are looked at before `rc`, because an abandoned transfer also ends with an error
  // code whose text would hide the real reason.
  if (ex.cancelled) throw AniListStopped();
  if (ex.stalled)
    throw AniListError("timed out: nothing came from " + url + " for " + std::to_string(wait_s) + " s");
  // Going over the cap makes libcurl report a write error. It is let through here so that
  // portrait() can give its own message.
  if (rc != CURLE_OK && !ex.over_cap)
    throw AniListError(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// Makes up to RETRIES + 1 = 4 requests: a 429 on attempts 0, 1 and 2 is waited out, and one on
// attempt 3 falls through to the status error. Only 429 is repeated; other failures throw at once.
json AniList::_post(const std::string& query, const json& variables) {
  const std::string payload = json{{"query", query}, {"variables", variables}}.dump();
  for (int attempt = 0;; ++attempt) {
    if (options_.stopped && options_.stopped()) throw AniListStopped();
    // Made anew inside the loop, so the body of a 429 answer isn't parsed together with the next
    // one.
    Exchange ex;
    ex.stopped = &options_.stopped;
    const long status = perform(client_->curl, options_.url, client_->json_headers, &payload, ex, options_.timeout);
    if (status == 429 && attempt < RETRIES) {
      auto it = ex.headers.find("retry-after");
      const double wait = retry_seconds(it == ex.headers.end() ? std::nullopt : std::optional(it->second));
      log()->info("AniList rate limit: waiting {:.0f} s", wait);
      // One wait is cut to two minutes: a Retry-After of 600 sleeps 120. The sleep itself doesn't
      // ask `stopped`; the top of the loop does so before the next request.
      options_.sleep(std::min(wait, 120.0));
      continue;
    }
    if (status < 200 || status > 299) throw AniListError(status_text(status, options_.url), static_cast<int>(status));
    json answer;
    try {
      answer = json::parse(ex.body);
    } catch (const json::exception& e) {
      throw AniListError(std::string("AniList sent an answer that isn't JSON: ") + e.what());
    }
    if (!answer.is_object()) throw AniListError("AniList sent an answer without data");
    // GraphQL can report errors in an answer with status 200, so they are looked for before
    // "data". Only the first message is passed on.
    if (auto errors = answer.find("errors"); errors != answer.end() && errors->is_array() && !errors->empty()) {
      const auto message = text_of((*errors)[0], "message");
      throw AniListError("AniList: " + message.value_or("None"));
    }
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) throw AniListError("AniList sent an answer without data");
    return *data;
  }
}

// With english "A", romaji "B", native "C" and the synonym "B", the title is "A" and the other
// titles are "B", "C", "B": the chosen title is left out, but other repeats stay. One item without
// "id" or "title" fails the whole search.
std::vector<Show> AniList::search(const std::string& q) {
  const json data = _post(SEARCH_QUERY, json{{"q", q}});
  std::vector<Show> out;
  try {
    for (const auto& item : data.at("Page").at("media")) {
      const json& title = item.at("title");
      std::string chosen = "?";
      for (const char* key : {"english", "romaji", "native"})
        if (auto t = text_of(title, key); t && !t->empty()) {
          chosen = *t;
          break;
        }
      Show s;
      s.id = item.at("id").get<int64_t>();
      s.title = chosen;
      std::vector<std::string> candidates;
      for (const char* key : {"romaji", "english", "native"})
        if (auto t = text_of(title, key)) candidates.push_back(*t);
      if (const json& syn = child(item, "synonyms"); syn.is_array())
        for (const auto& v : syn)
          if (v.is_string()) candidates.push_back(v.get<std::string>());
      for (auto& c : candidates)
        if (!c.empty() && c != chosen) s.other_titles.push_back(std::move(c));
      s.year = int_of(item, "seasonYear");
      s.format = text_of(item, "format");
      s.episodes = int_of(item, "episodes");
      s.cover = text_of(child(item, "coverImage"), "medium");
      out.push_back(std::move(s));
    }
  } catch (const json::exception& e) {
    throw AniListError(std::string("AniList sent a search answer that can't be read: ") + e.what());
  }
  return out;
}

// A name without usable "full" or "native" text becomes "?", and a role that isn't text becomes
// empty. A node without "id" or "name" throws a JSON exception, which cast() turns into
// AniListError.
CastMember _member(const json& node, const json& role) {
  const json& name = node.at("name");
  CastMember m;
  m.id = node.at("id").get<int64_t>();
  m.name = "?";
  for (const char* key : {"full", "native"})
    if (auto t = text_of(name, key); t && !t->empty()) {
      m.name = *t;
      break;
    }
  m.native = text_of(name, "native");
  m.other_names = trimmed_names(child(name, "alternative"));
  m.spoiler_names = trimmed_names(child(name, "alternativeSpoiler"));
  m.role = role.is_string() ? role.get<std::string>() : "";
  m.image = text_of(child(node, "image"), "large");
  return m;
}

// Walks breadth-first from the picked entry, so near relatives come before far ones when
// MAX_ENTRIES ends the walk. With 12 entries of at most 8 pages, one call makes up to 96 posts,
// not counting retries.
std::pair<std::vector<int64_t>, std::vector<CastMember>> AniList::cast(int64_t show_id) {
  std::vector<int64_t> visited;
  std::deque<int64_t> queue{show_id};
  std::vector<CastMember> members;
  // Character id to position in `members`. Positions stay right as the vector grows, where
  // pointers or references would not.
  std::map<int64_t, size_t> at;
  try {
    while (!queue.empty() && static_cast<int>(visited.size()) < MAX_ENTRIES) {
      const int64_t id = queue.front();
      queue.pop_front();
      // Two entries can both queue a third before it is visited, so the same id may come up twice.
      if (std::find(visited.begin(), visited.end(), id) != visited.end()) continue;
      visited.push_back(id);
      for (int page = 1; page <= MAX_PAGES; ++page) {
        const json data = _post(ENTRY_QUERY, json{{"id", id}, {"page", page}, {"per", PER_PAGE}});
        const json& media = data.at("Media");
        if (page == 1)
          for (const auto& edge : media.at("relations").at("edges")) {
            const json& node = edge.at("node");
            const json& relation = edge.at("relationType");
            const int64_t related = node.at("id").get<int64_t>();
            if (relation.is_string() && SAME_CAST.count(relation.get<std::string>()) && node.at("type") == "ANIME" &&
                std::find(visited.begin(), visited.end(), related) == visited.end())
              queue.push_back(related);
          }
        const json& characters = media.at("characters");
        for (const auto& edge : characters.at("edges")) {
          const json& node = edge.at("node");
          const int64_t cid = node.at("id").get<int64_t>();
          auto found = at.find(cid);
          // Name, role and image come from the first edge that shows the character; later ones
          // only add to `shows`. A character met in entries 1 and 2 is one member with shows {1,
          // 2}.
          if (found == at.end()) {
            found = at.emplace(cid, members.size()).first;
            members.push_back(_member(node, edge.at("role")));
          }
          auto& shows = members[found->second].shows;
          // The same character can stand on more than one edge of an entry, but the entry is
          // listed once.
          if (std::find(shows.begin(), shows.end(), id) == shows.end()) shows.push_back(id);
        }
        if (!characters.at("pageInfo").at("hasNextPage").get<bool>()) break;
      }
    }
  } catch (const json::exception& e) {
    throw AniListError(std::string("AniList sent a cast answer that can't be read: ") + e.what());
  }
  return {visited, members};
}

std::string AniList::portrait(const std::string& url) {
  const std::string shown = util::first_chars(url, 100);
  std::string scheme, host;
  // If the address can't be parsed, scheme and host stay empty and the check below refuses it.
  if (CURLU* u = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = util::ascii_lower(part), curl_free(part);
      if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = util::ascii_lower(part), curl_free(part);
    }
    curl_url_cleanup(u);
  }
  const std::string& domain = options_.image_domain;
  // The host must be the domain itself or end in a dot plus the domain. For "anilist.co",
  // "s4.anilist.co" passes because the character before the match is '.', while "notanilist.co"
  // has 't' there and is refused.
  const bool on_domain =
      host == domain || (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                         host[host.size() - domain.size() - 1] == '.');
  if (scheme != options_.image_scheme || !on_domain) throw AniListError("not an AniList image address: " + shown);
  if (options_.stopped && options_.stopped()) throw AniListStopped();
  Exchange ex;
  ex.cap = PORTRAIT_MAX_BYTES;
  ex.stopped = &options_.stopped;
  const long status = perform(client_->curl, url, client_->accept_headers, nullptr, ex, options_.timeout);
  // Tested before the status because perform() returns normally for an abandoned body.
  if (ex.over_cap)
    throw AniListError("portrait larger than " + std::to_string(PORTRAIT_MAX_BYTES) + " bytes");
  if (status < 200 || status > 299) throw AniListError(status_text(status, url), static_cast<int>(status));
  return std::move(ex.body);
}

}  // namespace reelkit::people
