// The permission gate's decisions, the compiled-in page files and the content policy.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <set>
#include <sstream>

#include "desktop/src/config.h"
#include "desktop/src/embedded.h"

namespace reelkit::desktop {
namespace {

// Checks the shell's configuration by calling its functions directly, mostly by walking tables of
// inputs and expected answers. The gate tests build a gate from the allowed command list and also
// pin that list's size per plugin. The page tests look files up in the embedded table, decompress
// them and recompute script hashes to compare with the content policy, so the table, the hashes
// and the policy must change together. The context tests check the filled-in settings and how a
// release server address becomes update endpoints. No test depends on another having run first.
TEST(PermissionGate, DecidesByNameWindowAndContent) {
  // The gate is bound to the window label "main", which is why the same command from "other" is
  // refused.
  webview::PermissionGate gate(allowed_plugin_commands(), "main");
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Each input is varied on its own: the first three rows keep the command and change the window,
  // then the origin. A plugin command must match a listed name exactly, so a trailing space or
  // capitals are refused. Names without the "plugin:" prefix pass from the local page without
  // being listed, but "agent_file" from a remote page does not.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|open", "other", true, false},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:drag|start_drag", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:autostart|is_enabled", "main", true, false},
      {"plugin:dialog|open ", "main", true, false},
      {"plugin:DIALOG|open", "main", true, false},
      {"start_agent", "main", true, true},
      {"reveal", "main", true, true},
      {"agent_file", "main", false, false},
      {"no_such_command", "main", true, true},  // passes the gate; the host answers it is unknown
  };
  for (const auto& c : cases) {
    auto refusal = gate.decide(c.command, c.window, c.local);
    // The gate answers with a refusal text, so an empty optional means the command is allowed.
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.window << (c.local ? " (local)" : " (remote)");
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionGate, GrantsExactlyTheListedCommands) {
  // The total equals the sum of the per-plugin counts below, so granting or removing a command
  // means changing both.
  EXPECT_EQ(allowed_plugin_commands().size(), 113u);
  std::map<std::string, int> per_plugin;
  for (const auto& c : allowed_plugin_commands()) {
    auto bar = c.find('|');
    // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:dialog|open" the
    // bar is at 13, so 6 characters from 7 give "dialog".
    per_plugin[c.substr(7, bar - 7)]++;
  }
  std::map<std::string, int> expected = {{"app", 8},   {"dialog", 3},        {"drag", 1},      {"event", 4},
                                         {"image", 5}, {"menu", 22},         {"notification", 17}, {"path", 8},
                                         {"resources", 1}, {"tray", 12},     {"webview", 4},   {"window", 28}};
  // Comparing whole maps also catches a plugin that is not expected at all, and a command swapped
  // for one of another plugin, which the total alone would miss.
  EXPECT_EQ(per_plugin, expected);
}

// Builds a source expression as a content policy writes it: the base64 of the SHA-256 of the exact
// script bytes, inside single quotes.
std::string csp_hash(const std::string& raw) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
  // The 32 digest bytes encode to 44 characters and a terminating zero, which fits in 64 and lets
  // the buffer be read as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedPage, ServesTheStartPageAndItsFiles) {
  const webview::Asset* index = EMBEDDED_ASSETS.find("/index.html");
  ASSERT_NE(index, nullptr);
  auto html = webview::decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<title>Tavelin</title>"), std::string::npos);
  // The table stores the page compressed; `raw_size` is its length after decompression.
  EXPECT_LT(index->size, index->raw_size);
  EXPECT_EQ(EMBEDDED_ASSETS.find("/nothing.html"), nullptr);
  // Lookups need the full path with its leading slash; a miss gives null.
  EXPECT_EQ(EMBEDDED_ASSETS.find("index.html"), nullptr);
  EXPECT_EQ(EMBEDDED_ASSETS.find(""), nullptr);
  // Every script the page loads is in the table, and its hash is in the policy.
  std::string policy = content_policy_with_hashes(EMBEDDED_SCRIPT_HASHES);
  size_t scripts = 0;
  for (size_t i = 0; i < EMBEDDED_ASSETS.slot_count; ++i) {
    const webview::Asset& a = EMBEDDED_ASSETS.slots[i];
    // The table has empty slots, marked by a null path.
    if (!a.path) continue;
    auto body = webview::decompress(a);
    ASSERT_TRUE(body) << a.path;
    EXPECT_EQ(body->size(), a.raw_size);
    // Compares addresses, not contents: the lookup must land on this very slot.
    EXPECT_EQ(EMBEDDED_ASSETS.find(a.path), &a);
    if (std::string(a.path).ends_with(".js")) {
      ++scripts;
      EXPECT_NE(policy.find("script-src 'self' " + csp_hash(*body)), std::string::npos) << policy;
    }
  }
  // Without this, a table holding no script would pass the loop unchecked.
  EXPECT_GE(scripts, 1u);
  // Copies only the record; its data pointer is then turned to `bytes`, so the embedded data stays
  // as it is and `bytes` must outlive the decompression.
  webview::Asset damaged = *index;
  std::string bytes(reinterpret_cast<const char*>(index->data), index->size);
  bytes[bytes.size() / 2] ^= 0x55;
  damaged.data = reinterpret_cast<const unsigned char*>(bytes.data());
  auto broken = webview::decompress(damaged);
  // Damage may make decompression fail or yield other content; what it must not do is give back
  // the original page.
  EXPECT_TRUE(!broken || *broken != *html);
}

// The page table needs a seed that gives every file its own slot. Sets of real build names,
// among them one whose paths shared low bits: with a weak hash no seed ever separated them.
TEST(EmbeddedPage, SmallSeedsSeparateTypicalPageSets) {
  const std::vector<std::vector<std::string>> sets = {
      {"/index.html", "/assets/index-DK5lsmUZ.css", "/assets/index-CmNBn-ww.js"},
      {"/index.html", "/assets/app.js", "/assets/app.css", "/icon.png", "/assets/font.woff2"},
      {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"},
  };
  for (const auto& paths : sets) {
    // Finds the smallest power of two that is at least twice the number of paths: 3 paths give 8
    // slots, 5 and 8 paths give 16. A power of two lets `slots - 1` serve as the mask below.
    size_t slots = 1;
    while (slots < paths.size() * 2) slots <<= 1;
    bool found = false;
    for (uint32_t seed = 0; seed < 256 && !found; ++seed) {
      // The set drops repeated slot numbers, so its size equals the number of paths only when no
      // two collide.
      std::set<uint32_t> used;
      for (const auto& p : paths) used.insert(webview::asset_hash(p, seed) & (slots - 1));
      found = used.size() == paths.size();
    }
    EXPECT_TRUE(found) << paths.front() << " ... " << paths.back();
  }
}

TEST(EmbeddedPage, PolicyAndContentTypes) {
  EXPECT_EQ(std::string(CONTENT_POLICY).size(), 310u);
  // With no hashes to add, the policy comes back unchanged.
  EXPECT_EQ(content_policy_with_hashes(""), CONTENT_POLICY);
  // The hashes go at the end of the script-src directive, before the semicolon, and leave the text
  // ahead of it in place.
  EXPECT_EQ(content_policy_with_hashes("'sha256-x'").find("script-src 'self' 'sha256-x'; style-src"), 20u);
  EXPECT_EQ(webview::content_type_for("/index.html"), "text/html");
  EXPECT_EQ(webview::content_type_for("/assets/index-Tb_XVNiO.js"), "text/javascript");
  EXPECT_EQ(webview::content_type_for("/assets/style.css"), "text/css");
  EXPECT_EQ(webview::content_type_for("/assets/font.woff2"), "font/woff2");
  // A path without an extension gets the generic binary type.
  EXPECT_EQ(webview::content_type_for("/README"), "application/octet-stream");
}

TEST(Context, IdentityWindowAndUpdater) {
  static ShellContext context;
  build_context(context);
  EXPECT_EQ(context.host.identifier, "com.reelkit.desktop");
  EXPECT_EQ(context.host.window.label, "main");
  EXPECT_EQ(context.host.window.title, "Tavelin");
  EXPECT_EQ(context.host.window.width, 1280);
  EXPECT_EQ(context.host.window.height, 800);
  EXPECT_EQ(context.host.window.min_width, 720);
  EXPECT_EQ(context.host.window.min_height, 480);
  // The host points at the gate inside the same context, so the context must stay in place while
  // the host is in use.
  EXPECT_EQ(context.host.gate, &context.gate);
  EXPECT_FALSE(context.host.icon_png.empty());
  // A PNG file starts with one non-text byte, then the letters "PNG".
  EXPECT_EQ(context.host.icon_png.substr(1, 3), "PNG");
  EXPECT_EQ(context.updater.current_version, "0.5.0");
  // Updates are Debian packages, installed as the system installs one, with the administrator's
  // consent.
  EXPECT_EQ(context.updater.installer_kind, "deb");
  EXPECT_EQ(context.updater.install_command, (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
  EXPECT_TRUE(context.whats_new.ends_with("/whatsnew.html"));
  // The page is named by a plain path, not by a URL with a scheme.
  EXPECT_EQ(context.whats_new.find("://"), std::string::npos);
}

// Where the updater's release server may come from RK_RELEASE_SERVER: the shipped (locked) build
// keeps its own address whatever the environment says, and says so; a developer build or the
// test driver takes the variable's server.
TEST(Context, TheReleaseServerComesFromTheEnvironmentOnlyWhereAllowed) {
  const std::vector<std::string> built = {"https://releases.example/releases/latest.json"};
  const std::string stand_in = "http://127.0.0.1:4711";
  struct Case {
    const char* name;
    // Null stands for an unset variable, an empty string for one set to nothing; both keep the
    // built-in endpoints.
    const char* requested;
    bool may_take;
    std::vector<std::string> endpoints;
    std::string warning;
  } cases[] = {
      {"locked build, variable set", "http://127.0.0.1:4711", false, built, "release build: ignoring RK_RELEASE_SERVER\n"},
      {"locked build, variable unset", nullptr, false, built, ""},
      {"allowed, variable set", "http://127.0.0.1:4711", true, {stand_in + "/releases/latest.json"}, ""},
      {"allowed, trailing slashes", "http://127.0.0.1:4711//", true, {stand_in + "/releases/latest.json"}, ""},
      {"allowed, empty counts as unset", "", true, built, ""},
      {"allowed, variable unset", nullptr, true, built, ""},
  };
  for (const auto& c : cases) {
    // A fresh context for each row keeps one row's replaced endpoints out of the next.
    ShellContext context;
    context.updater.endpoints = built;
    std::ostringstream warnings;
    take_release_server(context, c.requested, c.may_take, warnings);
    EXPECT_EQ(context.updater.endpoints, c.endpoints) << c.name;
    // Compares the whole output, so rows with an empty warning also prove that nothing was
    // written.
    EXPECT_EQ(warnings.str(), c.warning) << c.name;
  }
}

TEST(Context, ReleaseEndpointsFromABaseAddress) {
  // A base that is empty once its trailing slash is gone yields no endpoints, rather than a path
  // without a server.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"/", {}},
      {"https://releases.example", {"https://releases.example/releases/latest.json"}},
      {"https://releases.example/", {"https://releases.example/releases/latest.json"}},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(release_endpoints(base), want) << base;
}

}  // namespace
}  // namespace reelkit::desktop
