// Helpers of the image-model and speaker-model tests: the stand-in files, a hub cache seeded in
// the hub's layout, digests pinned through the test hook, a loopback hub, and test pictures.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/image/image.h"
#include "reelkit/models/halves.h"
#include "reelkit/models/hashes.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "tests/models/support.h"
#include "tests/support/support.h"

namespace reelkit::models::test {

namespace fs = std::filesystem;

inline const std::string TEST_REV = "feedfacefeedfacefeedfacefeedfacefeedface";

inline fs::path fixture(const std::string& rel) { return fs::path(RK_SOURCE_DIR) / "tests" / "fixtures" / rel; }

inline void use_test_ort() { set_ort_library_path(ort_library_path()); }

inline std::string file_bytes(const fs::path& p) { return reelkit::testing::read_text(p); }

// Puts `src` into the cache as `file` of repo at rev; returns the cached path.
inline fs::path seed(const fs::path& cache, const std::string& repo, const std::string& rev, const std::string& file,
                     const fs::path& src) {
  auto dst = HubClient::cache_path(cache, repo, file, rev);
  fs::create_directories(dst.parent_path());
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  return dst;
}

// Pins the digest of `src` for (repo, file) while alive.
class PinnedDigest {
 public:
  PinnedDigest(std::string repo, std::string file, const fs::path& src)
      : repo_(std::move(repo)), file_(std::move(file)) {
    testing::register_sha256(repo_, file_, util::sha256_file_hex(src));
  }
  ~PinnedDigest() { testing::forget_sha256(repo_, file_); }

 private:
  std::string repo_, file_;
};

// A hub on a free loopback port serving files by their URL path; counts requests.
class LoopbackHub {
 public:
  LoopbackHub() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      ++requests_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = std::make_unique<HubClient>("http://127.0.0.1:" + std::to_string(port_));
  }
  ~LoopbackHub() {
    server_.stop();
    thread_.join();
  }
  const HubClient& client() const { return *client_; }
  void put(const std::string& repo, const std::string& rev, const std::string& file, std::string body) {
    std::lock_guard g(m_);
    files_["/" + repo + "/resolve/" + rev + "/" + file] = std::move(body);
  }
  int requests() {
    std::lock_guard g(m_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<HubClient> client_;
  std::mutex m_;
  std::map<std::string, std::string> files_;
  int requests_ = 0;
};

// A hub client that nobody answers: any download attempt fails fast.
inline const HubClient& dead_hub() {
  static HubClient hub("http://127.0.0.1:" + std::to_string(reelkit::testing::free_port()));
  return hub;
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<double> now = std::make_shared<double>(1000.0);
  std::function<double()> fn() const {
    auto n = now;
    return [n] { return *n; };
  }
};

// Counts free-space checks and reports `free` bytes while alive.
class FreeSpace {
 public:
  explicit FreeSpace(int64_t free = int64_t(1) << 50)
      : calls_(std::make_shared<std::atomic<int>>(0)), override_([c = calls_, free](const fs::path&) {
          ++*c;
          return free;
        }) {}
  int calls() const { return calls_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  FreeBytesOverride override_;
};

// A w x h picture whose pixels follow (x, y) and a seed, so pictures differ.
inline util::RgbImage pattern(int w, int h, int seed) {
  util::RgbImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      p[0] = uint8_t((x * 7 + seed * 31) & 255);
      p[1] = uint8_t((y * 5 + seed * 17) & 255);
      p[2] = uint8_t(((x + y) * 3 + seed * 11) & 255);
    }
  return img;
}
inline std::string png_of(const util::RgbImage& img) {
  // JPEG is what callers pass; quality 95 keeps the tests' pictures close to their pixels.
  return util::encode_jpeg(img, {95, false});
}
inline std::string solid_jpeg(int w, int h, uint8_t v) {
  return util::encode_jpeg(util::canvas(w, h, {v, v, v}), {95, false});
}

inline double row_norm(const Matrix& m, size_t r) {
  double s = 0;
  for (size_t c = 0; c < m.cols; ++c) s += double(m.row(r)[c]) * m.row(r)[c];
  return std::sqrt(s);
}
inline double max_diff(const float* a, const float* b, size_t n) {
  double d = 0;
  for (size_t i = 0; i < n; ++i) d = std::max(d, double(std::fabs(a[i] - b[i])));
  return d;
}

}  // namespace reelkit::models::test
