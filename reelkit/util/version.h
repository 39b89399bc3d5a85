// The one version of the agent and the desktop shell, reported by /health, the settings routes,
// reports, feedback and the shell's updater; the build and the package read it from here.
#pragma once

namespace reelkit {
inline constexpr const char* VERSION = "0.5.0";
}
