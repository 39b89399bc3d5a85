/*
 * Writes the sampled frames of a file's shots to a zip archive and reads them back: a read gives
 * either the exact frames for the shot list it is asked about, or nothing. Most tests use
 * three_shots as the content and spans as the list handed to the reader. Damaged archives are made
 * with write_raw or by changing a good archive on disk, and they must read as nothing rather than
 * throw. A write goes through a temporary name beside the archive, so the tests also check what
 * stands under that name before and after.
 */
#include "reelkit/ingest/looks_cache.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <functional>

#include "tests/support/fifo_guard.h"
#include "tests/support/support.h"

namespace reelkit::ingest::looks_cache {
namespace {

namespace fs = std::filesystem;

SampledFrame frame(double t, const std::string& bytes) { return {t, make_jpeg(bytes)}; }

// The shots differ in which frames they have: both kinds, video frames only, and the single frame
// only. A reader that assumed both kinds would fail on the second or third. The first picture
// holds bytes that are not valid UTF-8, so frames must pass through as raw bytes.
std::vector<ShotLooks> three_shots() {
  return {
      {{0.0, 3.0}, {frame(1.75, std::string("\xFF\xD8pe0", 4)), {frame(1.25, "v00"), frame(2.25, "v01")}}},
      {{3.0, 8.0}, {{}, {frame(5.25, "v10")}}},   // no PE-Core frame
      {{8.0, 12.25}, {frame(10.75, "pe2"), {}}},  // no video frames
  };
}

std::vector<ShotSpan> spans(const std::vector<ShotLooks>& shots) {
  std::vector<ShotSpan> out;
  for (const auto& s : shots) out.push_back(s.span);
  return out;
}

// Presence and counts are asserted before anything is dereferenced or indexed. Times are compared
// for exact equality, so the archive may not round them. A failed ASSERT leaves only this helper;
// the calling test goes on.
void expect_same(const LooksFrames& a, const LooksFrames& b) {
  ASSERT_EQ(a.pe.jpeg == nullptr, b.pe.jpeg == nullptr);
  if (a.pe.jpeg) {
    EXPECT_EQ(*a.pe.jpeg, *b.pe.jpeg);
    EXPECT_EQ(a.pe.t, b.pe.t);
  }
  ASSERT_EQ(a.vle.size(), b.vle.size());
  for (size_t k = 0; k < a.vle.size(); ++k) {
    EXPECT_EQ(*a.vle[k].jpeg, *b.vle[k].jpeg);
    EXPECT_EQ(a.vle[k].t, b.vle[k].t);
  }
}

// An archive with exactly these entries, for damaged and foreign layouts; the entry named
// `deflated` is compressed, the others stored.
void write_raw(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries,
               const std::string& deflated = "") {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // With the last argument 0, libzip neither copies nor frees the data and reads it only in
    // zip_close. The loop must therefore bind by reference, and the entries must live until the
    // close.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // The method is set for each entry because libzip may deflate one left at its default.
    zip_set_file_compression(z, zip_uint64_t(i), name == deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Both functions only compute names: the cache folder is not created, and the temporary name is
// the archive's with .tmp in place of .zip, in the same folder.
TEST(LooksCache, PathsTouchNothing) {
  fs::path p = path_for("/data/cache", "a1b2");
  EXPECT_EQ(p, fs::path("/data/cache/looks/a1b2.zip"));
  EXPECT_EQ(temp_path(p), fs::path("/data/cache/looks/a1b2.tmp"));
  EXPECT_FALSE(fs::exists("/data/cache"));
}

TEST(LooksCache, RoundTripStoredAndExact) {
  testing::Scratch dir("rk-looks");
  fs::path p = path_for(dir / "cache", "asset");
  auto shots = three_shots();
  write(p, shots);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_FALSE(fs::exists(temp_path(p)));

  auto back = read(p, spans(shots));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) expect_same((*back)[i], shots[i].frames);

  // Every entry is stored, not compressed, and the layout is as named.
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    names.push_back(st.name);
  }
  zip_close(z);
  // The number before the slash is the shot's index, and a frame a shot lacks leaves no entry:
  // shot 1 has no 1/pe, shot 2 no 2/v0. The comparison fixes the order of entries too.
  EXPECT_EQ(names, (std::vector<std::string>{"shots", "record", "0/pe", "0/v0", "0/v1", "1/v0", "2/pe"}));
}

TEST(LooksCache, ReadAnswersNoneForAnotherShotList) {
  testing::Scratch dir("rk-looks");
  fs::path p = path_for(dir.root(), "a");
  auto shots = three_shots();
  write(p, shots);
  auto s = spans(shots);
  // A list that is a prefix of the stored one, or that extends it, is refused as a whole; the
  // shots that do match are not handed out.
  EXPECT_FALSE(read(p, {s[0], s[1]}).has_value());
  EXPECT_FALSE(read(p, {s[0], s[1], s[2], {12.25, 13.0}}).has_value());
  // Same count, other cuts: not this file's shots.
  EXPECT_FALSE(read(p, {s[0], {3.0, 7.5}, {7.5, 12.25}}).has_value());

  // No shots is a valid archive: the read gives an empty list, which differs from the missing
  // value that stands for an unusable archive.
  write(p, {});
  auto empty = read(p, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(LooksCache, DamagedArchivesReadAsNone) {
  testing::Scratch dir("rk-looks");
  fs::path good = dir / "good.zip";
  auto shots = three_shots();
  write(good, shots);
  // One line per shot: its start and end, the time of its pe frame, then the times of its video
  // frames. This one promises the entries 0/pe, 0/v0 and 0/v1, the last at 2.25.
  const std::string record = "0.0 3.0|1.75|1.25,2.25\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // These archives hold one shot from 0.0 to 3.0, so they are read with that same span. With the
    // three-shot list the read would be refused for the shots, whatever the damage.
    bool one_shot = false;  // read for the single shot of the hand-made layouts
  };
  const std::vector<Case> cases = {
      {"missing file", [](const fs::path&) {}},
      {"empty file", [](const fs::path& p) { testing::write_text(p, ""); }},
      {"text file", [](const fs::path& p) { testing::write_text(p, "not an archive\n"); }},
      {"truncated archive",
       [&](const fs::path& p) {
         fs::copy_file(good, p);
         fs::resize_file(p, fs::file_size(good) / 2);
       }},
      {"flipped byte inside an entry (CRC)",
       [&](const fs::path& p) {
         fs::copy_file(good, p);
         std::string bytes = testing::read_text(p);
         // Entries are stored uncompressed, so the frame's bytes can be found in the file. Turning
         // v10 into w10 keeps every length and offset, which leaves the checksum to give it away.
         size_t at = bytes.find("v10");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'w';
         testing::write_text(p, bytes);
       }},
      {"count with a line end",
       [&](const fs::path& p) {
         write_raw(p, {{"shots", "1\n"}, {"record", record}});
       },
       true},
      {"count with a leading zero",
       [&](const fs::path& p) {
         write_raw(p, {{"shots", "01"}, {"record", record}});
       },
       true},
      {"no record",
       [&](const fs::path& p) {
         write_raw(p, {{"shots", "1"}, {"0/pe", "x"}});
       },
       true},
      {"count not UTF-8",
       [&](const fs::path& p) {
         write_raw(p, {{"shots", "\xff"}, {"record", record}});
       },
       true},
      {"a link to this file's archive elsewhere", [&](const fs::path& p) { fs::create_symlink(good, p); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"a sparse file of 8 GiB",
       [](const fs::path& p) {
         testing::write_text(p, "");
         // The file is extended without writing data, so it takes almost no disk, while reading it
         // whole would need 8 GiB of memory. The cast comes before the shift because 8 << 30 does
         // not fit a 32-bit int.
         fs::resize_file(p, uintmax_t(8) << 30);
       }},
      {"an entry compressed",
       [&](const fs::path& p) {
         // The entries are those of the complete layout read at the end of this test; only the
         // compression of 0/v1 differs.
         write_raw(p, {{"shots", "1"}, {"record", record}, {"0/pe", "p"}, {"0/v0", "a"}, {"0/v1", "b"}}, "0/v1");
       },
       true},
      {"an entry larger than the archive in both its headers",
       [&](const fs::path& p) {
         write_raw(p, {{"shots", "1"}, {"record", record}, {"0/pe", "p"}, {"0/v0", "a"}, {"0/v1", "b"}});
         std::string bytes = testing::read_text(p);
         // The sizes of entry 0/v1 in its local header (compressed at 18, plain at 22 from the
         // signature) and in the central directory (20 and 24), all 4 bytes little-endian.
         const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
         const std::string name = "0/v1";
         // The name starts 30 bytes into a local header and 46 into a central one. Both size
         // fields become 0x40000000, 1 GiB, so the two headers agree with each other and only the
         // archive's real size contradicts them.
         for (size_t at = bytes.find(local); at != std::string::npos; at = bytes.find(local, at + 4))
           if (bytes.compare(at + 30, name.size(), name) == 0)
             bytes.replace(at + 18, 8, std::string("\0\0\0\x40\0\0\0\x40", 8));
         for (size_t at = bytes.find(central); at != std::string::npos; at = bytes.find(central, at + 4))
           if (bytes.compare(at + 46, name.size(), name) == 0)
             bytes.replace(at + 20, 8, std::string("\0\0\0\x40\0\0\0\x40", 8));
         testing::write_text(p, bytes);
       },
       true},
      {"a frame the record names is missing",
       [&](const fs::path& p) {
         // The number of frame entries is right, but 0/v2 stands where the record calls for 0/v1,
         // so counting entries would not notice.
         write_raw(p, {{"shots", "1"}, {"record", record}, {"0/pe", "p"}, {"0/v0", "a"}, {"0/v2", "c"}});
       },
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path p = dir / ("case" + std::to_string(i) + ".zip");
    cases[i].make(p);
    std::vector<ShotSpan> want = cases[i].one_shot ? std::vector<ShotSpan>{{0.0, 3.0}} : spans(shots);
    EXPECT_FALSE(read(p, want).has_value()) << cases[i].name;
  }
  // The hand-made layout itself reads when complete.
  fs::path ok = dir / "ok.zip";
  // The counterpart to the refusals above: the same helper and record give a readable archive once
  // every entry is there and stored.
  write_raw(ok, {{"shots", "1"}, {"record", record}, {"0/pe", "p"}, {"0/v0", "a"}, {"0/v1", "b"}});
  auto back = read(ok, {{0.0, 3.0}});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*back)[0].vle[1].jpeg, "b");
  EXPECT_EQ((*back)[0].vle[1].t, 2.25);
}

TEST(LooksCache, AFifoInPlaceOfTheArchiveIsNotWaitedOn) {
  testing::Scratch dir("rk-looks");
  fs::path p = path_for(dir.root(), "a");
  // No write has made the looks folder yet, and the FIFO needs it.
  fs::create_directories(p.parent_path());
  {
    // Opening a FIFO for reading normally blocks until a writer comes, which would hang the
    // caller, so the reader has to turn it down without waiting.
    testing::FifoGuard fifo(p, "");
    EXPECT_FALSE(read(p, spans(three_shots())).has_value());
    EXPECT_FALSE(fifo.released) << "the read waited on the FIFO";
  }
  // The temporary name too: a write replaces what stands there without opening it.
  {
    testing::FifoGuard fifo(temp_path(p), "");
    write(p, three_shots());
    EXPECT_FALSE(fifo.released) << "the write waited on the FIFO";
  }
  EXPECT_TRUE(read(p, spans(three_shots())).has_value());
}

TEST(LooksCache, WriteReplacesWholeAndRemoveIgnoresMissing) {
  testing::Scratch dir("rk-looks");
  fs::path p = path_for(dir.root(), "a");
  write(p, three_shots());
  // A temporary file left behind must neither stop the next write nor end up in its archive.
  testing::write_text(temp_path(p), "left by a crash");
  std::vector<ShotLooks> one = {{{0.0, 1.0}, {frame(0.25, "only"), {frame(0.75, "v")}}}};
  write(p, one);
  // The old shot list no longer matches, so nothing of the three-shot archive survived the second
  // write.
  EXPECT_FALSE(read(p, spans(three_shots())).has_value());
  ASSERT_TRUE(read(p, {{0.0, 1.0}}).has_value());
  EXPECT_FALSE(fs::exists(temp_path(p)));
  looks_cache::remove(p);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_NO_THROW(looks_cache::remove(p));
}

TEST(LooksCache, FailedWriteKeepsThePreviousArchive) {
  testing::Scratch dir("rk-looks");
  fs::path p = path_for(dir.root(), "a");
  write(p, three_shots());
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(temp_path(p) / "blocker");
  // The failure has to come before the archive itself is touched; the read below still finds all
  // three shots.
  EXPECT_ANY_THROW(write(p, {}));
  EXPECT_TRUE(read(p, spans(three_shots())).has_value());
}

}  // namespace
}  // namespace reelkit::ingest::looks_cache
