// The editing routes through the HTTP application, on an index with real files that ffmpeg
// makes: previews and trimmed clips, XML and EDL exports, Resolve picks and editor copies.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <thread>

#include "reelkit/api/auth.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/media/encoders.h"
#include "reelkit/media/preview.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"
#include "tests/support/tmpfs.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using api::json;

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 120;
  auto r = util::run_process(cmd, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string probe_text(const fs::path& p) {
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                              "default=nw=1", p.string()},
                             o);
  return r.exit_code == 0 ? r.out : "ffprobe failed: " + r.err;
}

class EditingRoutes : public ::testing::Test {
 protected:
  static constexpr const char* TOKEN = "test-token";

  void SetUp() override {
    media::detail::reset_encoders();
    state.settings.data_dir = scratch.root() / "data";
    state.settings.min_free_gb = 0.0;
    state.token = TOKEN;
    state.db = std::make_shared<index::Database>(scratch.root() / "index.db");
    build();
  }
  void TearDown() override { media::detail::reset_encoders(); }

  void build() {
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api_router.include(api::routes::editing_router(state));
    root.include(api_router);
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }

  api::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> query = {}) {
    api::Request r;
    r.method = method;
    r.path = path;
    for (auto& [k, v] : query) r.query.emplace(k, v);
    r.headers.emplace_back("Host", "127.0.0.1:47321");
    r.headers.emplace_back("X-RK-Token", TOKEN);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    r.remote_addr = "127.0.0.1";
    return app->handle(r);
  }

  // An indexed file: a row with the facts the probe stage would have stored.
  std::string add_asset(const fs::path& path, const std::string& kind, double duration, std::optional<double> fps,
                        bool sound, std::optional<std::string> tc = std::nullopt) {
    return state.db->session([&](index::Connection& conn) {
      auto lib = index::create_library(conn, path.parent_path());
      auto [id, changed] = index::upsert_asset(conn, lib.id, index::AssetFile{path.string(), 1000, path.string()});
      conn.execute(
          "UPDATE media_assets SET kind = ?, duration_sec = ?, fps = ?, width = ?, height = ?, has_audio = ?, "
          "tc_start = ? WHERE id = ?",
          {kind, duration, fps ? index::Value{*fps} : index::Value{index::Null{}},
           kind == "video" ? index::Value{int64_t{320}} : index::Value{index::Null{}},
           kind == "video" ? index::Value{int64_t{240}} : index::Value{index::Null{}}, int64_t{sound ? 1 : 0},
           tc ? index::Value{*tc} : index::Value{index::Null{}}, id});
      return id;
    });
  }

  fs::path media_dir() {
    fs::path d = scratch.root() / "media";
    fs::create_directories(d);
    return d;
  }

  std::string add_video(const std::string& name = "Ep 01.mkv", double seconds = 6) {
    const fs::path p = media_dir() / name;
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds), "-f",
                "lavfi", "-i", "sine=frequency=300:duration=" + std::to_string(seconds), "-c:v", "libx264",
                "-pix_fmt", "yuv420p", "-c:a", "flac", p.string()});
    return add_asset(p, "video", seconds, 25.0, true, "01:00:00:00");
  }

  Scratch scratch{"rk-editing"};
  api::AppState state;
  std::unique_ptr<api::HttpApp> app;
};

