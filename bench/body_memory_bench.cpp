// What a JSON request body costs in memory: the peak resident size a body adds while it is
// read into its record, and what stays resident once it is done with, side by side with the
// anchor of parsing the same body into a whole JSON document (json::parse). The served runs
// send the bodies through the agent's HTTP server to a route that validates an export body, as
// a client would (one at a time, then in pairs), and read the process's resident size.
//
// Figures are counters in MB: peak_MB (the high-water mark above the size before the run,
// reset before each run through /proc/self/clear_refs) and kept_MB (resident size after the
// run above the size before it). Times are beside the point here.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/served_child.h"
#include "reelkit/api/http.h"
#include "reelkit/api/schemas.h"
#include "reelkit/util/large_blocks.h"

namespace {

using reelkit::api::json;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// Resets the high-water mark of the resident size to the size now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// {"clips": [n clips]}, each clip as the panel sends it.
std::string clips_body(size_t n) {
  std::string out = R"({"clips": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += R"({"asset_id": "a)" + std::to_string(i % 1000) + R"(", "start_sec": 1.5, "end_sec": 3, "label": ""})";
  }
  return out + R"(], "name": "Cut"})";
}

// One clip, then `bytes` of small numbers under a key no record declares.
std::string padded_body(size_t bytes) {
  std::string out = R"({"clips": [{"asset_id": "a1", "start_sec": 0, "end_sec": 1}], "pad": [)";
  while (out.size() < bytes) out += "0,";
  out += "0]}";
  return out;
}

// One clip whose label has `bytes` characters: far past the 300 a label may have.
std::string long_label_body(size_t bytes) {
  return R"({"clips": [{"asset_id": "a1", "start_sec": 0, "end_sec": 1, "label": ")" + std::string(bytes, 'l') + "\"}]}";
}

const std::string& body(int which) {
  static const std::string bodies[] = {clips_body(200000), clips_body(630000), padded_body(40u << 20),
                                       long_label_body(40000000)};
  return bodies[which];
}
const char* const kNames[] = {"200k clips, 9 MB", "630k clips, 40 MB", "one clip and 40 MB of padding",
                              "one clip with a 40 MB label"};

template <class F>
void measure(benchmark::State& state, F&& run) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  double peak = 0, kept = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const long before = status_kib("VmRSS");
    reset_peak();
    run(b);
    peak = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    kept = static_cast<double>(status_kib("VmRSS") - before) / 1024.0;
  }
  state.counters["body_MB"] = static_cast<double>(b.size()) / (1 << 20);
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
  state.SetLabel(kNames[state.range(0)]);
}

// The anchor: the whole document.
void BM_WholeDocument(benchmark::State& state) {
  measure(state, [](const std::string& b) {
    json doc = json::parse(b);
    benchmark::DoNotOptimize(doc);
  });
}

// The record's reading of the body, as a route calls it; the server hands freed memory back
// after a large body, as here.
void BM_ValidateBody(benchmark::State& state) {
  measure(state, [](const std::string& b) {
    reelkit::api::Request r;
    r.method = "POST";
    r.body = b;
    try {
      json out = reelkit::api::validate_body(reelkit::api::body_record("ExportBody"), r);
      benchmark::DoNotOptimize(out);
    } catch (const reelkit::api::HttpError& e) {
      benchmark::DoNotOptimize(e.detail);
    }
    std::string().swap(r.body);
    malloc_trim(0);
  });
}

// The time the record's reading takes on the largest body a route takes whole: a picture of 40
// million characters for a search by picture.
void BM_ValidatePicture(benchmark::State& state) {
  static const std::string picture = R"({"image": ")" + std::string(40000000, 'A') + R"(", "limit": 30})";
  for (auto _ : state) {
    reelkit::api::Request r;
    r.method = "POST";
    r.body = picture;
    json out = reelkit::api::validate_body(reelkit::api::body_record("ImageSearchBody"), r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(picture.size()));
}
BENCHMARK(BM_ValidatePicture)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WholeDocument)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateBody)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- through the server ----
//
// The server runs in a child process, so that the figures are the server's alone (the client
// threads here hold bodies of their own). Its routes: POST /export reads an export body into
// its record; POST /export-whole, the anchor, parses it into a whole document first, as a
// handler without the record's reading would.

