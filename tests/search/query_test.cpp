/*
 * Checks how a query is cut into what is seen and what is said, and the pronoun rewrites that turn
 * reported speech into words a speaker would use. split_query is tested end to end on whole
 * queries, then first_person, second_person and tidy are tested alone, so a failure in the table
 * can be traced to the cut or to one of these steps.
 */
#include "reelkit/search/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace reelkit::search {
namespace {

struct SplitCase {
  std::string q;
  // The whole query, less its outer spaces, when nothing is said.
  std::string seen;
  // None means no speech was found; an empty string means a quote was found with only spaces in
  // it, as in the "a b" case. The two must stay apart.
  std::optional<std::string> said;
};

TEST(SplitQuery, Cases) {
  const std::optional<std::string> none;
  const SplitCase cases[] = {
      {"old man saying thank you", "old man", "thank you"},
      {"crying while saying sorry", "crying", "sorry"},
      {"girl who is saying no", "girl", "no"},
      {"boy saying he's going to be late", "boy", "I'm going to be late"},
      {"Girl Says He's Right", "Girl", "I'm Right"},
      {"soldier says they will never give up", "soldier", "I will never give up"},
      {"girl saying sorry whilst crying", "girl crying", "sorry"},
      {"man saying hello, while running", "man running", "hello"},
      {"a girl shouting \xE2\x80\x9Crun!\xE2\x80\x9D", "a girl", "run!"},
      {"he said \xE2\x80\x9Csee you tomorrow\xE2\x80\x9D", "he", "see you tomorrow"},
      {"he said \"see you tomorrow\"", "he", "see you tomorrow"},
      {"\xE2\x80\x9Chello\xE2\x80\x9D \xE2\x80\x9Cgoodbye\xE2\x80\x9D", "", "hello goodbye"},
      {"a \xE2\x80\x9C   \xE2\x80\x9D b", "a b", ""},
      {"\xE2\x80\x9Cunfinished words", "\xE2\x80\x9Cunfinished words", none},
      {"a man shouting at a crowd", "a man shouting at a crowd", none},
      {"a man shouting that the bridge is out", "a man", "the bridge is out"},
      {"thanks to the rain", "thanks to the rain", none},
      {"saying", "saying", none},
      {"saying that", "", "that"},
      {"girl telling her friend that she's late", "girl", "you're late"},
      {"soldier telling the captain that he is ready", "soldier", "you are ready"},
      {"teacher lecturing the class about safety", "teacher", "lecturing about safety"},
      {"mom tells off her son", "mom", "scolding her son"},
      {"boy apologizing to his sister for breaking the vase", "boy his sister", "I'm sorry for breaking the vase"},
      {"girl apologizing for being late", "girl", "I'm sorry for being late"},
      {"girl apologizing profusely", "girl", "apologizing profusely"},
      {"man thanks everyone", "man everyone", "thank you"},
      {"teacher explains that the test is cancelled", "teacher", "the test is cancelled"},
      {"teacher explaining how the engine works", "teacher", "explaining how the engine works"},
      {"woman complaining about the food in a restaurant", "woman in a restaurant", "complaining about the food"},
      {"saying goodbye at the station", "", "goodbye at the station"},
      {"someone saying goodbye", "", "goodbye"},
      {"people saying cheers", "", "cheers"},
      {"mom warns him that it is hot", "mom warns him that it is hot", none},
      {"kid begging his mom for candy", "kid", "begging my mom for candy"},
      {"", "", none},
      {"   ", "", none},
      // Other languages have no speech cue: the query stays whole, Unicode intact.
      {"  chica llorando en la lluvia ", "chica llorando en la lluvia", none},
      {"少女が「ありがとう」と言う", "少女が「ありがとう」と言う", none},
      {"Straße \xE2\x80\x9C\xC3\x9C"
       "ber alles\xE2\x80\x9D sagen",
       "Straße sagen",
       "\xC3\x9C"
       "ber alles"},
  };
  for (const auto& c : cases) {
    const QueryParts got = split_query(c.q);
    EXPECT_EQ(got.seen, c.seen) << c.q;
    EXPECT_EQ(got.said, c.said) << c.q;
  }
}

TEST(PersonRewrites, Tables) {
  EXPECT_EQ(first_person("she wants to go home"), "I wants to go home");
  EXPECT_EQ(second_person("tell her"), "tell her");
  // "her" turns into "your" before the thing owned, but stays when it ends the phrase, as in "tell
  // her".
  EXPECT_EQ(second_person("her bag is here"), "your bag is here");
  EXPECT_EQ(first_person("they are late"), "I am late");
  // "they" is rewritten for the speaker only, never for the listener.
  EXPECT_EQ(second_person("they are late"), "they are late");
  // Matching ignores case, and each pronoun in the text is rewritten, not just the first.
  EXPECT_EQ(first_person("THEY'RE here with their dog"), "I'm here with my dog");
  EXPECT_EQ(second_person("he could go"), "you could go");
  // Before "could", first_person leaves "he" alone, while second_person rewrites it.
  EXPECT_EQ(first_person("he could go"), "he could go");
}

TEST(Tidy, NamesNobodyAndTrims) {
  EXPECT_EQ(detail::tidy("  ,a   b. "), "a b");
  // Words for nobody in particular leave nothing to look for, so "someone saying goodbye" has an
  // empty seen part. This holds only when they are the whole text: "someone else" stays.
  EXPECT_EQ(detail::tidy("Someone"), "");
  EXPECT_EQ(detail::tidy("a person."), "");
  EXPECT_EQ(detail::tidy("someone else"), "someone else");
}

}  // namespace
}  // namespace reelkit::search
