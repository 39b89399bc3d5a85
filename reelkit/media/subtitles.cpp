/*
 * Turns a media file's subtitles into timed cues, from text tracks inside it and from subtitle
 * files beside it. extract_subtitles drives the work: it sets bitmap streams aside, tries to read
 * several text tracks in one ffmpeg run, falls back to one run per track, then adds the sidecars
 * that find_sidecars matched by name. Bytes read from disk pass through _decode, ffmpeg's standard
 * output is taken as it is, and both end in parse_srt. FFmpeg and file-system errors met while
 * reading a track or sidecar become notes, so one bad source does not cost the others.
 */
#include "reelkit/media/subtitles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/text.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace fs = std::filesystem;

namespace {

using util::Regex;

// Limit for a run that reads one track or sidecar; _tracks_in_one_pass adds 120 per track, so
// three tracks get 300 + 360 = 660.
constexpr double kTrackTimeout = 300;

// Members are initialised in declaration order, so ts must stay above cue, which is built from it.
struct Patterns {
  // One time stamp: hours, minutes, seconds, then one to three digits of fraction.
  std::string ts = R"((\d+):(\d{2}):(\d{2})[,.](\d{1,3}))";
  // Groups 1 to 4 are the start stamp's fields and 5 to 8 the end's; parse_srt relies on this
  // numbering.
  Regex cue{util::py_pattern(ts + R"(\s*-->\s*)" + ts)};
  // Covers markup in angle brackets such as <i> and override blocks in braces such as {\an8}.
  Regex tags{R"(<[^>]*>|\{[^}]*\})"};
  // The middle \s* lets lines holding only spaces, or several blank lines in a row, act as one
  // separator.
  Regex block_sep{util::py_pattern(R"(\r?\n\s*\r?\n)")};
  Regex space_run{util::py_pattern(R"(\s+)")};
};

// The patterns are compiled on the first call and then shared read-only; the language makes that
// first initialisation thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Python's str.splitlines boundaries.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t line_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Kept before next_code_point moves i, so that the line is cut in front of the break even when
    // the break is several bytes long.
    size_t start = i;
    char32_t cp = util::next_code_point(s, i);
    bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
               cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (brk) {
      // CR followed by LF is one break, not two with an empty line between them.
      if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
      lines.emplace_back(s.substr(line_start, start - line_start));
      line_start = i;
    }
  }
  // Text that ends in a break gets no empty last line: "a\nb\n" gives two lines, as does "a\nb".
  if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
  return lines;
}

// The search resumes after the inserted text, so a replacement is not scanned again. The text to
// find must not be empty, or the loop would not end.
std::string remove_all(std::string s, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
  return s;
}

