// One HTTP/1.1 exchange over one connection: the request's head and body, 100-continue,
// the rest of the body sent beside the answer, the answer's head.
#include "engine/client/transportshared.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "engine/base/deadline.h"
#include "text.h"

namespace hw::transportshared {

namespace {

constexpr size_t kBodyBuf = 32 * 1024;
constexpr auto kContinueWait = std::chrono::seconds(5);

asio::awaitable<void> SendRest(std::shared_ptr<Upload> up) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto& buf = up->c->BodyScratch();
  if (buf.size() < kBodyBuf) buf.resize(kBodyBuf);
  for (;;) {
    size_t want = kBodyBuf;
    if (!up->chunked) {
      std::uint64_t left = up->length - up->sent;
      if (left == 0) break;
      want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
    }
    auto n = co_await up->body->Read(asio::buffer(buf.data(), want));
    if (up->stop) break;
    if (!n) {
      // The exchange fails with the body's error: its wait for the answer ends here,
      // and any read it starts later fails at once.
      up->read_failed = true;
      up->err = n.error();
      up->Reset();
      break;
    }
    if (*n == 0) break;
    up->sent += *n;
    std::array<asio::const_buffer, 3> bufs;
    size_t k = 0;
    if (up->chunked) {
      int len = std::snprintf(up->chunk_prefix, sizeof up->chunk_prefix, "%zx\r\n", *n);
      bufs[k++] = asio::buffer(up->chunk_prefix, static_cast<size_t>(len));
    }
    bufs[k++] = asio::buffer(buf.data(), *n);
    if (up->chunked) bufs[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
    auto ec = co_await up->c->Write(std::span<const asio::const_buffer>(bufs.data(), k));
    if (up->stop) break;
    if (ec) {
      up->write_failed = true;
      up->err = MakeError(ReasonText(ec), ec);
      break;
    }
  }
  if (!up->stop && !up->err) {
    if (!up->chunked && up->sent != up->length) {
      up->err = MakeError("http: ContentLength=" + std::to_string(up->length) + " with Body length " +
                          std::to_string(up->sent));
    } else if (up->chunked) {
      std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk.data(), kLastChunk.size())};
      auto ec = co_await up->c->Write(last);
      if (ec && !up->stop) {
        up->write_failed = true;
        up->err = MakeError(ReasonText(ec), ec);
      }
    }
    up->ok = !up->stop && !up->err;
  }
  up->End();
}

}  // namespace