TEST_F(EditingRoutes, PreviewPlaysAndIsCached) {
  const std::string id = add_video();
  auto r = call("GET", "/api/assets/" + id + "/preview", "", {{"start", "2"}, {"end", "3"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "video/mp4");
  const fs::path copy = scratch.root() / "got.mp4";
  write_text(copy, r.body);
  const std::string facts = probe_text(copy);
  EXPECT_NE(facts.find("codec_name=h264"), std::string::npos) << facts;
  EXPECT_NE(facts.find("duration=4."), std::string::npos) << facts;
  // Cached: the same bytes again; a negative start is start 0.
  EXPECT_EQ(call("GET", "/api/assets/" + id + "/preview", "", {{"start", "2"}, {"end", "3"}}).body, r.body);
  auto a = call("GET", "/api/assets/" + id + "/preview", "", {{"start", "-4"}});
  auto b = call("GET", "/api/assets/" + id + "/preview");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(std::distance(fs::directory_iterator(state.settings.cache_dir() / "previews"), fs::directory_iterator()),
            2);
  // Other requests finished as many previews while this one's ffmpeg ran: this request's own
  // pruning removes the file it has just made, and the preview is still sent whole.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (int i = 0; i < media::KEEP; ++i) {
    const fs::path other = state.settings.cache_dir() / "previews" / ("other" + std::to_string(i) + ".mp4");
    write_text(other, "x");
    fs::last_write_time(other, later);
  }
  auto pruned = call("GET", "/api/assets/" + id + "/preview", "", {{"start", "4"}});
  ASSERT_EQ(pruned.status, 200) << pruned.body;
  write_text(copy, pruned.body);
  EXPECT_NE(probe_text(copy).find("codec_name=h264"), std::string::npos);
}

TEST_F(EditingRoutes, RefusalsOfPreviewsAndClips) {
  const fs::path wav = media_dir() / "a.wav";
  make_media({"-f", "lavfi", "-i", "sine=duration=1", wav.string()});
  const std::string audio = add_asset(wav, "audio", 1, std::nullopt, true);
  const std::string unprobed = add_asset(media_dir() / "u.mkv", "video", 1, 25.0, false);
  state.db->session([&](index::Connection& c) { c.execute("UPDATE media_assets SET kind = NULL WHERE id = ?", {unprobed}); });
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"GET", "/api/assets/nope/preview", "", {}, 404, "file not found"},
      {"GET", "/api/assets/" + audio + "/preview", "", {}, 400, "only videos can be previewed"},
      {"GET", "/api/assets/" + unprobed + "/preview", "", {}, 400, "only videos can be previewed"},
      {"GET", "/api/assets/" + audio + "/preview", "", {{"start", "abc"}}, 422, ""},
      {"POST", "/api/clips", R"({"asset_id": "nope", "start_sec": 0, "end_sec": 1})", {}, 404, "file not found"},
      {"POST", "/api/clips", R"({"asset_id": ")" + audio + R"(", "start_sec": 0, "end_sec": 1})", {}, 400,
       "only videos can be cut into clips"},
      {"POST", "/api/clips", R"({"asset_id": ")" + audio + R"(", "start_sec": 0, "end_sec": 0})", {}, 422, ""},
      {"POST", "/api/clips", R"({"asset_id": ")" + audio + R"(", "start_sec": -1, "end_sec": 2})", {}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.query);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(r.body)["detail"], c.detail);
    }
  }
  // A file ffmpeg cannot read: 502 with ffmpeg's words after the prefix.
  const std::string broken = add_asset(media_dir() / "gone.mkv", "video", 5, 25.0, false);
  auto r = call("GET", "/api/assets/" + broken + "/preview");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["detail"].get<std::string>().rfind("couldn't make a preview: ", 0), 0u) << r.body;
}

