/*
 * Runs may_open over a table of addresses, then replaces the browser opener with a recorder so
 * that no browser starts. An address passes on one of two grounds: https on exactly the host of
 * the website passed in, or one of a few YouTube path forms, which need no website. Whatever fits
 * neither is refused.
 */
#include "reelkit/account/pages.h"

#include <gtest/gtest.h>

namespace reelkit::account {
namespace {

TEST(Pages, AllowList) {
  const std::string site = "https://tavelin.example";
  // For the website, the scheme and host are compared without regard to case, while another
  // subdomain, a user name or a port number is refused, even 443, the https default. A colon with
  // no number after it still passes. Spaces, tabs, line ends and non-ASCII letters are refused
  // anywhere in the address, also after the "?".
  struct Case {
    // YouTube paths are case-sensitive, so /watch passes and /WATCH does not. A youtu.be address
    // needs exactly one path part: /abc passes, / and /abc/def do not.
    const char* url;
    std::string website;
    bool allowed;
  } cases[] = {
      {"https://tavelin.example/eula.html?x=1#top", site, true},
      {"HTTPS://TAVELIN.EXAMPLE/privacy.html", site, true},
      {"https://tavelin.example", site, true},
      {"https://tavelin.example:/a", site, true},
      {"http://tavelin.example/eula.html", site, false},
      {"https://www.tavelin.example/", site, false},
      {"https://tavelin.example.evil.test/", site, false},
      {"https://tavelin.example/", "", false},
      {"https://tavelin.example:443/", site, false},
      {"https://tavelin.example:0/", site, false},
      {"https://tavelin.example:99999/", site, false},
      {"https://tavelin.example:http/", site, false},
      {"https://user@tavelin.example/", site, false},
      {"https://evil.test\\@tavelin.example/", site, false},
      {"https://tavelin.example/a b", site, false},
      {"https://tavelin.example/a\tb", site, false},
      {"https://tavelin.example/a\nb", site, false},
      {"https://tavelin.example/?q=a%20b c", site, false},
      {"https://tavelin.example/caf\u00e9", site, false},
      {"https://[::1]/", site, false},
      {"https://[nonsense]/", site, false},
      {"https://tavelin.ex[ample/", site, false},
      {"", site, false},
      {"ftp://tavelin.example/", site, false},
      {"javascript:alert(1)", site, false},
      {"https:///path", site, false},
      {"https://www.youtube.com/watch?v=abc", "", true},
      {"https://youtube.com/embed/abc", "", true},
      {"https://m.youtube.com/shorts/abc", "", true},
      {"https://www.youtube.com/playlist?list=x", "", true},
      {"https://www.youtube.com/", "", false},
      {"https://www.youtube.com/@channel", "", false},
      {"https://www.youtube.com/c/channel", "", false},
      {"https://www.youtube.com/embed", "", false},
      {"https://www.youtube.com/WATCH?v=abc", "", false},
      {"http://www.youtube.com/watch?v=abc", "", false},
      {"https://music.youtube.com/watch?v=abc", "", false},
      {"https://youtu.be/abc", "", true},
      {"https://youtu.be/abc?t=5", "", true},
      {"https://youtu.be/", "", false},
      {"https://youtu.be/abc/def", "", false},
      {"https://youtu.be:443/abc", "", false},
      // Dot segments are resolved by the browser after the check; path words end at "/" or "?".
      {"https://www.youtube.com/watch/../../redirect?q=https://evil.example", "", false},
      {"https://www.youtube.com/watch/%2e%2e/redirect?q=x", "", false},
      {"https://www.youtube.com/embed/./../redirect", "", false},
      {"https://youtu.be/..", "", false},
      {"https://www.youtube.com/watchevil?v=abc", "", false},
      {"https://www.youtube.com/playlists", "", false},
      {"https://www.youtube.com/watch", "", true},
      {"https://www.youtube.com/watch/abc", "", true},
      {"https://www.youtube.com/watch..x?v=abc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open(c.url, c.website), c.allowed) << c.url << " / " << c.website;
}

TEST(Pages, OpenerCanBeReplaced) {
  std::vector<std::string> opened;
  // The recorder refers to a local vector, so the previous opener must be put back before the test
  // ends; a later call would otherwise write to a vector that no longer exists.
  auto previous = set_browser_opener([&](const std::string& url) { opened.push_back(url); });
  open_in_browser("https://youtu.be/abc");
  set_browser_opener(previous);
  EXPECT_EQ(opened, std::vector<std::string>{"https://youtu.be/abc"});
}

}  // namespace
}  // namespace reelkit::account
