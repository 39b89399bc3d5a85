/*
 * Estimates how long scan steps take and turns the steps finished so far into a fraction and a
 * time left. Rates start from built-in defaults and are replaced per stage by medians taken from
 * timings recorded in the index. ScanProgress prices each planned step with those rates, then
 * scales the remaining sum by how fast the finished steps really went. Steps have to be planned
 * before they count towards the time left.
 */
#include "reelkit/ingest/progress.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "reelkit/ingest/stage_base.h"

namespace reelkit::ingest {

// Seconds of work per second of footage: at 0.033, transcribing an hour (3600 s) is expected to
// take about 119 s.
const std::map<std::string, double> DEFAULT_RATES = {
    {"transcribe", 0.033}, {"visual", 0.028},  {"characters", 0.028}, {"looks", 0.047},
    {"frames", 0.002},     {"semantic", 0.0033}, {"exchanges", 0.0017}, {"loudness", 0.0017},
    {"unloop", 0.0005},    {"records", 0.26},  {"moments", 0.29},     {"captions", 0.05},
    {"translate", 0.068},  {"edit_copy", 0.015}, {"voices", 0.004},
};

const std::set<std::string> SEARCHABLE = [] {
  std::set<std::string> out;
  for (auto s : QUICK_STAGES) out.emplace(s);
  for (auto s : SEARCHABLE_STAGES) out.emplace(s);
  return out;
}();

namespace {

// A steady clock, so changes to the system time do not distort the measured pace.
double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool in_dialogue_lane(const std::string& stage) {
  return std::find(DIALOGUE_LANE.begin(), DIALOGUE_LANE.end(), stage) != DIALOGUE_LANE.end();
}

// Needs at least one value, since an empty list would index before its start; from_history creates
// a list only when it adds a sample. An even count averages the middle two: 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

ScanEstimate::ScanEstimate(const std::map<std::string, double>& rates) : rates_(DEFAULT_RATES) {
  for (const auto& [stage, rate] : rates) rates_[stage] = rate;
}

ScanEstimate ScanEstimate::from_history(const std::vector<StepTimingSample>& timings) {
  std::map<std::string, std::vector<double>> samples;
  for (const auto& [stage, took, footage] : timings) {
    // Footage of unknown or zero length gives no rate and would otherwise divide by zero. A step
    // that took 30 s on 600 s of footage adds the sample 0.05.
    if (!footage || *footage <= 0) continue;
    samples[stage].push_back(took / *footage);
  }
  std::map<std::string, double> rates;
  for (auto& [stage, list] : samples) rates[stage] = median(list);
  return ScanEstimate(rates);
}

std::optional<double> recorded_seconds(const std::string& detail) {
  // The first "[<digits and dots> s]" in the text.
  for (size_t i = detail.find('['); i != std::string::npos; i = detail.find('[', i + 1)) {
    size_t j = i + 1;
    while (j < detail.size() && (std::isdigit(static_cast<unsigned char>(detail[j])) || detail[j] == '.')) ++j;
    // Brackets holding something else are passed over: "[hd] ok [12.5 s]" gives 12.5.
    if (j == i + 1 || detail.compare(j, 3, " s]") != 0) continue;
    double value = 0;
    const char* first = detail.data() + i + 1;
    const char* last = detail.data() + j;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // A malformed time ("1.2.3", ".") is skipped rather than failing the whole read.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

ScanEstimate ScanEstimate::from_index(index::Connection& conn) {
  // The LIKE pattern is only a coarse filter; recorded_seconds decides whether a row really holds
  // a time, and rows without one are dropped.
  auto rows = conn.query(
      "SELECT s.stage AS stage, s.detail AS detail, a.duration_sec AS duration_sec FROM asset_stages s "
      "JOIN media_assets a ON a.id = s.asset_id WHERE s.status = 'done' AND s.detail LIKE '%[%s]%' "
      "AND a.duration_sec > 60");
  std::vector<StepTimingSample> timings;
  for (const auto& row : rows) {
    auto took = recorded_seconds(row.opt_text("detail").value_or(""));
    if (!took) continue;
    timings.emplace_back(row.text("stage"), *took, row.opt_real("duration_sec"));
  }
  return from_history(timings);
}

double ScanEstimate::seconds(const std::string& stage, std::optional<double> duration) const {
  auto it = rates_.find(stage);
  // A stage without a rate, or a file without a known duration, falls back to MIN_STEP_SEC.
  double rate = it == rates_.end() ? 0.0 : it->second;
  double length = duration.value_or(0.0);
  return std::max(MIN_STEP_SEC, rate * length);
}

// started_ is read from the member clock_ because the parameter may have been moved from, so
// clock_ must be declared before started_.
ScanProgress::ScanProgress(ScanEstimate estimate, Clock clock)
    : estimate_(std::move(estimate)), clock_(clock ? std::move(clock) : Clock(monotonic_now)), started_(clock_()) {}

void ScanProgress::plan(const std::vector<PlannedStep>& steps) {
  std::lock_guard lock(mutex_);
  // A step planned twice keeps its first estimate.
  for (const auto& s : steps) planned_.try_emplace({s.asset_id, s.stage}, estimate_.seconds(s.stage, s.seconds));
}

void ScanProgress::done(const std::string& asset, const std::string& stage) {
  std::lock_guard lock(mutex_);
  // A finished step that was never planned gets the minimum weight, so that done_sec() finds a
  // weight for every finished step.
  planned_.try_emplace({asset, stage}, MIN_STEP_SEC);
  done_.insert({asset, stage});
}

double ScanProgress::done_sec() const {
  double sum = 0;
  for (const auto& key : done_) sum += planned_.at(key);
  return sum;
}

// Takes no lock itself; its callers hold mutex_. With nothing left it answers 0 before looking at
// any evidence.
std::optional<double> ScanProgress::corrected(double expected_left) const {
  if (expected_left == 0) return 0.0;
  double done = done_sec();
  // No answer until enough estimated work is finished or at least two steps are, as one short step
  // says little about the pace.
  if (done < MIN_EVIDENCE_SEC && done_.size() < 2) return std::nullopt;
  // If steps estimated at 200 s took 300 s, the pace is 1.5 and 400 s left becomes 600 s. The
  // lower bound avoids dividing by zero.
  double pace = (clock_() - started_) / std::max(done, 1e-6);
  return expected_left * pace;
}

double ScanProgress::fraction() {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& [key, sec] : planned_) total += sec;
  return total == 0 ? 0.0 : done_sec() / total;
}

std::optional<double> ScanProgress::seconds_left() {
  std::lock_guard lock(mutex_);
  double left = 0;
  for (const auto& [key, sec] : planned_)
    if (!done_.count(key)) left += sec;
  return corrected(left);
}

std::optional<double> ScanProgress::seconds_until_searchable() {
  std::lock_guard lock(mutex_);
  double left = 0;
  for (const auto& [key, sec] : planned_)
    if (!done_.count(key) && SEARCHABLE.count(key.second)) left += sec;
  return corrected(left);
}

// Compares the estimated time of the dialogue lane with that of the other stages. With picture 100
// s, characters 50 s and dialogue 120 s, "dialogue_first" answers false (150 > 120) and any other
// order true (100 < 120). Without a transcribe stage the answer is false.
bool characters_fit(const ScanEstimate& estimate, std::optional<double> duration,
                    const std::vector<std::string>& stages, const std::string& order) {
  double picture = 0, dialogue = 0;
  bool transcribe = false;
  for (const auto& s : stages) {
    if (s == "transcribe") transcribe = true;
    if (in_dialogue_lane(s))
      dialogue += estimate.seconds(s, duration);
    else if (s != "characters")
      picture += estimate.seconds(s, duration);
  }
  if (!transcribe) return false;
  if (order == "dialogue_first") return picture + estimate.seconds("characters", duration) <= dialogue;
  return picture < dialogue;
}

std::unique_ptr<StepTiming> estimated_timing(index::Connection& conn) {
  return std::make_unique<EstimatedTiming>(ScanEstimate::from_index(conn));
}

}  // namespace reelkit::ingest
