/*
 * Runs ffprobe as a child program and turns its JSON report into plain records. Control goes from
 * probe, which builds the command and decodes the output, to parse_ffprobe, which picks the
 * picture stream, then the timecode, the audio and subtitle streams, and lastly the file-wide
 * facts. The small helpers beneath them decide what counts as missing and what is refused: a
 * missing text or fact mostly becomes an empty optional, while a number that can't be converted
 * ends the whole parse with ProbeError. The only lasting objects are constant empty JSON values,
 * so calls share nothing that changes.
 */
#include "reelkit/media/probe.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/text.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

using util::json;

// The table in reasons.cpp looks for these words, lower-cased and without the colon, to report a
// damaged file, so a new wording here must be matched there.
const char* const kUnreadable = "unreadable ffprobe output: ";

// ffprobe's report leaves out, or zeroes, what it does not know; "given" is what counts.
bool given(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  const json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only emptiness counts for text: "0" and "0.000000" are given, while the number 0 is not.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_object() || v.is_array()) return !v.empty();
  return true;
}

// Hands back a reference, either into obj or to one shared empty object, so obj must outlive the
// result. A missing member and one of the wrong type look the same to callers, who can look up
// tags without checking first.
const json& member_or_empty(const json& obj, const char* key) {
  static const json empty_object = json::object();
  if (!given(obj, key)) return empty_object;
  const json& v = obj.at(key);
  return v.is_object() ? v : empty_object;
}

// The member as text when it is text; none when absent or null.
std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Text goes in single quotes with nothing escaped; it is meant for error messages, not for parsing
// again.
std::string repr(const json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return util::py_dumps(v);
}

// Takes a JSON number or text holding one, as ffprobe writes durations as strings such as
// "12.480000". Booleans are refused here, though to_int accepts them.
double to_float(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = util::py_float(v.get_ref<const std::string&>())) return *d;
    throw ProbeError(std::string(kUnreadable) + "could not convert string to float: " + repr(v));
  }
  throw ProbeError(std::string(kUnreadable) + "float() argument must be a string or a number");
}

// Stream numbers, sizes and rates are 64-bit here; a report whose number does not fit (a
// damaged or hostile report: "index": 1e300, "width": 1e19) is refused, never wrapped.
[[noreturn]] void out_of_range(const json& v) {
  throw ProbeError(std::string(kUnreadable) + "number out of range: " + repr(v));
}

// Converts by the JSON type it finds. The unsigned test comes before the integer one because the
// JSON library counts unsigned values as integers too, and one above 9223372036854775807 would
// turn negative if read as signed.
long long to_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<long long>::max())) out_of_range(v);
    return static_cast<long long>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Must come before the range test: NaN compares false with both limits and would slip through
    // to the cast.
    if (!std::isfinite(d)) throw ProbeError(std::string(kUnreadable) + "cannot convert float to integer");
    // Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2.
    d = std::trunc(d);
    // 2^63 is exact in a double; anything at or beyond it does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) out_of_range(v);
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    if (auto n = util::py_int(v.get_ref<const std::string&>())) return *n;
    throw ProbeError(std::string(kUnreadable) + "invalid literal for int() with base 10: " + repr(v));
  }
  throw ProbeError(std::string(kUnreadable) + "int() argument must be a string or a number");
}

// Stricter than to_int: an index written as text is refused, even "1". A missing one is an error
// rather than 0, since 0 is a real stream's number.
long long stream_index(const json& stream) {
  auto it = stream.find("index");
  if (it == stream.end()) throw ProbeError(std::string(kUnreadable) + "'index'");
  if (!it->is_number()) throw ProbeError(std::string(kUnreadable) + "stream index is not a number");
  return to_int(*it);
}

// Unknown values are written as null, not left out, so the entries of a list all have the same
// keys.
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json optional_int(const std::optional<long long>& n) { return n ? json(*n) : json(nullptr); }

}  // namespace