// A bare file name's last extension and the rest, as pathlib splits them.
std::string suffix_of(const std::string& name) {
  // A leading dot or a trailing one starts no extension: ".srt" and "film." both give an empty
  // suffix, while "film.en.srt" gives ".srt".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}
// Drops the last extension only, so "film.en.srt" becomes "film.en" and the language part survives
// for the sidecar matching.
std::string stem_of(const std::string& name) {
  return name.substr(0, name.size() - suffix_of(name).size());
}

// Builds a note text in the form of Python's OSError, such as [Errno 2] No such file or directory:
// 'film.srt'. The path goes through utf8_replace because file names may hold bytes that are not
// UTF-8.
std::string os_error_text(const std::system_error& e, const fs::path& path) {
  return "[Errno " + std::to_string(e.code().value()) + "] " + std::strerror(e.code().value()) +
         ": '" + util::utf8_replace(path.string()) + "'";
}

std::string read_bytes(const fs::path& path) {
  // Cleared first so that an old errno is not reported for this file; if opening fails without
  // setting one, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", path, std::error_code(errno ? errno : EIO, std::system_category()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read", path, std::error_code(EIO, std::system_category()));
  return data;
}

// Strict decoding: an odd length or an unpaired surrogate gives none instead of damaged text,
// which lets _decode go on to the next encoding.
std::optional<std::string> utf16(std::string_view raw, bool little) {
  if (raw.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(raw[i]), b = static_cast<unsigned char>(raw[i + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (size_t i = 0; i < raw.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= raw.size()) return std::nullopt;
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      util::append_utf8(out, u);
    }
  }
  return out;
}

// Only bytes 0x80 to 0x9F need the table, for instance 0x93 becomes U+201C; the other bytes equal
// their code points. The five unassigned bytes become U+FFFD, so no input is refused.
std::string cp1252(std::string_view raw) {
  static const char32_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : raw) util::append_utf8(out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
  return out;
}

// Folder listing cache: (folder, mtime_ns) -> subtitle file names, least recently used first
// out once 512 entries are kept.
class ListingCache {
 public:
  // Hands out a copy, so a later eviction cannot touch the caller's list. Splicing moves the node
  // to the front without invalidating iterators, so index_ stays correct.
  std::optional<std::vector<std::string>> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mu_);
    // The key may already be present when two threads missed on the same folder and both listed
    // it; the later result replaces the earlier one.
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(names);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(names));
    index_[key] = order_.begin();
    if (order_.size() > kMax) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static constexpr size_t kMax = 512;
  // Guards order_ and index_ together. Even get needs it, since a hit reorders the list.
  std::mutex mu_;
  // Front is the most recently used entry, back the next to be dropped.
  std::list<std::pair<std::string, std::vector<std::string>>> order_;
  // Points into order_; each key has exactly one node there, so both containers must change under
  // the same lock.
  std::unordered_map<std::string, std::list<std::pair<std::string, std::vector<std::string>>>::iterator> index_;
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

// Gives labels such as "stream 2 (eng) Signs"; a missing or empty language or title is left out.
std::string track_label(const SubtitleStream& s) {
  std::string label = "stream " + std::to_string(s.index);
  if (s.language && !s.language->empty()) label += " (" + *s.language + ")";
  if (s.title && !s.title->empty()) label += " " + *s.title;
  return label;
}

}  // namespace

std::optional<double> _secs(const std::string& h, const std::string& m, const std::string& s,
                            const std::string& ms) {
  // The fraction is padded on the right because it is a decimal part: "5" means 500 milliseconds,
  // not 5. So 01:02:03,5 gives 3600 + 120 + 3 + 0.5 = 3723.5.
  std::string f = util::ascii_digits(ms);
  while (f.size() < 3) f += '0';
  auto hours = util::py_int(h), minutes = util::py_int(m), seconds = util::py_int(s), milli = util::py_int(f);
  if (!hours || !minutes || !seconds || !milli) return std::nullopt;
  // An hour field of many digits would overflow the sum; such a time is no time at all.
  long long whole = 0, part = 0;
  if (__builtin_mul_overflow(*hours, 3600LL, &whole) || __builtin_mul_overflow(*minutes, 60LL, &part) ||
      __builtin_add_overflow(whole, part, &whole) || __builtin_add_overflow(whole, *seconds, &whole))
    return std::nullopt;
  return static_cast<double>(whole) + static_cast<double>(*milli) / 1000.0;
}

