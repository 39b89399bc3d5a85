// Clip ranges, rates, timecode and the two sequence writers. The XML is read back with a strict
// parser (expat, through xmllint when present) and its values compared with what was exported;
// the EDL's fixed columns are parsed back.
#include <expat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "reelkit/media/export.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
namespace fs = std::filesystem;

// The expected timebase is the nominal whole rate, and the flag says whether the true rate is that
// base times 1000/1001. A missing, zero or negative rate falls back to 24 with the flag set, the
// same result as 23.976.
TEST(RateOf, SnapsToStandardRatesOrKeepsItsOwnBase) {
  struct Case {
    std::optional<double> fps;
    int tb;
    bool ntsc;
  };
  // 24.02 sits near 23.976 but must become plain 24. Rates off the standard list are rounded half
  // to even, so 12.5 gives 12 and 7.5 gives 8, and 0.3 is raised to 1 because a timebase of zero
  // could not count frames.
  const Case cases[] = {{std::nullopt, 24, true}, {0.0, 24, true},   {-5.0, 24, true},   {23.976, 24, true},
                        {23.98, 24, true},        {24.02, 24, false}, {29.97, 30, true}, {59.94, 60, true},
                        {15.0, 15, false},        {12.5, 12, false},  {0.3, 1, false},   {1000.0, 1000, false},
                        {7.5, 8, false},          {119.88, 120, true}};
  for (const auto& c : cases) {
    Rate r = rate_of(c.fps);
    // A case without a rate prints as -1, since an empty optional must not be dereferenced.
    EXPECT_EQ(r.timebase, c.tb) << (c.fps ? *c.fps : -1);
    EXPECT_EQ(r.ntsc, c.ntsc) << (c.fps ? *c.fps : -1);
  }
}

Clip at(double fps) {
  Clip c;
  c.fps = fps;
  return c;
}

// The list's rate is decided by a vote. With 25, 29.97, 29.97 the second rate wins two to one;
// with 25 and 29.97 it is one each and the earlier clip decides, so clip order matters. Clips
// without a rate give the same 24 NTSC default as an empty list.
TEST(SequenceRate, MostCommonFirstMetWinsTies) {
  EXPECT_EQ(sequence_rate({at(25), at(29.97), at(29.97)}), (Rate{30, true}));
  EXPECT_EQ(sequence_rate({at(25), at(29.97)}), (Rate{25, false}));
  EXPECT_EQ(sequence_rate({Clip{}, Clip{}}), (Rate{24, true}));
  EXPECT_EQ(sequence_rate({}), (Rate{24, true}));
}

// Seconds are multiplied by the true rate, not the timebase: 60 s at 30 NTSC is 60 * 30000/1001 =
// 1798.2, hence 1798 and not 1800. Exact halves go to the even neighbour, so 12.5 gives 12 while
// 13.5 gives 14; std::round would give 13 for the first.
TEST(Frames, RoundHalfToEven) {
  EXPECT_EQ((Rate{24, true}).frames(1.0), 24);
  EXPECT_EQ((Rate{25, false}).frames(0.5), 12);
  EXPECT_EQ((Rate{30, true}).frames(60.0), 1798);
  EXPECT_EQ((Rate{1, false}).frames(12.5), 12);
  EXPECT_EQ((Rate{1, false}).frames(13.5), 14);
}

TEST(ClipRange, DefaultsAndClampsToTheFile) {
  using P = std::pair<double, double>;
  // A negative start is moved to 0, and a missing end becomes five seconds after the start. An end
  // at or before the start counts as missing, which is why 8 and 10 below both give 15.
  EXPECT_EQ(clip_range(-3, std::nullopt, std::nullopt), (P{0, 5}));
  EXPECT_EQ(clip_range(10, 8, std::nullopt), (P{10, 15}));
  EXPECT_EQ(clip_range(10, 10, std::nullopt), (P{10, 15}));
  EXPECT_EQ(clip_range(10, 20, 15), (P{10, 15}));
  // A start past the end of a 60 s file is pulled back to 59.9, so the range keeps a tenth of a
  // second instead of becoming empty or reversed.
  auto p = clip_range(100, std::nullopt, 60);
  EXPECT_DOUBLE_EQ(p.first, 59.9);
  EXPECT_DOUBLE_EQ(p.second, 60);
  // A duration of 0 means unknown here; clamping to it would reduce the range to nothing.
  EXPECT_EQ(clip_range(0, 3, 0), (P{0, 3}));
}

