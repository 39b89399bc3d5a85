#include "reelkit/media/timecode.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

const util::Regex& tc_pattern() {
  static const util::Regex re(R"(^(\d{1,2}):(\d{2}):(\d{2})([:;.,])(\d{2,3})$)");
  return re;
}

// Frame numbers drop-frame counting skips at the start of every minute but each tenth.
long long dropped_per_minute(const TimecodeCount& tc) { return tc.nominal == 30 ? 2 : 4; }

}  // namespace

std::optional<TimecodeCount> timecode_count(const std::optional<std::string>& tc, std::optional<double> fps) {
  if (!tc || tc->empty() || !fps || *fps == 0.0) return std::nullopt;
  if (!std::isfinite(*fps)) throw std::domain_error("the frame rate is not a finite number");
  std::string text = util::strip(util::utf8_replace(*tc));
  auto m = tc_pattern().fullmatch(text);
  if (!m) return std::nullopt;
  auto num = [&](size_t g) { return util::py_int(m->str(g)).value_or(0); };
  long long h = num(1), mi = num(2), s = num(3), f = num(5);
  std::string sep = m->str(4);
  TimecodeCount out;
  out.nominal = util::round_to_int(*fps);
  out.frames = (h * 3600 + mi * 60 + s) * out.nominal + f;
  out.drop = (sep == ";" || sep == ",") && (out.nominal == 30 || out.nominal == 60);
  if (out.drop) {
    long long minutes = h * 60 + mi;
    out.frames -= dropped_per_minute(out) * (minutes - minutes / 10);
  }
  return out;
}

std::optional<double> timecode_to_seconds(const std::optional<std::string>& tc,
                                          std::optional<double> fps) {
  std::optional<TimecodeCount> count = timecode_count(tc, fps);
  if (!count) return std::nullopt;
  return static_cast<double>(count->frames) / *fps;
}

std::string timecode_after(const TimecodeCount& start, long long later) {
  const long long n = start.nominal > 0 ? start.nominal : 1;
  const long long day = n * 86400 - (start.drop ? dropped_per_minute(start) * (1440 - 144) : 0);
  long long frames = ((start.frames + later) % day + day) % day;
  if (start.drop) {
    // Back from a count of frames to the numbers their labels carry: every minute but each tenth
    // starts `d` numbers later.
    const long long d = dropped_per_minute(start);
    const long long per_ten_minutes = n * 600 - 9 * d, per_minute = n * 60 - d;
    const long long tens = frames / per_ten_minutes, rest = frames % per_ten_minutes;
    frames += 9 * d * tens + (rest > d ? d * ((rest - d) / per_minute) : 0);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%02lld", frames / (n * 3600), frames / (n * 60) % 60,
                frames / n % 60, start.drop ? ';' : ':', frames % n);
  return buf;
}

}  // namespace reelkit::media
