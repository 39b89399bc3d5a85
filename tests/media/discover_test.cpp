#include "reelkit/media/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "reelkit/util/crypto.h"
#include "reelkit/util/process.h"
#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
using mediatest::make_media;
using mediatest::read_all;
using mediatest::write_file;

std::string blake(const std::string& bytes) {
  util::Blake2b128 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
  return s;
}

TEST(Fingerprint, WorkedValues) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  EXPECT_EQ(fingerprint(dir / "abc", 3), "96741e48cacc03c3e0254518e6e12118");
  EXPECT_EQ(fingerprint(dir / "empty", 0), "1240a4684403b160e6597a653a88f56c");
}

TEST(Fingerprint, HeadAndTailBoundaries) {
  TempDir dir;
  const int64_t mib = SAMPLE_BYTES;
  struct Case {
    int64_t size;
    bool tail;
  };
  for (const Case c : {Case{mib - 1, false}, Case{mib, false}, Case{mib + 1, false}, Case{2 * mib, false},
                       Case{2 * mib + 1, true}, Case{5 * mib + 3, true}}) {
    std::string data = pattern_bytes(static_cast<size_t>(c.size), 1);
    fs::path p = dir / ("f" + std::to_string(c.size));
    write_file(p, data);
    std::string head = data.substr(0, static_cast<size_t>(mib));
    std::string expected = std::to_string(c.size) + head;
    if (c.tail) expected += data.substr(data.size() - static_cast<size_t>(mib));
    EXPECT_EQ(fingerprint(p, c.size), blake(expected)) << c.size;

    if (c.size > 2 * mib) {
      // Bytes between head and tail do not count; the byte at offset 1 MiB is in neither part.
      std::string changed = data;
      changed[static_cast<size_t>(mib)] ^= 0x55;
      changed[static_cast<size_t>(c.size / 2)] ^= 0x55;
      write_file(p, changed);
      EXPECT_EQ(fingerprint(p, c.size), blake(expected)) << c.size;
      // A change of size changes it.
      write_file(p, changed + "x");
      EXPECT_NE(fingerprint(p, c.size + 1), blake(expected)) << c.size;
    }
  }
  EXPECT_THROW(fingerprint(dir / "missing", 3), fs::filesystem_error);
}

TEST(Fingerprint, NameAndFolderDoNotMatter) {
  TempDir dir;
  std::string data = pattern_bytes(3 * 1048576, 9);
  write_file(dir / "a" / "one.mkv", data);
  write_file(dir / "b" / "other name.mp4", data);
  EXPECT_EQ(fingerprint(dir / "a" / "one.mkv", 3 * 1048576), fingerprint(dir / "b" / "other name.mp4", 3 * 1048576));
}

TEST(StillDownloading, ProbeBlocks) {
  TempDir dir;
  const size_t size = 4 * 1024 * 1024;
  auto file_with_zeros = [&](const std::string& name, size_t zero_at, size_t zero_len) {
    std::string data(size, '\x01');
    std::fill(data.begin() + static_cast<long>(zero_at), data.begin() + static_cast<long>(zero_at + zero_len), '\0');
    write_file(dir / name, data);
    return dir / name;
  };
  // The first probe starts at 5 % of the size.
  const size_t p0 = static_cast<size_t>(size * 0.05);
  EXPECT_TRUE(still_downloading(file_with_zeros("at5", p0, 65536)));
  // A zero stretch one byte short of a whole probe block does not count.
  EXPECT_FALSE(still_downloading(file_with_zeros("short", p0, 65535)));
  // Zeros wholly between the first and second probe blocks.
  const size_t p1 = static_cast<size_t>(size * (0.05 + 0.9 / 15));
  EXPECT_FALSE(still_downloading(file_with_zeros("between", p0 + 65536, p1 - p0 - 65536)));
  EXPECT_FALSE(still_downloading(file_with_zeros("none", 0, 0)));
  EXPECT_FALSE(still_downloading(dir / "missing"));
  EXPECT_FALSE(still_downloading(dir / "missing", 10'000'000));

  // The small-file bound: below four blocks the file is not even opened.
  write_file(dir / "zeros", std::string(262144, '\0'));
  EXPECT_TRUE(still_downloading(dir / "zeros"));
  EXPECT_TRUE(still_downloading(dir / "zeros", 262144));
  EXPECT_FALSE(still_downloading(dir / "zeros", 262143));
  write_file(dir / "zeros-short", std::string(262143, '\0'));
  EXPECT_FALSE(still_downloading(dir / "zeros-short"));
}