// A FIFO or a device where an indexed video was (swapped in after the scan) is never handed to
// ffmpeg: opening a FIFO blocks until a writer comes, so each encoder tried would wait out its
// whole time-out while the request waits for all of them.
TEST_F(EditingRoutes, PreviewsClipsAndCopiesOfAFifoOrDeviceDoNotRunFfmpeg) {
  const fs::path marker = scratch.root() / "ffmpeg-ran";
  const fs::path fake = scratch.root() / "ffmpeg-marks";
  write_text(fake, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  state.settings.ffmpeg_path = fake.string();
  const fs::path fake_probe = scratch.root() / "ffprobe-marks";
  write_text(fake_probe, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec ffprobe \"$@\"\n");
  fs::permissions(fake_probe, fs::perms::owner_all);
  state.settings.ffprobe_path = fake_probe.string();
  const fs::path fifo = media_dir() / "swapped.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path link = media_dir() / "device.mkv";
  fs::create_symlink("/dev/zero", link);
  for (const fs::path& p : {fifo, link}) {
    const std::string id = add_asset(p, "video", 10, 25.0, true);
    auto preview = call("GET", "/api/assets/" + id + "/preview", "", {{"start", "2"}});
    EXPECT_EQ(preview.status, 502) << preview.body;
    EXPECT_NE(json::parse(preview.body)["detail"].get<std::string>().find("not a regular file"), std::string::npos)
        << preview.body;
    auto clip = call("POST", "/api/clips", R"({"asset_id": ")" + id + R"(", "start_sec": 1, "end_sec": 2})");
    EXPECT_EQ(clip.status, 502) << clip.body;
    EXPECT_NE(json::parse(clip.body)["detail"].get<std::string>().find("not a regular file"), std::string::npos)
        << clip.body;
    auto copy = call("POST", "/api/edit-copy", R"({"asset_id": ")" + id + R"("})");
    EXPECT_EQ(copy.status, 502) << copy.body;
    EXPECT_NE(json::parse(copy.body)["detail"].get<std::string>().find("not a regular file"), std::string::npos)
        << copy.body;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EditingRoutes, TrimmedClipKeptAndClamped) {
  const std::string id = add_video("Ep 02.mkv", 6);
  auto r = call("POST", "/api/clips", R"({"asset_id": ")" + id + R"(", "start_sec": 1, "end_sec": 1.04, "keep": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path clip = json::parse(r.body)["path"].get<std::string>();
  EXPECT_EQ(clip.filename(), "Ep 02 00m01s-00m01s.mp4");
  EXPECT_TRUE(fs::exists(clip.parent_path() / ".kept"));
  EXPECT_NE(probe_text(clip).find("duration=0.1"), std::string::npos) << probe_text(clip);
}

// A range that starts where the file has ended is refused with a short sentence; ffmpeg would
// write a file with no stream in it and answer success.
TEST_F(EditingRoutes, RangesPastTheEndAreRefused) {
  const std::string id = add_video("Ep 05.mkv", 6);
  struct Case {
    const char* start;
    const char* end;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"6", "8", "the clip starts at 6 s, past the end of the file (6 s)"},
      {"1000", "1002", "the clip starts at 1000 s, past the end of the file (6 s)"},
      {"1e300", "1e301", "the clip starts at 1e+300 s, past the end of the file (6 s)"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/clips",
                  R"({"asset_id": ")" + id + R"(", "start_sec": )" + c.start + R"(, "end_sec": )" + c.end + "}");
    EXPECT_EQ(r.status, 422) << c.start << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["detail"], c.shown) << r.body;
  }
  auto p = call("GET", "/api/assets/" + id + "/preview", "", {{"start", "30"}});
  EXPECT_EQ(p.status, 422) << p.body;
  EXPECT_EQ(json::parse(p.body)["detail"], "the preview starts at 30 s, past the end of the file (6 s)");
  // Inside the file it still cuts.
  auto ok = call("POST", "/api/clips", R"({"asset_id": ")" + id + R"(", "start_sec": 5, "end_sec": 9})");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A range that ends where it starts, or before, is refused with a sentence like one past the
// end: the cutter would otherwise answer 200 with a few frames nobody asked for.
TEST_F(EditingRoutes, RangesThatEndAtOrBeforeTheirStartAreRefused) {
  const std::string id = add_video("Ep 08.mkv", 6);
  struct Case {
    const char* what;
    double start, end;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"clip", 3, 2, "the clip ends at 2 s, which is not after its start (3 s)"},
      {"clip", 3, 3, "the clip ends at 3 s, which is not after its start (3 s)"},
      {"preview", 3, 2, "the preview ends at 2 s, which is not after its start (3 s)"},
      {"preview", 3, 3, "the preview ends at 3 s, which is not after its start (3 s)"},
      {"preview", 2.5, 0.5, "the preview ends at 0.5 s, which is not after its start (2.5 s)"},
  };
  for (const auto& c : cases) {
    const std::string start = json(c.start).dump(), end = json(c.end).dump();
    auto r = std::string(c.what) == "clip"
                 ? call("POST", "/api/clips",
                        R"({"asset_id": ")" + id + R"(", "start_sec": )" + start + R"(, "end_sec": )" + end + "}")
                 : call("GET", "/api/assets/" + id + "/preview", "", {{"start", start}, {"end", end}});
    EXPECT_EQ(r.status, 422) << c.what << " " << start << "-" << end << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["detail"], c.shown) << r.body;
  }
  EXPECT_FALSE(fs::exists(state.settings.cache_dir() / "clips"));
  EXPECT_FALSE(fs::exists(state.settings.cache_dir() / "previews"));
}

