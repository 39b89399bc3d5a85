// The AniList client against the loopback stand-in: search answers, the cast walk (paging,
// relations, limits), the rate-limit rule, error mapping and portrait refusals.
#include "reelkit/people/anilist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/fakes/fake_anilist.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace reelkit::people {
namespace {

using nlohmann::json;
using reelkit::testing::character_edge;
using reelkit::testing::FakeAniList;
using reelkit::testing::relation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AniListTest : public ::testing::Test {
 protected:
  AniList client(double timeout = 20.0) {
    AniList::Options o;
    o.url = fake.url();
    o.image_domain = "127.0.0.1";
    o.image_scheme = "http";
    o.timeout = timeout;
    o.sleep = [this](double s) { sleeps.push_back(s); };
    return AniList(o);
  }
  FakeAniList fake;
  std::vector<double> sleeps;
};

// The tests never reach past this computer: the address the agent asks for casts is a
// loopback port where nothing listens, and a search there fails at once, without a name lookup.
TEST(AniListAddress, UnderTestTheServiceIsADeadLoopbackPort) {
  // The constant keeps the real service address, while the function is what callers use and gives
  // the dead port under test.
  EXPECT_STREQ(ANILIST_URL, "https://graphql.anilist.co");
  ASSERT_EQ(anilist_url(), reelkit::testing::DEAD_LOOPBACK);
  AniList::Options o;
  o.url = anilist_url();
  o.sleep = [](double) {};
  AniList client(o);
  EXPECT_THROW(client.search("harbor"), AniListError);
}

TEST_F(AniListTest, SearchChoosesTitlesAndKeepsTheServiceOrder) {
  fake.add_search("harbor", json::array({
      {{"id", 1}, {"title", {{"romaji", "Minato"}, {"english", "Harbor"}, {"native", "港"}}},
       {"synonyms", {"Harbor", "Minato", "", nullptr, "  "}}, {"seasonYear", 2019}, {"format", "TV"},
       {"episodes", 12}, {"coverImage", {{"medium", "https://s4.anilist.co/c/1.jpg"}}}},
      {{"id", 2}, {"title", {{"romaji", nullptr}, {"english", ""}, {"native", "港 2"}}}, {"synonyms", json::array({"Port"})}},
      {{"id", 3}, {"title", json::object()}, {"synonyms", json::array({"Only"})}},
  }));
  auto a = client();
  const auto shows = a.search("harbor");
  ASSERT_EQ(shows.size(), 3u);
  EXPECT_EQ(shows[0].title, "Harbor");
  // The names not chosen as title come first, then the synonyms. Null, empty and equal-to-title
  // entries are dropped, but a repeated name or one made of blanks is kept.
  EXPECT_THAT(shows[0].other_titles, ElementsAre("Minato", "港", "Minato", "  "));
  EXPECT_EQ(shows[0].year, 2019);
  EXPECT_EQ(shows[0].format, "TV");
  EXPECT_EQ(shows[0].episodes, 12);
  EXPECT_EQ(shows[0].cover, "https://s4.anilist.co/c/1.jpg");
  // The romaji title is null and the English one empty. Both count as absent, so the native title
  // is used, and with no title at all it is "?", even if there are synonyms.
  EXPECT_EQ(shows[1].title, "港 2");
  EXPECT_THAT(shows[1].other_titles, ElementsAre("Port"));
  // Fields that the answer leaves out become empty optionals, not zero or an empty text.
  EXPECT_FALSE(shows[1].year.has_value());
  EXPECT_FALSE(shows[1].cover.has_value());
  EXPECT_EQ(shows[2].title, "?");
  EXPECT_THAT(shows[2].other_titles, ElementsAre("Only"));
  EXPECT_TRUE(a.search("nothing matches").empty());
  const auto posts = fake.posts();
  EXPECT_EQ(posts[0]["query"], SEARCH_QUERY);
  EXPECT_EQ(posts[0]["variables"], json({{"q", "harbor"}}));
}

TEST_F(AniListTest, CastPagesEntriesAndFollowsOnlySameCastAnimeRelations) {
  FakeAniList::Entry a, b, c;
  // Thirty characters at 25 per page make the walk ask for a second page of this entry.
  for (int i = 1; i <= 30; ++i) a.characters.push_back(character_edge(i, "Person " + std::to_string(i)));
  // Role null, and a name list with blanks around one name, an empty text, one of spaces, and a
  // null: only the trimmed "Ori" may remain.
  a.characters[0] = character_edge(1, "Oren Talvik", nullptr, {" Ori ", "", "   ", nullptr});
  a.characters[0]["node"]["name"]["alternativeSpoiler"] = json::array({" The Heir "});
  // Of these four relations only the sequel and the prequel are followed. The side story is
  // another kind of relation and the parent is a manga.
  a.relations = json::array({relation("SEQUEL", 20), relation("SIDE_STORY", 30), relation("PARENT", 40, "MANGA"),
                             relation("PREQUEL", 50)});
  b.relations = json::array({relation("PREQUEL", 10)});  // lists A back: not queued again
  // Character 1 is in all three entries. The first sighting fixes the name and the role, even an
  // empty role, and later ones only add the entry to the list of shows.
  b.characters = {character_edge(1, "Renamed Later", "SUPPORTING"), character_edge(100, "New In B", "")};
  c.characters = {character_edge(1, "Again", "MAIN"), character_edge(200, "Only In C")};
  fake.add_entry(10, a);
  fake.add_entry(20, b);
  fake.add_entry(50, c);
  auto client_ = client();
  const auto [entries, members] = client_.cast(10);
  EXPECT_THAT(entries, ElementsAre(10, 20, 50));
  // 30 from the first entry, plus one new character from each of the other two.
  ASSERT_EQ(members.size(), 32u);
  EXPECT_EQ(members[0].name, "Oren Talvik");
  EXPECT_EQ(members[0].role, "");
  EXPECT_THAT(members[0].other_names, ElementsAre("Ori"));
  EXPECT_THAT(members[0].spoiler_names, ElementsAre("The Heir"));
  EXPECT_THAT(members[0].shows, ElementsAre(10, 20, 50));
  EXPECT_EQ(members[29].shows, std::vector<int64_t>{10});
  EXPECT_EQ(members[30].name, "New In B");
  EXPECT_EQ(members[30].role, "");
  EXPECT_EQ(members[31].id, 200);
  // Two pages of A, one each of B and C.
  const auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 4u);
  // The second request is page 2 of the first entry, so an entry is read to its end before the
  // next one starts.
  EXPECT_EQ(posts[1]["variables"], json({{"id", 10}, {"page", 2}, {"per", 25}}));
  EXPECT_EQ(posts[0]["query"], ENTRY_QUERY);
}

