// End to end: a real `serve` whose index holds a character, Rin, named on faces of six shots of
// one episode (fingerprints are stand-in vectors along one axis), a stranger in another shot
// and two lines of dialogue. Over GET /api/search, "Rin" answers her shots before the
// stranger's, and "Rin saying thank you" answers the line said while she is on screen first.
// "Rin crying", whose look the missing picture model cannot check, still answers her shots
// (the picture part named as left out), and `search` on the command line answers the same
// shots in the same order.
// Eigen comes before httplib.h, whose <resolv.h> defines a macro named like an Eigen parameter.
#include "reelkit/people/characters.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/process.h"
#include "tests/support/served.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

std::string face_vector(int axis, float turn) {
  std::vector<float> v(8, 0.0f);
  v[axis] = 1.0f;
  v[6] = turn;
  return util::to_float16_bytes(v);
}

std::string escape(const std::string& q) {
  std::string out;
  for (char c : q) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

TEST(CharacterSearchEndToEnd, RinsShotsAndHerLineOverTheSearchRoute) {
  Scratch scratch;
  ServedAgent agent(scratch / "data", {{"RK_RESUME_SCANS", "0"}});
  ASSERT_TRUE(agent.ready());
  // The agent has made its index by the time it answers.
  ASSERT_EQ(agent.call("GET", "/api/characters").first, 200);

  const fs::path media = scratch / "media";
  const std::string episode = (media / "Harbor Tales" / "01.mkv").string();
  const std::string lib = util::uuid4(), file = util::uuid4(), rin = util::uuid4();
  std::vector<std::string> rin_shots;
  std::string stranger_shot;
  {
    index::Database db(agent.data_dir() / "index.db");
    db.session([&](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'anime', ?)", {lib, media.string()});
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
                "VALUES (?, ?, ?, 'fp', 1, 'video')",
                {file, lib, episode});
      c.execute("INSERT INTO characters (id, name, source) VALUES (?, 'Rin', 'tag')", {rin});
      auto shot = [&](int i) {
        const std::string id = util::uuid4();
        c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                  "VALUES (?, ?, ?, ?, ?, ?, 't.jpg')",
                  {id, file, int64_t{i}, i * 10.0, i * 10.0 + 10.0, i * 10.0});
        return id;
      };
      auto face = [&](const std::string& shot_id, const std::optional<std::string>& who, const std::string& vec,
                      double width) {
        c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, "
                  "character_id, assigned_by) VALUES (?, ?, ?, 0, 0, ?, ?, 0.9, 'c.jpg', ?, ?, ?)",
                  {util::uuid4(), shot_id, file, width, width, index::Blob{vec},
                   who ? index::Value(*who) : index::Value(index::Null{}),
                   who ? index::Value(std::string("user")) : index::Value(index::Null{})});
      };
      for (int i = 0; i < 6; ++i) {
        rin_shots.push_back(shot(i));
        face(rin_shots.back(), rin, face_vector(0, 0.02f * static_cast<float>(i)), 0.2 + 0.05 * i);
      }
      stranger_shot = shot(6);
      face(stranger_shot, std::nullopt, face_vector(3, 0.0f), 0.5);
      shot(7);  // nobody on screen
      c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) VALUES "
                "(?, ?, 71.5, 73.0, 'Thank you, but no thank you', 'transcript'), "
                "(?, ?, 22.0, 24.0, 'Thank you for the tea', 'transcript')",
                {util::uuid4(), file, util::uuid4(), file});
    });
  }

  // Her name: her six shots, then the stranger's (she is not well named yet, so every face of
  // her folder is ranked by how much it looks like her); the shot without a face never.
  auto [status, answer] = agent.call("GET", "/api/search?q=Rin&limit=20");
  ASSERT_EQ(status, 200) << answer;
  const json& results = answer["results"];
  ASSERT_EQ(results.size(), 7u) << answer;
  std::set<std::string> first6, want(rin_shots.begin(), rin_shots.end());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i]["kind"], "character") << results[i];
    EXPECT_EQ(results[i]["path"], episode);
    EXPECT_EQ(results[i]["snippet"], "Rin");
    first6.insert(results[i]["shot_id"].get<std::string>());
  }
  EXPECT_EQ(first6, want) << answer;
  EXPECT_EQ(results[6]["shot_id"], stranger_shot) << results[6];

  // Her name and a look: the picture model is not there, so the look is judged without it and
  // the answer says so; the command line searches the same way.
  for (const std::string q : {"Rin crying", "Rin"}) {
    SCOPED_TRACE(q);
    auto [st, crying] = agent.call("GET", "/api/search?q=" + escape(q) + "&limit=20");
    ASSERT_EQ(st, 200) << crying;
    ASSERT_FALSE(crying["results"].empty()) << crying;
    std::vector<std::tuple<std::string, double, double>> served;
    for (const auto& r : crying["results"]) {
      EXPECT_EQ(r["kind"], "character") << r;
      served.emplace_back(r["path"].get<std::string>(), r["start_sec"].get<double>(), r["end_sec"].get<double>());
    }
    if (q == "Rin crying") {
      const auto& left = crying["left_out"];
      EXPECT_NE(std::find(left.begin(), left.end(), json("pictures")), left.end()) << crying;
    }
    util::ProcessOptions o;
    o.timeout_s = 120;
    o.env_set = {{"RK_DATA_DIR", agent.data_dir().string()}, {"RK_LOW_PRIORITY", "0"}};
    const auto cli = util::run_process({agent_program(), "search", q, "--limit", "20"}, o);
    ASSERT_EQ(cli.exit_code, 0) << cli.err;
    std::vector<std::tuple<std::string, double, double>> printed;
    std::istringstream lines(cli.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == ' ') continue;  // the snippet under each result
      std::istringstream in(line);
      std::string kind, times, path;
      in >> kind >> times;
      std::getline(in, path);
      path = path.substr(path.find_first_not_of(' '));
      ASSERT_EQ(kind, "character") << cli.out;
      const size_t dash = times.find('-');
      printed.emplace_back(path, std::stod(times.substr(0, dash)), std::stod(times.substr(dash + 1)));
    }
    EXPECT_EQ(printed, served) << cli.out;
  }

  // Her line: the thanks said over her shot first, the other one after it.
  std::tie(status, answer) = agent.call("GET", "/api/search?q=" + escape("Rin saying thank you") + "&limit=20");
  ASSERT_EQ(status, 200) << answer;
  const json& lines = answer["results"];
  ASSERT_GE(lines.size(), 2u) << answer;
  EXPECT_EQ(lines[0]["path"], episode);
  EXPECT_EQ(lines[0]["start_sec"], 22.0) << answer;
  EXPECT_EQ(lines[0]["snippet"].get<std::string>().find("tea") != std::string::npos, true) << lines[0];
  EXPECT_EQ(lines[1]["start_sec"], 71.5) << answer;

  // With the Shots switch: the shots saying it, hers (she looks like herself) before the one
  // nobody is on.
  std::tie(status, answer) =
      agent.call("GET", "/api/search?q=" + escape("Rin saying thank you") + "&kinds=visual&limit=20");
  ASSERT_EQ(status, 200) << answer;
  const json& shots = answer["results"];
  ASSERT_GE(shots.size(), 2u) << answer;
  EXPECT_EQ(shots[0]["shot_id"], rin_shots[2]) << answer;
  EXPECT_EQ(shots[1]["start_sec"], 70.0) << answer;
}

}  // namespace
}  // namespace reelkit::testing