// A copy of an MP4 whose header is intact and whose media data is replaced by (seeded) noise.
void write_junk_mp4(const fs::path& good, const fs::path& junk) {
  std::string bytes = read_text(good);
  std::mt19937 noise(52);
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    const uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (size < 8 || at + size > bytes.size()) break;
    if (bytes.compare(at + 4, 4, "mdat") == 0)
      for (size_t i = at + 8; i < at + size; ++i) bytes[i] = static_cast<char>(noise() & 0xFF);
    at += size;
  }
  write_text(junk, bytes);
}

// Cuts for which ffmpeg finds nothing to write (a start past the data of a file whose length
// the index does not know, or of a file cut short after its header; a file whose content after
// the header is junk) answer 502 with one readable sentence: no file with no stream in it, no
// pages of decoder output.
TEST_F(EditingRoutes, CutsThatFindNothingAnswer502WithASentence) {
  const std::string unknown_length = add_video("Ep 06.mkv", 4);
  state.db->session([&](index::Connection& c) {
    c.execute("UPDATE media_assets SET duration_sec = NULL WHERE id = ?", {unknown_length});
  });
  const fs::path good = media_dir() / "good.mp4";
  make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i",
              "sine=duration=6", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags",
              "+faststart", good.string()});
  const fs::path junk_path = media_dir() / "junk.mp4";
  write_junk_mp4(good, junk_path);
  const std::string junk = add_asset(junk_path, "video", 6, 25.0, true);
  // A download cut short: the header still says 6 s, the data ends in the second second.
  const fs::path short_path = media_dir() / "short.mp4";
  const std::string whole = read_text(good);
  write_text(short_path, whole.substr(0, whole.size() / 4));
  const std::string cut_short = add_asset(short_path, "video", 6, 25.0, true);
  const std::string nothing = std::string("there is no picture or sound at that point of the file; it may be damaged");

  struct Case {
    const char* name;
    std::string id;
    double start;
    std::string exact;  // the whole detail when known; else only its form is checked
  };
  const std::vector<Case> cases = {
      {"past the data, length unknown", unknown_length, 1000, nothing},
      {"past the data of a file cut short", cut_short, 4, nothing},
      {"junk after the header", junk, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = std::to_string(c.start);
    auto preview = call("GET", "/api/assets/" + c.id + "/preview", "", {{"start", start}});
    auto clip = call("POST", "/api/clips",
                     R"({"asset_id": ")" + c.id + R"(", "start_sec": )" + start + R"(, "end_sec": )" +
                         std::to_string(c.start + 2) + "}");
    for (auto [r, prefix] : {std::pair{&preview, "couldn't make a preview: "}, std::pair{&clip, "couldn't cut the clip: "}}) {
      ASSERT_EQ(r->status, 502) << r->body;
      const std::string detail = json::parse(r->body)["detail"];
      ASSERT_EQ(detail.rfind(prefix, 0), 0u) << detail;
      const std::string said = detail.substr(std::string(prefix).size());
      if (!c.exact.empty()) {
        EXPECT_EQ(said, c.exact);
      }
      EXPECT_FALSE(said.empty());
      EXPECT_EQ(said.find('\n'), std::string::npos) << detail;
      EXPECT_EQ(said.find(" @ 0x"), std::string::npos) << detail;
      EXPECT_EQ(said.find(media_dir().string()), std::string::npos) << detail;
    }
  }
  // Nothing was cached for these cuts.
  for (const auto& e : fs::recursive_directory_iterator(state.settings.cache_dir()))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(EditingRoutes, ExportsXmlAndEdlIntoAFolder) {
  const std::string id = add_video("Ep 03.mkv", 6);
  const fs::path out = scratch.root() / "exports";
  const std::string clips = R"([{"asset_id": ")" + id + R"(", "start_sec": 1, "end_sec": 2.5, "label": " door "},
                                {"asset_id": ")" + id + R"(", "start_sec": 4, "end_sec": null}])";
  auto x1 = call("POST", "/api/export", R"({"clips": )" + clips + R"(, "name": "Clips", "folder": ")" + out.string() + "\"}");
  auto x2 = call("POST", "/api/export", R"({"clips": )" + clips + R"(, "name": "Clips", "folder": ")" + out.string() + "\"}");
  ASSERT_EQ(x1.status, 200) << x1.body;
  EXPECT_EQ(json::parse(x1.body)["path"], (out / "Clips.xml").string());
  EXPECT_EQ(json::parse(x1.body)["clips"], 2);
  EXPECT_EQ(json::parse(x2.body)["path"], (out / "Clips (2).xml").string());
  const std::string xml = read_text(out / "Clips.xml");
  EXPECT_NE(xml.find("<in>25</in>"), std::string::npos);   // 1 s at 25 fps
  EXPECT_NE(xml.find("<comment>door</comment>"), std::string::npos);
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  auto e = call("POST", "/api/export", R"({"clips": )" + clips + R"(, "format": "edl", "name": "  ", "folder": ")" +
                                           out.string() + R"(", "editor": "resolve"})");
  ASSERT_EQ(e.status, 200) << e.body;
  const std::string edl = read_text(out / "Tavelin export.edl");
  EXPECT_EQ(edl.rfind("TITLE: Tavelin export\r\nFCM: NON-DROP FRAME\r\n\r\n001  AX       AA/V  C        01:00:01:00 "
                      "01:00:02:12 00:00:00:00 00:00:01:12\r\n",
                      0),
            0u)
      << edl;
  // The second pick's missing end is 5 s, cut at the file's end (6 s): 4 s to 6 s.
  EXPECT_NE(edl.find("002  AX       AA/V  C        01:00:04:00 01:00:06:00"), std::string::npos) << edl;
  // One unknown id: 404 naming it, nothing written.
  const auto before = std::distance(fs::directory_iterator(out), fs::directory_iterator());
  auto bad = call("POST", "/api/export", R"({"clips": [{"asset_id": ")" + id + R"(", "start_sec": 0}, {"asset_id": "zz", "start_sec": 0}], "folder": ")" + out.string() + "\"}");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(json::parse(bad.body), json::parse(R"({"detail": "file not found: zz", "code": "file_not_found", "asset_id": "zz"})"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), before);
  // A folder that cannot be made: 400 with the reason.
  write_text(scratch.root() / "afile", "x");
  auto nofolder = call("POST", "/api/export", R"({"clips": )" + clips + R"(, "folder": ")" + (scratch.root() / "afile" / "x").string() + "\"}");
  EXPECT_EQ(nofolder.status, 400);
  EXPECT_EQ(json::parse(nofolder.body)["detail"], "couldn't save the export: part of that folder path is a file, not a folder");
}