void OneExchange::ComposeHead() {
  std::string& w = c.HeadScratch();
  w.clear();
  w.append(req.head.method_string());
  w.push_back(' ');
  if (r.absolute_form) {
    w.append(req.url.scheme).append("://").append(req.url.HostPort());
  }
  w.append(req.url.path_query.empty() ? std::string_view("/") : std::string_view(req.url.path_query));
  w.append(" HTTP/1.1\r\n");
  bool has_host = false, has_ae = false, has_range = false;
  for (auto& f : req.head) {
    const auto name = f.name();
    if (IsFramingField(name) || name == bhttp::field::expect || name == bhttp::field::te) continue;
    if (name == bhttp::field::proxy_authorization && r.auth && r.absolute_form) continue;
    if (name == bhttp::field::host) has_host = true;
    if (name == bhttp::field::accept_encoding) has_ae = true;
    if (name == bhttp::field::range) has_range = true;
    w.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  if (!has_host) w.append("Host: ").append(req.url.HostPort()).append("\r\n");
  if (r.absolute_form && r.auth) {
    w.append("Proxy-Authorization: Basic ").append(Base64Encode(r.auth->User + ":" + r.auth->Token)).append("\r\n");
  }
  if (req.upgrade) w.append("Connection: Upgrade\r\n");
  if (chunked) {
    w.append("Transfer-Encoding: chunked\r\n");
  } else if (has_body) {
    w.append("Content-Length: ").append(std::to_string(*req.body_length)).append("\r\n");
  } else if (req.body || req.head.method() == bhttp::verb::post || req.head.method() == bhttp::verb::put ||
             req.head.method() == bhttp::verb::patch) {
    w.append("Content-Length: 0\r\n");
  }
  asked_gzip = !has_ae && !has_range && !head_req;
  if (asked_gzip) w.append("Accept-Encoding: gzip\r\n");
  if (expect) w.append("Expect: 100-continue\r\n");
  w.append("\r\n");
}

// Head and body in one go; an origin that answers and stops reading (a refused upload)
// has its answer taken instead.
asio::awaitable<Result<void>> OneExchange::SendRequest() {
  if (!has_body) {
    std::array<asio::const_buffer, 1> b{asio::buffer(c.HeadScratch())};
    auto ec = co_await c.Write(b, true);
    if (ec) co_return WriteError(ec);
    co_return Result<void>{};
  }
  auto s = co_await SendHeadAndBody();
  if (!s) co_return co_await AnswerInstead(std::move(s));
  co_return s;
}

// The head alone, then the body once the origin said 100 (or kept silent long enough).
asio::awaitable<Result<void>> OneExchange::SendWithContinue() {
  std::array<asio::const_buffer, 1> b{asio::buffer(c.HeadScratch())};
  auto ec = co_await c.Write(b);
  if (ec) co_return WriteError(ec);
  auto go = co_await AwaitContinue();
  if (!go) co_return go.error();
  if (!*go) {
    body_sent = false;
    co_return Result<void>{};
  }
  auto s = co_await SendBodyAfterHead();
  if (!s) co_return co_await AnswerInstead(std::move(s));
  co_return s;
}

// True: send the body. False: a final answer came first (in early), the body stays unsent.
asio::awaitable<Result<bool>> OneExchange::AwaitContinue() {
  bool readable = c.HasReadAhead();
  if (!readable) {
    // The bound runs on our executor: a pooled socket may belong to another one.
    auto self_ex = co_await asio::this_coro::executor;
    TimeBound wd(self_ex, kContinueWait, Cancelling(c.Socket()));
    auto [ec] = co_await c.Socket().async_wait(tcp::socket::wait_read, kAwait);
    readable = !ec && !wd.expired();
    if (ec && !wd.expired()) co_return MakeError(ReasonText(ec), ec);
  }
  if (!readable) co_return true;
  for (;;) {
    auto ec = co_await ReadHead();
    if (ec) co_return MakeError(ReasonText(ec), ec);
    int st = c.Parser().get().result_int();
    if (st == 100) {
      c.NewParser(head_req);
      co_return true;
    }
    if (st > 100 && st < 200 && st != 101) {
      c.NewParser(head_req);
      continue;
    }
    early = c.Parser().get().result();
    co_return false;
  }
}

// After a failed write, the answer the origin sent, if any; else the failure.
asio::awaitable<Result<void>> OneExchange::AnswerInstead(Result<void> failed) {
  if (!write_failed) co_return failed;
  c.NewParser(head_req);
  auto ec = co_await ReadFinalHead();
  if (ec) co_return failed;
  body_sent = false;
  early = c.Parser().get().result();
  co_return Result<void>{};
}

Result<void> OneExchange::CheckLength() const {
  if (!chunked && sent_body != length) {
    return MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                     std::to_string(sent_body));
  }
  return Result<void>{};
}

// Reads one body piece into the scratch buffer; returns its size (0 at the end).
asio::awaitable<Result<size_t>> OneExchange::ReadPiece() {
  auto& buf = c.BodyScratch();
  if (buf.size() < kBodyBuf) buf.resize(kBodyBuf);
  size_t want = kBodyBuf;
  if (!chunked) {
    std::uint64_t left = length - sent_body;
    if (left == 0) co_return size_t{0};
    want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
  }
  auto n = co_await req.body->Read(asio::buffer(buf.data(), want));
  if (!n) co_return n.error();
  co_return *n;
}

