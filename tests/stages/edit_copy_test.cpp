// The editor-copy stage on a real index with files ffmpeg makes: what it skips, the copy it
// makes and stores, reusing a copy that fits and remaking one that does not, and never handing
// one file's copy to another file whose copy would have the same name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/stages/edit_copy.h"
#include "reelkit/media/encoders.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "tests/support/support.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.timeout_s = 120;
  auto r = util::run_process(cmd, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class EditCopyStage : public ::testing::Test {
 protected:
  void SetUp() override {
    media::detail::reset_encoders();
    settings.data_dir = dir.root() / "data";
    settings.min_free_gb = 0.0;
    fs::create_directories(lib_root);
  }

  index::Asset add(const std::string& name, const std::vector<std::string>& codec_args, const std::string& kind) {
    return add_at(lib_root, name, "160x120", 2, codec_args, kind);
  }

  // A file of `size` pictures and `seconds` long in the library of `root`; its path is its
  // fingerprint.
  index::Asset add_at(const fs::path& root, const std::string& name, const std::string& size, int seconds,
                      const std::vector<std::string>& codec_args, const std::string& kind = "video") {
    fs::create_directories(root);
    const fs::path p = root / name;
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + d,
                                     "-f", "lavfi", "-i", "sine=duration=" + d};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(p.string());
    make_media(args);
    return db.session([&](index::Connection& conn) {
      auto lib = index::create_library(conn, root);
      auto [id, changed] = index::upsert_asset(conn, lib.id, index::AssetFile{p.string(), 0, p.string()});
      conn.execute("UPDATE media_assets SET kind = ? WHERE id = ?", {kind, id});
      return *index::get_asset(conn, id);
    });
  }

  std::optional<std::string> stored(const std::string& id) {
    return db.session([&](index::Connection& c) { return index::get_asset(c, id)->edit_copy; });
  }

  std::string run_stage(const index::Asset& a) {
    StageRegistry registry;
    add_edit_copy_stage(registry);
    StageContext ctx;
    ctx.job_id = "";
    ctx.stage = "edit_copy";
    ctx.asset = a;
    ctx.db = &db;
    ctx.settings = &settings;
    return (*registry.find("edit_copy"))(ctx);
  }

  testing::Scratch dir{"rk-editcopy"};
  fs::path lib_root = dir.root() / "Show A";
  index::Database db{dir.root() / "index.db"};
  Settings settings;
};

TEST_F(EditCopyStage, SkipsWhatOpensAndFilesThatAreNotVideos) {
  auto mp4 = add("ok.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "video");
  db.session([&](index::Connection& c) { c.execute("UPDATE media_assets SET edit_copy = '/old' WHERE id = ?", {mp4.id}); });
  try {
    run_stage(mp4);
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.what(), "opens in Premiere as it is");
  }
  EXPECT_EQ(stored(mp4.id), std::nullopt);
  auto wav = add("a.mkv", {"-map", "1", "-c:a", "flac"}, "audio");
  try {
    run_stage(wav);
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.what(), "not a video");
  }
  EditCopies copies(db, settings);
  EXPECT_EQ(copies.file_for_editor(wav.id), fs::path(wav.path));
  EXPECT_THROW(copies.file_for_editor("nope"), AssetNotFound);
}

TEST_F(EditCopyStage, MakesStoresAndReusesTheCopy) {
  auto mkv = add("Ep 01.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac"}, "video");
  EXPECT_EQ(run_stage(mkv),
            "Ep 01.mp4: video copied as it is; flac audio to AAC (.mkv files don't open in Premiere; flac audio)");
  const fs::path copy = dir.root() / "Show A (MP4)" / "Ep 01.mp4";
  EXPECT_EQ(stored(mkv.id), copy.string());
  // The row read before the copy was made still says none: the copy at its place is taken up.
  EXPECT_EQ(run_stage(mkv), "Ep 01.mp4: copy already there");
  // A stored copy that fits is used where it lies; a relative or broken one is not.
  const fs::path elsewhere = dir.root() / "elsewhere.mp4";
  fs::copy_file(copy, elsewhere);
  mkv.edit_copy = elsewhere.string();
  EditCopies copies(db, settings);
  EXPECT_EQ(copies.edit_copy(mkv).first, elsewhere);
  mkv.edit_copy = "elsewhere.mp4";
  EXPECT_EQ(copies.edit_copy(mkv).first, copy);
  // A copy without the kept audio track does not fit and is made again.
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", copy.string()});
  mkv.edit_copy.reset();
  auto [path, done] = copies.edit_copy(mkv);
  EXPECT_EQ(path, copy);
  EXPECT_EQ(done, "video copied as it is; flac audio to AAC (.mkv files don't open in Premiere; flac audio)");
}