bool SubtitleStream::is_text() const {
  // A stream without a codec becomes "", which matches no entry and so doesn't count as text.
  const std::string name = codec.value_or("");
  for (const char* c : TEXT_SUBTITLE_CODECS)
    if (name == c) return true;
  return false;
}

std::string ProbeResult::streams_json() const {
  // Made an array explicitly because a default json value is null; a file without audio must give
  // [] here.
  json audio = json::array();
  for (const auto& a : audio_streams) {
    json o = json::object();
    o["index"] = a.index;
    o["codec"] = optional_text(a.codec);
    o["channels"] = a.channels;
    o["layout"] = optional_text(a.layout);
    o["sample_rate"] = optional_int(a.sample_rate);
    o["language"] = optional_text(a.language);
    o["title"] = optional_text(a.title);
    o["default"] = a.default_;
    audio.push_back(std::move(o));
  }
  json subtitle = json::array();
  for (const auto& s : subtitle_streams) {
    json o = json::object();
    o["index"] = s.index;
    o["codec"] = optional_text(s.codec);
    o["language"] = optional_text(s.language);
    o["title"] = optional_text(s.title);
    o["default"] = s.default_;
    o["forced"] = s.forced;
    subtitle.push_back(std::move(o));
  }
  json root = json::object();
  root["audio"] = std::move(audio);
  root["subtitle"] = std::move(subtitle);
  return util::py_dumps(root);
}

std::optional<double> _parse_rate(const std::optional<std::string>& rate) {
  if (!rate || rate->empty() || *rate == "0/0") return std::nullopt;
  const std::string& r = *rate;
  size_t slash = r.find('/');
  std::string num = r.substr(0, slash);
  std::string den = slash == std::string::npos ? "" : r.substr(slash + 1);
  auto n = util::py_float(num);
  // A rate without a slash, or with nothing after it, is divided by 1, so "25" gives 25.0.
  auto d = den.empty() ? std::optional<double>(1.0) : util::py_float(den);
  if (!n || !d || *d == 0.0) return std::nullopt;
  return util::round_half_even(*n / *d, 3);
}

std::optional<std::string> _lang(const json& tags) {
  std::string raw = given(tags, "language") && tags.at("language").is_string()
                        ? tags.at("language").get<std::string>()
                        : std::string();
  // Trimming and lower-casing come before the test, so " UND " is dropped and "ENG" is kept as
  // "eng".
  std::string v = util::lower(util::strip(raw));
  if (v.empty() || v == "und" || v == "unknown") return std::nullopt;
  return v;
}

