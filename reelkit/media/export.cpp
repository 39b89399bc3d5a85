/*
 * Turns a list of clips into two kinds of edit list, an xmeml document and a CMX 3600 EDL, and
 * holds the time, name and path helpers that go with them. Both writers choose one rate for the
 * whole list, convert seconds to frames at that rate and lay the clips end to end with a running
 * frame position. The XML is built as an element tree first and turned into text in one pass at
 * the end; the EDL is gathered as lines. No function keeps state between calls, and only the
 * search for a free file name looks at the file system.
 */
#include "reelkit/media/export.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "reelkit/util/text.h"

namespace reelkit::media {

namespace fs = std::filesystem;

// Each row pairs the decimal rate a file reports with its whole-number timebase and NTSC flag:
// 29.97 is timebase 30 with the flag set, 30.0 the same timebase without it.
const std::vector<StandardRate> RATES = {
    {23.976, {24, true}}, {24.0, {24, false}},  {25.0, {25, false}},  {29.97, {30, true}},
    {30.0, {30, false}},  {47.952, {48, true}}, {48.0, {48, false}},  {50.0, {50, false}},
    {59.94, {60, true}},  {60.0, {60, false}},  {119.88, {120, true}}, {120.0, {120, false}},
};

long long Rate::frames(double seconds) const { return util::round_to_int(seconds * fps()); }

// Snaps a measured rate to the nearest row of RATES if it lies within 0.05: 23.98 is 0.004 from
// 23.976 and 0.02 from 24, so it becomes timebase 24 with the NTSC flag. Other rates are rounded
// to a whole timebase without the flag, so 15.2 gives 15.
Rate rate_of(std::optional<double> fps) {
  // The comparison is negated so that NaN, which fails every comparison, takes the default along
  // with zero and negative rates.
  if (!fps || !(*fps > 0.0) || !std::isfinite(*fps)) return DEFAULT_RATE;
  const StandardRate* best = &RATES.front();
  for (const auto& row : RATES)
    if (std::fabs(row.nominal - *fps) < std::fabs(best->nominal - *fps)) best = &row;
  if (std::fabs(best->nominal - *fps) < 0.05) return best->rate;
  long long tb = util::round_to_int(*fps);
  // A timebase is an int; rates beyond it are not frame rates of any file.
  if (tb > 1000000) tb = 1000000;
  // A rate such as 0.3 rounds to 0; the lower bound of 1 keeps the timebase usable as a divisor.
  return Rate{static_cast<int>(std::max(1LL, tb)), false};
}

// Takes the rate most clips share. A clip of unknown rate votes for DEFAULT_RATE, because rate_of
// maps it there.
Rate sequence_rate(const std::vector<Clip>& clips) {
  if (clips.empty()) return DEFAULT_RATE;
  std::vector<std::pair<Rate, int>> counts;  // in order of first meeting
  for (const auto& c : clips) {
    Rate r = rate_of(c.fps);
    bool found = false;
    for (auto& [rate, n] : counts)
      if (rate == r) {
        ++n;
        found = true;
        break;
      }
    if (!found) counts.push_back({r, 1});
  }
  const std::pair<Rate, int>* best = &counts.front();
  // The strict comparison leaves a tie with the rate met first: clips at 25, 24, 24 and 25 give
  // 25.
  for (const auto& entry : counts)
    if (entry.second > best->second) best = &entry;
  return best->first;
}

// A missing end, or one not after the start, is replaced by DEFAULT_SEC of material. A duration of
// zero counts as unknown and limits nothing.
std::pair<double, double> clip_range(double start, std::optional<double> end, std::optional<double> duration) {
  start = std::max(0.0, start);
  double e = (end && *end > start) ? *end : start + DEFAULT_SEC;
  if (duration && *duration != 0.0) {
    e = std::min(e, *duration);
    // Keeps at least 0.1 s when the start lies at or past the end of the file: start 10, end 20
    // and duration 8 give 7.9 to 8. A file shorter than 0.1 s starts at 0.
    start = std::min(start, std::max(0.0, e - 0.1));
  }
  return {start, e};
}

// Counts without dropping frame numbers: 90061 frames at timebase 25 are 3602 s and 11 frames,
// written 01:00:02:11. Hours do not wrap at 24, and negative counts are written as zero.
std::string timecode(long long frames, int timebase) {
  if (timebase < 1) timebase = 1;
  if (frames < 0) frames = 0;
  long long ff = frames % timebase;
  long long s = frames / timebase;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60, ff);
  return buf;
}