// The server's side, run as `bench_body_memory --serve-bodies FD`: a fresh process, so that
// nothing of the benchmark's own memory is counted.
int serve_bodies(int ready) {
  using namespace reelkit::api;
  reelkit::util::map_large_blocks_apart();  // as the agent's start-up sets it
  Router root;
  root.post("/export", [](Request& r) {
    json out = validate_body(body_record("ExportBody"), r);
    return Response::json_body(json{{"clips", out["clips"].size()}});
  });
  root.post("/export-whole", [](Request& r) {
    json doc = json::parse(r.body);
    json out = validate_body(body_record("ExportBody"), r);
    return Response::json_body(json{{"clips", out["clips"].size()}, {"values", doc.size()}});
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  HttpServer server(app, 8);
  return reelkit::bench::serve_for_parent(server, ready);
}

using Served = reelkit::bench::ServedChild;

// Sends one POST and reads its answer's status line.
std::string post(int port, const std::string& path, const std::string& b) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string all = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b;
    size_t off = 0;
    while (off < all.size()) {
      ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// An answer of a route that read the body: 200, or 422 for a record refused.
int read_whole(const std::string& status_line) {
  return status_line.rfind("HTTP/1.1 200", 0) == 0 || status_line.rfind("HTTP/1.1 422", 0) == 0;
}

// Five bodies one after another, then five pairs sent together; range(0) picks the body,
// range(1) the route (0: the record's reading, 1: the whole-document anchor). kept_MB is read
// once the last answer is in.
void BM_Served(benchmark::State& state) {
  Served served("--serve-bodies");
  const std::string& b = body(static_cast<int>(state.range(0)));
  const std::string path = state.range(1) ? "/export-whole" : "/export";
  double peak = 0, kept = 0;
  std::atomic<int> answered{0};
  for (auto _ : state) {
    (void)post(served.port, "/none", "{}");  // the server is up
    const long before = served.kib("VmRSS");
    served.reset_peak();
    for (int i = 0; i < 5; ++i) answered += read_whole(post(served.port, path, b));
    for (int i = 0; i < 5; ++i) {
      std::thread other([&] { answered += read_whole(post(served.port, path, b)); });
      answered += read_whole(post(served.port, path, b));
      other.join();
    }
    peak = static_cast<double>(served.kib("VmHWM") - before) / 1024.0;
    kept = static_cast<double>(served.kib("VmRSS") - before) / 1024.0;
  }
  state.counters["body_MB"] = static_cast<double>(b.size()) / (1 << 20);
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
  state.counters["read"] = answered.load();  // answers that read the body (200, 422) of 15
  state.SetLabel(std::string(kNames[state.range(0)]) + (state.range(1) ? ", whole document" : ", record"));
}
BENCHMARK(BM_Served)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// One clip and a name of `bytes` characters: far past the 200 a name may have.
std::string long_name_body(size_t bytes) {
  return R"({"clips": [{"asset_id": "a1", "start_sec": 0, "end_sec": 1}], "name": ")" + std::string(bytes, 'n') + "\"}";
}

const struct {
  const char* label;
  int clients;
} kAtOnce[] = {{"five 40 MB bodies of clips at once", 5}, {"three 27 MB names at once", 3}, {"two 40 MB labels at once", 2}};

// Large export bodies sent all at once, each by a client that sends its whole body before it
// reads (as clients without "Expect: 100-continue" do): range(0) picks a row of kAtOnce. Every
// client must get an answer: read (200, 422), refused before its body was read (503 with
// Retry-After), or none (dropped or hung); peak_MB is the server's high-water mark above its
// size before.
void BM_ServedAtOnce(benchmark::State& state) {
  Served served("--serve-bodies");
  static const std::string names = long_name_body(27000000);
  const int row = static_cast<int>(state.range(0));
  const std::string& b = row == 2 ? body(3) : row == 1 ? names : body(1);
  const int clients = kAtOnce[row].clients;
  double peak = 0, kept = 0;
  std::atomic<int> read{0}, refused{0}, none{0};
  for (auto _ : state) {
    (void)post(served.port, "/none", "{}");  // the server is up
    const long before = served.kib("VmRSS");
    served.reset_peak();
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i)
      senders.emplace_back([&] {
        const std::string status = post(served.port, "/export", b);
        if (read_whole(status)) ++read;
        else if (status.rfind("HTTP/1.1 503", 0) == 0) ++refused;
        else ++none;
      });
    for (auto& t : senders) t.join();
    peak = static_cast<double>(served.kib("VmHWM") - before) / 1024.0;
    kept = static_cast<double>(served.kib("VmRSS") - before) / 1024.0;
  }
  state.counters["body_MB"] = static_cast<double>(b.size()) / (1 << 20);
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
  state.counters["read"] = read.load();
  state.counters["refused"] = refused.load();
  state.counters["no_answer"] = none.load();
  state.SetLabel(kAtOnce[row].label);
}
BENCHMARK(BM_ServedAtOnce)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-bodies") return serve_bodies(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