// Splits the text at blank lines and takes at most one cue from each block. Blocks without a
// timing line, such as a WebVTT header, fall away, which is how the reader copes with foreign
// content without failing.
std::vector<Cue> parse_srt(std::string_view input) {
  const Patterns& p = patterns();
  // Lone CR line ends would otherwise leave the whole file one block (one cue at most).
  std::string text = util::normalize_newlines(remove_all(std::string(input), "\xEF\xBB\xBF", ""));
  std::vector<Cue> cues;
  for (const std::string& raw_block : p.block_sep.split(text)) {
    std::vector<std::string> lines = split_lines(util::strip_view(raw_block));
    size_t timing = lines.size();
    std::optional<Regex::Match> m;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first line that contains a timing wins, wherever it stands, so the cue number above it
      // may be missing; lines before it are ignored, and text after the stamps on the same line is
      // not used.
      if ((m = p.cue.search(lines[i]))) {
        timing = i;
        break;
      }
    }
    if (!m) continue;
    std::string joined;
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      std::string line = p.tags.sub(lines[i], "");
      // This is a backslash followed by N, the line break of ASS subtitles, not a newline:
      // "Hello\Nworld" becomes "Hello world".
      line = std::string(util::strip_view(remove_all(line, "\\N", " ")));
      if (i > timing + 1) joined += ' ';
      joined += line;
    }
    std::string cleaned(util::strip_view(p.space_run.sub(joined, " ")));
    // A cue that held only tags or spaces is dropped here, which keeps the promise that a cue's
    // text is never empty.
    if (cleaned.empty()) continue;
    auto start = _secs(m->str(1), m->str(2), m->str(3), m->str(4));
    auto end = _secs(m->str(5), m->str(6), m->str(7), m->str(8));
    // An unusable stamp costs this cue alone; the blocks after it are still read.
    if (!start || !end) continue;
    cues.push_back(Cue{*start, *end, std::move(cleaned)});
  }
  return cues;
}

std::string _decode(std::string_view raw) {
  // UTF-16 is taken only on evidence: a byte-order mark, or NUL bytes that fall mostly on
  // one side of each code unit. Trying it blindly turns every even-length Windows-1252 file
  // into CJK text.
  if (raw.size() >= 2) {
    auto b0 = static_cast<unsigned char>(raw[0]), b1 = static_cast<unsigned char>(raw[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      // The mark itself is cut off before decoding. If the rest is not valid UTF-16, the checks
      // below still get their turn.
      if (auto t = utf16(raw.substr(2), b0 == 0xFF)) return *t;
    }
  }
  size_t nul_even = 0, nul_odd = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') (i % 2 ? nul_odd : nul_even)++;
  // Text in UTF-16 has a NUL in the high byte of every ASCII character (timings, numbers);
  // a stray NUL in a UTF-8 or Windows-1252 file is no such pattern.
  const size_t units = raw.size() / 2;
  const size_t major = std::max(nul_even, nul_odd), minor = std::min(nul_even, nul_odd);
  // Asks for at least one NUL per ten code units and at most a quarter as many on the other side.
  // With 1000 bytes (500 units), 50 NULs at odd offsets and 12 at even ones pass, as 500 >= 500
  // and 48 <= 50; with 13 at even ones, 52 > 50 fails.
  if (major > 0 && major * 10 >= units && minor * 4 <= major) {
    // Little-endian text stores the low byte first, so the zero high bytes of ASCII characters
    // fall on odd offsets.
    if (auto t = utf16(raw, nul_odd > nul_even)) return *t;
  }
  std::string_view body = raw;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // Must be tried before Windows-1252, which accepts any bytes and would turn accented UTF-8
  // letters into wrong characters.
  if (util::is_valid_utf8(body)) return std::string(body);
  return cp1252(raw);
}

// Converts one subtitle stream to SRT on ffmpeg's standard output. Without an index no -map is
// given and ffmpeg chooses the stream itself, which suits a sidecar file.
std::string _ffmpeg_to_srt(const fs::path& path, const std::string& ffmpeg,
                           std::optional<long long> stream_index) {
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error"};
  for (auto& a : input_args(path.string())) cmd.push_back(a);
  if (stream_index) {
    cmd.emplace_back("-map");
    cmd.push_back("0:" + std::to_string(*stream_index));
  }
  for (const char* a : {"-f", "srt", "-"}) cmd.emplace_back(a);
  return run(cmd, kTrackTimeout).out;
}

std::vector<std::pair<long long, std::string>> _tracks_in_one_pass(
    const fs::path& media, const std::string& ffmpeg, const std::vector<long long>& indices,
    const fs::path& work_dir) {
  // The random part keeps calls that share a work folder at the same time out of each other's
  // files.
  fs::path folder = work_dir / ("subs-" + util::uuid4().substr(0, 8));
  fs::create_directories(folder);
  // Removes the folder on return and also when run or read_bytes throws. The error_code form of
  // remove_all is used because an exception leaving a destructor would end the program.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{folder};

  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-y"};
  for (auto& a : input_args(media.string())) cmd.push_back(a);
  // ffmpeg applies output options to the next output file, so each track repeats its own group:
  // index 3 adds -map 0:3 -f srt and a path ending in 3.srt.
  for (long long i : indices) {
    for (std::string a : {std::string("-map"), "0:" + std::to_string(i), std::string("-f"),
                          std::string("srt"), (folder / (std::to_string(i) + ".srt")).string()})
      cmd.push_back(std::move(a));
  }
  run(cmd, kTrackTimeout + 120.0 * static_cast<double>(indices.size()));

  std::vector<std::pair<long long, std::string>> texts;
  for (long long i : indices) {
    fs::path out = folder / (std::to_string(i) + ".srt");
    std::error_code ec;
    // A track without an output file is left out rather than failing the batch; extract_subtitles
    // then reads that one alone. The texts must be loaded here, before the folder is removed.
    if (fs::is_regular_file(out, ec)) texts.emplace_back(i, _decode(read_bytes(out)));
  }
  return texts;
}

std::vector<std::string> _subtitle_files_in(const std::string& folder, int64_t mtime_ns) {
  // A path cannot contain NUL, so folder and time cannot run together into an ambiguous key. A
  // changed folder gets a new key, and its old entry simply ages out of the cache.
  const std::string key = folder + '\0' + std::to_string(mtime_ns);
  if (auto hit = listing_cache().get(key)) return *hit;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    std::string name = it->path().filename().string();
    if (SIDECAR_EXTS.count(util::lower(suffix_of(name)))) names.push_back(name);
  }
  // A listing that broke off midway is discarded, so a partial set of names is not passed on.
  if (ec) names.clear();
  listing_cache().put(key, names);
  return names;
}