// A write that fails part way (here the file-size limit stands in for a full drive) answers 400
// and leaves nothing in the export folder: a half sequence under the export's name would be taken
// for the whole one.
// Folders the export is refused for before anything is written: a NUL (which the system reads
// as the end of the path, so every name tested "exists") or another control character, and a
// folder that is not a full path after ~ is expanded (it would land in the agent's working
// folder). Nothing appears in the working folder.
TEST_F(EditingRoutes, ExportFoldersWithControlsOrRelativeAreRefused) {
  const std::string id = add_video("Ep 04.mkv", 2);
  const fs::path cwd = fs::current_path();
  // A name of this run alone, so nothing an earlier run left in the working folder counts.
  const std::string rel = "rk-relative-" + scratch.root().filename().string();
  const auto before = std::distance(fs::directory_iterator(cwd), fs::directory_iterator());
  struct Case {
    std::string folder;
    int status;
  };
  const std::string nul = (scratch.root() / "x").string() + std::string(1, '\0') + "y";
  const auto in_scratch = [&](const char* name) { return (scratch.root() / name).string(); };
  for (const Case& c : {Case{nul, 422}, Case{in_scratch("a\nb"), 422},
                        // Characters that show nothing: a folder nobody can read or type again.
                        Case{in_scratch("a\xe2\x80\xae" "b"), 422}, Case{in_scratch("a\xe2\x80\xa8" "b"), 422},
                        Case{in_scratch("\xef\xbb\xbf" "ab"), 422}, Case{in_scratch("\xe2\x80\x8b"), 422},
                        Case{rel + "/folder", 400}, Case{"~" + rel + "/x", 400}, Case{"./" + rel + "-here", 400}}) {
    json body = {{"clips", {{{"asset_id", id}, {"start_sec", 0}}}}, {"folder", c.folder}};
    auto r = call("POST", "/api/export", body.dump());
    EXPECT_EQ(r.status, c.status) << c.folder << " " << r.body;
    if (c.status == 422) {
      EXPECT_FALSE(fs::exists(c.folder)) << c.folder;
    }
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body)["detail"], "couldn't save the export: choose a full folder path");
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), before);
  EXPECT_FALSE(fs::exists(cwd / rel));
  EXPECT_FALSE(fs::exists(cwd / ("~" + rel)));
}

