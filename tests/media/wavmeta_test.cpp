/*
 * Checks what read_wav_metadata takes from a WAV file, using files built byte by byte. The
 * builders nest: numbers go into chunk bodies, bodies into chunks with an id and a size, and
 * chunks behind a file header. The fixture writes the result to a new file and parses it. The
 * tests cover files that are refused, the values taken from fmt, bext and iXML, and the walk past
 * repeated, oversized, very large or cut-off chunks.
 */
#include "reelkit/media/wavmeta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
using mediatest::write_file;
namespace fs = std::filesystem;

// Writes the lowest byte first: le(48000, 4) gives 80 BB 00 00. The width must not exceed 8, since
// shifting a 64-bit value by 64 or more is undefined.
std::string le(uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The size field leaves out the pad byte, as RIFF wants: a 3-byte body is stored with size 3 but
// takes 12 bytes in the file.
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + le(body.size(), 4) + body;
  if (body.size() % 2) c += '\0';
  return c;
}

std::string wav(const std::string& chunks, const std::string& magic = "RIFF") {
  return magic + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}

// Builds a 16-byte PCM body for 16-bit samples. For 2 channels at 48000 the byte rate is 192000
// and the block size 4.
std::string fmt(unsigned channels, uint32_t rate) {
  return chunk("fmt ", le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) +
                           le(channels * 2, 2) + le(16, 2));
}

// The description starts at 0, the date at 320 and the 8-byte time reference at 338, so 346 is the
// least size that holds all three. A smaller body leaves time_ref out without complaint. From 330
// bytes up each replace swaps equal lengths, which keeps the body at the size asked for.
std::string bext_body(const std::string& description, const std::string& date, uint64_t time_ref,
                      size_t size = 602) {
  std::string b(size, '\0');
  b.replace(0, std::min<size_t>(description.size(), 256), description.substr(0, 256));
  b.replace(320, std::min<size_t>(date.size(), 10), date.substr(0, 10));
  std::string tr = le(time_ref, 8);
  if (size >= 346) b.replace(338, 8, tr);
  return b;
}

std::string data_chunk(size_t n) { return chunk("data", std::string(n, '\x11')); }

class WavFiles : public ::testing::Test {
 protected:
  // The counter gives each call its own file, so one test can read several inputs without
  // overwriting the earlier ones.
  std::optional<WavMeta> read(const std::string& bytes) {
    fs::path p = dir / ("f" + std::to_string(counter++) + ".wav");
    write_file(p, bytes);
    return read_wav_metadata(p);
  }
  TempDir dir;
  int counter = 0;
};

TEST_F(WavFiles, NotWaveFiles) {
  // The explicit length keeps the embedded zero bytes; 11 bytes is one short of the 12-byte RIFF
  // header.
  EXPECT_EQ(read(std::string("RIFF\0\0\0\0WAV", 11)), std::nullopt);
  EXPECT_EQ(read("RIFF" + le(4, 4) + "AVI "), std::nullopt);
  EXPECT_EQ(read("riff" + le(4, 4) + "WAVE"), std::nullopt);
  EXPECT_EQ(read_wav_metadata(dir / "missing.wav"), std::nullopt);
  EXPECT_EQ(read_wav_metadata(dir.path()), std::nullopt);
  for (const char* magic : {"RIFF", "RF64", "BW64"}) EXPECT_TRUE(read(wav("", magic)).has_value()) << magic;
}

TEST_F(WavFiles, FifosAndDevicesGiveNone) {
  // Were the FIFO opened, the guard would feed it a valid WAV header.
  mediatest::FifoGuard fifo(dir / "pipe.wav", wav(fmt(2, 48000)));
  EXPECT_FALSE(read_wav_metadata(dir / "pipe.wav").has_value());
  EXPECT_FALSE(fifo.released);
  EXPECT_FALSE(read_wav_metadata("/dev/zero").has_value());
}

TEST_F(WavFiles, PlainWave) {
  auto m = read(wav(fmt(2, 48000) + data_chunk(400)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channels, 2);
  EXPECT_EQ(m->sample_rate, 48000);
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->time_reference, std::nullopt);
  EXPECT_EQ(m->origination_date, std::nullopt);
  EXPECT_TRUE(m->tracks.empty());
  EXPECT_EQ(m->scene, std::nullopt);
  EXPECT_EQ(m->tc_start_sec(), std::nullopt);
}

