// Writing answers to the client: a short answer in one write, a relayed answer with its
// body streamed, the refusals the server makes itself, and the writes under the write
// deadline.
#include "engine/server/sessionimpl.h"
#include "engine/io/sendnow.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <cerrno>

namespace hw::http_server {

template <bool kTls>
asio::awaitable<void> Session<kTls>::WriteSimple(unsigned status, std::string_view extra_fields,
                                                 std::string_view body) {
  if (refused_) co_return;
  bool keep = co_await PrepareKeepAlive();
  if (refused_) co_return;
  answered_ = true;
  sent_status_ = status;
  own_answer_ = true;
  sent_bytes_ = head_req_ ? 0 : static_cast<std::int64_t>(body.size());
  out_.clear();
  AppendStatusLine(out_, status, {});
  out_.append(extra_fields);
  out_.append("Content-Length: ");
  AppendUint(out_, body.size());
  out_.append("\r\n");
  if (!keep) out_.append("Connection: close\r\n");
  else if (!http11_) out_.append("Connection: keep-alive\r\n");
  out_.append("\r\n");
  if (!keep) broken_ = true;
  auto payload = head_req_ ? asio::const_buffer{} : asio::buffer(body.data(), body.size());
  auto ec = co_await Write(out_, payload);
  if (ec) broken_ = true;
}

template <bool kTls>
asio::awaitable<CopyResult> Session<kTls>::WriteResponse(Response& r) {
  CopyResult res;
  if (refused_) co_return res;
  // An HTTP/1.0 client cannot be told of a transfer coding: the body would reach it coded.
  if (!r.transfer_codings.empty() && !http11_ && !r.bodiless && !head_req_) {
    res.err = Error{"transfer coding \"" + r.transfer_codings + "\" not relayable to an HTTP/1.0 client", {}};
    res.unsent = true;
    co_return res;
  }
  bool keep = co_await PrepareKeepAlive();
  if (refused_) co_return res;
  answered_ = true;
  sent_status_ = r.head.result_int();
  own_answer_ = false;
  if (auto ct = r.head.find(bhttp::field::content_type); ct != r.head.end()) sent_type_ = ct->value();
  Framing framing = AnswerHead(r, keep);
  if (framing == Framing::kNone || (framing == Framing::kLength && *r.body_length == 0)) {
    auto ec = co_await Write(out_);
    if (ec) {
      broken_ = true;
      res.err = Error{IoErrorText(ec, dl_->fired()), ec};
    }
    co_return res;
  }
  res = co_await CopyBody(r, framing);
  sent_bytes_ = res.n;
  if (res.err) broken_ = true;
  co_return res;
}

template <bool kTls>
asio::awaitable<ConnPtr> Session<kTls>::SwitchProtocols(const Response& r) {
  if (refused_ || gone_) co_return nullptr;
  answered_ = true;
  broken_ = true;  // no further request on this connection, whatever happens
  // The watch read must be over before the stream moves; what it took goes along.
  dl_->WatchAt(kNever);
  co_await StopWatch();
  if (gone_) co_return nullptr;
  out_.clear();
  AppendStatusLine(out_, 101, r.head.reason());
  AppendFields(out_, r.head, false);
  out_.append("Connection: Upgrade\r\n\r\n");
  auto ec = co_await Write(out_);
  if (ec) co_return nullptr;
  co_return Hijack();
}

// The status line and header fields of r into out_, with the framing its body goes out
// in and the connection fields; keep: the connection may carry another request.
template <bool kTls>
typename Session<kTls>::Framing Session<kTls>::AnswerHead(const Response& r, bool keep) {
  unsigned status = r.head.result_int();
  // Nothing relays a switched protocol on this path: end the connection after the head.
  if (status == 101) keep = false;
  bool bodiless = r.bodiless || head_req_ || status / 100 == 1 || status == 204 || status == 304;
  out_.clear();
  AppendStatusLine(out_, status, r.head.reason());
  AppendFields(out_, r.head, bodiless);
  Framing framing = Framing::kNone;
  if (!bodiless) {
    // Announced trailers can only follow a chunked body.
    if (r.body_length && !(http11_ && r.head.count(bhttp::field::trailer) > 0)) {
      framing = Framing::kLength;
      out_.append("Content-Length: ");
      AppendUint(out_, *r.body_length);
      out_.append("\r\n");
    } else if (http11_) {
      framing = Framing::kChunked;
      out_.append("Transfer-Encoding: ");
      if (!r.transfer_codings.empty()) out_.append(r.transfer_codings).append(", ");
      out_.append("chunked\r\n");
    } else {
      framing = Framing::kUntilClose;
      keep = false;
    }
  }
  if (!keep) {
    broken_ = true;
    if (http11_) out_.append("Connection: close\r\n");
  } else if (!http11_) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  return framing;
}

// Streams r's body behind the head in out_, which goes out with the first piece (or
// alone when the body gives nothing).
template <bool kTls>
asio::awaitable<CopyResult> Session<kTls>::CopyBody(Response& r, Framing framing) {
  CopyResult res;
  char* buf = BodyBuf();
  char* data = buf + kChunkHeadRoom;
  std::uint64_t remaining = framing == Framing::kLength ? *r.body_length : ~std::uint64_t{0};
  bool head_sent = false;
  std::string tail;  // the last chunk with the trailers
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  for (;;) {
    if (framing == Framing::kLength && remaining == 0) break;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, kBodyBuf));
    auto rr = co_await r.body->Read(asio::buffer(data, want));
    if (!rr) {
      res.err = rr.error();
      res.unsent = !head_sent;
      break;
    }
    size_t got = *rr;
    std::array<asio::const_buffer, 4> bufs;
    size_t nb = 0;
    if (!head_sent) bufs[nb++] = asio::buffer(out_);
    if (got == 0) {
      if (framing == Framing::kLength) {
        res.err = Error{"unexpected EOF", asio::error::eof};
        res.unsent = !head_sent;
        break;
      }
      const Fields* trailers = r.body->Trailers();
      if (framing == Framing::kChunked && trailers) {
        tail.assign("0\r\n");
        AppendFields(tail, *trailers, false);
        tail.append("\r\n");
        bufs[nb++] = asio::buffer(tail);
      } else if (framing == Framing::kChunked) {
        bufs[nb++] = asio::buffer(kLast.data(), kLast.size());
      }
      if (nb > 0) {
        auto ec = co_await Send(std::span<asio::const_buffer>(bufs.data(), nb));
        if (ec) res.err = Error{IoErrorText(ec, dl_->fired()), ec};
      }
      head_sent = true;
      break;
    }
    if (framing == Framing::kChunked) {
      size_t hl = ChunkHead(buf, got);
      bufs[nb++] = asio::buffer(buf, hl);
      bufs[nb++] = asio::buffer(data, got);
      bufs[nb++] = asio::buffer(kCrlf.data(), kCrlf.size());
    } else {
      bufs[nb++] = asio::buffer(data, got);
    }
    auto ec = co_await Send(std::span<asio::const_buffer>(bufs.data(), nb));
    if (ec) {
      res.err = Error{IoErrorText(ec, dl_->fired()), ec};
      head_sent = true;  // whatever went out, the head can't be sent again
      break;
    }
    head_sent = true;
    res.n += static_cast<std::int64_t>(got);
    if (framing == Framing::kLength) remaining -= got;
  }
  // Nothing went out when the body failed at once: the error answer is given instead.
  co_return res;
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::ServerError(unsigned status) {
  answered_ = true;
  sent_status_ = status;
  own_answer_ = true;
  broken_ = true;
  out_.clear();
  AppendStatusLine(out_, status, {});
  std::string body = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  out_.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendUint(out_, body.size());
  out_.append("\r\n\r\n");
  out_.append(body);
  co_await Write(out_);
}