// Writes the piece in the scratch buffer (n bytes), behind the head when with_head, and
// the last chunk when last: one gathered write.
asio::awaitable<error_code> OneExchange::SendPiece(size_t n, bool with_head, bool last) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::array<asio::const_buffer, 5> bufs;  // unused slots are empty
  size_t k = 0;
  if (with_head) bufs[k++] = asio::buffer(c.HeadScratch());
  if (n > 0) {
    if (chunked) {
      int len = std::snprintf(chunk_prefix, sizeof chunk_prefix, "%zx\r\n", n);
      bufs[k++] = asio::buffer(chunk_prefix, static_cast<size_t>(len));
    }
    bufs[k++] = asio::buffer(c.BodyScratch().data(), n);
    if (chunked) bufs[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
  }
  if (last && chunked) bufs[k++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
  co_return co_await c.Write(bufs, with_head && last);
}

// The head with the first piece of the body; a retry sends the piece it kept.
asio::awaitable<Result<void>> OneExchange::SendHeadAndBody() {
  if (!pg.first_read) {
    auto n = co_await ReadPiece();
    if (!n) co_return n.error();
    pg.first_read = true;
    pg.first_piece = *n;
    pg.body_ended = *n == 0;
  }
  sent_body = pg.first_piece;
  // A body of known length may be whole in its first piece: nothing more to read.
  if (!chunked && sent_body == length) pg.body_ended = true;
  auto ec = co_await SendPiece(pg.first_piece, true, pg.body_ended);
  if (ec) co_return WriteError(ec);
  if (pg.body_ended) co_return CheckLength();
  rest_pending = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OneExchange::SendBodyAfterHead() {
  auto n = co_await ReadPiece();
  if (!n) co_return n.error();
  pg.first_read = true;
  pg.more_consumed = true;
  if (*n == 0) {
    if (chunked) {
      auto ec = co_await SendPiece(0, false, true);
      if (ec) co_return WriteError(ec);
    }
    co_return Result<void>{};
  }
  sent_body = *n;
  auto ec = co_await SendPiece(*n, false, false);
  if (ec) co_return WriteError(ec);
  rest_pending = chunked || sent_body != length;
  co_return Result<void>{};
}

// The body after its first piece, on a task of its own; the exchange reads the answer
// meanwhile. Nothing is sent again once this has started.
std::shared_ptr<Upload> OneExchange::StartUpload(const asio::any_io_executor& ex) {
  auto u = std::make_shared<Upload>(ex);
  u->c = &c;
  u->req = &req;
  u->body = req.body;
  u->chunked = chunked;
  u->length = length;
  u->sent = sent_body;
  pg.more_consumed = true;
  req.body_pumping = true;
  asio::co_spawn(ex, SendRest(u), [u](std::exception_ptr e) {
    if (e && !u->done) {
      u->err = MakeError("upload failed");
      u->End();
    }
  });
  return u;
}

asio::awaitable<error_code> OneExchange::ReadHead() {
  auto [ec, n] = co_await c.ReadHeader();
  (void)n;
  if (c.Parser().got_some() || c.HasReadAhead()) pg.response_bytes = true;
  co_return ec;
}

// The final answer's head, interim ones skipped.
asio::awaitable<error_code> OneExchange::ReadFinalHead() {
  for (;;) {
    auto ec = co_await ReadHead();
    if (ec) co_return ec;
    int st = c.Parser().get().result_int();
    if (st < 100 || st >= 200 || st == 101) co_return error_code{};
    c.NewParser(head_req);
  }
}

asio::awaitable<Result<Response>> TransportImpl::Exchange(OriginConnPtr& cp, ClientRequest& req, const Route& r,
                                                          Progress& pg) {
  OneExchange x(*cp, req, r, pg);
  x.ComposeHead();
  cp->NewParser(x.head_req);
  // co_await stays out of ?: and if conditions: GCC frees the wrong coroutine frame there.
  Result<void> sent;
  if (x.expect) {
    sent = co_await x.SendWithContinue();
  } else {
    sent = co_await x.SendRequest();
  }
  if (!sent) co_return sent.error();
  // However this ends, an upload still running keeps the connection it writes on.
  struct UploadGuard {
    UploadGuard(std::shared_ptr<Upload> u, OriginConnPtr& c) : up(std::move(u)), cp(c) {}
    UploadGuard(const UploadGuard&) = delete;
    ~UploadGuard() { LetGo(up, cp); }
    std::shared_ptr<Upload> up;
    OriginConnPtr& cp;
  };
  std::optional<UploadGuard> guard;
  if (x.rest_pending) {
    auto ex = co_await asio::this_coro::executor;
    guard.emplace(x.StartUpload(ex), cp);
  }
  // The upload's task starts at once and may have failed on the body already.
  if (!x.early && !(guard && guard->up->read_failed)) {
    auto ec = co_await x.ReadFinalHead();
    if (ec) {
      // The body's own failure, or a refused upload the origin gave no answer to.
      if (guard && guard->up->err && (guard->up->read_failed || guard->up->write_failed)) {
        co_return *guard->up->err;
      }
      co_return MakeError(ReasonText(ec), ec);
    }
  }
  if (guard && guard->up->read_failed) co_return *guard->up->err;
  if (guard) {
    auto& up = guard->up;
    auto& p = cp->Parser();
    const int status = p.get().result_int();
    if (!up->done && status >= 200 && status < 300) {
      // The origin takes the body: its answer goes on beside it, and ends after it.
      const bool complete = x.head_req || status == 204 || p.is_done() ||
                            (p.content_length() && *p.content_length() == 0);
      if (complete) co_await up->Wait();
    } else if (!up->done) {
      // Any other answer refuses the rest of the body: no more of it goes out.
      up->stop = true;
    }
    x.body_sent = up->done ? up->ok : !up->stop;
    x.up = std::move(up);
    guard.reset();
  }
  co_return Answer(cp, x);
}

}  // namespace hw::transportshared