// What a file holds, as ffprobe sees it: picture size and whole seconds.
std::string content_of(const fs::path& p) {
  util::ProcessOptions o;
  o.timeout_s = 60;
  auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height:format=duration", "-of", "default=nw=1:nk=1", p.string()},
                             o);
  std::istringstream in(r.out);
  std::string w, h, dur;
  in >> w >> h >> dur;
  if (dur.empty()) return "unreadable";
  return w + "x" + h + " " + std::to_string(static_cast<int>(std::stod(dur) + 0.5)) + " s";
}

// Identity and last change of a file, to tell a reused copy from one made again.
std::pair<ino_t, std::int64_t> stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

const std::vector<std::string> H264_FLAC = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac"};
const std::vector<std::string> VP8_OPUS = {"-c:v", "libvpx", "-deadline", "realtime", "-b:v", "300k", "-c:a", "libopus"};
const std::vector<std::string> H264_AAC = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};

struct Source {
  std::string root;  // library folder, under the scratch folder
  std::string name;
  std::string size;
  int seconds;
  std::vector<std::string> codec;
  std::string copy;  // pattern of the copy's path under the scratch folder
};

// What a row puts at the first file's ordinary copy place before its runs: nothing; a copy that
// records no source (as builds made them before copies recorded their source) of the second
// file, stored by the second file; such a copy of the first file, stored by both files (the
// second took it over); or a file of the user's own that no file stored.
enum class Plant { nothing, unrecorded_copy_of_second, unrecorded_copy_of_first_stored_by_both, users_own_file };

struct Step {
  int source;
  bool new_content = false;  // the file is written again with other pictures before this run
  bool reused = false;       // the run hands over a copy already there
};

struct OwnerCase {
  std::string what;
  std::vector<Source> sources;
  std::optional<std::string> copies_dir;
  Plant plant;
  std::vector<Step> steps;
};

const std::string DISTINCT = R"( \[[0-9a-f]{8}\]\.mp4)";

const std::vector<OwnerCase> OWNER_CASES = {
    {"ep01.mkv and ep01.webm in one folder",
     {{"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01\.mp4)"},
      {"Show A", "ep01.webm", "320x240", 3, VP8_OPUS, R"(Show A \(MP4\)/ep01)" + DISTINCT}},
     std::nullopt,
     Plant::nothing,
     {{0}, {1}}},
    {"two libraries named Season 1 under one copies folder",
     {{"A/Season 1", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Copies/Season 1/ep01\.mp4)"},
      {"B/Season 1", "ep01.mkv", "320x240", 3, H264_FLAC, R"(Copies/Season 1/ep01)" + DISTINCT}},
     "Copies",
     Plant::nothing,
     {{0}, {1}}},
    {"re-running each of two colliding files reuses its own copy",
     {{"Show A", "ep01.webm", "320x240", 3, VP8_OPUS, R"(Show A \(MP4\)/ep01\.mp4)"},
      {"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01)" + DISTINCT}},
     std::nullopt,
     Plant::nothing,
     {{0}, {1}, {1, false, true}, {0, false, true}, {1, false, true}}},
    {"a file whose content changed gets a new copy at the same place",
     {{"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01\.mp4)"}},
     std::nullopt,
     Plant::nothing,
     {{0}, {0, true}}},
    {"a copy without a recorded source is taken only by the file that stored it",
     {{"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01)" + DISTINCT},
      {"Show A", "ep01.webm", "320x240", 3, VP8_OPUS, R"(Show A \(MP4\)/ep01\.mp4)"}},
     std::nullopt,
     Plant::unrecorded_copy_of_second,
     {{0}, {1, false, true}}},
    {"a copy without a recorded source that two files stored is taken by neither",
     {{"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01)" + DISTINCT},
      {"Show A", "ep01.webm", "320x240", 3, VP8_OPUS, R"(Show A \(MP4\)/ep01)" + DISTINCT}},
     std::nullopt,
     Plant::unrecorded_copy_of_first_stored_by_both,
     {{0}, {1}}},
    {"a file of the user's own at the copy's place is left alone",
     {{"Show A", "ep01.mkv", "160x120", 2, H264_FLAC, R"(Show A \(MP4\)/ep01)" + DISTINCT}},
     std::nullopt,
     Plant::users_own_file,
     {{0}}},
};

