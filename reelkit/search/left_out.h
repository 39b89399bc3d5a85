// What a search could not run, and why, as its answer tells it: each part a model could not
// serve (pictures, meaning, speech, re-rankers) once, with the reason ("missing": the model is
// not downloaded yet; "failed": it is there but could not load or run) and a short phrase a
// user reads. A part counts when the search met the failure, and also when its model is not
// there at all: then the index holds nothing that part could search, so the search never asks
// the model and would otherwise say nothing. Pure functions; any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reelkit::search {

// The part of a search that finds lines by what was said in files without subtitles.
inline constexpr const char* PART_SPEECH = "speech";

inline constexpr const char* LEFT_OUT_MISSING = "missing";
inline constexpr const char* LEFT_OUT_FAILED = "failed";
// The index the part reads is still being built after a start; a later search has it.
inline constexpr const char* LEFT_OUT_LOADING = "loading";

// How a search tells that it left `part` out because its index is still loading.
std::string loading_part(const std::string& part);
// Whether a part the search met was left out for a loading index.
bool is_loading(const std::string& met);

struct LeftOutPart {
  std::string part;
  std::string reason;  // LEFT_OUT_MISSING, LEFT_OUT_FAILED or LEFT_OUT_LOADING
  std::string text;    // "picture search: no model yet"
};

// Whether the model of a part is there: true, false, or none when this build cannot tell.
using PartInstalled = std::function<std::optional<bool>(const std::string& part)>;
// Why the index of a part met as loading cannot load, as the rest of a sentence after the
// part's name ("its index can't be written to ..."); none while it is only loading.
using PartHeldUp = std::function<std::optional<std::string>(const std::string& part)>;

// `met`: the parts the search itself left out, in the order met; one met as loading (see
// `loading_part`) is still loading unless `held_up` says why it cannot load (then it failed,
// with that sentence), one whose model is there failed, any other is missing. `kinds`: the
// result kinds asked for (empty: all); a part that cannot add results of those kinds is not
// named for a missing model. The parts met come first, then pictures, meaning and speech when
// their model is missing; each once.
std::vector<LeftOutPart> left_out_parts(const std::vector<std::string>& met, const PartInstalled& installed,
                                        const std::set<std::string>& kinds = {}, const PartHeldUp& held_up = {});

// Says in `logger`'s log that a search left `what` out ("visual search") for `failure`: "<what>
// unavailable: <why>". A failure that lasts (a model that can't be had offline) comes on every
// search, and every answer names it already; the log says it once per stretch, then how many
// searches met it meanwhile.
void log_unavailable(const char* logger, const std::string& what, const std::exception& failure);

}  // namespace reelkit::search
