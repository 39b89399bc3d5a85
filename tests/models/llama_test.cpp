// The model-server program and model files: the platform key, RK_LLAMA_SERVER, installing the
// pinned build from a loopback release server (good, unpinned, mismatching and hostile
// archives), and GGUF files from the cache or a loopback hub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "reelkit/models/hashes.h"
#include "reelkit/models/llama.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::EnvGuard;
using reelkit::testing::Scratch;

// Drives the installer and the model-file lookup against loopback HTTP servers that serve from
// memory and count requests, so a test can tell a download from a cache hit or an early refusal.
// The fixture redirects the installer through its testing hooks: address, platform, build table
// and shipped folders. A test builds an archive, publishes it with a digest, asks for the server
// program and then looks at what lies below the models folder. The platform is fixed here, so
// results don't depend on the machine that runs the tests.
const llama::PlatformKey HERE = {"linux", "x64"};

// Serves files under /<tag>/<asset> from memory and counts requests.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the HTTP library's threads while the test calls put() and requests() from
      // its own, so the lock guards both the files and the counter.
      std::lock_guard g(m_);
      // Counted before the lookup, so a request that ends in 404 counts too.
      ++requests_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Keeps a download going for at least 50 ms, so that a second installer started at the same
      // time meets one in progress. The lock is held meanwhile, so answers go out one at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known at once; the wait below then
    // makes sure the server is listening when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // The stop has to come first: it ends the listening loop, and a join before it would wait
    // forever. A thread destroyed without a join would end the program.
    server_.stop();
    thread_.join();
  }
  // The installer fills in {tag} and {asset}; the result has the same form as the keys that put()
  // stores.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/{tag}/{asset}"; }
  void put(const std::string& asset, const std::string& body) {
    std::lock_guard g(m_);
    files_["/" + std::string(llama::TAG) + "/" + asset] = body;
  }
  int requests() {
    std::lock_guard g(m_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, std::string> files_;
  int requests_ = 0;
};

// Builds an archive with Python's tarfile/zipfile. Each member is "name", "name=content",
// "name->target" (symlink) or "name/" (folder); "x:" before a file makes it executable.
std::string make_archive(const fs::path& folder, const std::string& kind, const std::vector<std::string>& members) {
  // Python is given the script with -c, so its arguments start at argv[1]: kind, output path, then
  // the members. In a tar, "x:" files ask for mode 4777 and the others for 0644, which the test of
  // special bits relies on.
  std::string script = R"(
import io, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
members = sys.argv[3:]
if kind == "zip":
    z = zipfile.ZipFile(out, "w")
    for m in members:
        if m.startswith("x:"): m = m[2:]
        name, _, body = m.partition("=")
        z.writestr(name, body)
    z.close()
else:
    t = tarfile.open(out, "w:gz" if kind == "tar.gz" else "w")
    for m in members:
        mode = 0o644
        if m.startswith("x:"):
            mode, m = 0o4777, m[2:]
        if "->" in m:
            name, target = m.split("->")
            info = tarfile.TarInfo(name); info.type = tarfile.SYMTYPE; info.linkname = target
            t.addfile(info)
        elif m.endswith("/"):
            info = tarfile.TarInfo(m); info.type = tarfile.DIRTYPE; info.mode = 0o755
            t.addfile(info)
        else:
            name, _, body = m.partition("=")
            data = body.encode()
            info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode
            t.addfile(info, io.BytesIO(data))
    t.close()
)";
  // The name is the same for each archive of one kind, so a later one overwrites the earlier.
  // Callers get the bytes, not the path.
  fs::path out = folder / ("archive." + kind);
  std::vector<std::string> argv = {"python3", "-c", script, kind, out.string()};
  argv.insert(argv.end(), members.begin(), members.end());
  auto r = util::run_process(argv, {.timeout_s = 30});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return *util::read_file(out);
}

class LlamaInstallTest : public ::testing::Test {
 protected:
  // The variable is unset for these tests: a value from the developer's shell would win over the
  // installer, and nothing here would be tried.
  LlamaInstallTest() : env_("RK_LLAMA_SERVER", std::nullopt) {
    llama::testing::set_url(release_.url());
    llama::testing::set_platform(HERE);
    // The build setup places beside the tests would answer where no release can be had.
    llama::testing::set_shipped_roots(std::vector<fs::path>{});
  }
  // Runs before the members are destroyed, so the hooks stop pointing at the release server while
  // it still exists, and later tests start from the real settings.
  ~LlamaInstallTest() override { llama::testing::reset(); }

