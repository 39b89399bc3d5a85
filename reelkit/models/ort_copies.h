// Model files prepared on disk before a session is made (part of the ONNX Runtime sessions'
// module, and logging on its logger "reelkit.providers.ort_session"):
//   side_by_side   gathers a graph and its external weights into one real folder (hard links,
//                  or copies where the drive refuses links), since ONNX Runtime refuses weights
//                  that live outside the graph's folder;
//   float16_copy   makes, once, a float16 copy of a model next to it, for graphics cards;
//   int8_copy      makes, once, an int8 copy (dynamic quantisation); int8_ready tells whether
//                  one exists;
//   float16_files, int8_files   the names each copy writes next to a model (clean-up keeps them).
//
// Files are the only state. A copy is known by its name alone and comes into being by a final
// rename after everything it needs is written, so a half-made copy is never taken for a
// finished one. A failed conversion is not remembered: the next call tries again.
//
// The float16 conversion is our own, on libonnx's graph records: float32 initialisers,
// constants and value types become float16, casts to float32 become casts to float16, the
// graph's inputs and outputs stay float32 with casts at the border, and operators whose
// inputs must stay float32 are left out and fed through casts. The int8 converter (ONNX
// Runtime's dynamic quantisation tools) is not part of this build: int8_copy answers none.
// No locks, no shared memory: every call is thread-safe for different models.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::models {

std::vector<std::string> side_by_side(const std::vector<std::string>& paths, const std::string& folder);

std::vector<std::string> float16_files(const std::string& name, bool external_data = false);
// The copy's graph path, or `path` itself when the conversion fails (logged as a warning).
std::string float16_copy(const std::string& path, bool external_data = false);

std::vector<std::string> int8_files(const std::string& name);
std::optional<std::string> int8_ready(const std::string& path);
// The int8 graph's path, or none when the conversion fails (logged as a warning).
std::optional<std::string> int8_copy(const std::string& path);

namespace detail {
// Writes the float16 version of the graph at `source` to `target` (weights inline, or, with
// `external_data`, in the file `target` + ".data" that the graph names by its file name).
// Throws std::runtime_error on any failure.
void convert_float16(const std::filesystem::path& source, const std::filesystem::path& target,
                     bool external_data);
}  // namespace detail

}  // namespace reelkit::models