TEST(Timecode, BothDirections) {
  EXPECT_EQ(timecode(0, 24), "00:00:00:00");
  // 86423 is 3600 * 24 + 23, so one hour and 23 frames. Hours do not wrap at 24, and the hour
  // field grows to three digits at 100.
  EXPECT_EQ(timecode(86423, 24), "01:00:00:23");
  EXPECT_EQ(timecode(2592000, 24), "30:00:00:00");
  EXPECT_EQ(timecode(100LL * 3600 * 24, 24), "100:00:00:00");
  EXPECT_EQ(tc_frames("01:00:00:00", 24), 86400);
  // The semicolon is accepted as a separator but does not switch to drop-frame counting: 3600 * 30
  // + 2 = 108002. A full stop before the frames and blanks around the text are accepted too, as
  // the next case shows.
  EXPECT_EQ(tc_frames("01:00:00;02", 30), 108002);
  EXPECT_EQ(tc_frames(" 00:00:01.05 ", 25), 30);
  // Fields need no leading zeros: 3723 seconds * 24 + 4 = 89356.
  EXPECT_EQ(tc_frames("1:2:3:4", 24), 89356);
  // Input that can't be read yields 0 and does not throw: no value, three or five fields, or a
  // number too large for an integer.
  EXPECT_EQ(tc_frames(std::nullopt, 24), 0);
  EXPECT_EQ(tc_frames("01:00:00", 24), 0);
  EXPECT_EQ(tc_frames("01:00:00:00:00", 24), 0);
  EXPECT_EQ(tc_frames("99999999999999999999:00:00:00", 24), 0);
}

