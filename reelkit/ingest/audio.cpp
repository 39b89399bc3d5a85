/*
 * Settles what to transcribe by language tags, names, layouts and measured levels, then turns the
 * pick into an ffmpeg command. choose_audio measures nothing itself: its caller hands in a
 * function giving levels, and measure_rms with parse_rms yields lists of the shape it expects. A
 * position in such a list is read as a 0-based channel, and extract_args writes that number
 * unchanged into ffmpeg's pan filter. The tables are constant once built, so calls share no
 * changing state.
 */
#include "reelkit/ingest/audio.h"

#include <map>
#include <set>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest {

namespace {

// The pattern is searched in a name already lower-cased and stripped of spaces, underscores, dots
// and hyphens, so rows are written for that form: "Mix L" arrives as "mixl".
struct NameScore {
  util::Regex pattern;
  int score;
};

const std::vector<NameScore>& name_scores() {
  static const std::vector<NameScore> table = [] {
    std::vector<NameScore> t;
    t.push_back({util::Regex("^(mix|mixl|mixr|mixmono|mono|lr|stereo|main|pgm|program)"), 4});
    t.push_back({util::Regex("mix"), 3});
    t.push_back({util::Regex("boom|shotgun|dial|^dx"), 2});
    return t;
  }();
  return table;
}

// Layouts whose centre channel carries the dialogue, and its 0-based position.
const std::map<std::string, long long> SURROUND_CENTRE = {
    {"5.1", 2}, {"5.1(side)", 2}, {"6.1", 2}, {"7.1", 2}, {"7.1(wide)", 2}};

// Productions whose dual-audio releases carry their own language beside a dub.
const std::vector<std::string> DUBBED_FROM = {"ja", "ko", "zh"};

AudioChoice pick(const media::AudioStream& s, std::optional<long long> channel, std::string reason) {
  return AudioChoice{s.index, channel, std::move(reason), s.language};
}

}  // namespace

// Returns the highest score among the matching rows, so their order doesn't matter: "Boom-Mix"
// becomes "boommix", fits both "boom" (2) and "mix" (3), and scores 3, while "Mix_L" becomes
// "mixl" and scores 4. A missing name, or one of separators alone, scores 0.
int name_score(const std::optional<std::string>& name) {
  static const util::Regex strip("[\\s_\\-.]");
  const std::string norm = strip.sub(util::lower(name.value_or("")), "");
  if (norm.empty()) return 0;
  int best = 0;
  for (const auto& row : name_scores())
    if (row.score > best && row.pattern.search(norm)) best = row.score;
  return best;
}

// The editor copies' language match: case-folded equality, equal first two letters, or one of
// the three-letter tags that name the code.
bool same_tag(const std::optional<std::string>& tag_in, const std::string& code_in) {
  static const std::map<std::string, std::string> table = {
      {"jpn", "ja"}, {"ger", "de"}, {"deu", "de"}, {"fre", "fr"}, {"fra", "fr"}, {"spa", "es"}, {"chi", "zh"},
      {"zho", "zh"}, {"cmn", "zh"}, {"yue", "zh"}, {"kor", "ko"}, {"dut", "nl"}, {"nld", "nl"}, {"por", "pt"},
      {"swe", "sv"}, {"cze", "cs"}, {"ces", "cs"}, {"gre", "el"}, {"ell", "el"}, {"rum", "ro"}};
  if (!tag_in || tag_in->empty()) return false;
  const std::string tag = util::casefold(*tag_in);
  const std::string code = util::casefold(code_in);
  if (tag == code) return true;
  // Lets "eng" or "en-US" meet "en". A tag such as "jpn" against "ja" differs in its second letter
  // and needs the table below.
  if (tag.size() >= 2 && code.size() >= 2 && tag.compare(0, 2, code, 0, 2) == 0) return true;
  auto it = table.find(tag);
  return it != table.end() && it->second == code;
}

