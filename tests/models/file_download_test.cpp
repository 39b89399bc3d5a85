// The agent's stop ends a download under way (a model file of hundreds of megabytes) and starts
// no further one. In a process of its own: the stop cannot be undone.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "reelkit/models/file_download.h"
#include "reelkit/util/work_children.h"

namespace reelkit::models {
namespace {

TEST(FileDownloadDeathTest, TheAgentsStopEndsADownloadUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        httplib::Server server;
        std::atomic<bool> sending{false};
        // A body that never ends, a little at a time (faster than the stall limit).
        server.Get("/model.onnx", [&](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            sending = true;
            const std::string chunk(4096, 'x');
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return sink.write(chunk.data(), chunk.size());
          });
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/model.onnx";
        const auto target = std::filesystem::temp_directory_path() / ("rk-download-stop-" + std::to_string(getpid()));
        std::optional<DownloadFailure> failed;
        std::atomic<bool> ended{false};
        std::thread downloading([&] {
          failed = download_file(url, target);
          ended = true;
        });
        // Waits for events; the limits only keep a broken build from hanging.
        for (int i = 0; i < 6000 && !sending; ++i) usleep(10000);
        if (!sending) _exit(2);
        util::stop_work();
        for (int i = 0; i < 6000 && !ended; ++i) usleep(10000);
        if (!ended) _exit(3);
        downloading.join();
        if (!failed || failed->step != DownloadStep::transfer) _exit(4);
        // The next file of the model is not started.
        auto again = download_file(url, target);
        if (!again || again->step != DownloadStep::transfer) _exit(5);
        server.stop();
        serving.join();
        std::filesystem::remove(target);
        std::fprintf(stderr, "ended\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "ended");
}

}  // namespace
}  // namespace reelkit::models
