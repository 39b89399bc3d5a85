/*
 * Reads show, season and episode from a file name by trying one naming style after another.
 * parse_episode drops a short extension, turns away camera names and looks for an SxxEyy mark;
 * failing that, _title_and_episode splits the stem and the season is sought in the show text it
 * returns. A bracketed number is rewritten in dash style and sent through that same step again.
 */
#include "reelkit/media/names.h"

#include "reelkit/util/text.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

using util::Regex;

// Release names are read with Python's regular-expression rules; util::py_pattern gives \s
// Python's meaning, the shared wrapper gives \w, \d, \b and case folding theirs.
Regex compile(const std::string& pattern, bool ignore_case = false) {
  Regex::Options o;
  o.ignore_case = ignore_case;
  return Regex(util::py_pattern(pattern), o);
}

const std::string EPNUM = R"(\d{1,4}(?:\.\d(?!\d))?)";

struct Patterns {
  Regex brackets = compile(R"(\[[^\]]*\]|\([^)]*\)|\{[^}]*\})");
  Regex sxxeyy = compile(R"(^(?P<show>.*?)[\s._-]*S(?P<s>\d{1,2})[\s._-]*E(?P<e>)" + EPNUM + ")", true);
  Regex season_words = compile(
      R"(\b(?:(?P<n1>\d{1,2})(?:st|nd|rd|th)\s+season|season\s+(?P<n2>\d{1,2})|S(?P<n3>\d{1,2}))\b)",
      true);
  Regex dash_ep = compile(R"(^(?P<show>.+?)\s+-\s+(?P<e>)" + EPNUM + R"()(?:v\d)?(?:\s|$|-))");
  Regex trailing_ep =
      compile(R"(^(?P<show>.+?)\s+(?:E|Ep\.?|Episode\s*)?(?P<e>)" + EPNUM + R"()(?:v\d)?$)", true);
  Regex noise = compile(
      R"(\b(1080p|720p|480p|2160p|4k|x26[45]|h\.?26[45]|hevc|aac|flac|web(?:-?dl|rip)?|bd(?:rip)?|blu-?ray|dual[\s.-]?audio|multi[\s.-]?subs?|10bit|8bit|hdr)\b.*$)",
      true);
  // The lookbehind wants title text before the bracket, so a leading [12] is not taken.
  Regex ep_bracket = compile(R"((?<=[^\s\]\)])\s*\[(\d{1,4})(?:v\d)?(?:-\d{1,4})?(?:\([^)\]]*\))?\])");
  Regex camera = compile(R"(^(?:[A-Za-z]{1,5}[_-]?\d{2,6}|[A-Z]\d{3}_?C\d{3}.*|\d{8}_\d{6}.*)$)");
  Regex dots = compile(R"([._]+)");
  Regex spaces = compile(R"(\s{2,})");
  Regex year = compile(R"((?:19|20)\d\d)");
  Regex letter = compile(R"([^\W\d_])");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string strip_chars(const std::string& s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::optional<TitleEpisode> to_title(const Regex& re, const Regex::Match& m) {
  return TitleEpisode{m.named(re, "show").value_or(""), m.named(re, "e").value_or("")};
}

}  // namespace

std::string _clean(const std::string& show) {
  const Patterns& p = patterns();
  std::string s = p.dots.sub(show, " ");
  s = p.spaces.sub(s, " ");
  return strip_chars(s, " -");
}

std::optional<TitleEpisode> _title_and_episode(const std::string& stem) {
  const Patterns& p = patterns();
  // Brackets go before noise, because noise cuts to the end of the string: in "[1080p] Show - 05"
  // the tag would take the title with it.
  std::string t = p.brackets.sub(stem, " ");
  t = p.noise.sub(t, "");
  t = util::strip(t);
  // Dots become spaces only in a name without any, so Show.Name.05 splits while "Show - 12.5"
  // keeps its fraction.
  if (t.find(' ') == std::string::npos) t = p.dots.sub(t, " ");
  t = strip_chars(p.spaces.sub(t, " "), " -");
  // The dash form goes first: "Show - 05 Part 2" is episode 05 here, but the trailing form would
  // answer 2.
  if (auto m = p.dash_ep.match(t + " ")) return to_title(p.dash_ep, *m);
  if (auto m = p.trailing_ep.match(t)) return to_title(p.trailing_ep, *m);
  return std::nullopt;
}

std::optional<EpisodeInfo> parse_episode(const std::string& raw_name) {
  const Patterns& p = patterns();
  const std::string filename = util::utf8_replace(raw_name);

  std::string stem = filename;
  size_t dot = filename.rfind('.');
  if (dot != std::string::npos && util::char_count(std::string_view(filename).substr(dot + 1)) <= 5)
    stem = filename.substr(0, dot);

  // Must precede the title step, which would read IMG_1234 as episode 1234 of IMG.
  if (p.camera.match(stem)) return std::nullopt;

  if (auto m = p.sxxeyy.match(stem)) {
    std::string show = m->named(p.sxxeyy, "show").value_or("");
    if (!strip_chars(show, " ._-").empty()) {
      EpisodeInfo info;
      info.show = _clean(p.noise.sub(show, ""));
      info.season = static_cast<int>(util::py_int(m->named(p.sxxeyy, "s").value_or("")).value_or(0));
      info.episode = util::py_float(m->named(p.sxxeyy, "e").value_or(""));
      return info;
    }
  }

  std::optional<TitleEpisode> match = _title_and_episode(stem);
  if (!match) {
    // Show[05][1080p] lost its number with the brackets; rewritten as "Show - 05 [1080p]" it gives
    // 05. A year such as [2019] is left alone.
    if (auto b = p.ep_bracket.search(stem)) {
      std::string digits = b->str(1);
      if (!p.year.fullmatch(digits)) {
        std::string changed = stem.substr(0, b->start) + " - " + digits + " " + stem.substr(b->end);
        if (changed != stem) match = _title_and_episode(changed);
      }
    }
  }
  if (!match) return std::nullopt;

  std::string show = match->show;
  // Rejects dates such as "2024 - 05 - 12". Tested before the season words are cut out, so "Season
  // 2 - 05" passes and ends with an empty show.
  if (!p.letter.search(show)) return std::nullopt;

  EpisodeInfo info;
  if (auto s = p.season_words.search(show)) {
    for (const char* g : {"n1", "n2", "n3"}) {
      if (auto n = s->named(p.season_words, g)) {
        info.season = static_cast<int>(util::py_int(*n).value_or(0));
        break;
      }
    }
    show = show.substr(0, s->start) + show.substr(s->end);
  }
  info.show = _clean(show);
  info.episode = util::py_float(match->e);
  return info;
}

}  // namespace reelkit::media
