#include "reelkit/media/timecode.h"

#include <cmath>
#include <stdexcept>

#include "reelkit/util/text.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

const util::Regex& tc_pattern() {
  static const util::Regex re(R"(^(\d{1,2}):(\d{2}):(\d{2})([:;.,])(\d{2,3})$)");
  return re;
}

}  // namespace

std::optional<double> timecode_to_seconds(const std::optional<std::string>& tc,
                                          std::optional<double> fps) {
  if (!tc || tc->empty() || !fps || *fps == 0.0) return std::nullopt;
  if (!std::isfinite(*fps)) throw std::domain_error("the frame rate is not a finite number");
  std::string text = util::strip(util::utf8_replace(*tc));
  auto m = tc_pattern().fullmatch(text);
  if (!m) return std::nullopt;
  auto num = [&](size_t g) { return util::py_int(m->str(g)).value_or(0); };
  long long h = num(1), mi = num(2), s = num(3), f = num(5);
  std::string sep = m->str(4);
  long long n = util::round_to_int(*fps);
  long long frames = (h * 3600 + mi * 60 + s) * n + f;
  if ((sep == ";" || sep == ",") && (n == 30 || n == 60)) {
    long long d = n == 30 ? 2 : 4;
    long long minutes = h * 60 + mi;
    frames -= d * (minutes - minutes / 10);
  }
  return static_cast<double>(frames) / *fps;
}

}  // namespace reelkit::media