  // Serves `body` as this platform's asset with its digest pinned.
  void publish(const std::string& body, const std::string& asset = "llama-test.tar.gz",
               std::optional<std::string> digest = std::nullopt) {
    release_.put(asset, body);
    // By default the digest is computed from the body, so the download passes its check; a test
    // passes another one to have it refused.
    llama::testing::set_build(HERE, llama::Build{asset, digest.value_or(util::sha256_hex(body))});
  }

  fs::path models() const { return scratch_.root() / "models"; }
  // The release tag names the folder, so a new tag installs beside an old build instead of taking
  // it for its own.
  fs::path build_dir() const { return models() / "llama.cpp" / llama::TAG; }

  // Nothing of a failed installation is left below the models folder.
  void expect_nothing_left() {
    std::error_code ec;
    // No folder at all is as good as an empty one: some refusals come before anything is created.
    if (!fs::exists(models() / "llama.cpp")) return;
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(models() / "llama.cpp", ec)) left.push_back(e.path().string());
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  Scratch scratch_{"rk-llama-install"};
  ReleaseServer release_;
  EnvGuard env_;
};

TEST(LlamaPlatform, KeysFromSystemAndMachineNames) {
  struct Case {
    std::string system, machine, os, arch;
  };
  // The names differ by system for the same processor: AMD64 and x86_64 both give x64, ARM64 and
  // aarch64 both give arm64. i686 has no key of its own and falls to x64.
  for (const auto& c : std::vector<Case>{{"Windows", "AMD64", "win32", "x64"},
                                         {"Windows", "ARM64", "win32", "arm64"},
                                         {"Linux", "x86_64", "linux", "x64"},
                                         {"Linux", "aarch64", "linux", "arm64"},
                                         {"Darwin", "arm64", "darwin", "arm64"},
                                         {"Darwin", "x86_64", "darwin", "x64"},
                                         {"Linux", "i686", "linux", "x64"}}) {
    EXPECT_EQ(llama::platform_key_for(c.system, c.machine), (llama::PlatformKey{c.os, c.arch}))
        << c.system << " " << c.machine;
  }
  EXPECT_EQ(llama::BUILDS.size(), 4u);
  // A key can be made for a platform without a build; the lookup in this table is what fails then.
  EXPECT_FALSE(llama::BUILDS.count({"win32", "arm64"}));
  EXPECT_EQ(llama::BUILDS.at({"linux", "x64"}).asset, "llama-b11445-bin-ubuntu-vulkan-x64.tar.gz");
}

TEST_F(LlamaInstallTest, TheEnvironmentVariableWinsUncheckedAnEmptyOneIsIgnored) {
  // A platform with no build, so that a path returned below can only have come from the variable.
  llama::testing::set_platform(llama::PlatformKey{"win32", "arm64"});
  {
    EnvGuard e("RK_LLAMA_SERVER", "/nowhere/llama-server");
    // The path doesn't exist and is returned all the same: whoever sets the variable answers for
    // it.
    EXPECT_EQ(llama::server_binary(models(), 1.0), fs::path("/nowhere/llama-server"));
  }
  EnvGuard e("RK_LLAMA_SERVER", "");
  try {
    llama::server_binary(models(), 1.0);
    FAIL();
  } catch (const LlamaUnavailable& err) {
    EXPECT_STREQ(err.what(), "no llama.cpp build for win32/arm64");
  }
  EXPECT_EQ(release_.requests(), 0);
}

TEST_F(LlamaInstallTest, WithoutAPinnedDigestTheBuildThatCameWithTheAgentServes) {
  llama::testing::set_build(HERE, llama::Build{"llama-test.tar.gz", ""});
  fs::path shipped = scratch_.root() / "deps";
  // The first folder doesn't exist, which shows that the search goes on to the next one.
  llama::testing::set_shipped_roots(std::vector<fs::path>{scratch_.root() / "nothing", shipped});
  try {
    llama::server_binary(models(), 1.0);
    FAIL();
  } catch (const LlamaUnavailable& err) {
    EXPECT_EQ(std::string(err.what()).rfind("no checksum known for the llama.cpp download llama-test.tar.gz", 0), 0u)
        << err.what();
  }
  fs::create_directories(shipped / "llama.cpp");
  reelkit::testing::write_text(shipped / "llama.cpp" / "llama-server", "#!/bin/sh\n");
  EXPECT_THROW(llama::server_binary(models(), 1.0), LlamaUnavailable);  // not a program yet
  // The execute permission is what turns the file into a program for the search; its content is
  // unchanged since the refusal above.
  fs::permissions(shipped / "llama.cpp" / "llama-server", fs::perms::owner_all);
  EXPECT_EQ(llama::server_binary(models(), 1.0), shipped / "llama.cpp" / "llama-server");
  EXPECT_EQ(release_.requests(), 0);
  // A pinned release is still preferred once its digest is known.
  publish(make_archive(scratch_.root(), "tar.gz", {"x:llama-server=pinned"}));
  // The shipped program is still in place, so this also shows the order: a release with a known
  // digest comes before it.
  EXPECT_EQ(llama::server_binary(models(), 0.0), build_dir() / "llama-server");
}