TEST_F(EditingRoutes, ExportThatCannotBeWrittenWholeLeavesNoFile) {
  const std::string id = add_video("Ep 07.mkv", 6);
  const fs::path out = scratch.root() / "full";
  fs::create_directories(out);
  std::string clips = "[";
  const std::string label(300, 'x');
  for (int i = 0; i < 1000; ++i)
    clips += std::string(i ? ", " : "") + R"({"asset_id": ")" + id + R"(", "start_sec": 1, "label": ")" + label + "\"}";
  clips += "]";
  const std::string body = R"({"clips": )" + clips + R"(, "name": "Clips", "folder": ")" + out.string() + "\"}";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 512 * 1024;  // above the index's own files, below the sequence
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = call("POST", "/api/export", body);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["detail"], "couldn't save the export: the file would be larger than that drive allows");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  // With room again the same export is written whole, under the name it would have had.
  auto ok = call("POST", "/api/export", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["path"], (out / "Clips.xml").string());
  EXPECT_GT(fs::file_size(out / "Clips.xml"), 512u * 1024);
}

// A full disk answers 507 on every route, each with one sentence whose next step is the
// route's own: trying again, never a rescan. Too little room before a cut or a copy (the check
// before a bulky write) names the drive and the sizes; a write that met a full drive names
// what could not be saved.
TEST_F(EditingRoutes, FullDiskAnswersByRoute) {
  const std::string id = add_video("Ep 09.mkv", 2);
  const std::string clips = R"([{"asset_id": ")" + id + R"(", "start_sec": 0, "end_sec": 1}])";
  Tmpfs disk(scratch.root() / "small", "256k");
  const fs::path exports = scratch.root() / "small" / "exports";
  if (disk.mounted()) {
    fs::create_directories(exports);
    fs::create_directories(scratch.root() / "small" / "data");
  }
  const std::string cache_drive = drive_of(state.settings.cache_dir());
  struct Case {
    const char* name;
    bool low_disk;    // the free-space check finds nothing free
    bool full_drive;  // the storage folder and the export folder are on a full drive
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> query;
    std::string starts;  // the sentence, or its start when `ends` is set
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"a clip", true, false, "POST", "/api/clips",
       R"({"asset_id": ")" + id + R"(", "start_sec": 0, "end_sec": 1, "keep": false})", {},
       "Not enough disk space on " + cache_drive +
           " for a clip: needs 200.0 MB and keeps 0 GB free, but only 0 B is available. Free up space, then try again.",
       ""},
      {"a preview", true, false, "GET", "/api/assets/" + id + "/preview", "", {{"start", "0"}},
       "Not enough disk space on " + cache_drive +
           " for a preview clip: needs 20.0 MB and keeps 0 GB free, but only 0 B is available. Free up space, then "
           "try again.",
       ""},
      {"an editor copy", true, false, "POST", "/api/edit-copy", R"({"asset_id": ")" + id + R"("})", {},
       "Not enough disk space on ", " for an MP4 copy of Ep 09.mkv: "},
      {"an export", false, true, "POST", "/api/export",
       R"({"clips": )" + clips + R"(, "name": "Clips", "folder": ")" + exports.string() + "\"}", {},
       "The disk is full, so Tavelin couldn't save the export. Free up some space, then try again.", ""},
      {"the picks for Resolve", false, true, "POST", "/api/resolve/picks", R"({"clips": )" + clips + "}", {},
       "The disk is full, so Tavelin couldn't save the picks for Resolve. Free up some space, then try again.", ""},
  };
  for (const auto& c : cases) {
    if (c.full_drive && !disk.mounted()) {
      std::cout << "skipped (cannot mount a tmpfs here): " << c.name << "\n";
      continue;
    }
    std::optional<FreeBytesOverride> nothing_free;
    if (c.low_disk) nothing_free.emplace([](const fs::path&) { return std::int64_t{0}; });
    const fs::path data = state.settings.data_dir;
    if (c.full_drive) {
      state.settings.data_dir = scratch.root() / "small" / "data";
      disk.fill();
    }
    auto r = call(c.method, c.path, c.body, c.query);
    if (c.full_drive) {
      disk.empty();
      state.settings.data_dir = data;
    }
    EXPECT_EQ(r.status, 507) << c.name << ": " << r.body;
    const json parsed = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed["detail"].is_string()) << c.name << ": " << r.body;
    const std::string detail = parsed["detail"].get<std::string>();
    if (c.ends.empty()) {
      EXPECT_EQ(detail, c.starts) << c.name;
    } else {
      EXPECT_EQ(detail.rfind(c.starts, 0), 0u) << c.name << ": " << detail;
      EXPECT_NE(detail.find(c.ends), std::string::npos) << c.name << ": " << detail;
      EXPECT_EQ(detail.substr(detail.size() - 30), "Free up space, then try again.") << c.name << ": " << detail;
    }
  }
}

