// The agent's version, reported by /health, the settings routes, reports and feedback.
#pragma once

namespace reelkit {
inline constexpr const char* VERSION = "0.5.0";
}