TEST_F(AniListTest, CastStopsAtTwelveEntriesAndEightPages) {
  for (int id = 1; id <= 15; ++id) {
    FakeAniList::Entry e;
    if (id < 15) e.relations = json::array({relation("SEQUEL", id + 1)});
    // 250 characters would need ten pages of 25, so the limit of eight pages cuts the first entry
    // to 200. The ids start at id * 1000, which keeps the entries from sharing a character.
    const int count = id == 1 ? 250 : 1;
    for (int i = 0; i < count; ++i) e.characters.push_back(character_edge(id * 1000 + i, "C"));
    fake.add_entry(id, e);
  }
  auto a = client();
  const auto [entries, members] = a.cast(1);
  EXPECT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries.back(), 12);
  EXPECT_EQ(members.size(), 200u + 11u);
  // Eight pages for the first entry and one request for each of the other eleven.
  EXPECT_EQ(fake.posts().size(), 8u + 11u);
}

TEST_F(AniListTest, RateLimitWaitsAsToldThenGivesUp) {
  fake.add_search("a", json::array());
  // Faults are used up one per request, in the order pushed. A wait of 300 seconds is cut to 120,
  // a missing header means 60, and 1.5 is taken as it is.
  fake.push_fault({.status = 429, .retry_after = "300"});
  fake.push_fault({.status = 429});
  fake.push_fault({.status = 429, .retry_after = "1.5"});
  reelkit::testing::LogCapture logs("reelkit.providers.anilist");
  auto a = client();
  EXPECT_TRUE(a.search("a").empty());
  EXPECT_THAT(sleeps, ElementsAre(120.0, 60.0, 1.5));
  // The log gives the figure the service sent, not the 120 seconds waited.
  EXPECT_THAT(logs.texts(), ::testing::Contains("AniList rate limit: waiting 300 s"));

  sleeps.clear();
  // Five faults are queued but only four are used: the first request and three retries. The fourth
  // 429 is reported without another wait, hence three sleeps.
  for (int i = 0; i < 5; ++i) fake.push_fault({.status = 429, .retry_after = "0"});
  const size_t before = fake.posts().size();
  try {
    a.search("a");
    ADD_FAILURE() << "a fourth 429 must fail";
  } catch (const AniListError& e) {
    EXPECT_EQ(e.status, 429);
  }
  EXPECT_EQ(fake.posts().size() - before, 4u);
  EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(AniListTest, FailuresCarryTheirOwnText) {
  fake.add_search("a", json::array());
  // Each fault answers one request, and the search would succeed without it. A retry after any of
  // these answers would therefore succeed and reach ADD_FAILURE. Errors can arrive with status
  // 200, so the body has to be checked too, and a Retry-After that is a date ends the call instead
  // of waiting.
  const struct {
    FakeAniList::Fault fault;
    std::string text;
  } cases[] = {
      {{.status = 503}, "Server error '503'"},
      {{.status = 200, .body = R"({"errors": [{"message": "Too many requests."}], "data": null})"},
       "AniList: Too many requests."},
      {{.status = 200, .body = R"({"errors": [{}]})"}, "AniList: "},
      {{.status = 200, .body = "<html>"}, "isn't JSON"},
      {{.status = 200, .body = R"({"data": {"Page": {}}})"}, "can't be read"},
      {{.status = 429, .retry_after = "Wed, 21 Oct 2015 07:28:00 GMT"}, "could not convert Retry-After"},
  };
  // One client serves all cases, so a failed call must leave it usable for the next.
  auto a = client();
  for (const auto& c : cases) {
    fake.push_fault(c.fault);
    try {
      a.search("a");
      ADD_FAILURE() << c.text;
    } catch (const AniListError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  // An empty errors list is not a failure, and the data beside it is used.
  fake.push_fault({.status = 200, .body = R"({"errors": [], "data": {"Page": {"media": []}}})"});
  EXPECT_TRUE(a.search("a").empty());
}

TEST_F(AniListTest, AHungOrClosedServiceIsANetworkError) {
  fake.add_search("a", json::array());
  fake.push_fault({.hang_ms = 4000});
  auto a = client(1.0);
  EXPECT_THROW(a.search("a"), AniListError);
  fake.stop();
  EXPECT_THROW(a.search("a"), AniListError);
}

TEST_F(AniListTest, CastFailsAsAWhole) {
  FakeAniList::Entry a;
  a.relations = json::array({relation("SEQUEL", 2)});
  a.characters = {character_edge(1, "A")};
  fake.add_entry(1, a);
  auto client_ = client();
  // Entry 1 was read without trouble, but its member is not returned alone: a caller gets the
  // whole cast or an error.
  EXPECT_THROW(client_.cast(1), AniListError);  // entry 2 is unknown to the service
}

TEST_F(AniListTest, PortraitAddressesAndSizes) {
  fake.set_picture("\x89PNG");
  AniList::Options strict;
  // The allowed domain and scheme stay at their defaults here, unlike in client(), so these are
  // the rules of normal use.
  strict.url = fake.url();
  AniList real(strict);
  const std::string long_address = "https://evil.example/" + std::string(200, 'a');
  // The host must be the domain itself or end in a dot and the domain: evilanilist.co only ends in
  // the same letters, and anilist.co.evil.example only begins with them. The scheme must be https.
  const struct {
    std::string url;
  } addresses[] = {
      {"http://s4.anilist.co/x.png"},
      {"https://s4.evilanilist.co/x.png"},
      {"https://anilist.co.evil.example/x.png"},
      {"ftp://s4.anilist.co/x.png"},
      {"not an address"},
      {long_address},
  };
  for (const auto& c : addresses) {
    try {
      real.portrait(c.url);
      ADD_FAILURE() << c.url;
    } catch (const AniListError& e) {
      // The refused address is quoted in the message, cut to its first 100 characters, which the
      // long address puts to the test.
      EXPECT_EQ(std::string(e.what()), "not an AniList image address: " + c.url.substr(0, 100));
    }
  }

  auto a = client();
  // A picture of exactly the maximum size is accepted, and one byte more is refused.
  EXPECT_EQ(a.portrait(fake.image(PORTRAIT_MAX_BYTES)).size(), PORTRAIT_MAX_BYTES);
  EXPECT_EQ(a.portrait(fake.image(4)), "\x89PNG");
  try {
    a.portrait(fake.image(PORTRAIT_MAX_BYTES + 1));
    ADD_FAILURE() << "over the cap";
  } catch (const AniListError& e) {
    EXPECT_EQ(std::string(e.what()), "portrait larger than 2097152 bytes");
  }
  const std::string moved = "http://127.0.0.1:" + std::to_string(fake.port()) + "/moved.png";
  // The host and scheme of this address pass the check, yet the fetch must still fail.
  EXPECT_THROW(a.portrait(moved), AniListError);
}

}  // namespace
}  // namespace reelkit::people

namespace reelkit::people {
namespace {

// A stop ends a call at once: before a request goes out, and while a request waits for an
// answer that doesn't come (the stand-in holds it until the test ends).
TEST_F(AniListTest, StopEndsTheCastWalkAndPortraitsAtOnce) {
  FakeAniList::Entry e;
  e.characters = {character_edge(1, "Oren Talvik")};
  fake.add_entry(7, e);
  // Atomic because the walk reads it from another thread. It is declared before the client and the
  // future, so it is destroyed after both.
  std::atomic<bool> stop{false};
  AniList::Options o;
  o.url = fake.url();
  o.image_domain = "127.0.0.1";
  o.image_scheme = "http";
  o.timeout = 3600;  // only the stop can end the held request
  o.stopped = [&] { return stop.load(); };
  AniList a(o);

  fake.push_fault({.hold = true});
  auto walk = std::async(std::launch::async, [&] { return a.cast(7); });
  ASSERT_TRUE(fake.wait_held(1));
  stop = true;
  // get() throws again here what was thrown on the other thread. A stop has its own type, so it
  // can be told from a network failure.
  EXPECT_THROW(walk.get(), AniListStopped);

  // Stopped before anything is sent.
  const size_t posts = fake.posts().size();
  EXPECT_THROW(a.cast(7), AniListStopped);
  EXPECT_THROW(a.portrait(fake.image(10)), AniListStopped);
  EXPECT_EQ(fake.posts().size(), posts);
  EXPECT_TRUE(fake.image_peers().empty());
}

}  // namespace
}  // namespace reelkit::people
