// Where the franchise map is read from: "franchises.json" beside the program, else beside this
// module's source. Tests point it at a file of their own; the map is then read again.
#pragma once

#include <filesystem>
#include <optional>

namespace reelkit::people {

void use_franchise_file(const std::optional<std::filesystem::path>& path);

}  // namespace reelkit::people
