/*
 * Runs HubClient and checked_download against a small HTTP server inside the test process. A test
 * usually puts a body on the hub, pins a digest for it, downloads into a cache folder of its own,
 * and then looks at the result, the files left on disk and the number of requests. That number is
 * what tells an answer from the cache, or a refusal made beforehand, from a real download.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "reelkit/models/hashes.h"
#include "reelkit/models/hub.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/crypto.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;

const std::string REPO = "stand-in/tiny-models";
const std::string REV = "0123456789abcdef0123456789abcdef01234567";

// A hub on a free loopback port: serves files by their URL path, counts requests, and can
// break a transfer midway.
class FakeHub {
 public:
  FakeHub() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      // Recorded before the look-up, so a request that ends in 404 counts too.
      paths_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      if (truncate_.count(req.path)) {
        // The provider below runs after this handler has returned and released the lock, so it
        // captures its own copy of the body and does not refer into files_.
        std::string body = it->second;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The full length is announced but half is sent: for 200000
                                   // bytes the first call writes 100000, and the next call comes
                                   // with offset 100000 and returns false, which ends the
                                   // connection early.
                                   if (offset > 0) return false;  // connection dropped
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding happens before the thread starts, so the port is known by the time the constructor
    // ends and endpoint() can be handed to a client.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() {
    // Stopping makes listen_after_bind return. Without it the join would wait forever, and
    // destroying the thread unjoined would end the process.
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The path has the form the client asks for, /repo/resolve/revision/file. A second put for the
  // same file replaces the body and also resets the truncation, which lets a test mend a broken
  // transfer.
  void put(const std::string& repo, const std::string& rev, const std::string& file,
           const std::string& body, bool truncated = false) {
    std::lock_guard g(m_);
    std::string path = "/" + repo + "/resolve/" + rev + "/" + file;
    files_[path] = body;
    if (truncated) truncate_.insert(path); else truncate_.erase(path);
  }
  size_t requests() {
    std::lock_guard g(m_);
    return paths_.size();
  }
  std::vector<std::string> paths() {
    std::lock_guard g(m_);
    return paths_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the three containers below, which the server's threads and the test's thread both use.
  std::mutex m_;
  std::map<std::string, std::string> files_;
  std::set<std::string> truncate_;
  // Request paths in the order they arrived, repeats included.
  std::vector<std::string> paths_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random token keep test processes that run side by side out of each
    // other's folders.
    cache = fs::temp_directory_path() /
            ("reelkit-hub-" + std::to_string(::getpid()) + "-" + util::token_urlsafe(6));
    fs::create_directories(cache);
  }
  void TearDown() override {
    fs::remove_all(cache);
    // Rows added by pin are not tied to the fixture's lifetime, so they are taken back here and
    // cannot change the outcome of a later test.
    for (const auto& [repo, name] : registered) testing::forget_sha256(repo, name);
  }
  // The digest is that of the body given here, which need not be the one the hub serves; the
  // mismatch test relies on this.
  void pin(const std::string& repo, const std::string& name, const std::string& body) {
    testing::register_sha256(repo, name, util::sha256_hex(body));
    registered.emplace_back(repo, name);
  }
  std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    // A folder that does not exist counts as empty, since the iterator would throw on it. Empty
    // directories left behind are not reported either.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Must stay declared before client, whose initializer reads the endpoint of the running hub.
  FakeHub hub;
  HubClient client{hub.endpoint()};
  fs::path cache;
  std::vector<std::pair<std::string, std::string>> registered;
};

TEST_F(HubTest, VerifiedDownloadIsFoundLaterWithoutNetwork) {
  const std::string body = "weights of a tiny model";
  hub.put(REPO, REV, "onnx/model.onnx", body);
  pin(REPO, "onnx/model.onnx", body);
  std::string path = checked_download(REPO, "onnx/model.onnx", REV, cache.string(), client);
  EXPECT_EQ(fs::path(path), HubClient::cache_path(cache, REPO, "onnx/model.onnx", REV));
  EXPECT_EQ(fs::path(path), cache / "models--stand-in--tiny-models" / "snapshots" / REV / "onnx" / "model.onnx");
  EXPECT_EQ(read(path), body);
  EXPECT_EQ(hub.paths(), (std::vector<std::string>{"/" + REPO + "/resolve/" + REV + "/onnx/model.onnx"}));

  // Offline look-up, and a second checked call answered from the cache.
  HubClient offline("http://127.0.0.1:9");
  // Nothing is expected to listen at this client's endpoint, so an answer has to come from the
  // disk.
  EXPECT_EQ(offline.cached(REPO, "onnx/model.onnx", REV, cache), fs::path(path));
  EXPECT_EQ(checked_download(REPO, "onnx/model.onnx", REV, cache.string(), offline), path);
  EXPECT_EQ(hub.requests(), 1u);
  // Another revision is another file.
  EXPECT_FALSE(offline.cached(REPO, "onnx/model.onnx", "main", cache));
  // Nothing but the file itself is left behind.
  EXPECT_EQ(files_under(cache), std::vector<fs::path>{fs::path(path)});
}

// A search admitted before a data move may load its model while the move copies the models
// folder or after it carried it away: no download starts then, the hub is not asked, and no
// folder appears at the place the data leaves.
TEST_F(HubTest, NoDownloadIntoDataThatIsMoving) {
  const std::string body = "weights of a tiny model";
  hub.put(REPO, REV, "model.onnx", body);
  pin(REPO, "model.onnx", body);
  // Both the old and the new place lie under the test's cache folder, so TearDown clears them
  // whichever way the move ends.
  const fs::path root = cache / "storage", models = root / "models";
  reelkit::testing::write_text(root / "index.db", "an index");
  std::vector<std::string> answers;
  // Turns the outcome into text for comparison. An exception of another type is not caught and
  // fails the test.
  auto load = [&] {
    try {
      checked_download(REPO, "model.onnx", REV, models.string(), client);
      answers.push_back("downloaded");
    } catch (const HubError& e) {
      answers.push_back(e.what());
    }
  };
  move_data(root, cache / "elsewhere", [&](std::int64_t, std::int64_t) {
    // The progress callback may run several times; the check limits the attempt during the move to
    // one. The call after move_data is the second attempt.
    if (answers.empty()) load();
  });
  load();
  // Both attempts, during the move and after it, must give this same sentence.
  const std::string moving =
      "Tavelin is moving its data to another folder: " + REPO + " is downloaded there once Tavelin has started again.";
  EXPECT_EQ(answers, (std::vector<std::string>{moving, moving}));
  EXPECT_EQ(hub.requests(), 0u);
  EXPECT_FALSE(fs::exists(models));
  // Where the data went, downloads go on.
  EXPECT_NO_THROW(checked_download(REPO, "model.onnx", REV, (cache / "elsewhere" / "models").string(), client));
}

// Downloads refused on a thread: a file the cache lacks fails at once with the sentence given,
// asking the hub nothing; a cached file is still found; other threads and the time after the
// scope download as usual.
TEST_F(HubTest, RefusedDownloadsFailAtOnceAndFindCachedFiles) {
  hub.put(REPO, REV, "cached.bin", "in the cache");
  hub.put(REPO, REV, "missing.bin", "on the hub");
  // No digest is pinned here: fetch downloads without one, and the digest check belongs to
  // checked_download.
  client.fetch(REPO, "cached.bin", REV, cache);
  ASSERT_EQ(hub.requests(), 1u);
  {
    // The refusal lasts as long as this object, so the closing brace of the block ends it.
    DownloadsRefused refused("couldn't download the stand-in model (missing.bin): no network connection");
    try {
      client.fetch(REPO, "missing.bin", REV, cache);
      ADD_FAILURE() << "a refused download was made";
    } catch (const HubError& e) {
      EXPECT_STREQ(e.what(), "couldn't download the stand-in model (missing.bin): no network connection");
      EXPECT_EQ(e.kind(), ErrorKind::unavailable);
    }
    EXPECT_EQ(client.fetch(REPO, "cached.bin", REV, cache).downloaded, false);
    EXPECT_EQ(hub.requests(), 1u);
    // The same client is used from a second thread while the refusal still stands here, which
    // shows that it belongs to the thread and not to the client.
    std::thread other([&] { EXPECT_TRUE(client.fetch(REPO, "missing.bin", REV, cache).downloaded); });
    other.join();
    EXPECT_EQ(hub.requests(), 2u);
  }
  // The other thread has put this file into the cache. Unless it is removed, the last fetch would
  // find it there and prove nothing about downloads after the scope.
  fs::remove(HubClient::cache_path(cache, REPO, "missing.bin", REV));
  EXPECT_TRUE(client.fetch(REPO, "missing.bin", REV, cache).downloaded);
  EXPECT_EQ(hub.requests(), 3u);
}

TEST_F(HubTest, MismatchLeavesNothingAndSaysSo) {
  hub.put(REPO, REV, "tokenizer.json", "tampered");
  pin(REPO, "tokenizer.json", "the real tokenizer");
  // The second round shows that the rejected bytes were not kept: it has to ask the hub again and
  // fail in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      checked_download(REPO, "tokenizer.json", REV, cache.string(), client);
      ADD_FAILURE() << "a tampered file was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "tokenizer.json failed its checksum; download it again");
    }
    EXPECT_TRUE(files_under(cache).empty());
  }
  EXPECT_EQ(hub.requests(), 2u);  // each attempt fetched anew
}

TEST_F(HubTest, CachedFileThatNoLongerMatchesIsDeleted) {
  const std::string body = "good bytes";
  hub.put(REPO, REV, "model.onnx", body);
  pin(REPO, "model.onnx", body);
  fs::path target = HubClient::cache_path(cache, REPO, "model.onnx", REV);
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "bit rot";
  // A stale cached file costs one failed call: this one deletes it and throws without asking the
  // hub, and the next call downloads. The counts of 0 and then 1 pin down that order.
  EXPECT_THROW(checked_download(REPO, "model.onnx", REV, cache.string(), client), std::runtime_error);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(hub.requests(), 0u);
  EXPECT_EQ(read(checked_download(REPO, "model.onnx", REV, cache.string(), client)), body);
  EXPECT_EQ(hub.requests(), 1u);
}

TEST_F(HubTest, NoDigestNoRequest) {
  hub.put(REPO, REV, "model.onnx", "x");
  // The hub does hold this file, so the refusal below cannot be a 404 in disguise; the repository
  // id simply differs in case from the pinned one.
  hub.put("Stand-In/tiny-models", REV, "model.onnx", "x");
  pin(REPO, "model.onnx", "x");
  // An empty digest is treated like a row that is not there.
  testing::register_sha256(REPO, "empty.onnx", "");
  registered.emplace_back(REPO, "empty.onnx");
  // Already in the cache: still refused.
  fs::path cached = HubClient::cache_path(cache, REPO, "other.onnx", REV);
  fs::create_directories(cached.parent_path());
  std::ofstream(cached) << "x";
  struct Case {
    std::string repo, name;
  };
  for (const auto& c : std::vector<Case>{{"Stand-In/tiny-models", "model.onnx"},
                                         {REPO, "MODEL.onnx"},
                                         {REPO, "empty.onnx"},
                                         {REPO, "other.onnx"}}) {
    SCOPED_TRACE(c.repo + "/" + c.name);
    try {
      checked_download(c.repo, c.name, REV, cache.string(), client);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "no checksum known for " + c.repo + "/" + c.name + ": add it to hashes");
    }
  }
  EXPECT_EQ(hub.requests(), 0u);
  // Unlike a file that fails its checksum, a cached file with no known digest is refused but left
  // in place.
  EXPECT_TRUE(fs::exists(cached));
}

TEST_F(HubTest, BrokenTransfersAndHubErrorsLeaveTheCacheEmpty) {
  const std::string body(200000, 'w');
  hub.put(REPO, REV, "big.onnx", body, /*truncated=*/true);
  pin(REPO, "big.onnx", body);
  // Pinned although the hub lacks it: without a digest the call would stop before any request and
  // never reach the 404.
  pin(REPO, "absent.onnx", "whatever");
  EXPECT_THROW(checked_download(REPO, "big.onnx", REV, cache.string(), client), HubError);
  EXPECT_TRUE(files_under(cache).empty());
  try {
    checked_download(REPO, "absent.onnx", REV, cache.string(), client);
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(files_under(cache).empty());
  HubClient nobody("http://127.0.0.1:9");
  // A connection that cannot be made is reported by the same exception type as a broken transfer
  // or an error status.
  EXPECT_THROW(checked_download(REPO, "big.onnx", REV, cache.string(), nobody), HubError);
  // Once the hub serves the whole file, the next attempt succeeds.
  hub.put(REPO, REV, "big.onnx", body);
  EXPECT_EQ(read(checked_download(REPO, "big.onnx", REV, cache.string(), client)), body);
}