TEST_F(LlamaInstallTest, InstallsANestedBuildOnceAndKeepsItsLibraries) {
  publish(make_archive(scratch_.root(), "tar.gz",
                       {"README=read me", "build/", "build/bin/", "x:build/bin/llama-server=#!/bin/sh",
                        "build/bin/libggml.so=lib", "build/bin/libggml.so.1->libggml.so"}));
  fs::path program = llama::server_binary(models(), 0.0);
  // The archive holds the program under build/bin, yet it ends up at the top of the build folder,
  // along with the files that lay beside it.
  EXPECT_EQ(program, build_dir() / "llama-server");
  EXPECT_EQ(util::read_file(program), "#!/bin/sh");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::exists(build_dir() / "libggml.so"));
  // The link names its target by a relative name, so it still works after the move because both
  // files moved together.
  EXPECT_TRUE(fs::is_symlink(build_dir() / "libggml.so.1"));
  // README lay above the program's folder, so it isn't taken along.
  EXPECT_FALSE(fs::exists(build_dir() / "README"));
  EXPECT_FALSE(fs::exists(models() / "llama.cpp" / "llama-test.tar.gz"));
  EXPECT_FALSE(fs::exists(models() / "llama.cpp" / (std::string(llama::TAG) + ".part")));
  EXPECT_EQ(llama::server_binary(models(), 0.0), program);
  // The second call found the installed program and sent nothing.
  EXPECT_EQ(release_.requests(), 1);
}

