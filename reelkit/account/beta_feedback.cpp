/*
 * Keeps the local record of feedback questions and builds one day's usage report from the search
 * log, indexed footage and jobs. FeedbackState holds the record as a JSON file; may_ask(),
 * answered(), due_day() and mark_sent() work on that JSON in memory, and changes reach the file
 * when made inside FeedbackState::update(). For a report, due_day() picks yesterday, report()
 * joins the counts of summary() with the hardware and that day's answers, and mark_sent() records
 * the day so that it is not due again. Report days are UTC days, and their texts are compared as
 * plain strings.
 */
#include "reelkit/account/beta_feedback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "reelkit/account/platform_info.h"
#include "reelkit/account/scrub.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"
#include "reelkit/util/pytruth.h"

namespace reelkit::account {

namespace {

using namespace std::chrono;

// These three limits cut lists in the state file to their newest entries, so that the file does
// not grow with use.
constexpr size_t ASKED_KEEP = 20;
constexpr size_t ANSWERS_KEEP = 50;
constexpr size_t SENT_DAYS_KEEP = 30;
constexpr double DAY_SEC = 86400;
constexpr double WEEK_SEC = 604800;

// A missing field reads as false, and a present one follows Python's idea of truth, so an empty
// string or zero is false too.
bool flag(const json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && util::py_truthy(*it);
}

const Question* find_question(const std::string& id) {
  for (const auto& q : QUESTIONS)
    if (q.id == id) return &q;
  return nullptr;
}

// Here n counts code points, not bytes, so a cut does not fall inside a UTF-8 character.
std::string first_chars(const std::string& s, size_t n) { return s.substr(0, util::code_point_offset(s, n)); }

std::string collapse_space(const std::string& s) {
  static const util::Regex space(R"(\s+)");
  return util::strip(space.sub(s, " "));
}

std::mutex& locks_mutex() {
  static std::mutex m;
  return m;
}

// Gives every FeedbackState on the same file the same mutex. The path is made absolute and
// normalized first, so that "a/../state.json" and "state.json" share one entry. Entries stay in
// the map for the life of the process, and the lock does not reach other processes.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) key = path.lexically_normal().string();
  // The map itself is shared, so looking up and creating an entry happen under one global mutex.
  std::lock_guard guard(locks_mutex());
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

double epoch_of(Day day) { return static_cast<double>(sys_days(day).time_since_epoch().count()) * DAY_SEC; }

Day day_of(double epoch_seconds) {
  // Rounding down rather than towards zero keeps times before 1970 on their own day: -0.5 becomes
  // second -1, which is 1969-12-31.
  auto secs = static_cast<long long>(std::floor(epoch_seconds));
  return Day(floor<days>(sys_seconds(seconds(secs))));
}

Day next_day(Day day) { return Day(sys_days(day) + days(1)); }

// One search of the day after folding repeats.
struct DaySearch {
  // The case-folded, space-collapsed text decides whether two searches are the same; query keeps
  // the first one's wording for the report.
  std::string words;
  std::string query;
  // The start of the first search folded in, from which the time to a use is measured; last moves
  // on with each repeat.
  double at = 0;
  double last = 0;
  std::string kind;
  // The best (lowest) 1-based position of a used result over all repeats; empty when no used
  // result was found in the lists.
  std::optional<int> rank;
  std::optional<double> sec_to_use;
};

// Turns the logged filters into a label for counting. Unreadable filters and a missing or empty
// "kinds" give "all"; an array is joined in its own order, so ["video","image"] gives
// "video,image".
std::string kind_of(const std::string& filters_text) {
  json filters;
  try {
    filters = json::parse(filters_text);
  } catch (const std::exception&) {
    return "all";
  }
  if (!filters.is_object()) return "all";
  auto it = filters.find("kinds");
  if (it == filters.end() || !util::py_truthy(*it)) return "all";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string joined;
    for (size_t i = 0; i < it->size(); ++i) {
      const json& k = (*it)[i];
      joined += (i ? "," : "") + (k.is_string() ? k.get<std::string>() : util::py_dumps(k));
    }
    return joined;
  }
  return util::py_dumps(*it);
}

std::vector<std::string> result_keys(const std::string& results_text) {
  std::vector<std::string> keys;
  json results;
  try {
    results = json::parse(results_text);
  } catch (const std::exception&) {
    return keys;
  }
  if (!results.is_array()) return keys;
  for (const auto& r : results) {
    auto k = r.is_object() ? r.find("key") : r.end();
    // An entry without a usable key still adds an empty string, because positions in this list
    // become ranks: with the second of three keys missing, the third must still rank 3.
    keys.push_back(r.is_object() && k != r.end() && k->is_string() ? k->get<std::string>() : std::string());
  }
  return keys;
}

std::vector<DaySearch> day_searches(index::Connection& conn, Day day) {
  // The bounds are bare dates compared as text: "2024-05-01T09:00:00" sorts after "2024-05-01" and
  // before "2024-05-02", so the range covers exactly one day.
  std::string from = day_text(day), to = day_text(next_day(day));
  auto rows = conn.query(
      "SELECT id, created_at, query, filters, results FROM search_log "
      "WHERE created_at >= ? AND created_at < ? ORDER BY created_at",
      {from, to});
  struct Use {
    std::string key;
    std::optional<double> at;
  };
  std::map<std::string, std::vector<Use>> uses;
  // Uses are chosen by the day of their search, not of the use, so a result used after midnight
  // still counts for the search that found it.
  for (const auto& u : conn.query(
           "SELECT f.search_id, f.result_key, f.updated_at FROM result_feedback f "
           "JOIN search_log s ON s.id = f.search_id "
           "WHERE f.used >= 1 AND s.created_at >= ? AND s.created_at < ?",
           {from, to}))
    uses[u.text(0)].push_back({u.text(1), parse_time(u.text(2))});

  std::vector<DaySearch> out;
  for (const auto& row : rows) {
    auto at = parse_time(row.text(1));
    if (!at) continue;
    std::string query = row.text(2);
    std::string words = util::casefold(collapse_space(query));
    DaySearch* current = nullptr;
    // Folds a repeat into the entry just before it. The gap runs from the latest repeat, so a
    // chain of repeats can last longer than SAME_SEARCH_SEC in total, and another search in
    // between starts a new entry.
    if (!out.empty() && out.back().words == words && *at - out.back().last < SAME_SEARCH_SEC) {
      current = &out.back();
      current->last = *at;
    } else {
      DaySearch s;
      s.words = words;
      s.query = util::strip(query);
      s.at = s.last = *at;
      s.kind = kind_of(row.text(3));
      out.push_back(std::move(s));
      // The pointer is set anew for each row because push_back may move the elements; it must not
      // be kept across rows.
      current = &out.back();
    }
    auto keys = result_keys(row.text(4));
    auto found = uses.find(row.text(0));
    if (found == uses.end()) continue;
    for (const auto& use : found->second) {
      // The rank comes from this row's own results, since a repeat may have listed them in another
      // order.
      auto pos = std::find(keys.begin(), keys.end(), use.key);
      if (pos != keys.end()) {
        int rank = static_cast<int>(pos - keys.begin()) + 1;
        if (!current->rank || *current->rank > rank) current->rank = rank;
      }
      if (use.at) {
        // Measured from the first of the folded searches, so the time spent repeating counts.
        // Negative times are ignored and the shortest wins.
        double sec = *use.at - current->at;
        if (sec >= 0 && (!current->sec_to_use || *current->sec_to_use > sec)) current->sec_to_use = sec;
      }
    }
  }
  return out;
}

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// The questions that may_ask() and answered() accept, with the answers allowed for each. Both
// functions also name "first_scan" and "pmf" for rules of their own, so a renamed id must change
// there too.
const std::vector<Question> QUESTIONS = {
    {"found_it", {"yes", "not_quite", "no"}},
    {"first_scan", {"fast", "ok", "slow"}},
    {"pmf", {"very", "somewhat", "not"}},
};

// ---- times and days ----

std::string day_text(Day day) {
  char buf[16];
  // The zero padding matters: day texts are compared as strings in the SQL ranges and sorted as
  // strings in mark_sent().
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buf;
}

std::string iso_time(double epoch_seconds) {
  auto whole = static_cast<long long>(std::floor(epoch_seconds));
  auto micros = static_cast<long long>(std::llround((epoch_seconds - static_cast<double>(whole)) * 1e6));
  // Rounding can fill up the whole second: 1.9999999 gives 1 second and 1000000 microseconds,
  // which must carry over to 2 seconds and 0.
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  sys_seconds tp{seconds(whole)};
  auto dp = floor<days>(tp);
  hh_mm_ss hms{tp - dp};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", day_text(Day(dp)).c_str(), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", micros);
    out += buf;
  }
  return out + "+00:00";
}

