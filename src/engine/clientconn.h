// One outbound HTTP/1.1 connection of the client transport (plain, TLS, or TLS inside a
// TLS proxy) with the buffers it keeps across requests.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "engine/chunkline.h"
#include "engine/conn.h"
#include "engine/tlsconn.h"

namespace hw {

using TlsInTls = boost::asio::ssl::stream<TlsStream>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

class ClientConn {
 public:
  using Clock = std::chrono::steady_clock;
  using IoResult = std::tuple<boost::system::error_code, size_t>;

  explicit ClientConn(boost::asio::ip::tcp::socket s);
  explicit ClientConn(std::unique_ptr<TlsStream> s);
  explicit ClientConn(std::unique_ptr<TlsInTls> s);

  boost::asio::ip::tcp::socket& Socket() {
    if (tls_in_tls_) return tls_in_tls_->next_layer().next_layer();
    return tls_ ? tls_->next_layer() : *tcp_;
  }
  boost::asio::any_io_executor Executor() { return Socket().get_executor(); }
  bool IsTls() const { return tls_ || tls_in_tls_; }
  // The TLS session towards the destination; null on a plain connection.
  SSL* Ssl() {
    if (tls_in_tls_) return tls_in_tls_->native_handle();
    return tls_ ? tls_->native_handle() : nullptr;
  }
  // Calls f with the stream the destination's bytes go through.
  template <class F>
  auto WithStream(F&& f) {
    if (tls_in_tls_) return f(*tls_in_tls_);
    if (tls_) return f(*tls_);
    return f(*tcp_);
  }

  // A TLS stream keeps timers (and read-ahead ciphertext) bound to the worker that made
  // it; only a plain socket can change worker, so a TLS one is reused by its own worker.
  bool Movable() const { return !IsTls(); }
  // Moves the idle plain socket to ex's reactor, so that its operations complete there
  // and never depend on another worker running. False: the connection is unusable.
  bool Rehome(const boost::asio::any_io_executor& ex);

  // False for a pooled connection that the peer closed or that holds unexpected bytes
  // (a body sent behind an answer that had none would be read as the next answer).
  bool LooksAlive();
  void MarkIdle() { idle_since_ = Clock::now(); }
  Clock::time_point IdleSince() const { return idle_since_; }

  // Writes all of bufs (empty ones allowed). whole_request: bufs end the request and its
  // answer is read next, with nothing waited for in between.
  boost::asio::awaitable<boost::system::error_code> Write(std::span<const boost::asio::const_buffer> bufs,
                                                          bool whole_request = false);

  // Answer bytes read ahead and not yet parsed.
  bool HasReadAhead() const { return rbuf_.size() > 0; }
  // Up to buf's size of raw answer bytes, the read-ahead ones first.
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf);

  // The parser of the answer being read; a HEAD answer's parser skips the body.
  ResponseParser& NewParser(bool head_req);
  ResponseParser& Parser() { return *parser_; }
  void DropParser() { parser_.reset(); }
  // Reads through the parser up to the end of the head, or one more body piece. A chunk
  // line or trailer section beyond its limit fails the read, however its bytes arrive.
  boost::asio::awaitable<IoResult> ReadHeader();
  boost::asio::awaitable<IoResult> ReadParsed();

  // Scratch space kept across requests: the request head and the body pump.
  std::string& HeadScratch() { return head_; }
  std::vector<char>& BodyScratch() { return body_; }

 private:
  // Room for a typical answer head and a small body in one read.
  static constexpr size_t kReadAhead = 16 * 1024;

  std::optional<boost::asio::ip::tcp::socket> tcp_;  // plain connection
  std::unique_ptr<TlsStream> tls_;                   // TLS connection (owns its socket)
  std::unique_ptr<TlsInTls> tls_in_tls_;             // TLS to a destination inside TLS to a proxy
  boost::beast::flat_buffer rbuf_;                   // answer bytes read ahead
  std::string head_;
  std::vector<char> body_;
  ChunkLineCheck chunk_check_;  // the parser holds it by reference: declared first
  std::optional<ResponseParser> parser_;
  bool chunk_data_ = false;  // the answer being read has had chunk data
  Clock::time_point idle_since_{};
};
using ClientConnPtr = std::unique_ptr<ClientConn>;

}  // namespace hw
