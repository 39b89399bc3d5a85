// The naming rule of isolated-vocals files, open for tests: "<stem> <span> vocals.wav" in the
// chosen folder, the stem cut so the name stays within NAME_MAX_CHARS, and the file created
// exclusively so that two tasks never share a name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace reelkit::api::routes::vocals_detail {

// The longest output name, counted without ".wav" and without a collision counter.
inline constexpr size_t NAME_MAX_CHARS = 80;

// "1m15s", or "1m15s-2m10s" with an end: whole minutes, then the seconds cut to two digits.
std::string span_text(double start, std::optional<double> end);
// The output name without ".wav": the source's cleaned stem, a blank, the span and " vocals".
std::string output_name(const std::filesystem::path& source, double start, std::optional<double> end);
// Creates the folder (with parents) and an empty "<name>.wav", else "<name> (2).wav" and up;
// the path of the file made. Throws std::filesystem::filesystem_error.
std::filesystem::path reserve_output(const std::filesystem::path& folder, const std::string& name);

}  // namespace reelkit::api::routes::vocals_detail