TEST_F(HubTest, NamesThatWouldLeaveTheCacheAreRefused) {
  struct Case {
    std::string repo, file, revision;
  };
  // The repository must be owner/name with no dot-dot part, the file may not climb out, be
  // absolute or use backslashes to do so, and the revision must be a single plain folder name.
  for (const auto& c : std::vector<Case>{{"../evil", "model.onnx", REV},
                                         {"owner/..", "model.onnx", REV},
                                         {"no-slash", "model.onnx", REV},
                                         {REPO, "../../outside", REV},
                                         {REPO, "/etc/passwd", REV},
                                         {REPO, "a\\..\\b", REV},
                                         {REPO, "model.onnx", ".."},
                                         {REPO, "model.onnx", "a/b"}}) {
    SCOPED_TRACE(c.repo + " " + c.file + " " + c.revision);
    // Calls fetch directly, because checked_download would turn these names down for want of a
    // digest and the name check would go untested.
    EXPECT_THROW(client.fetch(c.repo, c.file, c.revision, cache), HubError);
  }
  // The names are checked before the network is used.
  EXPECT_EQ(hub.requests(), 0u);
}

// The tests never reach past this computer: the hub the agent would use by default is a
// loopback port where nothing listens, and a model fetched from it fails as it does offline,
// with the same sentence a user reads when the network is down.
TEST_F(HubTest, UnderTestTheDefaultHubIsADeadLoopbackPort) {
  // The built-in address is unchanged under test; it is default_hub() that answers with another
  // endpoint.
  EXPECT_STREQ(DEFAULT_HUB_ENDPOINT, "https://huggingface.co");
  EXPECT_EQ(default_hub().endpoint(), reelkit::testing::DEAD_LOOPBACK);
  pin(REPO, "model.onnx", "x");
  try {
    checked_download(REPO, "model.onnx", REV, cache.string(), default_hub());
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    // The error carries the file and the reason as separate fields, so a caller need not take the
    // message apart.
    EXPECT_EQ(e.file, "model.onnx");
    EXPECT_EQ(e.reason, "no network connection") << e.what();
  }
  EXPECT_TRUE(files_under(cache).empty());
}

TEST(Sha256Test, FileDigestIsLowerCaseHex) {
  fs::path p = fs::temp_directory_path() / ("reelkit-sha-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << "abc";
  // The well-known SHA-256 test value for "abc", 64 digits in lower case. Letter case matters
  // wherever digests are compared as plain text.
  EXPECT_EQ(sha256(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(p);
  // A file that cannot be read must raise an error, not yield the digest of empty input.
  EXPECT_THROW(sha256(p), std::runtime_error);
}

}  // namespace
}  // namespace reelkit::models