// Bytes this process has read so far through read(2)-like calls, as the kernel counts them.
int64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The test reads what settles each probe block: in a complete file, a block's first page holds
// a non-zero byte, and the rest of the block is never read; a blank block is still read whole.
TEST(StillDownloading, AProbeBlockIsReadOnlyAsFarAsItsFirstNonZeroPage) {
  TempDir dir;
  const size_t size = 8 * 1048576;
  write_file(dir / "complete.mkv", pattern_bytes(size, 3));
  std::string gap = pattern_bytes(size, 4);
  // Zeros over the last probe block, at 95 % of the size.
  const long last = static_cast<long>(size * 0.95);
  std::fill(gap.begin() + last - 100, gap.begin() + last + PROBE_BYTES + 100, '\0');
  write_file(dir / "gap.mkv", gap);
  struct Case {
    const char* name;
    bool blank;
    int64_t at_most;  // bytes read
  };
  const std::vector<Case> cases = {
      {"complete.mkv", false, PROBES * PROBE_HEAD_BYTES},
      {"gap.mkv", true, (PROBES - 1) * PROBE_HEAD_BYTES + PROBE_BYTES},
  };
  for (const auto& c : cases) {
    const auto now = std::chrono::system_clock::now();
    const int64_t before = bytes_read();
    const DownloadCheck got = check_download(dir / c.name, static_cast<int64_t>(size), now);
    // Less the counter's own read, a few hundred bytes.
    const int64_t read = bytes_read() - before - 1024;
    EXPECT_EQ(got.blank, c.blank) << c.name;
    EXPECT_LE(read, c.at_most) << c.name;
  }
}