// Each rule returns as soon as it decides, so the order of the blocks is the priority. With
// several streams the first block returns on every path, which leaves iXML tracks, layouts and
// single channels to files of one stream.
std::optional<AudioChoice> choose_audio(const std::vector<media::AudioStream>& streams,
                                        const std::vector<media::WavTrack>& tracks, const LoudnessFn& loudness,
                                        const std::string& prefer, const std::string& search_language) {
  if (streams.empty()) return std::nullopt;
  auto levels = [&](long long index) { return loudness ? loudness(index) : std::vector<double>{}; };

  if (streams.size() > 1) {
    // Tags compared as stored: "eng" and "en" count as two languages here.
    std::set<std::string> tags;
    for (const auto& s : streams)
      if (s.language && !s.language->empty()) tags.insert(*s.language);
    if (tags.size() > 1) {
      std::vector<const media::AudioStream*> candidates;
      std::string reason;
      if (prefer == "dub") {
        reason = "dub (search language) of several languages";
        for (const auto& s : streams)
          if (same_tag(s.language, search_language)) candidates.push_back(&s);
      } else {
        reason = "original language of several";
        // With "en" as the search language, "jpn" beside "eng" yields the "jpn" stream. "fre"
        // beside "eng" yields no candidate, as DUBBED_FROM has no French, and the default stream
        // is taken. The break keeps a stream from being listed twice.
        for (const auto& s : streams) {
          if (!s.language || s.language->empty() || same_tag(s.language, search_language)) continue;
          for (const auto& code : DUBBED_FROM)
            if (same_tag(s.language, code)) {
              candidates.push_back(&s);
              break;
            }
        }
      }
      if (!candidates.empty()) {
        for (const auto* c : candidates)
          if (c->default_) return pick(*c, std::nullopt, reason);
        return pick(*candidates.front(), std::nullopt, reason);
      }
      for (const auto& s : streams)
        if (s.default_) return pick(s, std::nullopt, "default stream of several languages");
      return pick(streams.front(), std::nullopt, "default stream of several languages");
    }
    const media::AudioStream* named = &streams.front();
    int best = name_score(named->title);
    for (const auto& s : streams) {
      int score = name_score(s.title);
      if (score > best) best = score, named = &s;
    }
    if (best > 0) return pick(*named, std::nullopt, "track named '" + named->title.value_or("") + "'");
    const media::AudioStream* loudest = nullptr;
    double top = 0;
    // A stream counts as loud as its loudest channel: {-31, -24} gives -24. The null test on
    // `loudest` takes the first stream whatever its level; measured against the initial `top` of
    // 0, levels below 0 dB would lose.
    for (const auto& s : streams) {
      auto l = levels(s.index);
      double v = -120.0;
      if (!l.empty()) {
        v = l.front();
        for (double x : l) v = std::max(v, x);
      }
      if (!loudest || v > top) loudest = &s, top = v;
    }
    return pick(*loudest, std::nullopt, "loudest of several streams");
  }

  const media::AudioStream& s = streams.front();
  if (s.channels > 2 && !tracks.empty()) {
    const media::WavTrack* named = &tracks.front();
    int best = name_score(named->name);
    for (const auto& t : tracks) {
      int score = name_score(t.name);
      if (score > best) best = score, named = &t;
    }
    // The channel comes from the file's metadata, so it is checked against the stream's own count;
    // a track numbered past it falls through to the layout rule.
    if (best > 0 && named->channel < s.channels)
      return pick(s, named->channel, "iXML track '" + named->name + "'");
  }
  if (s.layout) {
    auto it = SURROUND_CENTRE.find(*s.layout);
    if (it != SURROUND_CENTRE.end()) return pick(s, it->second, "centre channel");
  }
  if (s.channels <= 2) return pick(s, std::nullopt, "downmix");
  auto l = levels(s.index);
  if (l.empty()) return pick(s, std::nullopt, "downmix (levels unavailable)");
  // The position becomes the channel number: {-50, -22, -31} picks channel 1, and equal levels
  // keep the lower channel.
  size_t best = 0;
  for (size_t i = 1; i < l.size(); ++i)
    if (l[i] > l[best]) best = i;
  return pick(s, static_cast<long long>(best), "loudest channel");
}

// Each match runs from a "Channel: n" to the nearest RMS level after it, across line breaks thanks
// to dotall. The map sorts the channels and lets a later report of one replace an earlier. The
// numbers are then dropped, so positions equal channel numbers when the report covers every
// channel from 1 up.
std::vector<double> parse_rms(const std::string& text) {
  static const util::Regex rms("Channel: (\\d+).*?RMS level dB: (-?[\\d.]+|-inf)",
                               util::Regex::Options{.dotall = true});
  std::map<long long, double> by_channel;
  for (const auto& m : rms.finditer(text)) {
    long long ch = std::stoll(m.str(1)) - 1;
    const std::string level = m.str(2);
    by_channel[ch] = level == "-inf" ? -120.0 : std::stod(level);
  }
  std::vector<double> out;
  for (const auto& [ch, v] : by_channel) out.push_back(v);
  return out;
}

std::vector<double> measure_rms(const std::filesystem::path& path, long long stream_index, const std::string& ffmpeg,
                                double sample_sec) {
  // The sample length must stay last here, as the step below replaces cmd.back(): 300.0 goes out
  // as "300". No "-v error" is set, unlike in extract_args, because astats logs its report at info
  // level and parse_rms would find nothing.
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-t", util::py_float_repr(sample_sec)};
  // A whole number of seconds reads as such ("300"), as ffmpeg's own examples write it.
  if (sample_sec == static_cast<double>(static_cast<long long>(sample_sec)))
    cmd.back() = std::to_string(static_cast<long long>(sample_sec));
  for (auto& a : media::input_args(path.string())) cmd.push_back(a);
  cmd.push_back("-map");
  cmd.push_back("0:" + std::to_string(stream_index));
  for (const char* a : {"-vn", "-sn", "-dn", "-af", "astats=metadata=0:reset=0:measure_overall=none", "-f", "null", "-"})
    cmd.push_back(a);
  auto done = media::run(cmd, 600);
  return parse_rms(done.err);
}

std::vector<std::string> extract_args(const std::filesystem::path& path, const AudioChoice& choice,
                                      const std::filesystem::path& dest, const std::string& ffmpeg) {
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-y"};
  for (auto& a : media::input_args(path.string())) cmd.push_back(a);
  cmd.push_back("-map");
  cmd.push_back("0:" + std::to_string(choice.stream_index));
  for (const char* a : {"-vn", "-sn", "-dn"}) cmd.push_back(a);
  // Channel 2 gives "pan=mono|c0=c2". With no channel set, no filter is added and "-ac 1" below
  // does the mixing down.
  if (choice.channel) {
    cmd.push_back("-af");
    cmd.push_back("pan=mono|c0=c" + std::to_string(*choice.channel));
  }
  for (const char* a : {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}) cmd.push_back(a);
  cmd.push_back(dest.string());
  return cmd;
}

std::filesystem::path extract_for_asr(const std::filesystem::path& path, const AudioChoice& choice,
                                      const std::filesystem::path& dest, const std::string& ffmpeg, double timeout) {
  media::run(extract_args(path, choice, dest, ffmpeg), timeout);
  return dest;
}

}  // namespace reelkit::ingest
