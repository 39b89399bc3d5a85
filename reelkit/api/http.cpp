#include "reelkit/api/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// cpp-httplib's compile-time limits: a listen backlog of 5 refuses bursts of connections, and 5
// requests per keep-alive connection makes busy clients reconnect all the time. The packaged
// library is compiled with its own values, so the server below applies the same limits again at
// run time (a second listen() with the backlog, its own keep-alive count); these defines matter
// where httplib is built from the header alone.
#define CPPHTTPLIB_LISTEN_BACKLOG 512
#define CPPHTTPLIB_KEEPALIVE_MAX_COUNT 1000
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "reelkit/api/body_budget.h"
#include "reelkit/api/framing.h"
#include "reelkit/api/reception.h"
#include "reelkit/api/socket_io.h"
#include "reelkit/util/log.h"
#include "reelkit/util/task_pool.h"
#include "reelkit/util/threads.h"

namespace reelkit::api {

// How a connection moves: httplib's accept loop hands each new socket to Reception (through a
// task queue that runs inline), whose one thread polls every connection that has not yet sent
// a whole request head. A connection whose head is complete goes to a worker, which runs
// httplib's request processing on it with the bytes already received in front (ConnStream);
// the worker decides the request from its head (AgentServer::decide) and reads the body only
// for a request that will be handled. A body that has not all arrived is not waited for: the
// connection goes back to Reception with the admitted request (AgentServer::hand_off), which
// hands it to a worker again once the body is whole, and the request is then processed from
// its head once more, with the decision kept. After the answer, a keep-alive connection goes
// back to Reception with any bytes of the next request that came early. A connection whose
// head or body does not arrive whole in time is closed there, so slow or idle clients never
// hold a worker.

namespace {

using Clock = std::chrono::steady_clock;

// The reason phrase of a status the HTTP library answers by itself.
const char* reason_for(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

// A request's socket with the bytes already received in front of it.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, std::string received, int io_timeout_ms)
      : fd_(fd), buf_(std::move(received)), timeout_ms_(io_timeout_ms) {}
  bool is_readable() const override { return pos_ < buf_.size() || wait_for(fd_, POLLIN, timeout_ms_); }
  bool is_writable() const override { return muted_ || wait_for(fd_, POLLOUT, timeout_ms_); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(fd_, POLLIN, timeout_ms_)) return -1;
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (muted_) return static_cast<ssize_t>(size);
    if (!is_writable()) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }
  // Bytes received beyond the request just processed (the start of the next one).
  std::string leftover() const { return buf_.substr(std::min(pos_, buf_.size())); }
  // Bytes received and not yet read.
  size_t unread() const { return buf_.size() - std::min(pos_, buf_.size()); }
  // Takes in what has already arrived, without waiting, until `want` bytes are unread.
  void take_arrived(size_t want) {
    char chunk[16384];
    while (unread() < want) {
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, want - unread()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Moves the bytes received and not yet read into `body`, up to `want` bytes in all there.
  void take_body(std::string& body, size_t want) {
    const size_t n = std::min(unread(), want - std::min(want, body.size()));
    body.append(buf_, pos_, n);
    pos_ += n;
  }
  // Lets go of the bytes already read (a request's head and body, once the library has copied
  // the body out): a large body would otherwise sit in memory twice while its handler runs.
  void drop_read() {
    buf_.erase(0, std::min(pos_, buf_.size()));
    buf_.shrink_to_fit();
    pos_ = 0;
  }
  // From now on, what the library writes is dropped: the request is answered on a later pass.
  void mute() { muted_ = true; }
  // Everything received of this request and after it, its head first.
  std::string take_received() { return std::move(buf_); }

 private:
  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = local ? getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ip.clear();
    port = 0;
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  int timeout_ms_;
  bool muted_ = false;
};

// The request this worker is processing, and the connection it reads it from, between the
// library's callbacks.
thread_local Pending* current = nullptr;
thread_local ConnStream* current_stream = nullptr;

// Runs each task where it is given: the accept loop's hand-over to Reception is immediate.
struct InlineQueue : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// After a request whose body took at least this much, the memory it freed is handed back to
// the system: the allocator keeps freed memory for reuse otherwise, and a few large bodies
// would leave the agent hundreds of megabytes larger for good.
constexpr size_t kTrimAfterBytes = 1u << 20;

#if defined(__SANITIZE_ADDRESS__)
#define RK_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RK_SANITIZED_HEAP 1
#endif
#endif

// Gives the freed pages of a large body back to the system. Under AddressSanitizer the memory
// is the sanitizer's and glibc's own heap is never set up: its first malloc_trim sets it up on
// the calling thread, unguarded, and two workers doing that at once leave glibc's count of the
// heap's threads one short, which it asserts on when the second of them ends.
void give_back_free_pages() {
#ifndef RK_SANITIZED_HEAP
  malloc_trim(0);
#endif
}

// Hands our answer to the library. Its body is moved, not copied: the library's set_content
// takes it by reference and copies it (805 KB for a search answer with its thumbnails), so the
// body and its type are set as set_content would set them.
void fill(httplib::Response& res, Response out) {
  res.status = out.status;
  for (auto& [k, v] : out.headers) res.set_header(k, v);
  res.body = std::move(out.body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", out.content_type);
}

}  // namespace

class AgentServer : public httplib::Server {
 public:
  AgentServer(std::shared_ptr<const HttpApp> app, int threads, const ServerLimits& limits)
      : app_(std::move(app)), limits_(limits), budget_(limits.body_budget_bytes),
        workers_("http-worker", static_cast<size_t>(std::max(1, threads)), util::TaskPool::Serving{}),
        reception_([this](int fd, std::string head, int served,
                          std::shared_ptr<Pending> resume) { dispatch(fd, std::move(head), served, std::move(resume)); },
                   limits, app_->policy().allowed_origins) {
    new_task_queue = [] { return new InlineQueue; };
    set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits.keepalive_max_requests)));
    set_keep_alive_timeout(static_cast<time_t>(std::max(1.0, limits.head_deadline_s)));
    set_payload_max_length(MAX_BODY_BYTES);
    set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // httplib writes the head and the body of an answer separately; with Nagle's algorithm
      // on, the body then waits for the client's delayed ACK (about 40 ms on every keep-alive
      // request). Accepted sockets inherit this from the listening one.
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    auto decide_expect = [this](const httplib::Request& req, httplib::Response& res) {
      // "Expect: 100-continue": the client waits for our word before sending the body, so a
      // refusal goes out instead of the 100. The library writes that answer without working
      // out its length, so it is named here: the client would otherwise read an empty body.
      if (!decide(req, res)) return 100;
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return res.status;
    };
    set_expect_100_continue_handler(decide_expect);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return decide(req, res) || hand_off() ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res) { run_with_body(req, res); };
    const char* any = R"(/.*)";
    Get(any, with_body);
    Post(any, with_body);
    Put(any, with_body);
    Patch(any, with_body);
    Delete(any, with_body);
    Options(any, with_body);
    set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        util::get_logger("reelkit.api.http")->error("Exception in request {} {}: {}", req.method, req.path, e.what());
      } catch (...) {
      }
      res.status = 500;
      res.set_content(detail_body(unexpected_text()), "application/json");
    });
    // Answers the library makes itself (a request it could not read) get the same shape as
    // ours; those from the application already carry their body.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      res.set_content(detail_body(reason_for(res.status)), "application/json");
      return HandlerResponse::Handled;
    }));
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (current && current->handed_off) return;  // answered, and logged, on its second pass
      util::get_logger("reelkit.access")->info("{}:{} - \"{} {} HTTP/1.1\" {}", req.remote_addr, req.remote_port,
                                                req.method, req.path, res.status);
    });
  }

  ~AgentServer() override { finish(); }

  // The packaged library listened with its own backlog; listening again sets ours.
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, limits_.listen_backlog);
  }

  // httplib's own stop() does nothing until its accept loop runs, so a stop signal taken
  // between bind and serve was lost and the agent served on. Closing the listening socket
  // works at any moment: the loop does not start on a closed socket, or wakes and ends.
  void stop_listening() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  // After the accept loop ended: parked connections are closed, requests under way finish.
  // A request that does not finish within the stop limit (a handler that hangs) must not keep
  // the process from ending: its thread cannot be joined, so the overdue handler ends the
  // process.
  void finish() {
    stopping_ = true;
    reception_.stop();
    std::lock_guard<std::mutex> lock(finish_mu_);
    if (!workers_done_) {
      std::vector<std::string> still;
      if (!wait_idle(&still)) {
        if (overdue_) overdue_(still);
        std::string list;
        for (const auto& what : still) list += (list.empty() ? "" : ", ") + what;
        util::get_logger("reelkit.api.http")
            ->error("{} request(s) still running {:.0f} s after the stop ({}); ending the process", still.size(),
                    limits_.stop_wait_s, list);
        util::flush_logs();
        std::_Exit(EXIT_FAILURE);
      }
      workers_.stop();
      workers_done_ = true;
    }
  }

  void on_overdue(std::function<void(const std::vector<std::string>&)> handler) { overdue_ = std::move(handler); }

 private:
  // Called by the accept loop for every new connection (httplib's private hook, overridden).
  bool process_and_close_socket(socket_t sock) override {
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    // A client sends its request as soon as it is connected, and it is mostly here by now: a
    // whole head goes to a worker at once, without the pass through Reception (a thread woken
    // for it, a good part of a small request's time on an idle machine).
    std::string received;
    char chunk[16384];
    const ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) received.assign(chunk, static_cast<size_t>(n));
    if (head_arrived(received) && dispatch(sock, received, 0, nullptr, /*unless_stopping=*/true)) return true;
    reception_.park(sock, std::move(received), 0);
    return true;
  }

  // False (and nothing done) when `unless_stopping` and the server stops: the stop waits for
  // the requests counted busy, so one counted after it began could outlive the workers.
  bool dispatch(int fd, std::string head, int served, std::shared_ptr<Pending> resume, bool unless_stopping = false) {
    {
      std::lock_guard<std::mutex> lock(busy_mu_);
      if (unless_stopping && stopping_) return false;
      ++busy_;
    }
    ++queued_;
    const bool posted = workers_.post([this, fd, head = std::move(head), served, resume = std::move(resume)]() mutable {
      --queued_;
      serve_connection(fd, std::move(head), served, std::move(resume));
      done_serving(true);
    });
    if (!posted) {
      // The workers have ended (the server's stop): nobody answers it.
      --queued_;
      close_connection(fd);
      done_serving(false);
    }
    return true;
  }

  // A connection handed over is done with: by its worker, or by the caller when none took it.
  void done_serving(bool on_worker) {
    std::lock_guard<std::mutex> lock(busy_mu_);
    --busy_;
    if (on_worker) running_.erase(std::this_thread::get_id());
    if (busy_ == 0) idle_.notify_all();
  }

  // What this worker is answering, for the log line of a stop that requests hold up.
  void note_running(const Request& r) {
    std::lock_guard<std::mutex> lock(busy_mu_);
    running_[std::this_thread::get_id()] = r.method + " " + r.path;
  }

  // Waits up to the limit for the requests under way; true when none is left.
  bool wait_idle(std::vector<std::string>* still) {
    std::unique_lock<std::mutex> lock(busy_mu_);
    bool idle = idle_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, limits_.stop_wait_s)),
                               [this] { return busy_ == 0; });
    if (!idle && still)
      for (const auto& [id, what] : running_) still->push_back(what);
    return idle;
  }

  // Answers the request whose head is in `head`, then the next ones on the same connection as
  // long as they come at once; a connection that goes quiet goes back to Reception, and so does
  // an admitted request whose body has not all come. With `resume`, `head` holds that request
  // again with its whole body.
  void serve_connection(int fd, std::string head, int served, std::shared_ptr<Pending> resume) {
    while (true) {
      if (!resume && !head_arrived(head)) {
        reception_.park(fd, std::move(head), served);
        return;
      }
      if (auto fault = resume ? std::nullopt : head_fault(head)) {
        util::get_logger("reelkit.api.http")->debug("refused a request head: {} {}", fault->status, fault->reason);
        send_for(fd, closing_answer(fault->status, fault->reason, cors_lines(head, app_->policy().allowed_origins)),
                 to_ms(limits_.io_timeout_s));
        // Whatever follows the head is never read as requests, but dropped for a moment so
        // that the client gets to read the answer.
        reception_.drain(fd, std::nullopt);
        return;
      }
      ConnStream strm(fd, std::move(head), to_ms(limits_.io_timeout_s));
      Pending pending;
      if (resume) {
        pending = std::move(*resume);
        resume.reset();
        pending.resumed = true;
        note_running(pending.request);
      }
      current = &pending;
      current_stream = &strm;
      const bool last = served + 1 >= limits_.keepalive_max_requests || stopping_;
      bool closed = false;
      bool ok = false;
      try {
        ok = process_request(strm, last, closed, nullptr);
      } catch (...) {
        ok = false;
      }
      current = nullptr;
      current_stream = nullptr;
      if (ok && pending.handed_off && !stopping_) {
        collect_body(fd, strm, std::move(pending), served);
        return;
      }
      // Not decided: the library answered the request itself (it could not read it), so where
      // that request ended, and the next began, is unknown.
      if (!ok || closed || last || pending.body_unread || stopping_ || !pending.decided) {
        // A body refused from its head is dropped as it comes, beside the heads, unless the client
        // waits for "100 Continue" and so sends none.
        if (ok && pending.body_unread && !stopping_ && !pending.request.header("Expect")) {
          std::optional<size_t> left = pending.framing.known_length();
          if (left) *left -= std::min(*left, strm.unread());
          reception_.drain(fd, left);
          return;
        }
        close_connection(fd);
        return;
      }
      ++served;
      head = strm.leftover();
      // A client on a keep-alive connection usually sends its next request right after
      // reading the answer: while no other connection waits for a worker, wait a moment for it
      // here instead of a round trip through Reception.
      if (!head_arrived(head) && queued_ == 0 && !linger(fd, head)) return;
      if (!head_arrived(head)) {
        reception_.park(fd, std::move(head), served);
        return;
      }
    }
  }

  // Gives the connection of an admitted request whose body is still coming to Reception, which
  // hands it back once head and body are whole.
  // The body goes into the request as it comes, and the request is then processed again from
  // its head with a length of 0: the library never reads it, so it is held once, never also in a
  // buffer of the connection's.
  void collect_body(int fd, ConnStream& strm, Pending pending, int served) {
    const std::string past_body = strm.leftover();  // the next request's start, when the body came whole
    std::string received = strm.take_received();
    const size_t end = received.find("\r\n\r\n") + 4;  // head_fault accepted the head: CR LF lines
    std::string again = head_without_body(received.substr(0, end)) + past_body;
    pending.handed_off = false;
    reception_.park(fd, std::move(again), served, std::make_shared<Pending>(std::move(pending)));
  }

  // After an admission that needs the body: true when the body has not all arrived, so that
  // no worker waits for it. The library's answer to this pass is then dropped.
  bool hand_off() {
    Pending* p = current;
    ConnStream* stream = current_stream;
    if (!p || p->resumed || p->answered || !p->route || !stream) return false;
    auto length = p->framing.known_length();
    if (!length) return false;  // chunked bodies are refused at admission
    const size_t want = *length;
    // A short body that came with its head is read by the library; any other is collected
    // into the request, starting with what came already.
    if (want <= limits_.small_body_bytes) {
      stream->take_arrived(want);
      if (stream->unread() >= want) return false;
    }
    p->request.body.reserve(want);
    stream->take_body(p->request.body, want);
    p->handed_off = true;
    stream->mute();
    return true;
  }

  // Reads what arrives on `fd` within the linger time into `head`; false when the connection
  // ended (it is closed then).
  bool linger(int fd, std::string& head) {
    auto until = Clock::now() + std::chrono::microseconds(1500);
    char chunk[16384];
    while (!head_arrived(head) && head.size() <= limits_.max_head_bytes) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      timespec ts{0, static_cast<long>(left) * 1000};
      int rc = ::ppoll(&p, 1, &ts, nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        head.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      close_connection(fd);
      return false;
    }
    return true;
  }

  // Decides a request from its head. True when `res` holds the answer (the request needs no
  // body, or is refused); false when the body is to be read and run_with_body takes over.
  bool decide(const httplib::Request& req, httplib::Response& res) {
    Pending* p = current;
    if (!p) return false;
    // Answers go out as they are: the library compresses an answer for a client that names an
    // encoding, which a browser does, and for a client on the same machine that only costs
    // time (brotli took a second of CPU for an 805 KB search answer). No route reads the header.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (p->decided) {
      // The second pass of a body collected beside the heads, into the request: its head now
      // says it has none.
      return p->answered;
    }
    p->decided = true;
    Request& r = p->request;
    r.method = req.method;
    r.path = req.path;
    note_running(r);
    r.remote_addr = req.remote_addr;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    p->framing = body_framing(r);
    const bool body = p->framing.carries_body();
    Admission a = app_->admit(r);
    if (a.answer) {
      p->answered = true;
      p->body_unread = body;
      fill(res, std::move(*a.answer));
      if (body) {
        // The unread body ends the connection. Said through the request: the library then
        // writes "Connection: close" itself and no "Keep-Alive" beside it.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");
      }
      return true;
    }
    if (!body) {
      // Without a length and without chunks a request has no body (RFC 9112 6.3); the library
      // would instead read until the connection's time-out and answer 400.
      p->answered = true;
      fill(res, app_->complete(r, *a.route));
      return true;
    }
    // Chunked bodies are refused at admission: the length is known and within the cap.
    const size_t length = p->framing.length;
    if (length > limits_.small_body_bytes) {
      // The body and its room to build, before any of it is read: an admitted body is never
      // refused later for want of room (its handler only where it builds past its room).
      const size_t share = admission_share(length, limits_.built_body_bytes);
      if (!budget_.take(share)) {
        util::get_logger("reelkit.api.http")
            ->info("refused a body of {} bytes for {} {}: it needs {} bytes with its room to build, and {} bytes "
                   "of bodies are already under way",
                   length, r.method, r.path, share, budget_.used());
        p->answered = true;
        p->body_unread = true;
        fill(res, app_->with_cors(r, error_response(over_budget_error())));
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");
        return true;
      }
      p->hold = BodyHold(&budget_, length, share - length, limits_.built_body_bytes);
      // What the handler builds from the body counts too. Looked up when it is called: the
      // request's record moves between passes, but the worker running it always knows it.
      r.charge_body_memory = [this](size_t bytes) {
        Pending* running = current;
        if (!running) return;
        const BodyHold::Growth growth = running->hold.grow(bytes);
        if (growth == BodyHold::Growth::taken) return;
        const Request& q = running->request;
        if (growth == BodyHold::Growth::over_cap) {
          util::get_logger("reelkit.api.http")
              ->info("refused {} {}: its body builds past the {} bytes one request may build", q.method, q.path,
                     limits_.built_body_bytes);
          throw over_cap_error();
        }
        util::get_logger("reelkit.api.http")
            ->info("refused {} {}: its body needs {} bytes more than the {} bytes of bodies under way leave", q.method,
                   q.path, bytes, budget_.used());
        throw over_budget_error();
      };
    }
    p->route = a.route;
    // One allocation, no growing copies.
    const_cast<httplib::Request&>(req).body.reserve(length);
    return false;
  }

  void run_with_body(const httplib::Request& req, httplib::Response& res) {
    Pending* p = current;
    if (!p || !p->route) {
      res.status = 500;
      res.set_content(detail_body(unexpected_text()), "application/json");
      return;
    }
    // The library's request is ours to take from: it is not read again after this handler. A
    // body collected beside the heads is in the request already.
    if (!p->resumed) p->request.body = std::move(const_cast<httplib::Request&>(req).body);
    if (current_stream) current_stream->drop_read();
    const size_t length = p->request.body.size();
    fill(res, app_->complete(p->request, *p->route));
    // Done with before the answer goes out: a client that has read it finds the share free.
    std::string().swap(p->request.body);
    p->hold.release();
    if (length >= kTrimAfterBytes) give_back_free_pages();
  }

  std::shared_ptr<const HttpApp> app_;
  ServerLimits limits_;
  BodyBudget budget_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queued_{0};  // connections with a whole head waiting for a worker
  std::mutex busy_mu_;
  std::condition_variable idle_;
  int busy_ = 0;  // connections handed to the workers and not yet done with
  std::map<std::thread::id, std::string> running_;
  std::function<void(const std::vector<std::string>&)> overdue_;
  util::TaskPool workers_;
  Reception reception_;  // last: its thread hands connections to the members above
  std::mutex finish_mu_;
  bool workers_done_ = false;
};