// Matches without regard to case, and the name must be equal or go on with a dot: for "Film.mkv"
// both "film.srt" and "Film.en.srt" count, "Film2.srt" does not.
std::vector<fs::path> find_sidecars(const fs::path& media) {
  std::string stem = util::lower(stem_of(media.filename().string()));
  fs::path folder = media.parent_path();
  // A bare file name has an empty parent, which stat cannot examine, so "." is listed instead; the
  // returned paths are still joined to the empty folder and stay bare names.
  const std::string listed = folder.empty() ? "." : folder.string();
  struct stat st {};
  if (::stat(listed.c_str(), &st) != 0) return {};
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::vector<std::string> kept;
  for (const auto& name : _subtitle_files_in(listed, mtime_ns)) {
    std::string s = util::lower(stem_of(name));
    if (s == stem || s.rfind(stem + ".", 0) == 0) kept.push_back(name);
  }
  // Directory order is arbitrary, so names are sorted without regard to case to give a steady
  // track order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return util::lower(a) < util::lower(b); });
  std::vector<fs::path> out;
  for (const auto& k : kept) out.push_back(folder / k);
  return out;
}

// Takes the first dotted part after the media name: for "Film.mkv" and "Film.en.forced.srt" the
// rest is ".en.forced" and the result "en". It checks two or three letters, not a list of known
// languages.
std::optional<std::string> _sidecar_language(const fs::path& media, const fs::path& sidecar) {
  // File names are bytes; both are read the same way so that the media stem still measures
  // the sidecar's prefix.
  std::string media_stem = stem_of(util::utf8_replace(media.filename().string()));
  std::string rest = stem_of(util::utf8_replace(sidecar.filename().string()));
  rest = rest.substr(util::code_point_offset(rest, util::char_count(media_stem)));
  size_t b = rest.find_first_not_of('.');
  // Nothing but dots is left when the sidecar has just the media file's name, so no language can
  // be told.
  if (b == std::string::npos) return std::nullopt;
  rest = util::lower(rest.substr(b, rest.find_last_not_of('.') - b + 1));
  std::string tag = rest.substr(0, rest.find('.'));
  size_t n = util::char_count(tag);
  if (n < 2 || n > 3) return std::nullopt;
  // Letters only: \w would also take number signs such as the superscript two.
  static const Regex letters(R"(\p{L}+)");
  if (!letters.fullmatch(tag)) return std::nullopt;
  return tag;
}