TEST(Names, FileNameUrlSafeName) {
  // Both separators are honoured whatever system the test runs on, so a Windows path is split
  // correctly on Linux as well.
  EXPECT_EQ(file_name("D:\\Footage\\a.mp4"), "a.mp4");
  EXPECT_EQ(file_name("/mnt/x/b.mov"), "b.mov");
  EXPECT_EQ(file_name("/mnt/x/"), "");
  // A space or '#' must be escaped, since a raw '#' would start a URL fragment. Other bytes
  // outside ASCII are escaped one at a time, so a two-byte character becomes two escapes. The
  // drive colon and the slashes stay as they are.
  EXPECT_EQ(path_url("/mnt/a b#1.mov"), "file://localhost/mnt/a%20b%231.mov");
  EXPECT_EQ(path_url("/x/\xC3\xA9.mov"), "file://localhost/x/%C3%A9.mov");
  EXPECT_EQ(path_url("D:\\Footage\\My clip.mp4"), "file://localhost/D:/Footage/My%20clip.mp4");
  EXPECT_EQ(path_url("\\\\nas\\share\\a.mp4"), "file://localhost//nas/share/a.mp4");
  EXPECT_EQ(safe_name("  My: export?. "), "My export");
  EXPECT_EQ(safe_name("..."), "Export");
  EXPECT_EQ(safe_name(""), "Export");
  EXPECT_EQ(safe_name(std::string(100, 'z')), std::string(80, 'z'));
  // The literal is in two pieces because a hex escape takes in as many hex digits as follow, and
  // "bc" would become part of it. The control character and the outer blank go before the cut to
  // two characters; cutting first would leave less than "ab".
  EXPECT_EQ(safe_name(" a\x01" "bc. ", 2, "clip"), "ab");
  // A byte that is not UTF-8 becomes U+FFFD, whose three bytes are expected here. The name is then
  // not empty, so the fallback "clip" is not used.
  EXPECT_EQ(safe_name("\xff", 80, "clip"), "\xef\xbf\xbd");
  EXPECT_EQ(safe_name(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(safe_name("a/b\\c\x01|*<>\"d"), "abcd");
}

// Names are cut by characters, but a file system limits a name to 255 bytes: 80 four-byte
// characters (emoji) are 320. Every name built on safe_name, with the longest tail the agent adds
// (a collision counter, a clip's or the vocals' span, a temporary suffix), must still be creatable.
TEST(Names, SafeNamesFitTheFileSystemInBytes) {
  TempDir d;
  const std::string film = "\xF0\x9F\x8E\xAC";  // four bytes in UTF-8
  const std::string cjk = "\xE6\x97\xA5";       // three
  // The units take four, three, one and two bytes, so the same 80 characters would need 320, 240,
  // 80 or 160 bytes. The cut must also fall between characters, which the UTF-8 check below
  // verifies.
  for (const std::string& unit : {film, cjk, std::string("a"), std::string("\xC3\xA9")}) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += unit;
    const std::string safe = safe_name(name);
    EXPECT_TRUE(util::is_valid_utf8(safe)) << safe;
    EXPECT_LE(util::char_count(safe), 80u);
    EXPECT_FALSE(safe.empty());
    // The longest tail is 35 bytes, which leaves 220 of the 255 for the safe name: at most 55
    // four-byte characters.
    for (const std::string& tail : {std::string(" (99999).xml"), std::string(" 125m03s-125m09s vocals (99999).wav"),
                                    std::string(" 00m05s-00m09s.abcdefgh.part.webm")}) {
      const fs::path p = d.path() / (safe + tail);
      // The file is really created, so the file system itself judges the length; opening fails
      // when the name is too long.
      std::ofstream out(p);
      EXPECT_TRUE(out.good()) << safe.size() << " bytes + " << tail;
    }
  }
  EXPECT_EQ(safe_name(std::string(100, 'z')), std::string(80, 'z'));  // ASCII still keeps 80
}

TEST(FreePath, NeverAnExistingName) {
  TempDir d;
  EXPECT_EQ(free_path(d.path(), "name", ".xml"), d.path() / "name.xml");
  mediatest::write_file(d.path() / "name.xml", "x");
  // The plain name counts as the first, so numbering starts at 2.
  EXPECT_EQ(free_path(d.path(), "name", ".xml"), d.path() / "name (2).xml");
  fs::create_directory(d.path() / "name (2).xml");
  EXPECT_EQ(free_path(d.path(), "name", ".xml"), d.path() / "name (3).xml");
  // The link points at nothing. A test that follows links would call this name free, yet writing
  // to it would create the link's target, so the link itself has to count as taken.
  fs::create_symlink(d.path() / "nowhere", d.path() / "name (3).xml");
  EXPECT_EQ(free_path(d.path(), "name", ".xml"), d.path() / "name (4).xml");
}

// The search for a free name ends: after FREE_NAME_TRIES names it gives up, and a folder or
// name holding a NUL (which the system would read cut short, so every name tested would
// "exist") is refused before any look at the disk.
TEST(FreePath, GivesUpInsteadOfSearchingForEver) {
  TempDir d;
  mediatest::write_file(d.path() / "full.xml", "");
  // The plain name and the numbers from 2 to FREE_NAME_TRIES make exactly FREE_NAME_TRIES taken
  // names.
  for (int n = 2; n <= FREE_NAME_TRIES; ++n) mediatest::write_file(d.path() / ("full (" + std::to_string(n) + ").xml"), "");
  try {
    free_path(d.path(), "full", ".xml");
    ADD_FAILURE() << "found a name";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  // One gap in the middle is enough for the search to succeed again, which shows that the error
  // above came from the full folder alone.
  fs::remove(d.path() / "full (1234).xml");
  EXPECT_EQ(free_path(d.path(), "full", ".xml"), d.path() / "full (1234).xml");

  // The length is given because the constructor from a C string would stop at the NUL and leave
  // just "a".
  const std::string nul("a\0b", 3);
  for (const auto& [folder, stem] : {std::pair{d.path() / nul, std::string("x")}, std::pair{d.path(), nul}}) {
    try {
      free_path(folder, stem, ".xml");
      ADD_FAILURE() << "found a name";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
  }
}

// --- reading the XML back with expat -------------------------------------------------------

struct Node {
  std::string tag;
  std::map<std::string, std::string> attrs;
  // Text found directly in this element, joined together. In an element with kids it also holds
  // the indentation between them, so only leaves are worth comparing.
  std::string text;
  std::vector<std::unique_ptr<Node>> kids;
  Node* parent = nullptr;
  const Node* child(const std::string& t) const {
    for (const auto& k : kids)
      if (k->tag == t) return k.get();
    return nullptr;
  }
  // Looks at direct kids only and keeps document order, which lets the tests below pick clips by
  // index.
  std::vector<const Node*> all(const std::string& t) const {
    std::vector<const Node*> out;
    for (const auto& k : kids)
      if (k->tag == t) out.push_back(k.get());
    return out;
  }
  // Follows the first matching kid at each step. A missing step returns a marker text instead of
  // dereferencing null, so a failed comparison shows the path that was not found. Calls to child()
  // chained by hand have no such protection.
  std::string at(const std::string& path) const {  // "a/b/c"
    const Node* n = this;
    std::stringstream ss(path);
    for (std::string part; std::getline(ss, part, '/');) {
      n = n->child(part);
      if (!n) return "<missing " + path + ">";
    }
    return n->text;
  }
};

// Builds the tree with one moving pointer, cur: a start tag adds a kid and steps into it, an end
// tag steps back to the parent. The returned node is a nameless holder whose kid is the document
// element, so callers begin with child("xmeml"). Malformed input throws.
std::unique_ptr<Node> parse_xml(const std::string& text) {
  auto root = std::make_unique<Node>();
  Node* cur = root.get();
  XML_Parser p = XML_ParserCreate("UTF-8");
  // The handlers are plain C callbacks and can't capture, so they get the address of cur and move
  // it through that.
  XML_SetUserData(p, &cur);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char** attrs) {
        Node*& c = *static_cast<Node**>(ud);
        auto n = std::make_unique<Node>();
        n->tag = name;
        // Expat passes names and values alternately in one array that ends with a null pointer.
        for (int i = 0; attrs[i]; i += 2) n->attrs[attrs[i]] = attrs[i + 1];
        n->parent = c;
        c->kids.push_back(std::move(n));
        c = c->kids.back().get();
      },
      [](void* ud, const XML_Char*) {
        Node*& c = *static_cast<Node**>(ud);
        c = c->parent;
      });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
    Node*& c = *static_cast<Node**>(ud);
    // Expat may deliver one text in several pieces, for example around "&amp;", so each piece is
    // appended. The piece is not NUL-terminated and needs its length.
    c->text.append(s, static_cast<size_t>(len));
  });
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  // The message is fetched before the parser is freed, and the throw comes after, so the parser is
  // released on failure too.
  std::string err = ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  if (!ok) throw std::runtime_error("not well-formed XML: " + err);
  return root;
}

