// Retrievers side by side: where the work runs, what it carries over from the caller's search,
// and that a search answers exactly the same hits (order, scores, records) and names the same
// left-out parts whether its retrievers run side by side or one after another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "reelkit/host/trace.h"
#include "reelkit/search/alongside.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/text.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using namespace testing;
using detail::Alongside;

TEST_F(SearchTest, AlongsideRunsApartOnlyWhereAnotherConnectionSeesTheSameIndex) {
  const std::string lib = library("/media/a");
  conn().commit();
  auto memory = index::Connection::open_memory();
  memory.execute_script("CREATE TABLE libraries (id TEXT)");
  struct Case {
    const char* name;
    index::Connection* conn;
    bool write_first;  // an uncommitted row the work must still see
    bool apart;
  } cases[] = {
      {"committed file index", &conn(), false, true},
      {"inside a transaction", &conn(), true, false},
      {"in-memory index", &memory, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.write_first) c.conn->execute("INSERT INTO libraries (id, name, root_path) VALUES ('new', 'n', '/n')");
    SearchModels m;
    std::thread::id ran_on;
    int64_t rows = -1;
    Alongside work(*c.conn, m, [&](index::Connection& side, const SearchModels&) {
      ran_on = std::this_thread::get_id();
      rows = side.query_one("SELECT count(*) FROM libraries")->integer(size_t{0});
    });
    work.wait();
    EXPECT_EQ(work.apart(), c.apart);
    EXPECT_EQ(ran_on != std::this_thread::get_id(), c.apart);
    const int64_t want = c.conn == &memory ? 0 : (c.write_first ? 2 : 1);
    EXPECT_EQ(rows, want);
    if (c.conn->in_transaction()) c.conn->rollback();
  }
  (void)lib;

  // The index file gone from its folder (moved or removed) while a search runs: the work runs
  // on the caller's connection, which still reads the file it opened, and no empty index is
  // created in its place.
  std::filesystem::remove(dir() / "index.db");
  SearchModels m;
  std::thread::id ran_on;
  int64_t rows = -1;
  Alongside work(conn(), m, [&](index::Connection& side, const SearchModels&) {
    ran_on = std::this_thread::get_id();
    rows = side.query_one("SELECT count(*) FROM libraries")->integer(size_t{0});
  });
  work.wait();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(rows, 1);
  EXPECT_FALSE(std::filesystem::exists(dir() / "index.db"));
}

TEST_F(SearchTest, AlongsideCarriesTheScopeTimingsLeftOutPartsAndErrors) {
  conn().commit();
  std::vector<std::string> left{"first"};
  SearchModels m;
  m.left_out = &left;
  reelkit::timing timed;
  LimitedTo only(std::vector<std::string>{"b", "a"});
  std::optional<std::vector<std::string>> seen_scope;
  {
    span s("words");
  }
  Alongside work(conn(), m, [&](index::Connection&, const SearchModels& mm) {
    span s("pictures");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_scope = only_files();
    mm.leave_out(PART_PICTURES);
    mm.leave_out("first");  // already named: not twice
    throw std::runtime_error("broken");
  });
  ASSERT_TRUE(work.apart());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the part ends before the wait
  EXPECT_THROW(work.wait(), std::runtime_error);
  EXPECT_EQ(seen_scope, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(left, (std::vector<std::string>{"first", PART_PICTURES}));
  EXPECT_TRUE(timed.record().contains("pictures"));
  EXPECT_TRUE(timed.record().contains("words"));
  ASSERT_TRUE(timed.record().contains(detail::ALONGSIDE));
  // Given to a tenth of a millisecond, as every other part.
  const double beside = *timed.record().get(detail::ALONGSIDE);
  EXPECT_DOUBLE_EQ(beside, util::round_half_even(beside, 4));
  EXPECT_NO_THROW(work.wait());  // once only
}

// A picture model that notes which threads asked it for text vectors.
class NotingPictureModel : public FakePictureModel {
 public:
  using FakePictureModel::FakePictureModel;
  models::Matrix embed_text(const std::vector<std::string>& texts) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      threads.insert(std::this_thread::get_id());
    }
    return FakePictureModel::embed_text(texts);
  }
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

class SideBySide : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/media/show");
    ep1 = asset(lib, "/media/show/harbour ep1.mkv");
    ep2 = asset(lib, "/media/show/forest ep2.mkv");
    for (int i = 0; i < 4; ++i) {
      const auto id = shot(ep1, 5.0 * i, 5.0 * i + 5.0, axis_vec(8, i == 1 ? 2 : 3 + i));
      conn().execute("UPDATE shots SET idx = ? WHERE id = ?", {int64_t(i), id});
    }
    shot(ep2, 0.0, 10.0, axis_vec(8, 7));
    line(ep1, 1.0, 2.0, "the storm is coming, open the gate", "transcript", axis_vec(4, 0, 0.3f, 1));
    line(ep1, 6.0, 7.0, "sorry, so sorry", "transcript", axis_vec(4, 0, 0.1f, 2));
    line(ep1, 7.5, 8.5, "they are coming for us", "transcript", axis_vec(4, 1));
    line(ep1, 16.0, 17.0, "well I am sorry about the late train", "subtitle", axis_vec(4, 0, 0.5f, 3));
    line(ep2, 2.0, 3.0, "coming home late again", "transcript", axis_vec(4, 2));
    line(ep2, 4.0, 5.0, "the gate is open", "transcript", axis_vec(4, 0, 0.2f, 1));
    for (const auto& tpl : TEMPLATES) {
      std::string text = tpl;
      text.replace(text.find("{}"), 2, "crying");
      pictures.text[text] = axis_vec(8, 2);
    }
    pictures.fallback_vec = axis_vec(8, 6);
    models.index = &visual;
    models.embedder = &pictures;
    models.text_embedder = &meaning_model;
    models.semantic_index = &meaning;
    models.left_out = &left;
    conn().commit();
  }

  std::string lib, ep1, ep2;
  NotingPictureModel pictures{"siglip2-b16-256", 8};
  FakeQueryModel meaning_model{"e5-small-multilingual-q8", axis_vec(4, 0)};
  VisualIndex visual;
  SemanticIndex meaning;
  SearchModels models;
  std::vector<std::string> left;
};

