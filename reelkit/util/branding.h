// What people read (APP_NAME) and where data lives (APP_FOLDER). The panel and the desktop
// shell keep the same two values; change all three together.
#pragma once

namespace reelkit::branding {
inline constexpr const char* APP_NAME = "Tavelin";
inline constexpr const char* APP_FOLDER = "Reelkit";  // never contains a blank
}
