#include "engine/io/tlsstream.h"
#include "engine/base/metrics.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "engine/io/reactorop.h"
#include "engine/tls/tls.h"
#include "engine/io/streamshared.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace streamshared;

namespace {

// The library reads and writes the descriptor through this BIO, so that no engine buffers
// sit between the socket and the library: an idle connection holds only the library's own
// state. `head` is ciphertext that was taken in before the switch to this BIO.
struct FdBio {
  int fd = -1;
  int err = 0;  // errno of the last failed call
  std::string head;
};

int FdBioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<FdBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      st->err = errno;
    }
    return 0;
  }
}

int FdBioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* st = static_cast<FdBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!st->head.empty()) {
    *got = TakePending(st->head, asio::buffer(data, len));
    return 1;
  }
  for (;;) {
    ssize_t n = ::recv(st->fd, data, len, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    *got = 0;
    if (n == 0) return 0;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      st->err = errno;
    }
    return 0;
  }
}

long FdBioCtrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<FdBio*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return st ? static_cast<long>(st->head.size()) : 0;
    default:
      return 0;
  }
}

int FdBioDestroy(BIO* b) {
  delete static_cast<FdBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* FdBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hopwarden fd");
    BIO_meth_set_write_ex(x, FdBioWrite);
    BIO_meth_set_read_ex(x, FdBioRead);
    BIO_meth_set_ctrl(x, FdBioCtrl);
    BIO_meth_set_destroy(x, FdBioDestroy);
    return x;
  }();
  return m;
}

// Ciphertext one receive may take in: a few full records.
constexpr size_t kTlsReadAhead = 4 * (16 * 1024 + 256);

class TlsConn final : public Conn {
 public:
  // ssl: a finished handshake whose I/O now goes through st (owned by the BIO on ssl).
  TlsConn(asio::ip::tcp::socket s, SSL* ssl, FdBio* st, std::string remote)
      : sock_(std::move(s)), ssl_(ssl), bio_(st) {
    remote_ = std::move(remote);
    // The library reads and writes the descriptor itself. TCP_NODELAY is already on (the
    // listener's and the dialer's sockets have it).
    error_code ignored;
    if (sock_.is_open() && !sock_.native_non_blocking()) sock_.non_blocking(true, ignored);
    // A busy tunnel keeps the library's record buffers; they are given back whenever
    // this side waits with nothing in them (see Wait).
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes without close_notify has still ended its stream.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One receive takes in as many records as have arrived, instead of two per record.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
  }
  ~TlsConn() override {
    Close();
    // However the connection ended, its session stays resumable for the listener's cache
    // (the library would drop it after an end without close_notify); tickets are issued
    // after the handshake and say nothing about how the stream ended.
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
  }