// The inverse of timecode for text from a file; missing or malformed text gives 0, the same as a
// file that starts at zero. The separator before the frames may be a colon, semicolon or dot and
// does not change the count: 01:00:00:00 at timebase 25 is 90000.
long long tc_frames(const std::optional<std::string>& tc, int timebase) {
  static const util::Regex pattern(R"((\d+):(\d+):(\d+)[:;.](\d+))");
  std::string text = util::strip(tc.value_or(""));
  auto m = pattern.fullmatch(text);
  if (!m) return 0;
  long long parts[4];
  for (int i = 0; i < 4; ++i) {
    auto v = util::py_int(util::ascii_digits(m->str(i + 1)));
    // Groups too long for a 64-bit count are no timecode any file carries.
    if (!v || m->str(i + 1).size() > 12) return 0;
    parts[i] = *v;
  }
  return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * timebase + parts[3];
}

// Splits at both kinds of slash whatever the platform, so a Windows path gives its last component
// on Linux too.
std::string file_name(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string path_url(const std::string& path) {
  std::string p = path;
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://localhost";
  // The bytes are taken unsigned because the high half indexes the hex table; a signed byte of a
  // non-ASCII letter would give a negative index.
  for (unsigned char ch : p) {
    // isalnum follows the C locale and may accept bytes above ASCII, so the second test makes sure
    // those are escaped.
    bool plain = std::isalnum(ch) && ch < 0x80;
    if (plain || ch == '_' || ch == '.' || ch == '-' || ch == '~' || ch == '/' || ch == ':') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string safe_name(const std::string& name, size_t most, const std::string& fallback) {
  std::u32string kept;
  for (char32_t ch : util::to_u32(util::utf8_replace(name))) {
    if (ch <= 0x1F) continue;
    if (std::u32string_view(U"<>:\"/\\|?*").find(ch) != std::u32string_view::npos) continue;
    kept += ch;
  }
  size_t a = 0, b = kept.size();
  auto trimmed = [](char32_t ch) { return ch == U' ' || ch == U'.'; };
  while (a < b && trimmed(kept[a])) ++a;
  while (b > a && trimmed(kept[b - 1])) --b;
  // `most` counts code points, not bytes; the byte limit is applied separately below.
  kept = kept.substr(a, std::min<size_t>(b - a, most));
  // File systems here limit a name to 255 bytes, not characters: 80 emoji are 320 bytes. Leave
  // room for the longest tail a caller adds (a span, " vocals", a counter, a temporary suffix).
  constexpr size_t MOST_BYTES = 200;
  std::string out = util::from_u32(kept);
  // Removes whole code points and encodes again, so a multi-byte character is never split: 80
  // emoji of 4 bytes each shrink to 50, exactly 200 bytes.
  while (out.size() > MOST_BYTES) {
    kept.pop_back();
    out = util::from_u32(kept);
  }
  return kept.empty() ? fallback : out;
}

// Tries the plain name, then "stem (2)", "stem (3)" and so on up to FREE_NAME_TRIES. It creates
// nothing, so the answer holds for the moment of the check.
fs::path free_path(const fs::path& folder, const std::string& stem, const std::string& ext) {
  auto taken = [](const fs::path& p) {
    // symlink_status: a dangling link counts as taken, so nothing is ever written through one.
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    // A folder that may not be searched, for one, must not make a name look free, so any error but
    // "not found" is thrown.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("can't look at the file", p, ec);
    return fs::exists(st);
  };
  fs::path candidate = folder / (stem + ext);
  // The system calls take C strings and would stop at a NUL, testing a shorter name than the one
  // returned.
  if (candidate.native().find('\0') != std::string::npos)
    throw fs::filesystem_error("a path can't hold a NUL character", folder, std::make_error_code(std::errc::invalid_argument));
  for (int n = 2; taken(candidate); ++n) {
    if (n > FREE_NAME_TRIES)
      throw fs::filesystem_error("no free file name", folder, std::make_error_code(std::errc::file_exists));
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  return candidate;
}

// ---------------------------------------------------------------------------------------------
// FCP 7 XML

namespace {

// A small element tree, written the way the editors' own samples are laid out: one element per
// line, one space of indentation per level, text elements on one line.
struct Element {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  // Written only for an element without children; none and an empty string both give a
  // self-closing tag.
  std::optional<std::string> text;
  // Owned through pointers so that an element handed out stays put while siblings are added.
  std::vector<std::unique_ptr<Element>> children;

  // Returns the new child, so calls can be chained to go down a level.
  Element& sub(const std::string& t, std::optional<std::string> value = std::nullopt,
               std::vector<std::pair<std::string, std::string>> a = {}) {
    children.push_back(std::make_unique<Element>(Element{t, std::move(a), std::move(value), {}}));
    return *children.back();
  }
  Element& sub(const std::string& t, long long value) { return sub(t, std::to_string(value)); }
  // Has its own name because a bool given to `sub` would convert to long long and be written as 1
  // or 0.
  Element& sub_flag(const std::string& t, bool value) { return sub(t, std::string(value ? "TRUE" : "FALSE")); }
};

// Characters XML 1.0 cannot hold (most C0 controls, lone surrogates cannot occur after
// decoding) are dropped, so a file name or label with one still gives a document every
// parser reads.
std::string xml_clean(const std::string& s) {
  std::string text = util::is_valid_utf8(s) ? s : util::utf8_replace(s);
  std::string out;
  out.reserve(text.size());
  // Filtering byte by byte is enough here: in UTF-8, every byte of a multi-byte character is 0x80
  // or above.
  for (char ch : text) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') continue;
    out += ch;
  }
  // U+FFFE and U+FFFF are not XML characters either.
  for (const char* bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"})
    for (size_t at; (at = out.find(bad)) != std::string::npos;) out.erase(at, 3);
  return out;
}

std::string escape_text(const std::string& s) {
  std::string out;
  for (char ch : xml_clean(s)) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}

// Line breaks and tabs become character references because an XML parser turns literal ones inside
// an attribute into spaces.
std::string escape_attr(const std::string& s) {
  std::string out;
  for (char ch : xml_clean(s)) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '"') out += "&quot;";
    else if (ch == '\n') out += "&#10;";
    else if (ch == '\r') out += "&#13;";
    else if (ch == '\t') out += "&#09;";
    else out += ch;
  }
  return out;
}

void write(const Element& e, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth), ' ');
  out += '<';
  out += e.tag;
  for (const auto& [k, v] : e.attrs) out += " " + k + "=\"" + escape_attr(v) + "\"";
  if (!e.children.empty()) {
    out += ">\n";
    for (const auto& c : e.children) write(*c, depth + 1, out);
    out.append(static_cast<size_t>(depth), ' ');
    out += "</" + e.tag + ">\n";
  } else if (e.text && !e.text->empty()) {
    // Text stays on the line of its tags, since added line breaks or indentation would become part
    // of the value.
    out += ">" + escape_text(*e.text) + "</" + e.tag + ">\n";
  } else {
    out += " />\n";
  }
}

void add_rate(Element& parent, const Rate& r) {
  Element& e = parent.sub("rate");
  e.sub("timebase", r.timebase);
  e.sub_flag("ntsc", r.ntsc);
}

// None passes through as no text, so the element is still written, but empty.
std::optional<std::string> opt_int(const std::optional<int>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

std::string first_chars(const std::string& s, size_t n) {
  std::u32string u = util::to_u32(s);
  return u.size() <= n ? s : util::from_u32(u.substr(0, n));
}

}  // namespace

// Timeline positions (`start`, `end`, markers) are in frames of the sequence rate. `source_frames`
// changes only the `in` and `out` points, which then count in the file's own rate.
std::string to_xml(const std::vector<Clip>& clips, const std::string& name, bool audio, bool source_frames) {
  const Rate rate = sequence_rate(clips);
  bool any_sound = false;
  for (const auto& c : clips) any_sound = any_sound || c.has_audio;
  const bool audio_track = audio && any_sound;

  Element root{"xmeml", {{"version", "4"}}, std::nullopt, {}};
  Element& seq = root.sub("sequence", std::nullopt, {{"id", "sequence-1"}});
  seq.sub("name", name);
  // A placeholder: the total is known only after the loop, which leaves it in `at`, and is filled
  // in through this reference.
  Element& seq_duration = seq.sub("duration", 0LL);
  add_rate(seq, rate);
  Element& media = seq.sub("media");
  Element& video = media.sub("video");
  Element& sc = video.sub("format").sub("samplecharacteristics");
  add_rate(sc, rate);
  std::optional<std::string> width = "1920", height = "1080";
  for (const auto& c : clips)
    if (c.width && *c.width != 0) {
      width = opt_int(c.width);
      height = opt_int(c.height);
      break;
    }
  sc.sub("width", width);
  sc.sub("height", height);
  sc.sub("pixelaspectratio", std::string("square"));
  Element& vtrack = video.sub("track");
  Element* atrack = audio_track ? &media.sub("audio").sub("track") : nullptr;

  // Maps a path to its file id. The first item using a path writes the full file element; later
  // ones refer to it by id alone.
  std::map<std::string, std::string> file_ids;
  std::vector<std::unique_ptr<Element>> markers;
  long long at = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    const Clip& c = clips[i];
    const std::string n = std::to_string(i + 1);
    const long long src_in = rate.frames(c.start);
    // Both ends are rounded before subtracting, and a clip keeps at least one frame: 1.00 s to
    // 1.01 s at 25 fps is frame 25 to 25, which becomes length 1.
    const long long length = std::max(1LL, rate.frames(c.end) - src_in);
    const Rate own = rate_of(c.fps);
    const bool has_duration = c.duration && *c.duration != 0.0;
    const long long total = has_duration ? rate.frames(*c.duration) : src_in + length;
    long long mark_in = src_in, mark_out = src_in + length;
    // For a 50 fps file in a 25 fps sequence, 2 s to 4 s gives in 100 and out 200, while the item
    // still fills 50 timeline frames.
    if (source_frames) {
      mark_in = own.frames(c.start);
      mark_out = own.frames(c.end);
    }
    // A file without pictures belongs on the audio track alone: a video item for it would be an
    // empty picture in the editor's timeline.
    const bool pictures = c.width && *c.width != 0;
    // A clip that fits neither of these cases gets a video item alone, so each clip appears on at
    // least one track.
    const bool audio_only = audio_track && c.has_audio && !pictures;
    const bool two_items = audio_track && c.has_audio && pictures;

    auto item = [&](Element& track, const std::string& kind) {
      const std::string id = std::string("clipitem-") + (kind == "video" ? "v" : "a") + n;
      Element& it = track.sub("clipitem", std::nullopt, {{"id", id}});
      it.sub("name", file_name(c.path));
      it.sub("enabled", std::string("TRUE"));
      it.sub("duration", total);
      add_rate(it, rate);
      it.sub("start", at);
      it.sub("end", at + length);
      it.sub("in", mark_in);
      // Rounding at the file's own rate can put both points on one frame; the out point is kept at
      // least one past the in point.
      it.sub("out", std::max(mark_in + 1, mark_out));
      auto known = file_ids.find(c.path);
      if (known != file_ids.end()) {
        it.sub("file", std::nullopt, {{"id", known->second}});
      } else {
        // Numbered from the table size before the insertion below, so ids start at file-1.
        const std::string fid = "file-" + std::to_string(file_ids.size() + 1);
        file_ids[c.path] = fid;
        Element& f = it.sub("file", std::nullopt, {{"id", fid}});
        f.sub("name", file_name(c.path));
        f.sub("pathurl", path_url(c.path));
        Element& tc = f.sub("timecode");
        add_rate(tc, own);
        const long long start_frame = tc_frames(c.tc_start, own.timebase);
        // Formatted back from the count, so the string and the frame number agree even when the
        // source text was missing or malformed.
        tc.sub("string", timecode(start_frame, own.timebase));
        tc.sub("frame", start_frame);
        tc.sub("displayformat", std::string("NDF"));
        tc.sub("reel").sub("name", std::string(EDL_REEL));
        add_rate(f, own);
        f.sub("duration", has_duration ? own.frames(*c.duration) : total);
        Element& fm = f.sub("media");
        if (c.width && *c.width != 0) {
          Element& fsc = fm.sub("video").sub("samplecharacteristics");
          add_rate(fsc, own);
          fsc.sub("width", opt_int(c.width));
          fsc.sub("height", opt_int(c.height));
        }
        // An unknown or non-positive channel count is written as 2.
        if (c.has_audio)
          fm.sub("audio").sub("channelcount", c.channels && *c.channels > 0 ? static_cast<long long>(*c.channels) : 2LL);
      }
      if (kind == "audio") {
        Element& st = it.sub("sourcetrack");
        st.sub("mediatype", std::string("audio"));
        st.sub("trackindex", 1LL);
      }
      // Both items of a pair carry the same two links, one of them naming the item itself, which
      // ties picture and sound together in the editor.
      if (two_items) {
        for (const char* k : {"video", "audio"}) {
          Element& link = it.sub("link");
          link.sub("linkclipref", std::string("clipitem-") + (std::string(k) == "video" ? "v" : "a") + n);
          link.sub("mediatype", std::string(k));
          link.sub("trackindex", 1LL);
          link.sub("clipindex", static_cast<long long>(i + 1));
        }
      }
    };
    if (!audio_only) item(vtrack, "video");
    // `atrack` is non-null here, since both conditions include `audio_track`.
    if (two_items || audio_only) item(*atrack, "audio");

    if (!c.label.empty()) {
      auto m = std::make_unique<Element>(Element{"marker", {}, std::nullopt, {}});
      m->sub("name", first_chars(c.label, 120));
      m->sub("comment", c.label);
      m->sub("in", at);
      m->sub("out", -1LL);
      markers.push_back(std::move(m));
    }
    at += length;
  }
  seq_duration.text = std::to_string(at);
  // Added only now so that the markers follow the media element within the sequence.
  for (auto& m : markers) seq.children.push_back(std::move(m));

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n";
  write(root, 0, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// CMX 3600 EDL

namespace {

// A comment line ends at the first line break; a label or path holding one would otherwise
// start lines an EDL reader takes for events.
std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  return out;
}

// "23.976", "29.97", "25": the rate as editors name it.
std::string rate_text(const Rate& r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", r.fps());
  std::string t = buf;
  while (t.back() == '0') t.pop_back();
  // The point stops the removal of zeros, so 100.000 becomes "100." and then "100", not "1".
  if (t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

// Each clip becomes one event followed by comment lines. Out points are exclusive: an event's
// record out equals the next event's record in.
std::string to_edl(const std::vector<Clip>& clips, const std::string& name, bool audio) {
  std::string title;
  for (char ch : name)
    if (ch >= 0x20 && ch <= 0x7E) title += ch;
  if (title.size() > 70) title.resize(70);
  if (title.empty()) title = "Export";

  const Rate rate = sequence_rate(clips);
  const int tb = rate.timebase;
  std::vector<std::string> lines = {"TITLE: " + title, "FCM: NON-DROP FRAME", ""};
  long long at = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    const Clip& c = clips[i];
    // The file's start timecode is counted at the list's timebase, as the event times are:
    // 01:00:00:00 at 25 is 90000, and a clip starting at 2 s has its source in at 01:00:02:00.
    const long long offset = tc_frames(c.tc_start, tb);
    const long long src_in = rate.frames(c.start);
    const long long length = std::max(1LL, rate.frames(c.end) - src_in);
    const bool pictures = c.width && *c.width != 0;
    const std::string channels = (audio && c.has_audio) ? (pictures ? "AA/V" : "A") : "V";
    char buf[256];
    std::snprintf(buf, sizeof buf, "%03zu  %s       %-5s C        %s %s %s %s", i + 1, EDL_REEL, channels.c_str(),
                  timecode(offset + src_in, tb).c_str(), timecode(offset + src_in + length, tb).c_str(),
                  timecode(at, tb).c_str(), timecode(at + length, tb).c_str());
    lines.push_back(buf);
    lines.push_back("* FROM CLIP NAME: " + one_line(file_name(c.path)));
    lines.push_back("* SOURCE FILE: " + one_line(c.path));
    // One rate serves the whole list, so a file of another rate is timed at the list's rate;
    // saying so lets the editor find the right frames when relinking.
    const Rate own = rate_of(c.fps);
    // A file of unknown rate gets no note, because its `own` is only the default.
    if (c.fps && own != rate)
      lines.push_back("* FRAME RATE: LIST AT " + rate_text(rate) + " FPS, FILE AT " + rate_text(own) + " FPS");
    if (!c.label.empty()) lines.push_back("* COMMENT: " + one_line(c.label));
    lines.push_back("");
    at += length;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines; the last entry is an empty string, so the text still ends with a
    // line break.
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace reelkit::media