// The clip behind the worked numbers. At 24000/1001 its 1420 s are 34045.95 frames, which gives
// the 34046 expected below, and its start timecode is frame 86400.
Clip worked_clip(double start, double end, std::string label = "") {
  Clip c;
  c.path = "D:\\Shows\\Ep 01.mkv";
  c.start = start;
  c.end = end;
  c.fps = 23.976;
  c.width = 1920;
  c.height = 1080;
  c.has_audio = true;
  c.duration = 1420;
  c.tc_start = "01:00:00:00";
  c.label = std::move(label);
  return c;
}

TEST(ToXml, WorkedExampleTwoClipsOfOneFile) {
  const std::string xml = to_xml({worked_clip(10.0, 12.5, "a door & opens"), worked_clip(30.0, 31.0)}, "Seq");
  auto doc = parse_xml(xml);
  const Node* seq = doc->child("xmeml")->child("sequence");
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(doc->child("xmeml")->attrs.at("version"), "4");
  EXPECT_EQ(seq->at("duration"), "84");
  EXPECT_EQ(seq->at("rate/timebase"), "24");
  EXPECT_EQ(seq->at("rate/ntsc"), "TRUE");
  auto video = seq->child("media")->child("video")->child("track")->all("clipitem");
  auto audio = seq->child("media")->child("audio")->child("track")->all("clipitem");
  ASSERT_EQ(video.size(), 2u);
  ASSERT_EQ(audio.size(), 2u);
  // Columns are start, end, in, out. 10 s and 12.5 s become frames 240 and 300, so 60 frames on
  // the timeline; 30 s and 31 s become 719 and 743, so 24 more, ending at 84. Lengths are
  // differences of rounded positions, and each clip starts where the previous one ended.
  const std::vector<std::vector<std::string>> want = {{"0", "60", "240", "300"}, {"60", "84", "719", "743"}};
  for (size_t i = 0; i < 2; ++i)
    for (const Node* item : {video[i], audio[i]}) {
      EXPECT_EQ(item->at("start"), want[i][0]);
      EXPECT_EQ(item->at("end"), want[i][1]);
      EXPECT_EQ(item->at("in"), want[i][2]);
      EXPECT_EQ(item->at("out"), want[i][3]);
      EXPECT_EQ(item->at("duration"), "34046");
      EXPECT_EQ(item->child("file")->attrs.at("id"), "file-1");
      EXPECT_EQ(item->all("link").size(), 2u);
    }
  // The file is described in full once, in the first video item. Later uses carry just the id and
  // no content, so the order of the items in the output matters.
  const Node* full = video[0]->child("file");
  EXPECT_EQ(full->at("pathurl"), "file://localhost/D:/Shows/Ep%2001.mkv");
  EXPECT_EQ(full->at("timecode/string"), "01:00:00:00");
  EXPECT_EQ(full->at("timecode/frame"), "86400");
  EXPECT_EQ(full->at("timecode/reel/name"), "AX");
  EXPECT_EQ(full->at("duration"), "34046");
  EXPECT_EQ(full->at("media/audio/channelcount"), "2");
  for (const Node* ref : {audio[0]->child("file"), video[1]->child("file"), audio[1]->child("file")})
    EXPECT_TRUE(ref->kids.empty());
  EXPECT_EQ(audio[0]->at("sourcetrack/mediatype"), "audio");
  auto markers = seq->all("marker");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0]->at("name"), "a door & opens");
  EXPECT_EQ(markers[0]->at("in"), "0");
  EXPECT_EQ(markers[0]->at("out"), "-1");
  // Checked on the raw text, because the parser has already turned the entity back into '&'.
  EXPECT_NE(xml.find("<comment>a door &amp; opens</comment>"), std::string::npos);
  // The layout: declaration, doctype, one space per level, references self-closing.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n "
                      "<sequence id=\"sequence-1\">\n  <name>Seq</name>\n  <duration>84</duration>\n  <rate>\n"
                      "   <timebase>24</timebase>\n   <ntsc>TRUE</ntsc>\n  </rate>\n",
                      0),
            0u);
  EXPECT_NE(xml.find("\n      <file id=\"file-1\" />\n"), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 9), "</xmeml>\n");
  EXPECT_EQ(xml.find('\r'), std::string::npos);
}