  IoResult TryReadSome(asio::mutable_buffer b) override {
    if (!pending.empty() && b.size() > 0) return IoResult{{}, TakePending(pending, b)};
    if (closed_) return IoResult{ClosedError(), 0};
    if (after_) return IoResult{after_, 0};
    auto* p = static_cast<char*>(b.data());
    size_t got = 0;
    // Take every whole record already here, so one write downstream carries them all.
    while (got < b.size()) {
      size_t more = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, p + got, b.size() - got, &more);
      if (r == 1) {
        got += more;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        want_ = e;
        if (got == 0) return IoResult{asio::error::would_block, 0};
        break;
      }
      after_ = Failure(e);
      if (got == 0) return IoResult{after_, 0};
      break;
    }
    return IoResult{{}, got};
  }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (std::exchange(answer_due_, false) && Buffered() == 0 && !after_ && !SSL_has_pending(ssl_)) {
      auto [ec, n] = co_await reactorop::AsyncWaitRead(sock_, true, kAwait);
      if (closed_) co_return IoResult{ClosedError(), 0};
      if (ec) co_return IoResult{ec, 0};
    }
    for (;;) {
      IoResult r = TryReadSome(b);
      if (r.ec != asio::error::would_block) co_return r;
      error_code ec = co_await SocketWait(want_);
      if (ec) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    if (closed_) co_return IoResult{ClosedError(), 0};
    if (fatal_) co_return IoResult{make_error_code(boost::system::errc::io_error), 0};
    if (b.size() == 0) co_return IoResult{{}, 0};
    for (;;) {
      size_t put = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_, b.data(), b.size(), &put);
      if (r == 1) co_return IoResult{{}, put};
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        write_waited_ = true;
        error_code ec = co_await SocketWait(e);
        if (ec) co_return IoResult{ec, 0};
        continue;
      }
      error_code ec = Failure(e);
      if (ec == asio::error::eof) ec = asio::error::broken_pipe;
      co_return IoResult{ec, 0};
    }
  }

  // The order matters: (1) cancel, so that a pump suspended in a readiness wait on this
  // socket resumes only to find the connection closed and never calls into the library
  // again; (2) TLS shutdown, a single non-blocking attempt to send close_notify so that the
  // peer can tell our end from a cut connection (library calls never suspend, so none is
  // under way on this stream here); (3) close the descriptor.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    sock_.cancel(ignored);
    if (!fatal_ && sock_.is_open()) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    CloseSocket(sock_);
  }

  bool IsOpen() const override { return !closed_ && sock_.is_open(); }

  size_t Buffered() const override {
    if (!pending.empty()) return pending.size();
    if (closed_) return 0;
    int n = SSL_pending(ssl_);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Ready when decrypted bytes are there, or the stream ended or failed (the read that
  // follows tells which). Socket readiness alone says nothing: the bytes may be a session
  // ticket or part of a record, so the wait peeks one byte, which makes the library take in
  // whatever has arrived, and sleeps on the socket only once it would block, holding no
  // buffer of its own and none of the library's.
  asio::awaitable<error_code> Wait(asio::socket_base::wait_type w) override {
    if (closed_) co_return ClosedError();
    if (w != asio::socket_base::wait_read) {
      auto [ec] = co_await sock_.async_wait(w, kAwait);
      co_return closed_ ? ClosedError() : ec;
    }
    for (;;) {
      if (!pending.empty() || after_ || SSL_pending(ssl_) > 0) co_return error_code{};
      char c;
      size_t got = 0;
      ERR_clear_error();
      int r = SSL_peek_ex(ssl_, &c, 1, &got);
      if (r == 1) co_return error_code{};
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        after_ = Failure(e);
        co_return error_code{};
      }
      if (e == SSL_ERROR_WANT_READ) Trim();
      error_code ec = co_await SocketWait(e);
      if (ec) co_return ec;
    }
  }

  void Trim() override {
    if (!closed_ && SSL_pending(ssl_) == 0 && !SSL_has_pending(ssl_)) (void)SSL_free_buffers(ssl_);
  }

  void ExpectAnswer() override {
    answer_due_ = !write_waited_;
    write_waited_ = false;
  }

  bool SessionReused() const { return SSL_session_reused(ssl_) == 1; }

  asio::awaitable<error_code> Handshake() {
    for (;;) {
      if (closed_) co_return ClosedError();
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) co_return error_code{};
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return Failure(e);
      error_code ec = co_await SocketWait(e);
      if (ec) co_return ec;
    }
  }

 private:
  // WANT_READ comes only from a receive of the BIO that found nothing, just now.
  asio::awaitable<error_code> SocketWait(int ssl_error) {
    error_code ec;
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
      auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_write, kAwait);
      ec = wec;
    } else {
      auto [rec, n] = co_await reactorop::AsyncWaitRead(sock_, true, kAwait);
      ec = rec;
    }
    if (closed_) co_return ClosedError();
    co_return ec;
  }

  // The error for a failed library call; the stream's clean end is eof.
  error_code Failure(int e) {
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    fatal_ = true;
    if (e == SSL_ERROR_SYSCALL) {
      unsigned long q = ERR_get_error();
      if (q != 0) return error_code(static_cast<int>(q), asio::error::get_ssl_category());
      if (bio_->err != 0) return SysError(bio_->err);
      return asio::error::eof;
    }
    unsigned long q = ERR_get_error();
    ERR_clear_error();
    if (q == 0) return make_error_code(boost::system::errc::io_error);
    return error_code(static_cast<int>(q), asio::error::get_ssl_category());
  }

  asio::ip::tcp::socket sock_;
  SSL* ssl_;
  FdBio* bio_;        // owned by the BIO on ssl_
  error_code after_;  // the stream's end or failure, met while taking records ahead
  int want_ = SSL_ERROR_WANT_READ;  // what the last read that would block waits for
  bool fatal_ = false;  // no shutdown after a failed call
  bool closed_ = false;
  bool write_waited_ = false;  // a write waited for the socket since the last ExpectAnswer
  bool answer_due_ = false;    // the next read waits for the answer's event first
};

}  // namespace