TEST_F(WavFiles, BroadcastChunk) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> description, date;
    std::optional<uint64_t> time_ref;
  };
  // One byte below 346 and even the complete description is ignored. Slashes and colons in a date
  // come out as dashes, and a time reference of 0 is a value, not an absence. Byte E9 is read as
  // Latin-1 and comes out as the UTF-8 pair C3 A9.
  const std::vector<Case> cases = {
      {"345 bytes set nothing", bext_body("x", "2024-05-17", 5, 345), "", std::nullopt, std::nullopt},
      {"346 bytes", bext_body("Take one", "2024-05-17", 172800000, 346), "Take one", "2024-05-17", 172800000},
      {"slashes", bext_body("", "2024/05/17", 0), "", "2024-05-17", 0},
      {"colons", bext_body("", "2024:05:17", 1), "", "2024-05-17", 1},
      {"empty date", bext_body("", std::string(10, '\0'), 2), "", std::nullopt, 2},
      {"padding and latin-1", bext_body("  Caf\xE9 scene 4   " + std::string(5, '\0'), "2024-05-17", 3),
       "Caf\xC3\xA9 scene 4", "2024-05-17", 3},
  };
  for (const auto& c : cases) {
    auto m = read(wav(fmt(1, 48000) + chunk("bext", c.body)));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->description, c.description.value_or("")) << c.name;
    EXPECT_EQ(m->origination_date, c.date) << c.name;
    EXPECT_EQ(m->time_reference, c.time_ref) << c.name;
  }
}

// The start is the time reference, a sample count, divided by the sample rate: 172800000 / 48000 =
// 3600 s. If either is missing, or the rate is 0, there is no value.
TEST(WavStart, SecondsFromTimeReference) {
  WavMeta m;
  EXPECT_EQ(m.tc_start_sec(), std::nullopt);
  m.time_reference = 0;
  EXPECT_EQ(m.tc_start_sec(), std::nullopt);
  m.sample_rate = 48000;
  EXPECT_EQ(m.tc_start_sec(), 0.0);
  m.time_reference = 3600ull * 48000;
  EXPECT_EQ(m.tc_start_sec(), 3600.0);
  m.sample_rate = 0;
  EXPECT_EQ(m.tc_start_sec(), std::nullopt);
}