// Reads a date alone or a date and time, with an optional fraction and an optional "Z" or "+hh:mm"
// offset, into seconds since 1970. A time without an offset is taken as UTC, and a date alone as
// its midnight. Text left over at the end makes the whole value unreadable.
std::optional<double> parse_time(const std::string& raw) {
  std::string text = util::strip(raw);
  int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
  // The consumed length must be 10 because %2d also accepts a single digit: "2024-5-1" yields
  // three numbers but only 8 characters, and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  Day day{year(y), month(static_cast<unsigned>(mo)), std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok()) return std::nullopt;
  double t = epoch_of(day);
  size_t i = 10;
  if (i < text.size()) {
    if (text[i] != 'T' && text[i] != ' ') return std::nullopt;
    int n = 0;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &n) != 3 || n != 8) return std::nullopt;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    t += h * 3600.0 + mi * 60.0 + s;
    // Skips the separator and the eight characters of hh:mm:ss, from index 10 to 19.
    i += 9;
    if (i < text.size() && text[i] == '.') {
      size_t j = i + 1;
      double scale = 0.1, frac = 0;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
        frac += (text[j] - '0') * scale;
        scale /= 10;
        ++j;
      }
      if (j == i + 1) return std::nullopt;
      t += frac;
      i = j;
    }
    if (i < text.size()) {
      if (text[i] == 'Z' && i + 1 == text.size()) return t;
      int oh = 0, om = 0, on = 0;
      char sign = text[i];
      if ((sign != '+' && sign != '-') || std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &on) != 2 || on != 5 ||
          i + 6 != text.size())
        return std::nullopt;
      double offset = oh * 3600.0 + om * 60.0;
      // The offset is taken away to reach UTC: 12:00:00+02:00 is 10:00 UTC, and 12:00:00-02:00 is
      // 14:00.
      t -= sign == '+' ? offset : -offset;
    }
  }
  return t;
}