// Sets a file's modification time `age_sec` into the past.
void age_file(const fs::path& path, long age_sec) {
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= age_sec;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Finished recordings hold digital silence; a file a download tool reserved and is filling in
// holds gaps of zeros. Only the second may wait.
TEST(StillDownloading, SilenceIsContentGapsWait) {
  TempDir dir;
  const std::string tone = "sin(2*PI*440*t)";
  auto sound = [&](const std::string& name, const std::string& expr, const std::string& secs,
                   std::vector<std::string> codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=48000:d=" + secs};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((dir / name).string());
    make_media(args);
  };
  // 20 s of tone then 3 s of silence, 24-bit; 10 s, a 2 s pause, 10 s, 16-bit.
  sound("tail.wav", "'if(lt(t,20)," + tone + ",0)'", "23", {"-c:a", "pcm_s24le"});
  sound("middle.wav", "'if(between(t,10,12),0," + tone + ")'", "22", {"-c:a", "pcm_s16le"});
  sound("long.rf64", "'if(lt(t,20)," + tone + ",0)'", "23", {"-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"});
  sound("memo.aiff", "'if(between(t,10,12),0," + tone + ")'", "22", {"-c:a", "pcm_s16be"});

  // A Matroska file whose later pieces have not arrived: the head is written, the rest reserved.
  make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "mpeg4", "-q:v", "2",
              (dir / "head.mkv").string()});
  std::string mkv = read_all(dir / "head.mkv");
  mkv.resize(mkv.size() + 4 * 1048576, '\0');
  write_file(dir / "appending.mkv", mkv);
  // A WAV whose own header is still a gap.
  std::string headless = read_all(dir / "tail.wav");
  std::fill(headless.begin(), headless.begin() + 4096, '\0');
  write_file(dir / "headless.wav", headless);
  // Reserved space and nothing written yet.
  write_file(dir / "sparse.mov", "");
  ASSERT_EQ(::truncate((dir / "sparse.mov").c_str(), 8 * 1048576), 0);

  struct Case {
    std::string name;
    long age_sec;
    bool waiting;
  };
  const std::vector<Case> cases = {
      {"tail.wav", 0, false},
      {"middle.wav", 0, false},
      {"long.rf64", 0, false},
      {"memo.aiff", 0, false},
      {"appending.mkv", 0, true},
      {"headless.wav", 0, true},
      {"sparse.mov", 0, true},
      {"sparse.mov", 59 * 60, true},
      // An hour later, unchanged: nothing is writing it any more.
      {"sparse.mov", 3600, false},
      {"appending.mkv", 2 * 3600, false},
      // Modified "in the future" (a clock ahead): the file does not wait for the clock.
      {"appending.mkv", -60, false},
      {"sparse.mov", -2 * 3600, false},
  };
  for (const auto& c : cases) {
    age_file(dir / c.name, c.age_sec);
    EXPECT_EQ(still_downloading(dir / c.name), c.waiting) << c.name << " aged " << c.age_sec << " s";
  }
  // What the test saw: a blank block whatever the answer, and the modification time read, so
  // that a file scanned with its blank blocks can be read again once it changes.
  struct Seen {
    std::string name;
    long age_sec;
    bool blank;
    bool waiting;
  };
  const std::vector<Seen> seen = {
      {"tail.wav", 0, true, false},       {"middle.wav", 0, true, false}, {"appending.mkv", 0, true, true},
      {"appending.mkv", 7200, true, false}, {"appending.mkv", -60, true, false}, {"head.mkv", 0, false, false},
  };
  for (const auto& c : seen) {
    age_file(dir / c.name, c.age_sec);
    const auto now = std::chrono::system_clock::now();
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const DownloadCheck got = check_download(dir / c.name, std::nullopt, now);
    EXPECT_EQ(got, (DownloadCheck{c.blank, c.waiting, mtime})) << c.name << " aged " << c.age_sec << " s";
    EXPECT_EQ(modified_ns(dir / c.name), std::optional<int64_t>(mtime)) << c.name;
  }
  EXPECT_EQ(check_download(dir / "missing.mkv", std::nullopt, std::chrono::system_clock::now()), DownloadCheck{});
  EXPECT_EQ(modified_ns(dir / "missing.mkv"), std::nullopt);
  // The age is measured against the clock given.
  age_file(dir / "sparse.mov", 0);
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(still_downloading(dir / "sparse.mov", std::nullopt, now));
  EXPECT_FALSE(still_downloading(dir / "sparse.mov", std::nullopt, now + std::chrono::hours(1)));
}

TEST(DiscoverNames, SkippedFoldersAndMediaTest) {
  const std::vector<std::pair<std::string, bool>> dirs = {
      {"Cache", true},   {"CACHE", true},   {"$RECYCLE.BIN", true}, {".git", true},
      {"$Extend", true}, {"System Volume Information", true},       {"found.000", true},
      {"Adobe Premiere Pro Auto-Save", true},  {"caches", false},   {"my cache", false},
      {"Season 1", false}, {"", false}};
  for (const auto& [name, skipped] : dirs) EXPECT_EQ(_skipped_dir(name), skipped) << name;

  const std::vector<std::pair<std::string, bool>> files = {
      {"clip.MP4", true},     {"a.b.mkv", true},       {"clip.MKV", true},    {".mp4", false},
      {"clip.mp4.", false},   {"clip.mp4.part", false}, {"clip.crdownload", false},
      {"dir/x.wav", true},    {"take.RF64", true},     {"take.bw64", true},   {"noext", false},
      {"x.flac/", true},      {"..mp4", true},         {"x.srt", false}};
  for (const auto& [name, media] : files) EXPECT_EQ(is_media(name), media) << name;
  EXPECT_EQ(MEDIA_EXTS.size(), VIDEO_EXTS.size() + AUDIO_EXTS.size());
}

std::vector<fs::path> walk_all(MediaWalk walk) {
  std::vector<fs::path> out;
  while (auto p = walk.next()) out.push_back(*p);
  return out;
}

// A tree held in memory: folder -> entries in listing order; ids per folder.
struct FakeTree {
  std::map<std::string, DirListing> folders;
  std::set<std::string> failing;
  DirLister lister() {
    return [this](const fs::path& p) -> DirListing {
      if (failing.count(p.string()) || !folders.count(p.string()))
        throw fs::filesystem_error("cannot list", p, std::make_error_code(std::errc::permission_denied));
      return folders.at(p.string());
    };
  }
};

