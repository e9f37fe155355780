// The request and response shapes the front end and the forwarders hand each other,
// and the fields that frame a message on one hop.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/fields.h"
#include "engine/io/bytestream.h"
#include "engine/base/metrics.h"
#include "engine/base/requesturl.h"
#include "error.h"

namespace hw {

namespace bhttp = boost::beast::http;

// A body read piece by piece. Read gives 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  // The trailer fields that came behind the body, once Read gave its end; null: none.
  virtual const Fields* Trailers() const { return nullptr; }
};

// A request body a forwarder goes on sending while its answer is relayed (both
// directions at once). The server stops it and waits for it before the request ends.
class BodyPump {
 public:
  virtual ~BodyPump() = default;
  virtual bool Done() const = 0;
  // Stops after the piece in hand, and waits for that.
  virtual boost::asio::awaitable<void> Stop() = 0;
};

// Whatever a transport parks on a client connection between its requests (a kept
// connection to the last destination); destroyed when the client connection ends.
class StickySlot {
 public:
  virtual ~StickySlot() = default;
};

// A client request as the front end hands it to a forwarder. Framing fields
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, Proxy-Connection) and the
// other fields of the client's connection are already removed from head: each hop
// computes its own. Of TE only "TE: trailers" is left, for HTTP/2 destinations.
struct ClientRequest {
  RequestHead head;  // method, target text, version, fields
  RequestUrl url;
  std::string remote_address;                    // the client's ip:port
  // The client is not on this host's loopback: what this instance connects to directly
  // must not be a loopback service either.
  bool off_loopback = false;
  BodyReader* body = nullptr;                    // null: no body
  std::optional<std::uint64_t> body_length;      // known length; none: chunked
  std::unique_ptr<StickySlot>* sticky = nullptr;  // may be null
  bool expect_continue = false;                  // the client sent Expect: 100-continue
  // The client asks to switch protocols (Upgrade is kept in head): the forwarder sends
  // Connection: Upgrade over HTTP/1.1 and hands over the connection after a 101.
  bool upgrade = false;
  // The body turned out malformed: the server has answered 400 itself, and the failed
  // exchange is neither answered nor held against the forwarder.
  bool body_refused = false;
  // Set by a forwarder that goes on reading the body after it handed back the answer
  // (cleared when it has read it all): the server then neither reads the body itself nor
  // keeps the connection, and stops that reader once the exchange is over.
  bool body_pumping = false;
  // Set by the server once the client connection is gone (closed, reset, a deadline):
  // the exchange is being cancelled, its failure is nobody's answer and no verdict.
  bool client_gone = false;
  // Set by a forwarder that still reads the body while the answer goes out: the server
  // reads none of it meanwhile and stops it once the handler is done.
  std::shared_ptr<BodyPump> body_pump;
  // Set by the forwarder for the books: how the exchange went out, and to which host
  // (the upstream proxy's, or the destination's).
  MetricRoute hop = MetricRoute::kOwn;
  std::string peer;
};

// A response from a forwarder. Framing fields are removed from head, except for a
// bodiless answer (HEAD, 1xx, 204, 304), whose Content-Length is kept as sent.
struct Response {
  ResponseHead head;
  std::unique_ptr<BodyReader> body;          // never null
  std::optional<std::uint64_t> body_length;  // exact length when known
  bool bodiless = false;
  // Transfer codings the body is still in, as the origin named them ("gzip, br"); they go
  // on to the client with this hop's chunked framing behind them.
  std::string transfer_codings;
  // After a 101 to a request that asked for it: the destination's side of the switched
  // connection, bytes read behind the answer head in its pending.
  ConnPtr upgraded;
};

// The fields that frame a message on one hop: each hop computes its own.
inline constexpr bhttp::field kFramingFields[] = {
    bhttp::field::content_length, bhttp::field::transfer_encoding, bhttp::field::connection,
    bhttp::field::keep_alive,     bhttp::field::proxy_connection,
};
inline bool IsFramingField(bhttp::field f) {
  for (bhttp::field x : kFramingFields) {
    if (x == f) return true;
  }
  return false;
}

}  // namespace hw