ConnPtr MakeTlsConn(std::unique_ptr<TlsStream> s, std::string remote) {
  if (!s) return nullptr;
  // Take the finished session out of the engine: its memory pair and copy buffers (about
  // 70 KiB) go, and from here on the library reads and writes the socket itself.
  SSL* ssl = s->native_handle();
  BIO* pair = SSL_get_rbio(ssl);
  // Output the engine has not sent yet cannot be moved; its operations never complete
  // with output left, so this is only a guard.
  if (pair == nullptr || BIO_ctrl_wpending(pair) > 0) return nullptr;
  auto st = std::make_unique<FdBio>();
  // Ciphertext the engine took in that the library has not read yet goes first.
  size_t left = BIO_ctrl_pending(pair);
  if (left > 0) {
    st->head.resize(left);
    int n = BIO_read(pair, st->head.data(), static_cast<int>(left));
    st->head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  BIO* bio = BIO_new(FdBioMethod());
  if (bio == nullptr) return nullptr;
  asio::ip::tcp::socket sock = std::move(s->next_layer());
  st->fd = sock.native_handle();
  FdBio* raw = st.release();
  BIO_set_data(bio, raw);
  BIO_set_init(bio, 1);
  SSL_up_ref(ssl);        // the engine's release below leaves ours
  SSL_set_bio(ssl, bio, bio);  // frees the engine's side of the pair
  s.reset();
  return std::make_unique<TlsConn>(std::move(sock), ssl, raw, std::move(remote));
}

ConnPtr MakeTlsClientConn(asio::ip::tcp::socket s, SSL_CTX* ctx, const std::string& sni, std::string remote) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(FdBioMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  auto* st = new FdBio;
  st->fd = s.native_handle();
  BIO_set_data(bio, st);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  // Resume where a ticket of this upstream is kept: no signatures on either side. A ticket
  // the upstream no longer takes just leads to a full handshake.
  OfferSession(ctx, ssl);
  return std::make_unique<TlsConn>(std::move(s), ssl, st, std::move(remote));
}

asio::awaitable<error_code> TlsClientHandshake(Conn& c) {
  auto* t = dynamic_cast<TlsConn*>(&c);
  if (t == nullptr) co_return make_error_code(boost::system::errc::invalid_argument);
  error_code ec = co_await t->Handshake();
  if (ec) {
    MetricTlsFailed(TlsSide::kClient, ec == asio::error::operation_aborted || !c.IsOpen() ? TlsFailure::kTimeout
                                                                                         : TlsFailure::kHandshake);
  } else {
    MetricTlsHandshake(TlsSide::kClient, t->SessionReused());
  }
  co_return ec;
}

bool TlsSessionReused(const Conn& c) {
  auto* t = dynamic_cast<const TlsConn*>(&c);
  return t != nullptr && t->SessionReused();
}

}  // namespace hw
