// Keeping the machine awake through logind: a private D-Bus daemon with a stand-in logind
// that hands out inhibitor descriptors the way logind does (the write end of a pipe, watched
// for hang-up), so the test sees whether an inhibitor is held and when it is let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/host/system.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace {

using reelkit::keep_awake;
using reelkit::testing::EnvGuard;
using reelkit::testing::Scratch;
using reelkit::testing::write_text;

// dbus-daemon on a socket of its own, allowing everything to everyone.
class PrivateBus {
 public:
  explicit PrivateBus(const Scratch& dir) {
    socket_ = (dir / "bus").string();
    write_text(dir / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>custom</type><listen>unix:path=" + socket_ + "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + (dir / "bus.conf").string()).c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket's file appears at bind, before the daemon listens on it: a client that
    // connects in between is refused, so the bus counts as up once a connection is taken.
    up_ = reelkit::testing::wait_until([&] { return accepts(); }, reelkit::testing::kPatienceSeconds,
                                       std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  bool accepts() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, socket_.c_str(), socket_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string socket_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Serves org.freedesktop.login1.Manager.Inhibit on the bus from a thread of its own.
class StandInLogind {
 public:
  explicit StandInLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kVtable,
                                   this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~StandInLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    for (int fd : watched_) ::close(fd);
  }
  bool ok() const { return ok_; }

  struct Call {
    std::string what, who, why, mode;
  };
  std::vector<Call> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Inhibitors handed out and not yet released by their holder. A release shows as a hang-up
  // once every copy of the descriptor is closed (the bus library may drop its own copy of a
  // sent reply a moment later), so a release is waited for, up to `wait_ms`.
  int held(int wait_ms = 0) {
    std::lock_guard g(mu_);
    int n = 0;
    for (int fd : watched_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) == 0) ++n;  // no hang-up yet
    }
    return n;
  }

 private:
  static int inhibit(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<StandInLogind*>(self_ptr);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard g(self->mu_);
      self->calls_.push_back({what, who, why, mode});
      self->watched_.push_back(p[0]);
    }
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<int> watched_;
};

TEST(KeepAwake, WithoutLogindTheAnswerIsFalse) {
  Scratch dir;
  EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  EXPECT_FALSE(keep_awake(true));
  EXPECT_FALSE(keep_awake(false));
}

TEST(KeepAwake, LogindInhibitorHeldWhileOnAndReleasedWhenOff) {
  Scratch dir;
  PrivateBus bus(dir);
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  EXPECT_TRUE(keep_awake(true));
  EXPECT_TRUE(keep_awake(true));  // already held: no second inhibitor
  ASSERT_EQ(logind.calls().size(), 1u);
  auto call = logind.calls()[0];
  EXPECT_EQ(call.what, "sleep:idle");
  EXPECT_EQ(call.who, "Tavelin");
  EXPECT_EQ(call.mode, "block");
  EXPECT_EQ(logind.held(), 1);
  EXPECT_TRUE(keep_awake(false));
  EXPECT_EQ(logind.held(5000), 0);
  EXPECT_FALSE(keep_awake(false));  // nothing left to release

  // A scan thread that ends without switching off lets go too.
  std::thread scan([] { EXPECT_TRUE(keep_awake(true)); });
  scan.join();
  EXPECT_EQ(logind.calls().size(), 2u);
  EXPECT_EQ(logind.held(5000), 0);
}

}  // namespace