TEST_F(EditingRoutes, ResolvePicksWithAndWithoutResolve) {
  const std::string id = add_video("Ep 04.mkv", 3);
  const fs::path roaming = scratch.root() / "roaming";
  ::setenv("APPDATA", roaming.c_str(), 1);
  const std::string body = R"({"clips": [{"asset_id": ")" + id + R"(", "start_sec": 1, "end_sec": 2}]})";
  auto r = call("POST", "/api/resolve/picks", body);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["clips"], 1);
  EXPECT_TRUE(j["script"].is_null());
  EXPECT_EQ(j["menu"], "Workspace > Scripts > Tavelin - import picks");
  const fs::path picks = state.settings.storage_root() / "resolve" / "picks.xml";
  EXPECT_EQ(j["picks"], picks.string());
  EXPECT_NE(read_text(picks).find("<name>Tavelin picks</name>"), std::string::npos);
  fs::create_directories(roaming / "Blackmagic Design" / "DaVinci Resolve");
  j = json::parse(call("POST", "/api/resolve/picks", body).body);
  ASSERT_TRUE(j["script"].is_string()) << j.dump();
  const std::string script = read_text(j["script"].get<std::string>());
  EXPECT_NE(script.find("\"" + picks.string() + "\""), std::string::npos);
  ::unsetenv("APPDATA");
}