TEST_F(WavFiles, OddChunksKeepTheirPad) {
  // Both odd bodies, 3 and 347 bytes, are followed by a pad. A walk that forgot it would look for
  // the next id one byte early and miss the fmt chunk.
  auto m = read(wav(chunk("junk", "abc") + chunk("bext", bext_body("odd", "2024-01-01", 9, 347)) + fmt(6, 96000)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->description, "odd");
  EXPECT_EQ(m->channels, 6);
  EXPECT_EQ(m->sample_rate, 96000);
}

const std::string kIxml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><PROJECT>Film</PROJECT>"
    "<SCENE>\n  12A \n</SCENE><TAKE>3</TAKE><TAPE></TAPE><NOTE>   </NOTE>"
    "<TRACK_LIST><TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>2</INTERLEAVE_INDEX>"
    "<NAME> Boom </NAME><FUNCTION>BOOM</FUNCTION></TRACK>"
    "<TRACK><CHANNEL_INDEX>3</CHANNEL_INDEX><NAME>Lav</NAME></TRACK>"
    "<TRACK><INTERLEAVE_INDEX></INTERLEAVE_INDEX><CHANNEL_INDEX>1</CHANNEL_INDEX></TRACK>"
    "<TRACK><INTERLEAVE_INDEX>  </INTERLEAVE_INDEX><CHANNEL_INDEX>4</CHANNEL_INDEX></TRACK>"
    "<TRACK><NAME>no index</NAME></TRACK>"
    "<TRACK><CHANNEL_INDEX>two</CHANNEL_INDEX></TRACK>"
    "<TRACK><CHANNEL_INDEX>0</CHANNEL_INDEX><FUNCTION>MIX</FUNCTION></TRACK>"
    "</TRACK_LIST></BWFXML>";

TEST_F(WavFiles, IxmlLabelsAndTracks) {
  auto m = read(wav(fmt(4, 48000) + data_chunk(8) + chunk("iXML", kIxml + std::string(7, '\0') + "  ")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->project, "Film");
  EXPECT_EQ(m->scene, "12A");
  EXPECT_EQ(m->take, "3");
  EXPECT_EQ(m->tape, std::nullopt);
  EXPECT_EQ(m->note, std::nullopt);
  // INTERLEAVE_INDEX wins over CHANNEL_INDEX and the stored index is one less, so 2 gives 1 and 0
  // gives -1. An empty interleave falls back to the channel, but one of two spaces does not, and
  // that track is dropped like those without a number.
  EXPECT_EQ(m->tracks, (std::vector<WavTrack>{{1, "Boom", "BOOM"}, {2, "Lav", ""}, {0, "", ""}, {-1, "", "MIX"}}));
}

TEST_F(WavFiles, IxmlRefusals) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::string> scene;
  };
  // A document that is not well formed, or that uses entities from a DTD, gives no scene. Names
  // match only outside a namespace, so a default xmlns hides SCENE. Byte E9 is refused as UTF-8
  // but read once the declaration says ISO-8859-1. A comment does not end an element's text but a
  // child does, hence "ab".
  const std::vector<Case> cases = {
      {"malformed", "<BWFXML><SCENE>1</BWFXML>", std::nullopt},
      {"second root element", "<B><SCENE>1</SCENE></B><C/>", std::nullopt},
      {"text outside the root", "<B><SCENE>1</SCENE></B>junk", std::nullopt},
      {"comments and blanks around the root", "<?xml version=\"1.0\"?>\n<!-- c -->\n<B><SCENE>4</SCENE></B>\n<!-- d -->",
       "4"},
      {"entity bomb in a DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE B [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<B><SCENE>&b;</SCENE></B>",
       std::nullopt},
      {"external entity", "<!DOCTYPE B [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><B><SCENE>&x;</SCENE></B>",
       std::nullopt},
      {"undefined entity", "<B><SCENE>&x;</SCENE></B>", std::nullopt},
      {"bare ampersand", "<B><SCENE>a & b</SCENE></B>", std::nullopt},
      {"predefined entities and character references", "<B><SCENE>a &amp; b &#233;</SCENE></B>", "a & b \xC3\xA9"},
      {"duplicate attribute", "<B><SCENE a=\"1\" a=\"2\">1</SCENE></B>", std::nullopt},
      {"less-than inside an attribute", "<B><SCENE a=\"<\">1</SCENE></B>", std::nullopt},
      {"control character", "<B><SCENE>1\x01</SCENE></B>", std::nullopt},
      {"control character reference", "<B><SCENE>1&#1;</SCENE></B>", std::nullopt},
      {"invalid UTF-8", "<B><SCENE>caf\xE9</SCENE></B>", std::nullopt},
      {"overlong UTF-8", "<B><SCENE>\xC0\xAF</SCENE></B>", std::nullopt},
      {"unbound prefix", "<B><a:SCENE>1</a:SCENE></B>", std::nullopt},
      {"empty document", "", std::nullopt},
      {"CDATA is text", "<B><SCENE><![CDATA[1<2]]></SCENE></B>", "1<2"},
      {"default namespace", "<B xmlns=\"urn:x\"><SCENE>1</SCENE></B>", std::nullopt},
      {"prefixed", "<B xmlns:a=\"urn:a\"><a:SCENE>1</a:SCENE><SCENE>2</SCENE></B>", "2"},
      {"any root name", "<ROOT><SCENE>7</SCENE></ROOT>", "7"},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><B><SCENE>caf\xE9</SCENE></B>",
       "caf\xC3\xA9"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><B><SCENE>1</SCENE></B>", std::nullopt},
      {"text before first child only", "<B><SCENE>a<!-- c -->b<X/>c</SCENE></B>", "ab"},
  };
  for (const auto& c : cases) {
    auto m = read(wav(fmt(2, 44100) + chunk("bext", bext_body("kept", "", 1)) + chunk("iXML", c.doc)));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->scene, c.scene) << c.name;
    // A refused iXML chunk must cost only its own labels; the fmt and bext values read before it
    // stay.
    EXPECT_EQ(m->channels, 2) << c.name;
    EXPECT_EQ(m->description, "kept") << c.name;
  }
}

TEST_F(WavFiles, IxmlDeepNestingIsReadWithoutRecursion) {
  std::string deep;
  // A parser that recursed once per level would need 200000 nested calls here and could overflow
  // the stack.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  auto m = read(wav(chunk("iXML", "<B><SCENE>5</SCENE>" + deep + "</B>")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scene, "5");
}

