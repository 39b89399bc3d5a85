// Pages the agent may open in the user's default browser: secure pages of the maker's web site
// (the `website` setting's host exactly) and YouTube's watch, embed, shorts and playlist pages
// and short links. Anything a browser could read differently from a URL parser (backslashes,
// "@", white space, control characters, non-ASCII text) is refused before parsing, so that an
// address cannot pass the check under one host and open another.
//
// may_open is a pure function. open_in_browser starts the platform's opener as a detached child
// with an argument list (never a shell) and does not wait for it. Both are thread-safe; the
// opener may be replaced (tests) before serving.
#pragma once

#include <functional>
#include <string>

namespace reelkit::account {

// True when `url` may be opened; `website` is the maker's web site address (may be empty).
// Never throws.
bool may_open(const std::string& url, const std::string& website);

// Opens `url` in the default browser; failures to start the opener are logged, not raised.
void open_in_browser(const std::string& url);

// Replaces the way pages are opened; answers the previous opener. An empty function puts the
// platform's opener back.
using BrowserOpener = std::function<void(const std::string& url)>;
BrowserOpener set_browser_opener(BrowserOpener opener);

}  // namespace reelkit::account