std::pair<std::vector<SubtitleTrack>, std::vector<std::string>> extract_subtitles(
    const fs::path& media, const std::vector<SubtitleStream>& streams, const std::string& ffmpeg,
    const std::optional<fs::path>& work_dir) {
  std::vector<SubtitleTrack> tracks;
  std::vector<std::string> notes;

  // Pointers into the caller's streams, which outlive this call; the order is kept and decides the
  // order of the tracks.
  std::vector<const SubtitleStream*> text_streams;
  for (const auto& s : streams) {
    if (s.is_text()) {
      text_streams.push_back(&s);
    } else {
      notes.push_back("stream " + std::to_string(s.index) + ": bitmap subtitles (" +
                      s.codec.value_or("None") + ") need OCR; skipped");
    }
  }

  std::vector<std::pair<long long, std::string>> pre_read;
  // With a single track a shared run would save nothing.
  if (work_dir && text_streams.size() >= 2) {
    std::vector<long long> indices;
    for (auto* s : text_streams) indices.push_back(s->index);
    try {
      // If this throws, pre_read stays empty, and the loop below then reads each track in its own
      // run.
      pre_read = _tracks_in_one_pass(media, ffmpeg, indices, *work_dir);
    } catch (const FFmpegError& e) {
      notes.push_back(std::string("reading all tracks at once failed (") + e.what() + "); one at a time");
    } catch (const fs::filesystem_error& e) {
      notes.push_back("reading all tracks at once failed (" + os_error_text(e, e.path1()) + "); one at a time");
    }
  }

  for (auto* s : text_streams) {
    std::string srt;
    // Looked up by stream index, not position, because tracks that produced no file are absent
    // from pre_read.
    auto hit = std::find_if(pre_read.begin(), pre_read.end(), [&](const auto& kv) { return kv.first == s->index; });
    if (hit != pre_read.end()) {
      srt = hit->second;
    } else {
      try {
        srt = _ffmpeg_to_srt(media, ffmpeg, s->index);
      } catch (const FFmpegError& e) {
        notes.push_back("stream " + std::to_string(s->index) + ": " + e.what());
        continue;
      }
    }
    tracks.push_back(SubtitleTrack{track_label(*s), s->language, parse_srt(srt)});
  }

  for (const auto& sidecar : find_sidecars(media)) {
    // The name becomes a stored label: file names may hold any bytes, labels are UTF-8.
    const std::string name = util::utf8_replace(sidecar.filename().string());
    try {
      struct stat st {};
      // Checked again here because the file may have gone since the folder was listed, and names
      // can come from the cache.
      if (::stat(sidecar.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot examine", sidecar, std::error_code(errno, std::system_category()));
      // Tested before the content is read or given to ffmpeg, so a huge file is not loaded into
      // memory; a file of exactly the limit is still accepted.
      if (st.st_size > MAX_SIDECAR_BYTES) {
        notes.push_back(name + ": too large; skipped");
        continue;
      }
      // SRT files are decoded here, where the encoding can be worked out from the bytes; the other
      // formats need ffmpeg to convert them to SRT first.
      std::string text = util::lower(suffix_of(name)) == ".srt" ? _decode(read_bytes(sidecar))
                                                               : _ffmpeg_to_srt(sidecar, ffmpeg);
      tracks.push_back(SubtitleTrack{name, _sidecar_language(media, sidecar), parse_srt(text)});
    } catch (const FFmpegError& e) {
      notes.push_back(name + ": " + e.what());
    } catch (const fs::filesystem_error& e) {
      notes.push_back(name + ": " + os_error_text(e, e.path1()));
    }
  }
  return {std::move(tracks), std::move(notes)};
}

}  // namespace reelkit::media
