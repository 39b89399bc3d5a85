// The limits of the listening server against slow, idle, greedy and refused clients, and the
// caps on request bodies they rest on.
#pragma once

#include <cstddef>

namespace reelkit::api {

// Body cap: a request that announces more is refused before its body is read.
inline constexpr size_t MAX_BODY_BYTES = 48u * 1024u * 1024u;
// What a handler may build from one body, as the body budget counts it (the parsed record's
// estimate): as much as the largest body. A record keeps a body's texts whole and little else
// of it, so the largest body a route takes, a picture of 40 million characters, builds a little
// more than its own size; only bodies of very many small values build more than the cap, and
// those are refused with 413.
inline constexpr size_t MAX_BUILT_BYTES = MAX_BODY_BYTES;

struct ServerLimits {
  // A request head must arrive whole within this time after its connection was accepted or
  // its previous answer sent; otherwise the connection is closed (with 408 when part of a head
  // had come). Idle keep-alive connections end by the same rule.
  double head_deadline_s = 5.0;
  // A request body must arrive whole within this time after its head did; otherwise the
  // connection is closed with 408. Bodies still on their way are collected beside the heads,
  // never by a worker, so slow senders hold no worker while they send.
  double body_deadline_s = 10.0;
  // Each read or write of a body or an answer waits at most this long.
  double io_timeout_s = 5.0;
  size_t max_head_bytes = 65536;          // larger heads get 431
  int keepalive_max_requests = 1000;      // requests on one connection before it is closed
  int listen_backlog = 512;               // connections the kernel queues before accept
  // Beyond it the connection waiting longest is closed; well under the usual limit of 1024
  // open files, which the index, logs and children share.
  size_t max_waiting_connections = 512;
  // What still comes of a body refused from its head (or of input after a head that could not
  // be read) is dropped for a moment, so that a client that sends a small body before it reads
  // gets to read its refusal instead of a reset: at most drain_bytes, within drain_s of the
  // refusal; then the connection ends. A connection whose body has more than drain_bytes still
  // to come ends at once, since it ends in a reset all the same; so a larger body, or a client
  // that will not stop, costs the agent no more than a request head. Connections doing so are kept apart, at most
  // max_draining_connections of them, and never outrank a connection that may still bring a
  // request: past either cap the oldest of them is closed first. Any refusal from the head
  // drains (401 without a token among them), so no token is needed to make them.
  double drain_s = 1.0;
  size_t drain_bytes = 64 * 1024;
  size_t max_draining_connections = 32;
  // The bodies of admitted requests, and what their handlers build from them (a parsed JSON
  // body), count against one total from admission until their handlers are done: collected
  // beside the heads, a body waits in memory, and stalled senders could otherwise hold the cap
  // each. A request is admitted with its body and its room to build (twice the body, up to
  // built_body_bytes: body_budget.h's build_room), taken together before any of the body is
  // read; one whose share would pass the total is answered 503 at once, and so, later, is one
  // whose handler builds past its room when the total has no more. What a handler builds from
  // one body may reach built_body_bytes; past it the request is answered 413, however little
  // else is under way. So a request counts at most MAX_BODY_BYTES and MAX_BUILT_BYTES, and the
  // total holds two of those: the largest body a route takes, read into its record, always fits
  // beside another, and all of them together stay within four times the cap.
  // Bodies up to small_body_bytes are not counted (all of the waiting connections together
  // hold at most 32 MiB of them), so short requests never meet the total.
  size_t body_budget_bytes = 2 * (MAX_BODY_BYTES + MAX_BUILT_BYTES);
  size_t built_body_bytes = MAX_BUILT_BYTES;
  size_t small_body_bytes = 64 * 1024;
  // After a stop, requests under way get this long to finish; then the process ends (a hung
  // request's thread cannot be joined).
  double stop_wait_s = 10.0;
};

}  // namespace reelkit::api