double now_seconds() {
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Day utc_today() { return day_of(now_seconds()); }

// The calendar day in the machine's own time zone, which near midnight can differ from
// utc_today().
Day local_today() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return Day{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
             std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

// ---- the state file ----

FeedbackState::FeedbackState(std::filesystem::path path) : path_(std::move(path)), lock_(lock_for(path_)) {}

// Takes no lock. A file that cannot be read, or that holds something other than an object, gives
// an empty object, so callers start from defaults.
json FeedbackState::load() const {
  auto read = util::read_json_file(path_);
  if (read && read->is_object()) return *read;
  return json::object();
}

// Reads, changes and writes under the file's lock, so that two updates in this process cannot lose
// each other's change. The callback must not call update() on the same file, since the mutex is
// not recursive. If it throws, as answered() can, nothing is written.
json FeedbackState::update(const std::function<void(json&)>& change) {
  std::lock_guard guard(*lock_);
  json data = load();
  // The first update starts the clock that may_ask() measures its quiet periods from.
  if (!data.contains("first_seen")) data["first_seen"] = iso_time(now_seconds());
  change(data);
  util::DumpOptions options;
  options.indent = 1;
  std::filesystem::path tmp = path_;
  // The temporary name is the same for each write to this path, so the lock must still be held
  // here.
  tmp.replace_extension(".tmp");
  util::write_file_atomic_via(path_, tmp, util::py_dumps(data, options));
  return data;
}

// ---- choices, questions, answers ----

Choices choices(const json& data) {
  Choices c;
  auto help = data.find("help_improve");
  // Without a stored choice the build's BETA setting decides; a stored false is kept as a refusal.
  c.help_improve = help == data.end() || help->is_null() ? BETA : util::py_truthy(*help);
  c.share_queries = flag(data, "share_queries");
  c.never_ask = flag(data, "never_ask");
  return c;
}

bool may_ask(const json& data, const std::string& question, index::Connection* conn, std::optional<double> now_opt) {
  double now = now_opt ? *now_opt : now_seconds();
  if (!find_question(question) || choices(data).never_ask) return false;
  std::optional<double> first_seen;
  if (auto it = data.find("first_seen"); it != data.end() && it->is_string()) first_seen = parse_time(it->get<std::string>());
  // With no readable first_seen the program counts as just started, rather than as long in use.
  double since_first = first_seen ? now - *first_seen : 0.0;
  if (since_first < QUIET_FIRST_SEC) return false;

  std::vector<double> asked;
  if (auto it = data.find("asked"); it != data.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string())
        if (auto t = parse_time(a.get<std::string>())) asked.push_back(*t);
  size_t this_week = 0;
  for (double t : asked) {
    // One question within the last 24 hours blocks all others. The weekly limit below counts over
    // a rolling seven days, not a calendar week.
    if (now - t < DAY_SEC) return false;
    if (now - t < WEEK_SEC) ++this_week;
  }
  if (this_week >= PER_WEEK) return false;

  long long streak = 0;
  if (auto it = data.find("ignored_streak"); it != data.end() && it->is_number()) streak = it->get<long long>();
  // After two or more ignored questions in a row, the pause runs from the latest time asked; an
  // answer ends it by resetting the streak in answered().
  if (streak >= 2 && !asked.empty() && now - *std::max_element(asked.begin(), asked.end()) < QUIET_AFTER_IGNORED)
    return false;

  // These two are not repeated once the record shows them answered or ignored, while "found_it"
  // may come back.
  if (question == "first_scan" || question == "pmf") {
    std::set<std::string> seen;
    if (auto it = data.find("answers"); it != data.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_object() && a.contains("question") && a["question"].is_string()) seen.insert(a["question"].get<std::string>());
    if (auto it = data.find("ignored_once"); it != data.end() && it->is_array())
      for (const auto& q : *it)
        if (q.is_string()) seen.insert(q.get<std::string>());
    if (seen.count(question)) return false;
  }
  if (question != "pmf") return true;
  if (since_first < PMF_AFTER_SEC) return false;
  long long searches = 0;
  // COUNT(*) always returns one row, so the result is used without a check. With no connection the
  // count stays 0.
  if (conn) searches = conn->query_one("SELECT COUNT(*) FROM search_log")->integer(0);
  return searches >= PMF_MIN_SEARCHES;
}

void answered(json& data, const std::string& question, const std::optional<std::string>& answer,
              const std::optional<std::string>& text, std::optional<double> now_opt) {
  double now = now_opt ? *now_opt : now_seconds();
  const Question* q = find_question(question);
  // Checked before anything is changed, so a refused answer leaves the data as it was. A missing
  // answer is valid and means that the question was ignored.
  if (!q || (answer && std::find(q->answers.begin(), q->answers.end(), *answer) == q->answers.end()))
    throw UnknownAnswer();

  auto keep_last = [](json& list, size_t n) {
    // New entries go in at the end, so the oldest are dropped from the front: 21 entries with a
    // limit of 20 lose the first.
    if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
  };
  if (!data.contains("asked") || !data["asked"].is_array()) data["asked"] = json::array();
  // Ignored questions are recorded here as well, so they count towards the daily and weekly limits
  // in may_ask().
  data["asked"].push_back(iso_time(now));
  keep_last(data["asked"], ASKED_KEEP);

  long long streak = data.contains("ignored_streak") && data["ignored_streak"].is_number()
                         ? data["ignored_streak"].get<long long>()
                         : 0;
  if (!answer) {
    data["ignored_streak"] = streak + 1;
    if (question == "first_scan" || question == "pmf") {
      if (!data.contains("ignored_once") || !data["ignored_once"].is_array()) data["ignored_once"] = json::array();
      data["ignored_once"].push_back(question);
    }
    return;
  }
  data["ignored_streak"] = 0;
  // The day is the UTC day of the answer, in the same form that report() later compares with.
  json record = {{"day", day_text(day_of(now))}, {"question", question}, {"answer", *answer}};
  if (text) {
    std::string cleaned = collapse_space(*text);
    // Text that is only white space is left out of the record instead of being stored empty.
    if (!cleaned.empty()) record["text"] = first_chars(cleaned, TEXT_MAX);
  }
  if (!data.contains("answers") || !data["answers"].is_array()) data["answers"] = json::array();
  data["answers"].push_back(std::move(record));
  keep_last(data["answers"], ANSWERS_KEEP);
}

// ---- the day's counts and report ----

json summary(index::Connection& conn, Day day, bool share_queries) {
  auto searches = day_searches(conn, day);
  std::string from = day_text(day), to = day_text(next_day(day));

  size_t used = 0, top5 = 0, retyped = 0;
  std::vector<double> to_use;
  json by_kind = json::object();
  for (size_t i = 0; i < searches.size(); ++i) {
    const auto& s = searches[i];
    if (s.rank) {
      ++used;
      if (*s.rank <= TOP) ++top5;
      // A time counts only together with a rank, so the median describes the same searches as
      // "used", less those without a usable time.
      if (s.sec_to_use) to_use.push_back(*s.sec_to_use);
    }
    // Counts a search with no used result that was followed by another within RETYPED_SEC of its
    // last repeat. The day's last search has no follower and is never counted.
    if (i + 1 < searches.size() && !s.rank && searches[i + 1].at - s.last < RETYPED_SEC) ++retyped;
    by_kind[s.kind] = by_kind.value(s.kind, 0) + 1;
  }
  std::optional<double> median;
  if (!to_use.empty()) {
    std::sort(to_use.begin(), to_use.end());
    size_t n = to_use.size();
    // An even count takes the mean of the two middle values: 4, 10, 20 and 30 seconds give 15. The
    // list must be sorted first.
    double m = n % 2 ? to_use[n / 2] : (to_use[n / 2 - 1] + to_use[n / 2]) / 2;
    median = util::round_half_even(m, 1);
  }

  auto footage = conn.query_one(
      "SELECT COALESCE(SUM(duration_sec), 0) FROM media_assets "
      "WHERE status = 'indexed' AND updated_at >= ? AND updated_at < ?",
      {from, to});
  double hours = (footage && !footage->is_null(0) ? footage->real(0) : 0.0) / 3600.0;
  double scan_minutes = 0;
  for (const auto& job : conn.query(
           "SELECT created_at, updated_at FROM jobs "
           "WHERE kind = 'index' AND status = 'completed' AND updated_at >= ? AND updated_at < ?",
           {from, to})) {
    auto start = parse_time(job.text(0)), end = parse_time(job.text(1));
    if (start && end) scan_minutes += (*end - *start) / 60.0;
  }
  std::optional<double> min_per_hour;
  // Below a quarter of an hour of footage the ratio would say little, so it stays null. Otherwise
  // 30 minutes of jobs for 2 hours of footage give 15.0.
  if (hours >= 0.25) min_per_hour = util::round_half_even(scan_minutes / hours, 1);
  auto failed = conn.query_one("SELECT COUNT(*) FROM jobs WHERE status = 'failed' AND updated_at >= ? AND updated_at < ?",
                               {from, to});

  json counts = {{"searches", searches.size()},
                 {"used", used},
                 {"used_top5", top5},
                 {"retyped_30s", retyped},
                 {"no_result_used", searches.size() - used},
                 {"median_sec_to_use", optional_number(median)},
                 {"by_kind", by_kind},
                 {"footage_hours_scanned", util::round_half_even(hours, 2)},
                 {"scan_min_per_hour", optional_number(min_per_hour)},
                 {"errors", failed ? failed->integer(0) : 0}};
  json out = {{"day", from}, {"counts", counts}};
  // Without consent the "queries" field is absent altogether, not an empty list.
  if (share_queries) {
    json queries = json::array();
    for (size_t i = 0; i < searches.size() && i < QUERIES_MAX; ++i)
      queries.push_back({{"q", first_chars(searches[i].query, 200)},
                         {"used_rank", searches[i].rank ? json(*searches[i].rank) : json(nullptr)}});
    out["queries"] = queries;
  }
  return out;
}

json report(index::Connection& conn, const json& data, Day day, const std::string& version, const json& hardware) {
  json out = summary(conn, day, choices(data).share_queries);
  const json hw = hardware.is_object() ? hardware : json::object();
  json gpu = nullptr;
  if (auto it = hw.find("gpus"); it != hw.end() && it->is_array() && !it->empty()) {
    std::string joined;
    for (size_t i = 0; i < it->size(); ++i) {
      const json& g = (*it)[i];
      joined += (i ? ", " : "") + (g.is_string() ? g.get<std::string>() : util::py_dumps(g));
    }
    // The scrub comes before the cut, so it sees the whole joined text and not a name broken off
    // at the limit.
    gpu = first_chars(scrub(joined), 200);
  }
  auto ram = hw.find("ram_gb");
  out["app_version"] = version;
  out["hardware"] = {{"gpu", gpu},
                     {"ram_gb", ram != hw.end() ? *ram : json(nullptr)},
                     {"windows", first_chars(os_description(), 40)}};
  json answers = json::array();
  std::string wanted = day_text(day);
  if (auto it = data.find("answers"); it != data.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object() || a.value("day", json(nullptr)) != json(wanted)) continue;
      json entry = json::object();
      // Copies just these fields, so anything else stored with an answer stays out of the report.
      for (const char* key : {"question", "answer", "text"})
        if (a.contains(key)) entry[key] = a[key];
      answers.push_back(std::move(entry));
    }
  }
  out["answers"] = answers;
  return out;
}