TEST_F(SideBySide, EverySearchRoadAnswersTheSameHitsEitherWay) {
  auto side = [&](const char* s) {
    Filters f;
    if (std::string(s) == "file") f.file = ep2;
    if (std::string(s) == "shots") f.kinds = {"visual"};
    if (std::string(s) == "said") f.kinds = {"dialogue"};
    return f;
  };
  struct Case {
    const char* q;
    const char* filter;  // "", "shots" (the Shots switch), "said" or "file" (one file only)
    bool pictures;       // whether the picture model is asked
  } cases[] = {
      {"the gate is coming", "", true},                          // general road, words and meaning
      {"someone crying", "", true},                              // general road, pictures
      {"someone crying while saying \"sorry\"", "", true},       // speech road with context shots
      {"someone crying while saying \"sorry\"", "shots", true},  // said over shots
      {"open the gate", "said", false},                          // general road, said side only
      {"storm coming -train", "", true},                         // minus-word
      {"the gate is coming", "file", true},                      // every retriever kept to one file
  };
  std::vector<std::unique_ptr<NotingPictureModel>> asked;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.q) + " / " + c.filter);
    HybridOptions o;
    o.limit = 10;
    if (*c.filter) o.filters = side(c.filter);

    // A picture model object of its own for each search: query vectors are cached per object.
    auto ask = [&](bool in_turn) {
      auto& model = *asked.emplace_back(std::make_unique<NotingPictureModel>("siglip2-b16-256", 8));
      model.text = pictures.text;
      model.fallback_vec = pictures.fallback_vec;
      models.embedder = &model;
      left.clear();
      // Inside a transaction every retriever runs on this thread, one after another.
      if (in_turn) conn().begin();
      auto hits = hybrid_search(conn(), c.q, models, o);
      if (in_turn) conn().rollback();
      return std::make_pair(std::move(hits), model.threads);
    };
    const auto [together, together_threads] = ask(false);
    const auto left_together = left;
    const auto [in_turn, turn_threads] = ask(true);
    const bool elsewhere = std::any_of(together_threads.begin(), together_threads.end(),
                                       [](std::thread::id t) { return t != std::this_thread::get_id(); });

    ASSERT_FALSE(together.empty());
    ASSERT_EQ(together.size(), in_turn.size());
    for (size_t i = 0; i < together.size(); ++i)
      EXPECT_EQ(together[i], in_turn[i]) << i << ": " << together[i].to_dict().dump() << " vs "
                                         << in_turn[i].to_dict().dump();
    EXPECT_EQ(left_together, left);
    // Both ways were taken: the picture model was asked from another thread only the first time.
    EXPECT_EQ(elsewhere, c.pictures);
    EXPECT_EQ(turn_threads.size(), c.pictures ? 1u : 0u);
    for (const auto& t : turn_threads) EXPECT_EQ(t, std::this_thread::get_id());
  }
}

// Reading the search (its names, how dialogue-like it is) runs beside the keyword statements,
// and what it finds still steers the answer: a name the dialogue capitalises mid-sentence brings
// the shots tagged with the mood the query names to the front.
TEST_F(SideBySide, TheReadingMadeBesideTheWordsStillSteersTheAnswer) {
  for (int i = 0; i < 4; ++i) line(ep2, 20.0 + i, 20.5 + i, "and then Mara came back", "transcript", axis_vec(4, 3));
  const auto tagged = conn().query_one("SELECT id FROM shots WHERE asset_id = ? ORDER BY start_sec DESC LIMIT 1",
                                       {ep1})->text(size_t{0});
  conn().execute("UPDATE shots SET tags = 'crying' WHERE id = ?", {tagged});
  conn().commit();
  HybridOptions o;
  o.limit = 10;
  // With the meaning retriever the reading runs on its thread, ahead of it; without, on its own.
  for (SemanticIndex* with_meaning : {&meaning, static_cast<SemanticIndex*>(nullptr)}) {
    SCOPED_TRACE(with_meaning ? "with meaning" : "without meaning");
    models.semantic_index = with_meaning;
    const auto together = hybrid_search(conn(), "Mara crying", models, o);
    conn().begin();
    const auto in_turn = hybrid_search(conn(), "Mara crying", models, o);
    conn().rollback();
    ASSERT_FALSE(together.empty());
    EXPECT_EQ(together.front().shot_id, tagged);
    ASSERT_EQ(together.size(), in_turn.size());
    for (size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i], in_turn[i]) << i;
  }
}

}  // namespace
}  // namespace reelkit::search