struct HttpServer::Impl {
  std::unique_ptr<AgentServer> server;
  std::atomic<bool> bound{false};
};

HttpServer::HttpServer(std::shared_ptr<const HttpApp> app, int threads, ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<AgentServer>(std::move(app), threads, limits);
}

HttpServer::~HttpServer() {
  stop();
  impl_->server->finish();
}

bool HttpServer::bind(const std::string& host, int port) {
  if (!impl_->server->bind_to_port(host, port)) return false;
  impl_->server->widen_backlog();
  port_ = port;
  impl_->bound = true;
  return true;
}

bool HttpServer::serve() {
  bool ok = impl_->server->listen_after_bind();
  impl_->server->finish();
  return ok;
}

void HttpServer::on_stop_overdue(std::function<void(const std::vector<std::string>&)> handler) {
  impl_->server->on_overdue(std::move(handler));
}

void HttpServer::stop() {
  if (impl_->bound) impl_->server->stop_listening();
}

bool HttpServer::running() const { return impl_->server->is_running(); }

std::optional<HttpAnswer> http_get(const std::string& host, int port, const std::string& path, double timeout_s,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client client(host, port);
  auto secs = static_cast<time_t>(timeout_s);
  auto usecs = static_cast<time_t>((timeout_s - static_cast<double>(secs)) * 1e6);
  client.set_connection_timeout(secs, usecs);
  client.set_read_timeout(secs, usecs);
  client.set_write_timeout(secs, usecs);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = client.Get(path.c_str(), h);
  if (!res) return std::nullopt;
  return HttpAnswer{res->status, res->body};
}

}  // namespace reelkit::api