std::optional<Day> due_day(const json& data, std::optional<Day> today) {
  if (!choices(data).help_improve) return std::nullopt;
  // Yesterday is the latest complete day. Earlier days are not looked at, so a day missed while
  // the program was not running is not made up later.
  Day day = Day(sys_days(today ? *today : utc_today()) - days(1));
  std::string text = day_text(day);
  if (auto it = data.find("sent_days"); it != data.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string() && d.get<std::string>() == text) return std::nullopt;
  return day;
}

void mark_sent(json& data, Day day, const json& sent, std::optional<double> now) {
  // The set drops duplicates and sorts the day texts, which for this format is date order.
  std::set<std::string> days_sent;
  if (auto it = data.find("sent_days"); it != data.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) days_sent.insert(d.get<std::string>());
  days_sent.insert(day_text(day));
  std::vector<std::string> ordered(days_sent.begin(), days_sent.end());
  // With the days in order, cutting the front keeps the latest SENT_DAYS_KEEP; due_day() needs
  // only yesterday's.
  if (ordered.size() > SENT_DAYS_KEEP) ordered.erase(ordered.begin(), ordered.end() - SENT_DAYS_KEEP);
  data["sent_days"] = ordered;
  data["last_report"] = sent;
  data["last_sent_at"] = iso_time(now ? *now : now_seconds());
}

}  // namespace reelkit::account
