// Probes of the machine the agent runs on, and the set-up that makes a windowless process
// usable.
//
// Probes (detect_hardware, available_memory_bytes, seconds_since_input) never throw and never
// log: when the system cannot tell they answer a fixed fallback or none, and callers read none
// as unknown. The Hardware record is computed once per process; every other probe reads the
// current state on each call. All probes are thread-safe.
//
// Process set-up (windowless_streams, windowless_handles, trusted_certificates) runs once on the
// main thread while the command line loads, before any other thread exists; its effects last
// for the life of the process and are inherited by child programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reelkit {

struct Hardware {
  int cpu_cores = 2;        // logical processors; 2 when unknown
  double ram_gb = 8.0;      // total physical memory in GiB, one decimal; 8.0 when unreadable
  bool cuda = false;        // CUDA inference usable
  bool apple_silicon = false;
  bool operator==(const Hardware&) const = default;
};

// The free space a growing page file must leave on its drive.
inline constexpr std::int64_t PAGE_FILE_SPARE_DISK = 2147483648LL;
// Total memory assumed when it cannot be read.
inline constexpr std::int64_t MEMORY_FALLBACK_BYTES = 8589934592LL;

// The CUDA libraries that must load before `cuda` is true, by operating-system family
// ("nt" and "posix"), in the order they are tried.
const std::vector<std::string>& cuda_libraries(const std::string& os_family);

// Where the hardware facts come from; the defaults read this machine.
struct HardwareSources {
  std::function<int()> cpu_count;                     // 0 when unknown
  std::function<std::int64_t()> ram_bytes;            // total physical memory
  std::function<std::optional<int>()> cuda_devices;   // none when the speech library is absent
  std::function<bool(const std::string&)> loads;      // loads a library by name
  static HardwareSources system();
};

// Computes the record from the sources, uncached.
Hardware compute_hardware(const HardwareSources& sources);
// CUDA is usable: at least one device, then every library of `libraries` loads, in order.
bool has_cuda(const HardwareSources& sources, const std::vector<std::string>& libraries);
// The record of this machine, computed on the first call and kept for the process.
const Hardware& detect_hardware();

// Total physical memory in bytes (sysinfo); MEMORY_FALLBACK_BYTES when unreadable.
std::int64_t ram_bytes();
// True when the dynamic loader loads `name` (searched the usual way); a loaded library stays.
bool library_loads(const std::string& name);

// Memory programs can still take before the system refuses: MemAvailable of /proc/meminfo in
// bytes (never MemFree, which leaves out reclaimable cache); none when unknown.
std::optional<std::int64_t> available_memory_bytes();
// The same read from a meminfo text.
std::optional<std::int64_t> meminfo_available(const std::string& meminfo_text);

// How much the page files described by `settings` (Windows "PagingFiles" entries) can still
// grow: see the sizing rules in system.cpp. `free_bytes` gives a drive root's free bytes and
// throws std::system_error when the drive cannot be read (that entry then adds 0).
std::int64_t page_file_growth(std::int64_t total_ram, std::int64_t page_file_now,
                              const std::vector<std::string>& settings,
                              const std::function<std::int64_t(const std::string&)>& free_bytes);

// Seconds since the user last touched keyboard or mouse; this platform cannot tell (none).
std::optional<double> seconds_since_input();

// Points a closed standard output or error at /dev/null and sets HF_HUB_DISABLE_PROGRESS_BARS
// to "1" unless it is set. Throws std::system_error when /dev/null cannot be opened.
void windowless_streams();
// Points every closed descriptor among 0, 1 and 2 at /dev/null, so child programs start with
// usable standard streams. Throws std::system_error when /dev/null cannot be opened.
void windowless_handles();

// The root-certificate bundle shipped with the agent: cacert.pem in the program's folder.
inline constexpr const char* SHIPPED_CA_BUNDLE = "cacert.pem";
// The system's root store on this platform.
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
// Resolves the shipped bundle once (beside the running program) and keeps it for the process;
// a missing bundle changes nothing, silently.
void trusted_certificates();
// Same, with the bundle's location given.
void trusted_certificates(const std::filesystem::path& bundle);
// The CA files an HTTPS request must trust, in order: the caller's own CA file when it gives
// one, otherwise the system store (when present); then the shipped bundle once
// trusted_certificates has found it. The HTTP client loads every one of them.
std::vector<std::filesystem::path> ca_files(
    const std::optional<std::filesystem::path>& own_ca = std::nullopt);

// The niceness the agent runs at once lowered ("below normal").
inline constexpr int LOW_PRIORITY_NICE = 10;
// Changes the process's niceness; throws std::system_error.
using NiceSetter = std::function<void(int niceness)>;
// Puts the process (and the children it starts afterwards) at niceness 10 unless it already
// runs at 10 or lower priority. Never throws: a failure is logged once as the warning
// "could not lower process priority: ..." and the process carries on.
void lower_process_priority();
void lower_process_priority(const NiceSetter& set_nice);

// Keeps the machine from sleeping while a scan runs, for the calling thread: on takes a logind
// sleep/idle inhibitor over the system D-Bus, off releases it (so does the thread's end).
// True when the request was granted (on) or an inhibitor was released (off); false where
// there is no system bus or no logind (containers), and the caller then skips switching off.
// Never throws.
bool keep_awake(bool on);

}  // namespace reelkit
