// The one base of the agent's errors. Each module names its own error types (LowDiskSpace,
// FFmpegError, UpdateFailed, ...) on this base; the kind says what went wrong in terms every
// caller understands, and the HTTP layer turns a kind into a status with one table. The message
// is a sentence a user can act on.
#pragma once

#include <stdexcept>
#include <string>

namespace reelkit {

enum class ErrorKind {
  invalid,      // the caller's input is wrong (400/422)
  not_found,    // the thing asked for does not exist (404)
  conflict,     // the request clashes with the current state (409)
  unavailable,  // a service, file or model cannot be used now (503)
  busy,         // the same work is already running (409/429)
  too_large,    // the input or the need exceeds a limit (413/507)
  internal,     // a fault of ours (500)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace reelkit
