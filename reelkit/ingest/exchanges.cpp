#include "reelkit/ingest/exchanges.h"

#include <algorithm>

namespace reelkit::ingest {

namespace {

std::string strip(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::vector<Exchange> build_windows(const std::vector<ExchangeLine>& lines) {
  std::vector<Exchange> out;
  // Every group is a run of consecutive positions [i, j]. Line ids are row ids, unique within a
  // file, so one group's ids lie inside another's exactly when its run lies inside the other's
  // run. Runs start in increasing order, so a run is covered by some run taken before it exactly
  // when it ends at or before the furthest end taken so far.
  long long furthest = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t j = i;
    for (size_t k = i + 1; k < lines.size() && k < i + WINDOW; ++k) {
      const ExchangeLine& prev = lines[j];
      const ExchangeLine& cand = lines[k];
      if (cand.source != prev.source) break;
      if (cand.start_sec - prev.end_sec > MAX_GAP_SEC) break;
      j = k;
    }
    if (static_cast<int>(j - i + 1) < MIN_LINES) continue;
    if (static_cast<long long>(j) <= furthest) continue;
    Exchange ex;
    ex.start = lines[i].start_sec;
    ex.end = lines[j].end_sec;
    for (size_t k = i; k <= j; ++k) {
      std::string t = strip(lines[k].text);
      if (!t.empty()) ex.text += (ex.text.empty() ? "" : " ") + t;
      ex.line_ids.push_back(lines[k].id);
    }
    furthest = static_cast<long long>(j);
    out.push_back(std::move(ex));
  }
  return out;
}

}  // namespace reelkit::ingest