TEST(ToXml, SourceFramesCountAtTheFilesOwnRate) {
  Clip first = worked_clip(0, 2.0);
  Clip film = worked_clip(10, 12);
  film.path = "/m/film.mkv";
  film.fps = 47.952;
  // The two rates tie and the first clip sets the list to 24 NTSC. Timeline positions stay at 48
  // to 96 either way. With the switch on, in and out count at the file's 47.952: 479.52 gives 480
  // and 575.42 gives 575. With it off they count at the list's rate, 240 and 288.
  for (bool sf : {false, true}) {
    auto doc = parse_xml(to_xml({first, film}, "S", true, sf));
    const Node* item = doc->child("xmeml")->child("sequence")->child("media")->child("video")->child("track")->all(
        "clipitem")[1];
    EXPECT_EQ(item->at("start"), "48");
    EXPECT_EQ(item->at("end"), "96");
    EXPECT_EQ(item->at("in"), sf ? "480" : "240");
    EXPECT_EQ(item->at("out"), sf ? "575" : "288");
    EXPECT_EQ(item->at("file/rate/timebase"), "48");
    EXPECT_EQ(item->at("file/rate/ntsc"), "TRUE");
  }
}

TEST(ToXml, NtscThirtyAndMissingValues) {
  Clip c = worked_clip(10.0, 12.5);
  c.fps = 29.97;
  c.tc_start = "10:00:00:00";
  c.duration = 60;
  auto doc = parse_xml(to_xml({c}, "S"));
  const Node* item = doc->child("xmeml")->child("sequence")->child("media")->child("video")->child("track")->child(
      "clipitem");
  EXPECT_EQ(item->at("in"), "300");
  EXPECT_EQ(item->at("out"), "375");
  // Timecode counts on the nominal base: 10 * 3600 * 30 = 1080000, whereas the duration below uses
  // the true rate, 60 s giving 1798.
  EXPECT_EQ(item->at("file/timecode/frame"), "1080000");
  EXPECT_EQ(item->at("duration"), "1798");
  EXPECT_EQ(item->at("file/duration"), "1798");

  // No audio track, no sizes, nothing in media, hostile characters in names.
  Clip bare;
  // The control character is not allowed in XML 1.0 even when escaped, so it has to be dropped,
  // while '<' and '&' survive by escaping.
  bare.path = "/m/odd\x01<name>&.mov";
  bare.start = 1;
  bare.end = 2;
  bare.label = std::string(150, 'x');
  std::string xml = to_xml({bare, c}, "N", false);
  auto d2 = parse_xml(xml);
  const Node* seq = d2->child("xmeml")->child("sequence");
  EXPECT_EQ(seq->child("media")->child("audio"), nullptr);
  EXPECT_EQ(xml.find("<link>"), std::string::npos);
  EXPECT_EQ(xml.find("<sourcetrack>"), std::string::npos);
  EXPECT_EQ(seq->at("media/video/format/samplecharacteristics/width"), "1920");
  auto items = seq->child("media")->child("video")->child("track")->all("clipitem");
  EXPECT_EQ(items[0]->at("name"), "odd<name>&.mov");
  EXPECT_TRUE(items[0]->child("file")->child("media")->kids.empty());
  // Leaving audio out of the sequence does not change the description of the file, which still
  // reports its two channels.
  EXPECT_EQ(items[1]->at("file/media/audio/channelcount"), "2");
  // The marker's name is cut to 120 characters; its comment keeps the whole label.
  EXPECT_EQ(seq->all("marker")[0]->at("name"), std::string(120, 'x'));
  EXPECT_EQ(seq->all("marker")[0]->at("comment"), std::string(150, 'x'));

  auto empty = parse_xml(to_xml({}, "E"));
  const Node* es = empty->child("xmeml")->child("sequence");
  EXPECT_EQ(es->at("duration"), "0");
  EXPECT_EQ(es->at("media/video/format/samplecharacteristics/height"), "1080");
  EXPECT_TRUE(es->child("media")->child("video")->child("track")->kids.empty());
  EXPECT_EQ(es->child("marker"), nullptr);
}