ProbeResult parse_ffprobe(const json& data) {
  static const json empty_array = json::array();
  const json& streams =
      data.is_object() && data.contains("streams") && data.at("streams").is_array()
          ? data.at("streams")
          : empty_array;
  // This is a copy, as one branch makes a temporary, and ftags points into it, so it has to stay
  // alive to the end of the function. The streams above are only referred to, not copied.
  const json fmt = data.is_object() && data.contains("format") && data.at("format").is_object()
                       ? data.at("format")
                       : json::object();
  const json& ftags = member_or_empty(fmt, "tags");

  // Points into the caller's report at the first real picture stream and stays null when there is
  // none.
  const json* video = nullptr;
  for (const auto& s : streams) {
    if (!s.is_object()) continue;
    if (text_of(s, "codec_type") != "video") continue;
    const json& disp = member_or_empty(s, "disposition");
    // Cover art is reported as a video stream; skipping it keeps a song with a cover from gaining
    // a width and so passing has_video.
    if (given(disp, "attached_pic")) continue;
    video = &s;
    break;
  }

  ProbeResult r;
  // The container's own timecode wins; otherwise the first stream of whatever type that has one
  // supplies it, so data streams count too.
  if (given(ftags, "timecode")) {
    r.tc_start = text_of(ftags, "timecode");
  } else {
    for (const auto& s : streams) {
      const json& tags = member_or_empty(s, "tags");
      if (given(tags, "timecode")) {
        r.tc_start = text_of(tags, "timecode");
        break;
      }
    }
  }

  for (const auto& s : streams) {
    if (!s.is_object()) continue;
    auto type = text_of(s, "codec_type");
    const json& tags = member_or_empty(s, "tags");
    const json& disp = member_or_empty(s, "disposition");
    if (type == "audio") {
      AudioStream a;
      a.index = stream_index(s);
      a.codec = text_of(s, "codec_name");
      // Missing or 0 channels are taken as 1, whereas a missing or 0 sample rate stays unset.
      a.channels = given(s, "channels") ? to_int(s.at("channels")) : 1;
      a.layout = text_of(s, "channel_layout");
      if (given(s, "sample_rate")) a.sample_rate = to_int(s.at("sample_rate"));
      a.language = _lang(tags);
      // The handler name stands in for a missing title on audio only; subtitles have no such
      // fallback.
      a.title = given(tags, "title") ? text_of(tags, "title") : text_of(tags, "handler_name");
      a.default_ = given(disp, "default");
      r.audio_streams.push_back(std::move(a));
    } else if (type == "subtitle") {
      SubtitleStream t;
      t.index = stream_index(s);
      t.codec = text_of(s, "codec_name");
      t.language = _lang(tags);
      t.title = text_of(tags, "title");
      t.default_ = given(disp, "default");
      t.forced = given(disp, "forced");
      r.subtitle_streams.push_back(std::move(t));
    }
  }

  // The container's length is preferred to the picture stream's. If neither is given, the duration
  // stays empty.
  if (given(fmt, "duration")) {
    r.duration_sec = to_float(fmt.at("duration"));
  } else if (video && given(*video, "duration")) {
    r.duration_sec = to_float(video->at("duration"));
  }
  if (video) {
    std::optional<std::string> rate = given(*video, "avg_frame_rate")
                                          ? text_of(*video, "avg_frame_rate")
                                          : text_of(*video, "r_frame_rate");
    r.fps = _parse_rate(rate);
    // Unlike the helpers above, this doesn't treat 0 as missing: a width of 0 is stored as 0. Text
    // is ignored, but a number too large for 64 bits still throws.
    auto dim = [&](const char* key) -> std::optional<long long> {
      auto it = video->find(key);
      if (it == video->end() || !it->is_number()) return std::nullopt;
      return to_int(*it);
    };
    r.width = dim("width");
    r.height = dim("height");
  }
  r.creation_time = given(ftags, "creation_time") ? text_of(ftags, "creation_time")
                                                  : text_of(ftags, "com.apple.quicktime.creationdate");
  return r;
}

ProbeResult probe(const std::string& path, const std::string& ffprobe, double timeout) {
  std::vector<std::string> cmd = {ffprobe, "-v", "error"};
  // The input limits go before "-i" because ffprobe applies them to the input that follows.
  cmd.insert(cmd.end(), SAFE_INPUT.begin(), SAFE_INPUT.end());
  for (const char* a : {"-print_format", "json", "-show_format", "-show_streams", "-i"})
    cmd.emplace_back(a);
  // Follows "-i" directly, so a name starting with a dash is taken as the input and not as an
  // option.
  cmd.push_back(path);

  CompletedProcess done;
  try {
    done = run(cmd, timeout);
  } catch (const FFmpegError& e) {
    // Callers need to catch only ProbeError for a failed run, and the nested FFmpegError keeps the
    // cause for those who unwrap it.
    std::throw_with_nested(ProbeError(e.what()));
  }
  json data;
  try {
    data = json::parse(done.out);
  } catch (const json::exception& e) {
    // Empty output ends up here as well, since it isn't valid JSON.
    std::throw_with_nested(ProbeError(std::string(kUnreadable) + e.what()));
  }
  return parse_ffprobe(data);
}

}  // namespace reelkit::media
