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

#include "engine/requesturl.h"
#include "error.h"

namespace hw {

namespace bhttp = boost::beast::http;

// A body read piece by piece. Read gives 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  // The trailer fields that came behind the body, once Read gave its end; null: none.
  virtual const bhttp::fields* Trailers() const { return nullptr; }
};

// Whatever a transport parks on a client connection between its requests (a kept
// connection to the last destination); destroyed when the client connection ends.
class StickySlot {
 public:
  virtual ~StickySlot() = default;
};

// A client request as the front end hands it to a forwarder. Framing fields
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, Proxy-Connection) are
// already removed from head: each hop computes its own.
struct ClientRequest {
  bhttp::request_header<> head;  // method, target text, version, fields
  RequestUrl url;
  std::string remote_address;                    // the client's ip:port
  BodyReader* body = nullptr;                    // null: no body
  std::optional<std::uint64_t> body_length;      // known length; none: chunked
  std::unique_ptr<StickySlot>* sticky = nullptr;  // may be null
  bool expect_continue = false;                  // the client sent Expect: 100-continue
  // The body turned out malformed: the server has answered 400 itself, and the failed
  // exchange is neither answered nor held against the forwarder.
  bool body_refused = false;
  // Set by the server once the client connection is gone (closed, reset, a deadline):
  // the exchange is being cancelled, its failure is nobody's answer and no verdict.
  bool client_gone = false;
};

// A response from a forwarder. Framing fields are removed from head, except for a
// bodiless answer (HEAD, 1xx, 204, 304), whose Content-Length is kept as sent.
struct Response {
  bhttp::response_header<> head;
  std::unique_ptr<BodyReader> body;          // never null
  std::optional<std::uint64_t> body_length;  // exact length when known
  bool bodiless = false;
  // Transfer codings the body is still in, as the origin named them ("gzip, br"); they go
  // on to the client with this hop's chunked framing behind them.
  std::string transfer_codings;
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