TEST(MediaWalkOrder, TopDownDepthFirstInListingOrder) {
  using K = DirEntry::Kind;
  FakeTree t;
  t.folders["/lib"] = {1, 1, {{"b", K::folder}, {"z.mkv", K::file}, {"a", K::folder}, {"y.mp4", K::unknown},
                              {"notes.txt", K::file}, {"link", K::link_to_folder}, {"x.mov", K::link_to_folder}}};
  t.folders["/lib/b"] = {1, 2, {{"deep", K::folder}, {"b1.mkv", K::file}}};
  t.folders["/lib/b/deep"] = {1, 3, {{"d.wav", K::file}}};
  t.folders["/lib/a"] = {1, 4, {{"a1.mkv", K::file}, {"Cache", K::folder}}};
  t.folders["/lib/a/Cache"] = {1, 5, {{"never.mkv", K::file}}};
  std::vector<fs::path> unreadable;
  auto got = walk_all(iter_media("/lib", &unreadable, t.lister()));
  std::vector<fs::path> expected = {"/lib/z.mkv", "/lib/y.mp4", "/lib/b/b1.mkv", "/lib/b/deep/d.wav", "/lib/a/a1.mkv"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(unreadable.empty());
}

TEST(MediaWalkOrder, UnreadableFoldersAndLoops) {
  using K = DirEntry::Kind;
  FakeTree t;
  t.folders["/lib"] = {1, 1, {{"bad", K::folder}, {"ok", K::folder}, {"r.mkv", K::file}}};
  t.folders["/lib/bad"] = {1, 2, {{"lost.mkv", K::file}, {"sub", K::folder}}};
  t.folders["/lib/ok"] = {1, 3, {{"o.mkv", K::file}, {"again", K::folder}}};
  // A bind mount of the root inside its own tree: same device and inode as /lib.
  t.folders["/lib/ok/again"] = {1, 1, {{"bad", K::folder}, {"ok", K::folder}, {"r.mkv", K::file}}};
  t.failing.insert("/lib/bad");
  std::vector<fs::path> unreadable;
  auto got = walk_all(iter_media("/lib", &unreadable, t.lister()));
  EXPECT_EQ(got, (std::vector<fs::path>{"/lib/r.mkv", "/lib/ok/o.mkv"}));
  EXPECT_EQ(unreadable, (std::vector<fs::path>{"/lib/bad"}));

  // Without a list, failures are skipped silently.
  EXPECT_EQ(walk_all(iter_media("/lib", nullptr, t.lister())).size(), 2u);
}

TEST(MediaWalkLoops, BindMountBackToAnAncestor) {
  TempDir dir;
  fs::path lib = dir / "lib";
  write_file(lib / "a.mkv", "a");
  write_file(lib / "sub" / "b.mkv", "b");
  fs::create_directories(lib / "sub" / "loop");
  auto r = util::run_process({"mount", "--bind", lib.string(), (lib / "sub" / "loop").string()});
  if (r.exit_code != 0) GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN here: " << r.err;
  struct Unmount {
    fs::path at;
    ~Unmount() { util::run_process({"umount", "-l", at.string()}); }
  } unmount{lib / "sub" / "loop"};
  std::vector<fs::path> unreadable;
  auto got = walk_all(iter_media(lib, &unreadable));
  EXPECT_EQ(got, (std::vector<fs::path>{lib / "a.mkv", lib / "sub" / "b.mkv"}));
  EXPECT_TRUE(unreadable.empty());
}

class DiscoverTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "library";
    write_file(root / "ep1.mkv", "one");
    write_file(root / ".hidden.mkv", "hidden");
    write_file(root / "$clip.mp4", "dollar");
    write_file(root / "readme.txt", "text");
    write_file(root / "Season 2" / "ep2.MP4", "two");
    write_file(root / "Cache" / "cached.mkv", "no");
    write_file(root / "my cache" / "kept.wav", "kept");
    write_file(root / ".git" / "x.mkv", "no");
    write_file(dir.path() / "outside" / "linked.mkv", "linked");
    fs::create_directory_symlink(dir.path() / "outside", root / "link");
    fs::create_symlink(root / "ep1.mkv", root / "alias.mov");
  }
  TempDir dir;
  fs::path root;
};