// A malformed request body is the server's to refuse, at once and for good: the
// handler's exchange fails on the body error and its own answer is dropped.
template <bool kTls>
asio::awaitable<void> Session<kTls>::RefuseBody() {
  refused_ = true;
  req_.body_refused = true;
  co_await ServerError(400);
}

template <bool kTls>
asio::awaitable<error_code> Session<kTls>::Write(std::string_view head, asio::const_buffer body) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()), body};
  co_return co_await Send(bufs);
}

// Writes all of bufs (consumed in place). The write deadline runs while a write waits
// for the client, and each write that makes progress gives the client t more seconds:
// a long answer that keeps flowing is never cut, a client that takes nothing for t
// seconds is.
template <bool kTls>
asio::awaitable<error_code> Session<kTls>::Send(std::span<asio::const_buffer> bufs) {
  size_t i = 0;
  auto skip_empty = [&] {
    while (i < bufs.size() && bufs[i].size() == 0) ++i;
  };
  auto consume = [&](size_t n) {
    i += DropSent(bufs.subspan(i), n);
    skip_empty();
  };
  skip_empty();
  if (i == bufs.size()) co_return error_code{};
  if constexpr (!kTls) {
    // No deadline for what the socket takes at once: nothing waited.
    error_code ec;
    if (Lowest().is_open()) consume(SendNow(Lowest().native_handle(), bufs.subspan(i), ec));
    if (ec || i == bufs.size()) co_return ec;
  }
  dl_->WriteProgress();
  error_code ec;
  while (i < bufs.size()) {
    auto [wec, n] = co_await Stream().async_write_some(bufs.subspan(i), kAwait);
    if (wec || n == 0) {
      ec = wec ? wec : error_code(asio::error::broken_pipe);
      break;
    }
    dl_->WriteProgress();
    consume(n);
  }
  dl_->WriteIdle();
  co_return ec;
}

template class Session<false>;
template class Session<true>;

}  // namespace hw::http_server
