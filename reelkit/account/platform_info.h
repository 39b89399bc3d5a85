// How this PC describes itself to the maker's server: the system's name for the user agent,
// its one-line description and the processor's name for reports. Read from uname and
// /proc/cpuinfo on each call; never throws (unknown parts are empty text).
// Thread-safe: no shared state.
#pragma once

#include <string>

#include "reelkit/util/pyjson.h"

namespace reelkit::account {

// The operating system's name as the platform reports it ("Linux").
std::string os_name();
// Name, release and version in one line ("Linux 6.1.0-18-amd64 #1 SMP ...").
std::string os_description();
// The processor's model name; empty when the system reports none.
std::string cpu_description();

// The PC description reports carry: the hardware record's members ("cpu_cores", "ram_gb",
// "cuda", "apple_silicon") and "gpus", the graphics cards' names in the scans' order.
util::json hardware_summary();

}  // namespace reelkit::account
