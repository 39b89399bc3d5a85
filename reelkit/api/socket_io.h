// The few socket operations the server does itself, below the HTTP library: waiting on a
// connection under a time limit, sending an answer the library does not make, ending a
// connection, and testing whether a port can be bound.
//
// Thread-safe: no state; a descriptor is used by one thread at a time.
#pragma once

#include <string>

namespace reelkit::api {

int to_ms(double seconds);

// Whether `events` (POLLIN, POLLOUT) come on `fd` within `timeout_ms`.
bool wait_for(int fd, short events, int timeout_ms);

// Sends what the socket takes now, without waiting: for the last words on a connection that
// ends at once.
void send_best_effort(int fd, const std::string& text);
// Sends all of `text` unless the peer stops reading for `timeout_ms`.
void send_for(int fd, const std::string& text, int timeout_ms);

// Ends a connection: both directions shut down, then closed. Input still unread makes it a
// reset; a connection that must let its client read a last answer first goes through
// Reception::drain.
void close_connection(int fd);

// True when a TCP port on the host can be bound now (then it is released at once).
bool port_bindable(const std::string& host, int port);

}  // namespace reelkit::api
