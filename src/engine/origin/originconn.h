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

#include "engine/base/fields.h"
#include "engine/base/chunkline.h"
#include "engine/io/bytestream.h"
#include "engine/io/httpread.h"
#include "engine/io/tlsstream.h"

namespace hw {

using TlsInTls = boost::asio::ssl::stream<TlsStream>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body, FieldAlloc>;

// The parser of an origin's answer, fed from one buffer, with the limits on a chunked
// body: a chunk line or trailer section beyond its limit fails the read, however its
// bytes arrive.
class AnswerReader {
 public:
  static constexpr std::uint64_t kHeaderLimit = 1 << 20;

  explicit AnswerReader(const boost::beast::flat_buffer& in) { check_.input = &in; }
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // A HEAD answer's parser skips the body.
  ResponseParser& NewParser(bool head_req) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(check_);
    if (head_req) parser_->skip(true);
    chunk_data_ = false;
    return *parser_;
  }
  ResponseParser& Parser() { return *parser_; }
  void DropParser() { parser_.reset(); }

  // One more body piece into the parser's body buffer, from in (the buffer given at
  // construction), then s.
  template <class Stream>
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadBody(Stream& s,
                                                                                 boost::beast::flat_buffer& in) {
    auto& body = parser_->get().body();
    const size_t room = body.size;
    // A line or section that can never complete, or only beyond its limit, gets no
    // further read: the bytes it holds stay bounded.
    auto stuck = [this, &body, room](const boost::beast::flat_buffer& pending) {
      if (!parser_->chunked()) return boost::system::error_code{};
      std::string_view d(static_cast<const char*>(pending.data().data()), pending.size());
      if (!ChunkLinesBroken(d, chunk_data_ || body.size < room)) return boost::system::error_code{};
      return boost::system::error_code(boost::beast::http::error::bad_chunk);
    };
    auto r = co_await SafeReadSome(s, in, *parser_, stuck);
    if (body.size < room) chunk_data_ = true;
    co_return r;
  }

 private:
  ChunkLineCheck check_;  // the parser holds it by reference: declared first
  std::optional<ResponseParser> parser_;
  bool chunk_data_ = false;  // the answer being read has had chunk data
};

class OriginConn {
 public:
  using Clock = std::chrono::steady_clock;
  using IoResult = std::tuple<boost::system::error_code, size_t>;

  explicit OriginConn(boost::asio::ip::tcp::socket s);
  explicit OriginConn(std::unique_ptr<TlsStream> s);
  explicit OriginConn(std::unique_ptr<TlsInTls> s);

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
  // fresh_ok: a request that may be sent again skips the check on a connection idle under a
  // second whose last answer had a body (it ended where its framing said).
  bool LooksAlive(bool fresh_ok = false);
  // The answer that parks this connection had no body: bytes may still follow it.
  void SetBodiless(bool b) { bodiless_ = b; }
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
  ResponseParser& NewParser(bool head_req) { return reader_.NewParser(head_req); }
  ResponseParser& Parser() { return reader_.Parser(); }
  void DropParser() { reader_.DropParser(); }
  // Reads through the parser up to the end of the head, or one more body piece. A chunk
  // line or trailer section beyond its limit fails the read, however its bytes arrive.
  boost::asio::awaitable<IoResult> ReadHeader();
  boost::asio::awaitable<IoResult> ReadParsed();

  // After a switch of protocols: the connection as a tunnel's end, the answer bytes read
  // ahead delivered first. Null for TLS inside a TLS proxy, which no tunnel end carries.
  ConnPtr IntoTunnel();

  // Scratch space kept across requests: the request head and the body pump.
  std::string& HeadScratch() { return head_; }
  std::vector<char>& BodyScratch() { return body_; }
  // The pool key the connection goes back under once its answer is read (kept with it, so
  // that setting it again for the next request reuses its room).
  std::string& PoolKey() { return pool_key_; }

 private:
  // Room for a typical answer head and a small body in one read.
  static constexpr size_t kReadAhead = 16 * 1024;

  std::optional<boost::asio::ip::tcp::socket> tcp_;  // plain connection
  std::unique_ptr<TlsStream> tls_;                   // TLS connection (owns its socket)
  std::unique_ptr<TlsInTls> tls_in_tls_;             // TLS to a destination inside TLS to a proxy
  boost::beast::flat_buffer rbuf_;                   // answer bytes read ahead
  AnswerReader reader_{rbuf_};
  std::string head_;
  std::vector<char> body_;
  std::string pool_key_;
  Clock::time_point idle_since_{};
  bool bodiless_ = false;
};
using OriginConnPtr = std::unique_ptr<OriginConn>;

}  // namespace hw