TEST_F(LlamaInstallTest, ExtractedFilesLoseSpecialBits) {
  publish(make_archive(scratch_.root(), "tar.gz", {"x:llama-server=x", "x:tool=y", "data=z"}));
  llama::server_binary(models(), 0.0);
  // The archive asked for set-user-id and world write; only execute survives.
  EXPECT_EQ(fs::status(build_dir() / "tool").permissions() & fs::perms::all, fs::perms(0711));
  // Owner read and write are given in any case, and only the execute bits come from the archive:
  // 4777 gives 0600 + 0111 = 0711, and 0644 gives 0600.
  EXPECT_EQ(fs::status(build_dir() / "data").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(LlamaInstallTest, ZipArchivesAndAProgramAtTheTop) {
  // The asset's name ends in .zip to match its content, and the program lies at the top with no
  // folder to look through.
  publish(make_archive(scratch_.root(), "zip", {"llama-server=zip", "ggml.dll=lib"}), "llama-test.zip");
  fs::path program = llama::server_binary(models(), 0.0);
  EXPECT_EQ(util::read_file(program), "zip");
  EXPECT_TRUE(fs::exists(build_dir() / "ggml.dll"));
}

TEST_F(LlamaInstallTest, AnUncompressedTarIsReadToo) {
  // Here the program lies one folder down and the tar has no gzip layer; both are found out
  // without help from the caller.
  publish(make_archive(scratch_.root(), "tar", {"dir/llama-server=plain"}), "llama-test.tar");
  EXPECT_EQ(util::read_file(llama::server_binary(models(), 0.0)), "plain");
}

TEST_F(LlamaInstallTest, AFailedDownloadLeavesNothingAndReleasesTheLock) {
  // A digest has to be given, or the call would refuse before it tried to download. The asset is
  // never put on the server, so the request ends in 404.
  llama::testing::set_build(HERE, llama::Build{"missing.tar.gz", std::string(64, 'a')});
  try {
    llama::server_binary(models(), 0.0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("couldn't download llama.cpp"), std::string::npos) << e.what();
  }
  expect_nothing_left();
  publish(make_archive(scratch_.root(), "tar.gz", {"llama-server=x"}));
  // Succeeds only if the failed call released the install lock and left nothing in the way.
  EXPECT_NO_THROW(llama::server_binary(models(), 0.0));
}

TEST_F(LlamaInstallTest, ABrokenBuildFolderIsReplaced) {
  // A build folder without the program doesn't count as installed.
  fs::create_directories(build_dir());
  reelkit::testing::write_text(build_dir() / "stale", "old");
  publish(make_archive(scratch_.root(), "tar.gz", {"llama-server=new"}));
  llama::server_binary(models(), 0.0);
  // The folder is replaced as a whole; merging would leave files of an old build beside the new
  // program.
  EXPECT_FALSE(fs::exists(build_dir() / "stale"));
  EXPECT_EQ(util::read_file(build_dir() / "llama-server"), "new");
}

TEST_F(LlamaInstallTest, TwoStartsAtOnceDownloadOnce) {
  publish(make_archive(scratch_.root(), "tar.gz", {"llama-server=x"}));
  // Both calls run on threads of their own. One installs while the other waits, and the waiting
  // one must look for the program again once it has the lock, or it would download a second time.
  auto a = std::async(std::launch::async, [&] { return llama::server_binary(models(), 0.0); });
  auto b = std::async(std::launch::async, [&] { return llama::server_binary(models(), 0.0); });
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(release_.requests(), 1);
}

TEST_F(LlamaInstallTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string label;
    std::string kind;
    std::vector<std::string> members;
    std::string message;  // part of the error's text
  };
  // Where a good llama-server stands beside the bad entry, the refusal must come from that entry.
  // "hop" points to a folder inside the archive, so the link itself is allowed, but writing
  // through it is not.
  std::vector<Case> cases = {
      {"dot-dot tar", "tar.gz", {"llama-server=x", "../evil=x"}, "refused"},
      {"absolute tar", "tar.gz", {"llama-server=x", (scratch_.root() / "evil-absolute").string() + "=x"}, "absolute path"},
      {"link outside", "tar.gz", {"llama-server=x", "escape->../../.."}, "links outside"},
      {"absolute link", "tar.gz", {"llama-server=x", "escape->/etc"}, "links outside"},
      {"entry below a link", "tar.gz", {"inside/", "hop->inside", "hop/llama-server=x"}, "below a link"},
      {"dot-dot zip", "zip", {"llama-server=x", "../evil=x"}, "refused"},
      {"no program", "tar.gz", {"bin/other=x"}, "llama-server missing from the llama.cpp download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string asset = c.kind == "zip" ? "llama-test.zip" : "llama-test.tar.gz";
    publish(make_archive(scratch_.root(), c.kind, c.members), asset);
    try {
      llama::server_binary(models(), 0.0);
      ADD_FAILURE() << "installed a hostile archive";
    } catch (const std::exception& e) {
      // The text is checked too, so that a case can't pass by failing for some other reason.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    expect_nothing_left();
    // These places lie above the folder that expect_nothing_left looks through; a "../" or an
    // absolute name could have put a file there.
    EXPECT_FALSE(fs::exists(scratch_.root() / "evil"));
    EXPECT_FALSE(fs::exists(models() / "evil"));
    EXPECT_FALSE(fs::exists(scratch_.root() / "evil-absolute"));
  }
}

TEST_F(LlamaInstallTest, ADigestMismatchIsRefusedAndTheNextCallDownloadsAgain) {
  std::string body = make_archive(scratch_.root(), "tar.gz", {"llama-server=x"});
  // A well-formed digest that isn't the body's, so the download itself succeeds and the check
  // after it fails.
  publish(body, "llama-test.tar.gz", std::string(64, '0'));
  try {
    llama::server_binary(models(), 0.0);
    FAIL();
  } catch (const LlamaUnavailable& e) {
    EXPECT_STREQ(e.what(), "llama.cpp download failed its checksum");
  }
  expect_nothing_left();
  publish(body);
  EXPECT_NO_THROW(llama::server_binary(models(), 0.0));
  // One request for the refused download and one for the good one: the refused archive wasn't kept
  // for a second try.
  EXPECT_EQ(release_.requests(), 2);
}

TEST_F(LlamaInstallTest, AnUnpinnedBuildIsNeverDownloaded) {
  publish(make_archive(scratch_.root(), "tar.gz", {"llama-server=x"}), "llama-test.tar.gz", "");
  try {
    llama::server_binary(models(), 0.0);
    FAIL();
  } catch (const LlamaUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("set RK_LLAMA_SERVER"), std::string::npos) << e.what();
  }
  EXPECT_EQ(release_.requests(), 0);
  // The real table: no digest pinned yet, so the real release is never fetched either.
  llama::testing::reset();
  // The reset also dropped the fixture's address and shipped folders. They are set again before
  // the call, so a fetch would land here and be counted.
  llama::testing::set_url(release_.url());
  llama::testing::set_shipped_roots(std::vector<fs::path>{});
  EXPECT_THROW(llama::server_binary(models(), 0.0), LlamaUnavailable);
  EXPECT_EQ(release_.requests(), 0);
}

TEST_F(LlamaInstallTest, NoRoomForTheDownload) {
  publish(make_archive(scratch_.root(), "tar.gz", {"llama-server=x"}));
  fs::create_directories(models());
  // Reports 100 << 20 = 104,857,600 free bytes, about half of the 200 MB that the message below
  // asks for. The override lasts until the end of the test.
  FreeBytesOverride full([](const fs::path&) { return int64_t{100} << 20; });
  try {
    llama::server_binary(models(), 0.0);
    FAIL();
  } catch (const LowDiskSpace& e) {
    EXPECT_NE(std::string(e.what()).find("for downloading llama.cpp: needs 200.0 MB"), std::string::npos) << e.what();
  }
  // The space check comes before the first request, so a full disk costs no traffic.
  EXPECT_EQ(release_.requests(), 0);
}

// ---- model files ----

class FakeFiles {
 public:
  FakeFiles() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Guards the files and the counter between the server's threads and the test's. Files are
      // looked up by the full request path.
      std::lock_guard g(m_);
      ++requests_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeFiles() {
    // As with the release server, the stop ends the loop that the join waits for.
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard g(m_);
    files_[path] = body;
  }
  int requests() {
    std::lock_guard g(m_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, std::string> files_;
  int requests_ = 0;
};

TEST(LlamaModelFile, CachedDownloadedMismatchingAndUnpinned) {
  Scratch scratch("rk-gguf");
  fs::path models = scratch.root() / "models";
  fs::create_directories(models);
  FakeFiles hub_server;
  HubClient hub(hub_server.endpoint());
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // The model's digest fits what the server holds; the projector's is that of "projector" while
  // the server sends "tampered". The last two numbers are the sizes, 0 meaning unknown.
  GgufModel m{"org/model-GGUF", rev, "model-Q8_0.gguf", util::sha256_hex("weights"), "mmproj-F16.gguf",
              util::sha256_hex("projector"), 2, 0};
  // The hub's download path is repo, "resolve", revision and file, so a wrong revision would give
  // 404.
  hub_server.put("/org/model-GGUF/resolve/" + rev + "/model-Q8_0.gguf", "weights");
  hub_server.put("/org/model-GGUF/resolve/" + rev + "/mmproj-F16.gguf", "tampered");

  fs::path got = llama::model_file(models, m, "model", 0.0, 500, hub);
  // The file lands where the hub cache looks for it, which is what lets the later call find it
  // without the network.
  EXPECT_EQ(got, HubClient::cache_path(models, m.repo, m.file, rev));
  EXPECT_EQ(util::read_file(got), "weights");

  try {
    llama::model_file(models, m, "mmproj", 0.0, 500, hub);
    FAIL();
  } catch (const LlamaUnavailable& e) {
    EXPECT_STREQ(e.what(), "mmproj-F16.gguf failed its checksum");
  }
  // A refused file must not stay in the cache: cached files are used without a digest check, so
  // the next call would accept it.
  EXPECT_FALSE(hub.cached(m.repo, *m.mmproj, rev, models));

  {
    // Cached: no space check, no digest, no network, even on a full disk.
    FreeBytesOverride full([](const fs::path&) { return int64_t{0}; });
    // Only the difference counts, since the two downloads above have already been counted.
    int before = hub_server.requests();
    EXPECT_EQ(llama::model_file(models, m, "model", 0.0, 500, hub), got);
    EXPECT_EQ(hub_server.requests(), before);
    // Not cached: the projector's size is 0, so the caller's estimate counts.
    try {
      llama::model_file(models, m, "mmproj", 0.0, 500, hub);
      FAIL();
    } catch (const LowDiskSpace& e) {
      EXPECT_NE(std::string(e.what()).find("for downloading mmproj-F16.gguf: needs 500.0 MB"), std::string::npos)
          << e.what();
    }
  }

  // Another file name, so that the cached model can't answer for it and the call has to decide
  // about a download.
  GgufModel unpinned = m;
  unpinned.file = "other.gguf";
  unpinned.sha256 = "";
  int before = hub_server.requests();
  EXPECT_THROW(llama::model_file(models, unpinned, "model", 0.0, 1, hub), LlamaUnavailable);
  // The refusal comes before any request, so no unchecked file is ever fetched.
  EXPECT_EQ(hub_server.requests(), before);
}

TEST(LlamaFreePort, BindableLoopbackPort) {
  int port = llama::free_port();
  // Port 0 only asks the system to choose one, so it must not come back as the answer; 65535 is
  // the highest port there is.
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

}  // namespace
}  // namespace reelkit::models
