// What the HTTP server adds to a large answer: the CPU time the server process spends per answer
// and the time a client waits for it, for an answer of about 805 KB (a search answer with 40
// thumbnails), asked on one keep-alive connection, without and with the encodings a browser
// names. The server runs in a child process, so that
// its CPU time is its own; its handler makes the answer's body as a route would (one copy of a
// ready text, where a route writes its JSON), so what differs between builds is what the server
// does with the body once the handler has made it.
//
// Counters: server_us (the server's CPU time per answer, user and system) and answer_KB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/support/served_child.h"
#include "reelkit/api/http.h"
#include "reelkit/util/large_blocks.h"

namespace {

// About the size of a search answer with 40 thumbnails: 40 results of a 20 KB data URL each,
// whose base64 text is as varied as a JPEG's (a compressor gains as little on it).
const std::string& answer_text() {
  static const std::string text = [] {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t state = 88172645463325252ull;
    std::string out = R"({"results": [)";
    for (int i = 0; i < 40; ++i) {
      std::string thumb(20000, 'A');
      for (char& c : thumb) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = kBase64[state % 64];
      }
      if (i) out += ", ";
      out += R"({"asset_id": "a)" + std::to_string(i) + R"(", "start_sec": 1.5, "end_sec": 3.0, "thumb": "data:image/jpeg;base64,)" +
             thumb + R"("})";
    }
    return out + "]}";
  }();
  return text;
}

int serve_answer(int ready) {
  using namespace reelkit::api;
  reelkit::util::map_large_blocks_apart();  // as the agent's start-up sets it
  Router root;
  root.get("/answer", [](Request&) {
    Response r;
    r.body = answer_text();
    return r;
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  HttpServer server(app, 16);
  return reelkit::bench::serve_for_parent(server, ready);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// Asks for the answer on `fd` as `request` and reads it whole; its size, or 0 when the
// connection failed.
size_t ask(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buf.clear();
  size_t end = std::string::npos, length = 0;
  char chunk[65536];
  while (end == std::string::npos || buf.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
    if (end == std::string::npos && (end = buf.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = buf.find("Content-Length: ");
      length = at < end ? std::stoul(buf.substr(at + 16)) : 0;
    }
  }
  return length;
}

void BM_LargeAnswer(benchmark::State& state) {
  reelkit::bench::ServedChild served("--serve-answer");
  int fd = connect_to(served.port);
  if (fd < 0) {
    state.SkipWithError("no server");
    return;
  }
  // range(0): 1 asks as the panel's web view does, naming the encodings it reads.
  const std::string request = std::string("GET /answer HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              (state.range(0) ? "Accept-Encoding: gzip, deflate, br\r\n" : "") + "\r\n";
  std::string buf;
  size_t size = ask(fd, request, buf);  // the first answer warms the server's buffers
  const double before = served.cpu_seconds();
  for (auto _ : state) {
    size = ask(fd, request, buf);
    if (size == 0) {
      // The server ends a keep-alive connection after its thousandth request, as clients do
      // when they reconnect.
      ::close(fd);
      fd = connect_to(served.port);
      size = fd < 0 ? 0 : ask(fd, request, buf);
    }
    if (size == 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  const double cpu = served.cpu_seconds() - before;
  ::close(fd);
  state.counters["server_us"] = 1e6 * cpu / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["answer_KB"] = static_cast<double>(size) / 1000.0;  // as sent, encoded or not
  state.SetLabel(state.range(0) ? "Accept-Encoding: gzip, deflate, br" : "no Accept-Encoding");
}
BENCHMARK(BM_LargeAnswer)->DenseRange(0, 1)->MinTime(3.0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-answer") return serve_answer(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