// The picks file and the menu script are replaced through a temporary file. Another program's
// file or link sitting at a predictable temporary name must neither be written through nor end up
// as the picks file, and must not hold the request (a FIFO there would block an open for writing).
TEST_F(EditingRoutes, ResolvePicksIgnoreWhatSitsAtTheTemporaryName) {
  const std::string id = add_video("Ep 08.mkv", 3);
  const fs::path roaming = scratch.root() / "roaming8";
  ::setenv("APPDATA", roaming.c_str(), 1);
  const fs::path scripts = roaming / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility";
  fs::create_directories(scripts);
  const fs::path picks = state.settings.storage_root() / "resolve" / "picks.xml";
  fs::create_directories(picks.parent_path());
  const fs::path victim = scratch.root() / "victim.txt";
  write_text(victim, "mine");
  fs::create_symlink(victim, fs::path(picks.string() + ".tmp"));
  fs::create_symlink(victim, scripts / "Tavelin - import picks.lua.tmp");
  const std::string body = R"({"clips": [{"asset_id": ")" + id + R"(", "start_sec": 1, "end_sec": 2}]})";
  auto r = call("POST", "/api/resolve/picks", body);
  ::unsetenv("APPDATA");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_text(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(picks));
  EXPECT_NE(read_text(picks).find("<name>Tavelin picks</name>"), std::string::npos);
  const fs::path script = json::parse(r.body)["script"].get<std::string>();
  EXPECT_FALSE(fs::is_symlink(script));
  EXPECT_NE(read_text(script).find(picks.string()), std::string::npos);
}

// A stand-in ffmpeg that waits before doing the real work, so a copy takes a few seconds.
fs::path slow_ffmpeg(const fs::path& dir) {
  const fs::path p = dir / "slow-ffmpeg";
  write_text(p, "#!/bin/sh\nif [ \"$2\" != \"-encoders\" ]; then sleep 5; fi\nexec ffmpeg \"$@\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST_F(EditingRoutes, EditorCopyOfMkvWithFlacAndTheSecondRequestWaits) {
  const std::string id = add_video("Ep 05.mkv", 4);
  const fs::path wav = media_dir() / "b.wav";
  make_media({"-f", "lavfi", "-i", "sine=duration=1", wav.string()});
  const std::string audio = add_asset(wav, "audio", 1, std::nullopt, true);
  auto a = call("POST", "/api/edit-copy", R"({"asset_id": ")" + audio + "\"}");
  EXPECT_EQ(json::parse(a.body)["path"], wav.string());
  EXPECT_EQ(call("POST", "/api/edit-copy", R"({"asset_id": "nope"})").status, 404);
  EXPECT_EQ(call("POST", "/api/edit-copy", R"({"asset_id": ""})").status, 422);

  state.settings.ffmpeg_path = slow_ffmpeg(scratch.root()).string();
  const std::string body = R"({"asset_id": ")" + id + "\"}";
  // Two requests at once: whichever takes the file's lock makes the copy (ffmpeg waits 5 s first),
  // the other gives up after 2 s.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/api/edit-copy", body); });
  auto other = std::async(std::launch::async, [&] { return call("POST", "/api/edit-copy", body); });
  api::Response done = first.get(), second = other.get();
  if (done.status == 409) std::swap(done, second);
  EXPECT_EQ(second.status, 409) << second.body;
  json detail = json::parse(second.body)["detail"];
  EXPECT_EQ(detail["code"], "copy_being_made");
  EXPECT_EQ(detail["message"], "Making the MP4 copy of Ep 05.mkv for your editor. Try again in a moment.");
  ASSERT_EQ(done.status, 200) << done.body;
  const fs::path copy = json::parse(done.body)["path"].get<std::string>();
  EXPECT_EQ(copy, media_dir().parent_path() / "media (MP4)" / "Ep 05.mp4");
  const std::string facts = probe_text(copy);
  EXPECT_NE(facts.find("codec_name=aac"), std::string::npos) << facts;
  EXPECT_NE(facts.find("codec_name=h264"), std::string::npos) << facts;
  auto stored = state.db->session([&](index::Connection& c) { return index::get_asset(c, id); });
  EXPECT_EQ(stored->edit_copy, copy.string());
  // Asked again: the copy that is there, nothing made (the slow program would take 5 s a run).
  state.settings.ffmpeg_path = (scratch.root() / "no-such-ffmpeg").string();
  auto again = call("POST", "/api/edit-copy", body);
  EXPECT_EQ(json::parse(again.body)["path"], copy.string());
}

}  // namespace
}  // namespace reelkit::testing