TEST_F(DiscoverTree, RealFolder) {
  std::vector<fs::path> unreadable;
  auto found = discover(root, &unreadable);
  std::set<std::string> names;
  for (const auto& f : found) {
    EXPECT_TRUE(f.path.is_absolute());
    EXPECT_EQ(f.fingerprint, fingerprint(f.path, f.size_bytes));
    names.insert(fs::relative(f.path, fs::canonical(dir.path())).string());
  }
  // alias.mov resolves to the file it points at; the folder link is never entered.
  EXPECT_EQ(names, (std::set<std::string>{"library/ep1.mkv", "library/$clip.mp4", "library/Season 2/ep2.MP4",
                                          "library/my cache/kept.wav"}));
  EXPECT_EQ(found.size(), 5u);
  EXPECT_TRUE(unreadable.empty());
}

TEST_F(DiscoverTree, MissingRootFileRootAndVanishedFiles) {
  for (const fs::path& bad_root : {dir.path() / "nope", root / "ep1.mkv"}) {
    std::vector<fs::path> unreadable;
    EXPECT_TRUE(discover(bad_root, &unreadable).empty());
    EXPECT_EQ(unreadable, std::vector<fs::path>{bad_root});
  }
  // A listing that names a file that is gone by the time its size is read.
  DirLister lister = [&](const fs::path& p) {
    DirListing l = list_dir(p);
    if (p == root) l.entries.insert(l.entries.begin(), {"vanished.mkv", DirEntry::Kind::file});
    return l;
  };
  std::vector<fs::path> unreadable;
  auto found = discover(root, &unreadable, lister);
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(unreadable, std::vector<fs::path>{root / "vanished.mkv"});
}

TEST_F(DiscoverTree, FifosAndDevicesAreUnreadable) {
  mediatest::FifoGuard fifo(root / "pipe.mkv", "");
  fs::create_symlink("/dev/null", root / "null.mp4");
  std::vector<fs::path> unreadable;
  auto found = discover(root, &unreadable);
  EXPECT_FALSE(fifo.released) << "the walk blocked on the FIFO";
  EXPECT_EQ(found.size(), 5u);
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable, (std::vector<fs::path>{root / "null.mp4", root / "pipe.mkv"}));
  EXPECT_THROW(fingerprint(root / "pipe.mkv", 0), fs::filesystem_error);
  EXPECT_FALSE(still_downloading(root / "pipe.mkv", 1 << 20));
}

// Files are fingerprinted several at once; the result keeps the walk's order, and one that
// cannot be read (a FIFO among them) is left out in its place.
TEST_F(DiscoverTree, ManyFilesKeepTheWalksOrder) {
  for (int i = 0; i < 40; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".mkv"), std::string(i + 1, 'x'));
  mediatest::FifoGuard fifo(root / "many" / "pipe.mkv", "");
  std::vector<fs::path> walked;
  auto walk = iter_media(root / "many", nullptr);
  while (auto p = walk.next()) walked.push_back(*p);
  ASSERT_EQ(walked.size(), 41u);
  std::vector<fs::path> unreadable;
  auto found = discover(root / "many", &unreadable);
  EXPECT_EQ(unreadable, std::vector<fs::path>{root / "many" / "pipe.mkv"});
  std::vector<fs::path> expected;
  for (const auto& p : walked)
    if (p.filename() != "pipe.mkv") expected.push_back(fs::canonical(p));
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].path, expected[i]);
    EXPECT_EQ(found[i].fingerprint, fingerprint(expected[i], found[i].size_bytes));
  }
}

TEST_F(DiscoverTree, HandPickedFiles) {
  auto found = discover_files({root / "Season 2" / "ep2.MP4", root / "Season 2", root / "missing.mkv",
                               root / "readme.txt", root / "ep1.mkv", root / "Season 2" / "ep2.MP4"});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path.filename(), "ep2.MP4");
  EXPECT_EQ(found[1].path.filename(), "ep1.mkv");
  EXPECT_EQ(found[0], found[2]);
  EXPECT_EQ(found[1].size_bytes, 3);
  EXPECT_EQ(found[1].fingerprint, blake("3one"));
}

}  // namespace
}  // namespace reelkit::media
