// The page files, their script hashes and the program icon, generated at build time from the
// panel's desktop build (or the placeholder page) by desktop/tools/embed_assets.
#pragma once

#include <cstddef>

#include "desktop/webview/assets.h"

namespace reelkit::desktop {

extern const webview::AssetTable EMBEDDED_ASSETS;
// Every script file's CSP hash source ("'sha256-...'"), separated by blanks.
extern const char* const EMBEDDED_SCRIPT_HASHES;
extern const unsigned char* const EMBEDDED_ICON_PNG;
extern const std::size_t EMBEDDED_ICON_PNG_SIZE;

}  // namespace reelkit::desktop