TEST_F(EditCopyStage, EachCopyHoldsTheFootageOfItsOwnFile) {
  for (const auto& c : OWNER_CASES) {
    SCOPED_TRACE(c.what);
    testing::Scratch case_dir{"rk-editcopy-owner"};
    index::Database case_db{case_dir.root() / "index.db"};
    // The fixture's helpers work on `db`; each row gets an index and folders of its own.
    Settings case_settings = settings;
    if (c.copies_dir) case_settings.edit_copies_dir = case_dir.root() / *c.copies_dir;
    EditCopies copies(case_db, case_settings);
    auto add_here = [&](const Source& s, int content) {
      const fs::path root = case_dir.root() / s.root;
      fs::create_directories(root);
      const fs::path p = root / s.name;
      const std::string d = std::to_string(content > 1 ? s.seconds + 2 : s.seconds);
      const std::string size = content > 1 ? "240x180" : s.size;
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + d,
                                       "-f", "lavfi", "-i", "sine=duration=" + d};
      args.insert(args.end(), s.codec.begin(), s.codec.end());
      args.push_back(p.string());
      make_media(args);
      const std::string fp = p.string() + "#" + std::to_string(content);
      return case_db.session([&](index::Connection& conn) {
        auto lib = index::create_library(conn, root);
        auto [id, changed] = index::upsert_asset(conn, lib.id, index::AssetFile{p.string(), 0, fp});
        // What the probe stage stores before any copy is made.
        const auto x = size.find('x');
        conn.execute("UPDATE media_assets SET kind = 'video', duration_sec = ?, width = ?, height = ? WHERE id = ?",
                     {std::stod(d), std::stoll(size.substr(0, x)), std::stoll(size.substr(x + 1)), id});
        return id;
      });
    };
    auto get = [&](const std::string& id) {
      return case_db.session([&](index::Connection& conn) { return *index::get_asset(conn, id); });
    };
    std::vector<std::string> ids;
    std::vector<std::string> want;  // what each file holds now
    for (const auto& s : c.sources) {
      ids.push_back(add_here(s, 1));
      want.push_back(content_of(case_dir.root() / s.root / s.name));
    }
    ASSERT_NE(want[0], "unreadable");
    std::optional<fs::path> planted;
    if (c.plant != Plant::nothing) {
      const auto& first = c.sources[0];
      planted = copy_path(case_dir.root() / first.root / first.name, case_dir.root() / first.root,
                          case_settings.edit_copies_dir);
      fs::create_directories(planted->parent_path());
      const std::vector<std::string> mp4 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", planted->string()};
      std::vector<std::string> args;
      if (c.plant == Plant::users_own_file) {
        args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i", "sine=duration=3"};
      } else {
        const Source& of = c.sources[c.plant == Plant::unrecorded_copy_of_second ? 1 : 0];
        args = {"-i", (case_dir.root() / of.root / of.name).string()};
      }
      args.insert(args.end(), mp4.begin(), mp4.end());
      make_media(args);
      std::vector<std::string> storing;
      if (c.plant == Plant::unrecorded_copy_of_second) storing = {ids[1]};
      if (c.plant == Plant::unrecorded_copy_of_first_stored_by_both) storing = {ids[0], ids[1]};
      for (const auto& id : storing)
        case_db.session([&](index::Connection& conn) {
          conn.execute("UPDATE media_assets SET edit_copy = ? WHERE id = ?", {planted->string(), id});
        });
    }
    const std::string planted_content = planted ? content_of(*planted) : "";
    const auto planted_stamp = planted ? stamp(*planted) : std::pair<ino_t, std::int64_t>{};
    std::vector<int> content(c.sources.size(), 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (st.new_content) {
        add_here(c.sources[st.source], ++content[st.source]);
        want[st.source] = content_of(case_dir.root() / c.sources[st.source].root / c.sources[st.source].name);
      }
      const index::Asset a = get(ids[st.source]);
      const std::optional<fs::path> before = a.edit_copy ? std::optional<fs::path>(*a.edit_copy) : std::nullopt;
      const auto before_stamp = before ? stamp(*before) : std::pair<ino_t, std::int64_t>{};
      const std::string detail = copies.stage_edit_copy("", a);
      const bool reused = detail.size() > 20 && detail.substr(detail.size() - 20) == ": copy already there";
      EXPECT_EQ(reused, st.reused) << detail;
      if (st.reused && before) {
        EXPECT_EQ(stamp(*before), before_stamp) << "a reused copy was written again";
      }
    }
    std::set<std::string> paths;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      SCOPED_TRACE(c.sources[i].root + "/" + c.sources[i].name);
      const auto copy = get(ids[i]).edit_copy;
      ASSERT_TRUE(copy.has_value());
      paths.insert(*copy);
      const std::string rel = fs::path(*copy).lexically_relative(case_dir.root()).string();
      EXPECT_TRUE(util::Regex(c.sources[i].copy).fullmatch(rel)) << rel;
      EXPECT_EQ(content_of(*copy), want[i]) << rel << " holds another file's footage";
      // Asked again, from the request road too: the same copy, untouched.
      const auto st = stamp(*copy);
      EXPECT_EQ(copies.file_for_editor(ids[i]), fs::path(*copy));
      EXPECT_EQ(copies.stage_edit_copy("", get(ids[i])), fs::path(*copy).filename().string() + ": copy already there");
      EXPECT_EQ(stamp(*copy), st);
    }
    EXPECT_EQ(paths.size(), c.sources.size()) << "two files share one copy";
    if (planted) {
      EXPECT_EQ(stamp(*planted), planted_stamp) << "the planted file was replaced";
      EXPECT_EQ(content_of(*planted), planted_content);
    }
  }
}

