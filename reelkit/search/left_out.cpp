#include "reelkit/search/left_out.h"

#include <algorithm>
#include <string_view>

#include "reelkit/search/hit.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

namespace {

std::string label_of(const std::string& part) {
  if (part == PART_PICTURES) return "picture search";
  if (part == PART_MEANING) return "meaning search";
  if (part == PART_SPEECH) return "speech";
  if (part == PART_RERANKER) return "re-ranking";
  if (part == PART_PICTURE_RERANK) return "picture re-ranking";
  if (part == PART_SHOWS) return "show names";
  return part;
}

// The result kinds a part adds when its model is there.
bool serves(const std::string& part, const std::set<std::string>& kinds) {
  if (kinds.empty()) return true;
  if (part == PART_SPEECH) return kinds.count("dialogue") > 0;
  if (part == PART_PICTURES) return kinds.count("visual") > 0;
  return true;
}

constexpr std::string_view LOADING_MARK = ":loading";

}  // namespace

std::string loading_part(const std::string& part) { return part + std::string(LOADING_MARK); }

bool is_loading(const std::string& met) {
  return met.size() > LOADING_MARK.size() &&
         met.compare(met.size() - LOADING_MARK.size(), LOADING_MARK.size(), LOADING_MARK) == 0;
}

std::vector<LeftOutPart> left_out_parts(const std::vector<std::string>& met, const PartInstalled& installed,
                                        const std::set<std::string>& kinds, const PartHeldUp& held_up) {
  std::vector<LeftOutPart> out;
  auto add = [&](const std::string& part, bool missing) {
    if (std::any_of(out.begin(), out.end(), [&](const LeftOutPart& p) { return p.part == part; })) return;
    out.push_back({part, missing ? LEFT_OUT_MISSING : LEFT_OUT_FAILED,
                   label_of(part) + (missing ? ": no model yet" : ": the model failed")});
  };
  auto there = [&](const std::string& part) { return installed ? installed(part) : std::optional<bool>(); };
  // A part the search met without its model being known to be there had no model to run: only
  // a model that is there and still left its part out failed.
  for (const auto& part : met) {
    if (is_loading(part)) {
      const std::string base = part.substr(0, part.size() - LOADING_MARK.size());
      if (std::any_of(out.begin(), out.end(), [&](const LeftOutPart& p) { return p.part == base; })) continue;
      // A store that can't be written would keep it "loading" for ever: the user reads why.
      if (auto why = held_up ? held_up(base) : std::nullopt)
        out.push_back({base, LEFT_OUT_FAILED, label_of(base) + ": " + *why});
      else
        out.push_back({base, LEFT_OUT_LOADING, label_of(base) + ": still loading, ready in a moment"});
      continue;
    }
    add(part, !there(part).value_or(false));
  }
  for (const char* part : {PART_PICTURES, PART_MEANING, PART_SPEECH})
    if (serves(part, kinds) && there(part) == std::optional<bool>(false)) add(part, true);
  return out;
}

void log_unavailable(const char* logger, const std::string& what, const std::exception& failure) {
  static auto* said = new util::OncePerStretch();  // never destroyed: searches may end after statics
  const std::string why = failure.what();
  size_t left_out = 0;
  if (!said->say(std::string(logger) + "\n" + what + "\n" + why, &left_out)) return;
  util::get_logger(logger)->warn("{} unavailable: {}{}", what, why,
                                 left_out ? " (and for " + std::to_string(left_out) + " searches since this was last said)"
                                          : "");
}

}  // namespace reelkit::search
