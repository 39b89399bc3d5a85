// Finding, opening and starting the picture codec module.
#include "reelkit/image/codec.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "reelkit/util/log.h"

namespace reelkit::util::codec {

namespace fs = std::filesystem;

namespace {

// libvips reports damaged input as warnings as well as through the failed call; the failure
// reaches the caller as BadImage, so the warning is only detail.
void log_message(const char* text) {
  static const Logger logger = get_logger("reelkit.util.image");
  logger->debug("picture library: {}", text ? text : "");
}

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::vector<fs::path> module_candidates(const fs::path& program_dir) {
  if (program_dir.empty()) return {};
  return {program_dir / kModuleName, program_dir.parent_path() / "bin" / kModuleName};
}

const Table& load_module(const std::vector<fs::path>& candidates) {
  std::string tried;
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string() + " (missing)";
      continue;
    }
    // RTLD_LOCAL: libvips' own dependencies stay out of the agent's symbol lookups. The
    // module is never closed; its library keeps threads and type registrations for the
    // process's life.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      tried += (tried.empty() ? "" : ", ") + path.string() + " (" + (why ? why : "cannot be opened") + ")";
      continue;
    }
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kEntry));
    const Table* table = entry ? entry() : nullptr;
    if (!table || table->abi != kAbi) {
      tried += (tried.empty() ? "" : ", ") + path.string() + " (not this build's picture module)";
      continue;
    }
    return *table;
  }
  throw std::runtime_error("the picture library could not be loaded: " +
                           (tried.empty() ? std::string("no place to look for ") + kModuleName : tried) +
                           "; " + kModuleName + " belongs beside the program");
}

const Table& picture_codec() {
  static std::once_flag once;
  static const Table* table = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    try {
      const Table& loaded = load_module(module_candidates(program_dir()));
      if (const char* why = loaded.start(log_message)) {
        failure = std::string("the picture library could not start: ") + why;
        return;
      }
      table = &loaded;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!table) throw std::runtime_error(failure);
  return *table;
}

}  // namespace reelkit::util::codec