// Two files whose copies would have one name, asked for at once: the second waits for the
// first's choice of name instead of writing the same file, and then gets a copy of its own.
TEST_F(EditCopyStage, TwoFilesOfOneCopyNameAreNotMadeAtOnce) {
  const fs::path started = dir.root() / "started";
  const fs::path go = dir.root() / "go";
  // An ffmpeg that holds the Matroska file's copy until the test lets it go.
  const fs::path wrapper = dir.root() / "ffmpeg-holds-mkv";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\ncase \"$*\" in *ep01.mkv*) touch '" << started.string() << "'; while [ ! -e '"
        << go.string() << "' ]; do sleep 0.05; done;; esac\nexec ffmpeg \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  settings.ffmpeg_path = wrapper.string();
  auto mkv = add_at(lib_root, "ep01.mkv", "160x120", 2, H264_FLAC);
  auto webm = add_at(lib_root, "ep01.webm", "320x240", 3, VP8_OPUS);
  const std::string mkv_content = content_of(mkv.path), webm_content = content_of(webm.path);
  EditCopies copies(db, settings);
  std::optional<fs::path> first;
  std::string failed;
  std::atomic<bool> over{false};
  std::thread maker([&] {
    try {
      first = copies.file_for_editor(mkv.id);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    over = true;
  });
  while (!fs::exists(started) && !over) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The Matroska file's copy is being written: the other file's request must not start its own
  // at the same place.
  EXPECT_THROW(copies.file_for_editor(webm.id), CopyBeingMade);
  { std::ofstream(go.string()) << "go"; }
  maker.join();
  ASSERT_TRUE(first.has_value()) << failed;
  const fs::path second = copies.file_for_editor(webm.id);
  EXPECT_NE(*first, second);
  EXPECT_EQ(content_of(*first), mkv_content);
  EXPECT_EQ(content_of(second), webm_content);
  EXPECT_EQ(stored(mkv.id), first->string());
  EXPECT_EQ(stored(webm.id), second.string());
}

}  // namespace
}  // namespace reelkit::ingest::stages