TEST_F(WavFiles, RepeatedChunksAndSizeLimit) {
  std::string first = "<B><SCENE>1</SCENE><TAKE>9</TAKE><TRACK_LIST><TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX></TRACK></TRACK_LIST></B>";
  std::string second = "<B><SCENE>2</SCENE><TRACK_LIST><TRACK><CHANNEL_INDEX>2</CHANNEL_INDEX></TRACK></TRACK_LIST></B>";
  auto m = read(wav(fmt(1, 8000) + chunk("iXML", first) + fmt(2, 16000) + chunk("iXML", second)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channels, 2);
  EXPECT_EQ(m->sample_rate, 16000);
  EXPECT_EQ(m->scene, "2");
  // Labels are replaced as a set, so a take that only the first iXML chunk had is gone. Tracks add
  // up instead: the list holds one from each chunk.
  EXPECT_EQ(m->take, std::nullopt);
  EXPECT_EQ(m->tracks, (std::vector<WavTrack>{{0, "", ""}, {1, "", ""}}));

  // The size must be at least the document's length, or the unsigned subtraction wraps.
  auto padded = [](const std::string& doc, size_t size) { return doc + std::string(size - doc.size(), ' '); };
  std::string doc = "<B><SCENE>big</SCENE></B>";
  auto at_limit = read(wav(chunk("iXML", padded(doc, MAX_META_CHUNK)) + fmt(1, 8000)));
  EXPECT_EQ(at_limit->scene, "big");
  EXPECT_EQ(at_limit->channels, 1);
  auto over = read(wav(chunk("iXML", padded(doc, MAX_META_CHUNK + 1)) + fmt(1, 8000)));
  EXPECT_EQ(over->scene, std::nullopt);
  EXPECT_EQ(over->channels, 1);  // skipped whole, the next chunk is found
}

TEST_F(WavFiles, Rf64BeyondFourGigabytes) {
  // ds64 gives the real data size (5 GiB); the 32-bit data size is 0xFFFFFFFF; iXML follows
  // the audio. The audio is a hole in a sparse file.
  const uint64_t data_size = 5ull << 30;
  std::string ds64 = chunk("ds64", le(0, 8) + le(data_size, 8) + le(0, 8) + le(0, 4));
  std::string head = "RF64" + le(0xFFFFFFFF, 4) + "WAVE" + ds64 + fmt(2, 48000) + "data" + le(0xFFFFFFFF, 4);
  std::string tail = chunk("iXML", "<B><SCENE>far</SCENE></B>");
  fs::path p = dir / "big.rf64";
  write_file(p, head);
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing beyond the end leaves a hole, so the 5 GiB need no disk space where the file system
  // supports sparse files. The data size is even, so no pad comes before the iXML chunk.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + data_size)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  auto m = read_wav_metadata(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scene, "far");
  EXPECT_EQ(m->channels, 2);

  // Without ds64 the 32-bit size is taken: 4 GiB are skipped and the walk ends there.
  std::string plain = "RIFF" + le(0, 4) + "WAVE" + fmt(1, 8000) + "data" + le(0xFFFFFFFF, 4) + tail;
  // 0xFFFFFFFF is odd, so with its pad the skip is 4294967296 bytes, far past the end of this
  // short file. The fmt values read before it are kept.
  auto m2 = read(plain);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->channels, 1);
  EXPECT_EQ(m2->scene, std::nullopt);

  // A corrupt ds64 size asks for a skip past the largest offset: that is the caller's error.
  std::string corrupt = "RF64" + le(0, 4) + "WAVE" + chunk("ds64", le(0, 8) + le(~0ull, 8) + le(0, 8) + le(0, 4)) +
                        "data" + le(0xFFFFFFFF, 4);
  EXPECT_THROW(read(corrupt), std::system_error);
}

TEST_F(WavFiles, CutOffContent) {
  // A bext body cut by the end of the file is used only as far as its minimum allows.
  std::string full = wav(fmt(1, 8000) + chunk("bext", bext_body("cut", "2024-01-01", 4)));
  // The whole file is 12 + 24 + 8 + 602 = 646 bytes. Without the last 200 the bext body still has
  // 402 bytes, above the 346 needed; without the last 300 it has 302 and is ignored.
  auto m = read(full.substr(0, full.size() - 200));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->description, "cut");
  auto short_body = read(full.substr(0, full.size() - 300));
  EXPECT_EQ(short_body->description, "");
  // A cut-off chunk header ends the walk with what was found.
  auto header_cut = read(wav(fmt(1, 8000)) + "bex");
  EXPECT_EQ(header_cut->channels, 1);
  // A short fmt body sets nothing.
  auto short_fmt = read(wav(chunk("fmt ", "1234567")));
  EXPECT_EQ(short_fmt->channels, std::nullopt);
}

}  // namespace
}  // namespace reelkit::media