TEST(ToXml, XmllintAcceptsIt) {
  if (!util::which("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  TempDir d;
  Clip c = worked_clip(1, 3, "caf\xC3\xA9 \"quoted\" <b>");
  mediatest::write_file(d.path() / "s.xml", to_xml({c, worked_clip(5, 6)}, "S & T"));
  util::ProcessOptions o;
  o.timeout_s = 60;
  // With --noout a clean file prints nothing and exits with 0. This checks well-formedness with a
  // second parser, not validity against a DTD.
  auto r = util::run_process({"xmllint", "--noout", (d.path() / "s.xml").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --- EDL --------------------------------------------------------------------------------------

struct Event {
  std::string num, reel, channels, cut, src_in, src_out, rec_in, rec_out;
};

Event parse_event(const std::string& line) {
  // Fixed columns (1-based): number 1-3, reel 6-7, channels 15-19, C at 21, timecodes 30, 42,
  // 54, 66, each 11 wide.
  auto col = [&](size_t from, size_t width) { return line.substr(from - 1, width); };
  return {col(1, 3), col(6, 2), col(15, 5), col(21, 1), col(30, 11), col(42, 11), col(54, 11), col(66, 11)};
}

std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2) out.push_back(text.substr(at, nl - at));
  // Whatever follows the last CR LF is not returned as a line, so this check is what reveals an
  // unterminated end.
  EXPECT_EQ(at, text.size()) << "the text ends with CR LF";
  return out;
}

TEST(ToEdl, WorkedExampleColumnsAndLines) {
  Clip a = worked_clip(10.0, 12.5, "a door opens");
  Clip b = worked_clip(30.0, 31.0);
  b.tc_start.reset();
  b.path = "/m/b.mov";
  Clip c = worked_clip(3.0, 4.0);
  c.fps = 25;
  c.tc_start.reset();
  c.has_audio = false;
  const std::string edl = to_edl({a, b, c}, "Caf\xC3\xA9 test");
  for (size_t i = 0; i < edl.size(); ++i) {
    if (edl[i] == '\n') {
      EXPECT_TRUE(i > 0 && edl[i - 1] == '\r');
    }
  }
  auto lines = split_crlf(edl);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "TITLE: Caf test");
  EXPECT_EQ(lines[1], "FCM: NON-DROP FRAME");
  EXPECT_EQ(lines[2], "");
  // Source times add the file's start timecode: 86400 + 240 is 01:00:10:00 and 86400 + 300 is
  // 01:00:12:12. Record times count from zero, and 60 frames are 00:00:02:12.
  EXPECT_EQ(lines[3], "001  AX       AA/V  C        01:00:10:00 01:00:12:12 00:00:00:00 00:00:02:12");
  EXPECT_EQ(lines[4], "* FROM CLIP NAME: Ep 01.mkv");
  EXPECT_EQ(lines[5], "* SOURCE FILE: D:\\Shows\\Ep 01.mkv");
  EXPECT_EQ(lines[6], "* COMMENT: a door opens");
  EXPECT_EQ(lines[7], "");
  Event e2 = parse_event(lines[8]);
  EXPECT_EQ(e2.num, "002");
  EXPECT_EQ(e2.reel, "AX");
  EXPECT_EQ(e2.channels, "AA/V ");
  EXPECT_EQ(e2.cut, "C");
  // Without a start timecode the source counts from zero: frame 719 is 29 * 24 + 23.
  EXPECT_EQ(e2.src_in, "00:00:29:23");
  EXPECT_EQ(e2.src_out, "00:00:30:23");
  EXPECT_EQ(e2.rec_in, "00:00:02:12");
  EXPECT_EQ(e2.rec_out, "00:00:03:12");
  EXPECT_EQ(lines[11], "");  // no COMMENT without a label
  Event e3 = parse_event(lines[12]);
  EXPECT_EQ(e3.channels, "V    ");
  // This file runs at 25, but its source times count at the list's rate: 3 s are 71.93 frames,
  // rounded to 72, which is 3 seconds flat at 24.
  EXPECT_EQ(e3.src_in, "00:00:03:00");
  EXPECT_EQ(e3.src_out, "00:00:04:00");
}

TEST(ToEdl, TitlesAudioOffEmptyAndLongLists) {
  EXPECT_EQ(to_edl({}, ""), "TITLE: Export\r\nFCM: NON-DROP FRAME\r\n");
  // Characters outside ASCII are dropped from titles. Nothing remains here, so the fallback
  // applies after the filtering, not just to an empty title.
  EXPECT_EQ(to_edl({}, "\xC3\xA9\xC3\xA9"), "TITLE: Export\r\nFCM: NON-DROP FRAME\r\n");
  EXPECT_EQ(split_crlf(to_edl({}, std::string(90, 'n')))[0], "TITLE: " + std::string(70, 'n'));
  auto lines = split_crlf(to_edl({worked_clip(1, 2)}, "x", false));
  EXPECT_EQ(parse_event(lines[3]).channels, "V    ");
  // A label or path with a line break stays on its comment line.
  Clip evil = worked_clip(1, 2, "x\r\n002  AX       V     C        00:00:00:00");
  lines = split_crlf(to_edl({evil}, "x"));
  // Three header lines, the event and its three comments make seven. A leaked line break would add
  // more; the blank line comes between events, not after the last.
  EXPECT_EQ(lines.size(), 7u);
  std::vector<Clip> many(1000, worked_clip(0, 0.05));
  lines = split_crlf(to_edl(many, "x"));
  // An unlabelled clip takes four lines with its blank separator, so event 1000 is at 3 + 999 * 4.
  // Its number is four digits wide and pushes the columns after it, so parse_event does not fit
  // this line.
  EXPECT_EQ(lines[3 + 999 * 4].substr(0, 6), "1000  ");
}

// Sound-only files go on the audio track with their own channel count and read A in the EDL;
// a file of another rate than the list's gets a comment naming both rates.
TEST(Exports, SoundOnlyFilesAndForeignRates) {
  struct Case {
    const char* what;
    // A width that is missing and a width of 0 both mean that the file has no pictures.
    std::optional<int> width;
    // With no channel count given, two channels are expected in the XML.
    std::optional<int> channels;
    double fps;
    bool video_item;
    bool audio_item;
    std::string channelcount;
    std::string edl_channels;
    std::string rate_line;  // the line after SOURCE FILE
  };
  const Case cases[] = {
      {"sound-only mono", std::nullopt, 1, 23.976, false, true, "1", "A    ", ""},
      {"sound-only stereo", 0, 2, 23.976, false, true, "2", "A    ", ""},
      {"pictures and sound", 1920, 6, 23.976, true, true, "6", "AA/V ", ""},
      {"25 fps in a 24 fps list", 1920, std::nullopt, 25.0, true, true, "2", "AA/V ",
       "* FRAME RATE: LIST AT 24 FPS, FILE AT 25 FPS"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Clip lead = worked_clip(0, 1);
    lead.fps = k.fps == 25.0 ? 24.0 : k.fps;
    lead.path = "/m/lead.mov";
    Clip c = worked_clip(10.0, 12.5);
    c.width = k.width;
    c.channels = k.channels;
    c.fps = k.fps;
    std::vector<Clip> clips = {lead, c};
    if (k.fps == 25.0) clips.push_back(lead);  // two 24 fps clips make the list's rate 24

    auto doc = parse_xml(to_xml(clips, "S"));
    const Node* media = doc->child("xmeml")->child("sequence")->child("media");
    auto ids = [](const Node* track) {
      std::map<std::string, const Node*> m;
      // Items are looked up by id because the number in the id is the clip's place in the list,
      // not on its track: a sound-only second clip is a2 although the video track holds v1 alone.
      for (const Node* it : track->all("clipitem")) m[it->attrs.at("id")] = it;
      return m;
    };
    auto v = ids(media->child("video")->child("track"));
    auto a = ids(media->child("audio")->child("track"));
    EXPECT_EQ(v.count("clipitem-v2"), k.video_item ? 1u : 0u);
    // ASSERT stops here because the lookup on the next line would throw for a missing id.
    ASSERT_EQ(a.count("clipitem-a2"), k.audio_item ? 1u : 0u);
    const Node* item = a.at("clipitem-a2");
    EXPECT_EQ(item->at("start"), "24");
    // Links tie a picture item to its sound item; a sound-only clip has no partner and so no
    // links.
    EXPECT_EQ(item->all("link").size(), k.video_item ? 2u : 0u);
    // The full file description sits in the first item that uses the file, which is the audio item
    // when there is no video one.
    const Node* full = k.video_item ? v.at("clipitem-v2") : item;
    EXPECT_EQ(full->at("file/media/audio/channelcount"), k.channelcount);
    EXPECT_EQ(full->child("file")->child("media")->child("video") != nullptr, k.video_item);

    auto lines = split_crlf(to_edl(clips, "S"));
    ASSERT_GE(lines.size(), 10u);
    Event e = parse_event(lines[7]);
    EXPECT_EQ(e.num, "002");
    EXPECT_EQ(e.channels, k.edl_channels);
    EXPECT_EQ(lines[9], "* SOURCE FILE: D:\\Shows\\Ep 01.mkv");
    EXPECT_EQ(lines.size() > 10 ? lines[10] : "", k.rate_line);
    // The list's own clip carries no rate line: its lines are exactly as before.
    EXPECT_EQ(lines[6], "");
  }
}

}  // namespace
}  // namespace reelkit::media
