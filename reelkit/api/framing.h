// How requests are framed on a connection, below the HTTP library: where a request head ends,
// which heads and body framings are refused (and with what), and the answers that end a
// connection. Pure functions of the bytes and headers received; the server (http.cpp) calls
// them before the library reads anything, so that a request the library would read in some
// other way than we do (a second length, a body on a GET, a malformed line) never reaches it.
//
// Thread-safe: no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/request.h"

namespace reelkit::api {

// Whether `buf` holds a whole request head (up to its empty line), after dropping the empty
// lines in front of it (RFC 9112 2.2: some clients end a body with an extra CR LF, which then
// arrives ahead of their next request).
bool head_arrived(std::string& buf);
// Whether `buf` holds the empty line that ends a head, as it stands.
bool head_complete(const std::string& buf);

// Why a request head cannot be read as one request, with the status it is answered with. The
// HTTP library would answer such a head itself, without the CORS headers and on a connection it
// keeps open, and then read the lines that follow as new requests; the server answers it with
// closing_answer and ends the connection. Lines end in CR LF; header names are tokens followed
// directly by ':' (RFC 9112 5.1). None for a readable head, or one whose end has not come.
struct HeadFault {
  int status;
  const char* reason;
};
std::optional<HeadFault> head_fault(const std::string& buf);

// `head` (a whole head that head_fault accepted) as the server processes it again once its
// body has been collected beside it, into the request: its lengths say 0, since the body is no
// longer on the connection, and its "Expect" lines go, since a request whose body came after
// "100 Continue" went out must not be promised a second 100.
std::string head_without_body(const std::string& head);

// How a request's head frames its body, read from its Content-Length and Transfer-Encoding
// lines once, for every decision made about the body. A length counts only as one or more
// Content-Length lines of digits alone, all the same, and no Transfer-Encoding: the one framing
// whose end is known without reading the body as it goes. Every length line counts, not the
// first alone, so that "Content-Length: 0" followed by a larger one is not taken for a request
// without a body (its body, a whole request of its own, would be read as the next request).
struct BodyFraming {
  enum class Kind {
    none,     // no length and no chunks: the request has no body (RFC 9112 6.3)
    length,   // `length` bytes
    chunked,  // Transfer-Encoding without a length
    invalid,  // a length that is not digits alone, two different ones, or one beside chunks
  };
  Kind kind = Kind::none;
  size_t length = 0;
  // Whether bytes of a body follow the head.
  bool carries_body() const { return kind != Kind::none && !(kind == Kind::length && length == 0); }
  // The length when the body has one.
  std::optional<size_t> known_length() const {
    return kind == Kind::length ? std::optional<size_t>(length) : std::nullopt;
  }
};
BodyFraming body_framing(const Request& request);

// The refusal of a request whose head frames its body in a way we do not read: an invalid
// framing (400: two framings of one body are how requests get smuggled); a length past
// MAX_BODY_BYTES (413, before any of the body is read); a chunked body (411: it has no length
// to judge); a body on a GET or a HEAD (400: the library reads none for them, so its bytes would
// be read as the next request). None when the framing is one we read.
std::optional<Response> framing_refusal(const Request& request);

// The CORS lines that an answer made below the application (a refused head, a time-out) gets:
// those with_cors gives, read from whatever whole header lines of the head came.
std::string cors_lines(const std::string& head, const std::vector<std::string>& allowed_origins);

// A whole answer that ends its connection, with the {"detail": reason} shape of every other
// refusal and `cors` (from cors_lines) among its headers.
std::string closing_answer(int status, const char* reason, const std::string& cors);

}  // namespace reelkit::api
