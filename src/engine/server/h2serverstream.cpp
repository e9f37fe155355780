// The streams of an HTTP/2 client connection: the request each one carries (built as an
// absolute-form or CONNECT request of HTTP/1.1 is), the handler task, the answer in
// HEADERS and DATA under flow control, the request body, and a CONNECT stream as the
// client side of a tunnel.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "engine/io/tunnel.h"
#include "engine/server/h2serverimpl.h"
#include "log/log.h"
#include "text.h"

namespace hw::http_server {

using namespace h2limits;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields that mean something to one HTTP/1.1 hop only; HTTP/2 forbids them in answers.
bool ConnectionSpecific(std::string_view lname) {
  // Expects a lower-case name. content-length is in the list because WriteResponse states the
  // length afresh from body_length, keeping the original field only for an answer without a body.
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te" || lname == "content-length";
}

// "Name: value\r\n" lines as fields with lower-case names.
void AddFieldLines(Fields& out, std::string_view lines) {
  // "Allow: GET\r\nX-A: 1\r\n" gives {"allow", "GET"} and {"x-a", "1"}. A line without a colon is
  // skipped, and a last line without its CRLF still counts.
  while (!lines.empty()) {
    auto eol = lines.find("\r\n");
    auto line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view{} : lines.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(Lower(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
}

// The raw pointers hold because the stream itself owns this reader and RunStream keeps both stream
// and connection alive while the handler runs.
class StreamBody final : public BodyReader {
 public:
  StreamBody(H2Server* c, H2SStream* st) : c_(c), st_(st) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override { return c_->ReadBody(*st_, b); }
  const hw::Fields* Trailers() const override {
    // Trailers are complete only once END_STREAM is in, so until then there are none to show.
    return st_->in_eof && st_->trailers.begin() != st_->trailers.end() ? &st_->trailers : nullptr;
  }

 private:
  H2Server* c_;
  H2SStream* st_;
};

class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(H2Server* c, H2SStream* st) : c_(c), st_(st) {}
  asio::awaitable<void> WriteSimple(unsigned status, std::string_view extra_fields, std::string_view body) override {
    return c_->WriteSimple(*st_, status, extra_fields, body);
  }
  asio::awaitable<CopyResult> WriteResponse(Response& r) override { return c_->WriteResponse(*st_, r); }
  // No protocol switch over HTTP/2: a 101 can't be relayed.
  asio::awaitable<ConnPtr> SwitchProtocols(const Response&) override { co_return nullptr; }
  ConnPtr Hijack() override { return c_->Hijack(*st_); }
  // Hijack submits the 200 itself.
  bool HijackAnswers() const override { return true; }
  void StartTunnel(ConnPtr client, ConnPtr onward) override { c_->StartTunnel(std::move(client), std::move(onward)); }

 private:
  H2Server* c_;
  H2SStream* st_;
};

}  // namespace

// A CONNECT stream as a byte stream: DATA in and out, END_STREAM its end, RST_STREAM a reset.
class H2StreamConn final : public Conn {
 public:
  H2StreamConn(std::shared_ptr<H2Server> c, H2SStreamPtr st) : c_(std::move(c)), st_(std::move(st)) {
    remote_ = c_->remote_;
  }
  ~H2StreamConn() override { Close(); }

  IoResult TryReadSome(asio::mutable_buffer b) override {
    // Pending bytes precede the stream's data, so they are served first, even after Close.
    if (!pending.empty() && b.size() > 0) {
      size_t n = std::min(pending.size(), b.size());
      std::memcpy(b.data(), pending.data(), n);
      pending.erase(0, n);
      return IoResult{{}, n};
    }
    if (closed_) return IoResult{asio::error::operation_aborted, 0};
    // The order matters: buffered data comes before the end, and in_eof before closed, so a stream
    // that ended properly and then went away reads as EOF and not as a reset.
    if (st_->Avail() > 0) return IoResult{{}, c_->TakeIn(*st_, static_cast<char*>(b.data()), b.size())};
    if (st_->in_eof) return IoResult{asio::error::eof, 0};
    if (st_->closed) return IoResult{asio::error::connection_reset, 0};
    return IoResult{asio::error::would_block, 0};
  }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    for (;;) {
      IoResult r = TryReadSome(b);
      if (r.ec != asio::error::would_block) co_return r;
      // Wake only cancels the timer and says nothing of what changed, so each round checks the
      // state again. Everything runs on one worker, so no change slips in between the check and
      // the wait.
      co_await st_->Wait();
    }
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    for (;;) {
      if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (st_->closed || c_->dead()) co_return IoResult{asio::error::connection_reset, 0};
      if (b.size() == 0) co_return IoResult{{}, 0};
      // May take less than offered: PutOut copies what fits under kOutCap and the caller comes
      // back with the rest.
      if (st_->OutLeft() < kOutCap) {
        co_return IoResult{{}, c_->PutOut(*st_, static_cast<const char*>(b.data()), b.size())};
      }
      co_await st_->Wait();
    }
  }

  asio::awaitable<error_code> Wait(asio::socket_base::wait_type w) override {
    for (;;) {
      if (closed_) co_return asio::error::operation_aborted;
      // A closed stream counts as ready; the read or write that follows reports how it ended.
      if (st_->closed) co_return error_code{};
      if (w == asio::socket_base::wait_read) {
        if (!pending.empty() || st_->Avail() > 0 || st_->in_eof) co_return error_code{};
      } else if (st_->OutLeft() < kOutCap) {
        co_return error_code{};
      }
      co_await st_->Wait();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // From here on OnData hands arriving bytes straight back to the windows instead of buffering
    // them for a reader that is gone.
    st_->conn_closed = true;
    // Unread data goes back to the window; what was written still goes out, then END_STREAM.
    if (st_->Avail() > 0) c_->TakeIn(*st_, nullptr, st_->Avail());
    if (!st_->closed && !c_->dead()) c_->EndOut(*st_);
    st_->Wake();
  }

  bool IsOpen() const override { return !closed_ && !st_->closed; }
  size_t Buffered() const override { return pending.size() + st_->Avail(); }

 private:
  std::shared_ptr<H2Server> c_;
  H2SStreamPtr st_;
  bool closed_ = false;
};

// The request of a stream whose head is complete: refused here, or handed to a handler.
void H2Server::StartRequest(const H2SStreamPtr& st) {
  // With head_done already set, this makes OnHeader file further fields as trailers and OnData
  // keep the body; before it, OnData would give the bytes back unread.
  st->started = true;
  unsigned refusal = 0;
  if (!BuildRequest(*st, refusal)) {
    OwnRefusal(st, refusal);
    return;
  }
  ++handlers_;
  st->in_handler = true;
  // BuildRequest leaves tunnel false even for CONNECT, so the request counts here. Hijack takes it
  // off when it becomes a tunnel, otherwise RunStream does.
  if (!st->tunnel) ++requests_;
  // Started after the frame callbacks, not inside them.
  asio::post(ex_, [self = shared_from_this(), st] {
    asio::co_spawn(self->ex_, self->RunStream(self, st), asio::detached);
  });
}

bool H2Server::BuildRequest(H2SStream& st, unsigned& refusal) {
  // Every failure below answers 400 unless it sets another status first.
  refusal = 400;
  if (st.too_big) {
    refusal = 431;
    return false;
  }
  // Views into st.fields, which may therefore be cleared only at the end, after the head has its
  // own copies.
  std::string_view method, scheme, authority, path;
  std::string cookie;
  bool cookies = false;
  auto& head = st.req.head;
  for (auto& [n, v] : st.fields) {
    if (n == ":method") method = v;
    else if (n == ":scheme") scheme = v;
    else if (n == ":authority") authority = v;
    else if (n == ":path") path = v;
    else if (!n.empty() && n[0] == ':') return false;
    else if (n == "cookie") {
      // HTTP/2 may split the cookie field; HTTP/1.1 wants it in one.
      if (cookies) cookie.append("; ");
      // Fields "a=1" and "b=2" end up as one "a=1; b=2".
      cookie.append(v);
      cookies = true;
    } else if (n == "host") {
      // Host only stands in for a missing :authority. It is not inserted here, since the head's
      // Host is set from authority below.
      if (authority.empty()) authority = v;
    } else {
      // insert, unlike set, keeps repeated fields.
      head.insert(n, v);
    }
  }
  if (cookies) head.insert(bhttp::field::cookie, cookie);
  if (method.empty() || authority.empty()) return false;
  head.method_string(method);
  head.version(11);
  const bool connect = head.method() == bhttp::verb::connect;
  TargetForm form;
  std::string target;
  if (connect) {
    target.assign(authority);
  } else {
    if (scheme.empty() || path.empty() || path.front() != '/') return false;
    target.append(scheme).append("://").append(authority).append(path);
  }
  if (!ParseTarget(connect, target, st.req.url, form)) return false;
  head.target(connect ? std::string_view(target) : path);
  head.set(bhttp::field::host, authority);
  st.req.remote_address = remote_;
  st.req.off_loopback = !IsLoopbackClient(remote_);
  st.head_req = head.method() == bhttp::verb::head;
  st.tunnel = false;
  // OnFrameRecv sets in_eof before StartRequest, so a HEADERS frame with END_STREAM means no body.
  // DATA on a CONNECT stream belongs to the tunnel and gets no reader.
  if (!connect && !st.in_eof) {
    auto cl = head.find(bhttp::field::content_length);
    std::optional<std::uint64_t> len;
    if (cl != head.end()) {
      std::uint64_t v = 0;
      auto sv = cl->value();
      auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
      // The whole value has to be a number: "12x" stops short of the end, an empty value has no
      // digits and one beyond 64 bits overflows; all three are refused.
      if (ec != std::errc() || p != sv.data() + sv.size()) return false;
      len = v;
    }
    // No content-length means a body of unknown length, ended by END_STREAM; an explicit 0 means
    // none.
    if (!len || *len > 0) {
      st.has_body = true;
      st.reader = std::make_unique<StreamBody>(this, &st);
      st.req.body = st.reader.get();
      st.req.body_length = len;
      auto ex = head.find(bhttp::field::expect);
      st.req.expect_continue = ex != head.end() && IEquals(Trim(ex->value()), "100-continue");
    }
  }
  // The expectation lives on as expect_continue, which ReadBody answers itself.
  head.erase(bhttp::field::expect);
  st.fields.clear();
  st.fields.shrink_to_fit();
  st.writer = std::make_unique<StreamWriter>(this, &st);
  return true;
}

// The refusals the server makes itself, as for an HTTP/1.1 head it can't take.
void H2Server::OwnRefusal(const H2SStreamPtr& st, unsigned status) {
  std::string body =
      std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  Fields f{{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(body.size())}};
  // The whole answer is queued and marked ended before Submit, so ReadOut can close the stream
  // with the last byte and no one has to feed it.
  st->out = std::move(body);
  st->out_eof = true;
  Submit(*st, status, std::move(f), true);
  Junk(10);
}

// Runs the handler, then unwinds in a fixed order: counters, body pump, readers still inside
// ReadBody, books, and last the stream's leftovers. self and st keep connection and stream alive
// across every suspension.
asio::awaitable<void> H2Server::RunStream(std::shared_ptr<H2Server> self, H2SStreamPtr st) {
  st->books.started = std::chrono::system_clock::now();
  st->req.hop = MetricRoute::kOwn;
  st->books.user = BooksUser(st->req);
  std::exception_ptr e;
  // The stream may have closed between the post and this point. The handler is then skipped, but
  // the counters raised in StartRequest still have to come down.
  if (!st->closed) {
    // Spawned as an operation of its own so that st->cancel reaches the handler alone:
    // OnStreamClose and Fail emit on it. An exception comes back as a value, and the clean-up
    // below runs either way.
    auto [x] = co_await asio::co_spawn(ex_, srv_->handler().ServeHTTP(*st->writer, st->req),
                                       asio::bind_cancellation_slot(st->cancel.slot(), kAwait));
    e = x;
  }
  st->cancel.slot().clear();
  st->in_handler = false;
  --handlers_;
  if (!st->tunnel) --requests_;
  if (st->req.body_pump) {
    auto pump = std::move(st->req.body_pump);
    co_await pump->Stop();
  }
  // A forwarder still inside a read of the body (an upload it gave up) is let out before
  // the stream can go.
  if (st->body_reads > 0) {
    // ReadBody sees body_closed and returns an error; the last reader to leave wakes the loop
    // below.
    st->body_closed = true;
    st->Wake();
    while (st->body_reads > 0) co_await st->Wait();
  }
  // Once the client is gone the handler was cancelled, so its exception is expected and not
  // logged.
  if (e && !st->req.client_gone) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      LogError("http session fail", x.what());
    } catch (...) {
    }
  }
  if (!st->tunnel) {
    // A tunnel's books are set up in Hijack and written when it ends.
    WriteRequestBooks(ex_, st->req, st->books);
    if (!st->responded) {
      // The handler gave up without an answer.
      Reset(*st, NGHTTP2_INTERNAL_ERROR);
    } else if (!st->out_eof) {
      // Headers went out but the data never reached its end: a reset keeps the client from taking
      // the part for the whole.
      Reset(*st, NGHTTP2_INTERNAL_ERROR);
    }
  }
  // A draining server may have been waiting for this request as the last one.
  MaybeLeave();
  if (st->tunnel) {
    // An idle tunnel keeps nothing of its request: the books have what they need.
    st->req = ClientRequest{};
    st->books = RequestBooks{};
    st->writer.reset();
    st->reader.reset();
  } else if (st->Avail() > 0) {
    // Request data nobody will read goes back to the window.
    TakeIn(*st, nullptr, st->Avail());
  }
}

void H2Server::Submit(H2SStream& st, unsigned status, Fields fields, bool with_body) {
  // The first answer wins: responded is set at once, and later calls do nothing.
  if (st.closed || dead_ || st.responded) return;
  st.responded = true;
  std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  static const char kStatus[] = ":status";
  // Pseudo-header fields must precede all others. With NV_FLAG_NONE nghttp2 copies names and
  // values, so code and fields may go when this returns.
  nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)), reinterpret_cast<uint8_t*>(code.data()),
                 sizeof kStatus - 1, code.size(), NGHTTP2_NV_FLAG_NONE});
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  // A raw pointer, good for as long as nghttp2 knows the stream: streams_ holds it until
  // OnStreamClose.
  prd.source.ptr = &st;
  prd.read_callback = ReadOut;
  // Without a provider the HEADERS frame itself carries END_STREAM.
  int rv = nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  if (rv != 0) {
    st.error = std::string("http2: ") + nghttp2_strerror(rv);
    Reset(st, NGHTTP2_INTERNAL_ERROR);
  }
  // Tells RunStream that the answer is complete, as no data will follow to set it.
  if (!with_body) st.out_eof = true;
  Flush();
}

asio::awaitable<void> H2Server::WriteSimple(H2SStream& st, unsigned status, std::string_view extra_fields,
                                            std::string_view body) {
  if (st.responded || st.closed) co_return;
  st.books.sent_status = status;
  st.books.own_answer = true;
  st.books.sent_bytes = st.head_req ? 0 : static_cast<std::int64_t>(body.size());
  Fields f;
  AddFieldLines(f, extra_fields);
  // An answer to HEAD also states the length its body would have had, though none is sent and the
  // books count 0 bytes.
  f.emplace_back("content-length", std::to_string(body.size()));
  const bool with_body = !st.head_req && !body.empty();
  if (with_body) {
    st.out.assign(body.data(), body.size());
    st.out_off = 0;
    st.out_eof = true;
  }
  Submit(st, status, std::move(f), with_body);
}

asio::awaitable<CopyResult> H2Server::WriteResponse(H2SStream& st, Response& r) {
  CopyResult res;
  const unsigned status = r.head.result_int();
  const bool bodiless = r.bodiless || st.head_req || status / 100 == 1 || status == 204 || status == 304;
  if (status < 200 || (!r.transfer_codings.empty() && !bodiless)) {
    res.err = status < 200 ? Error{"http2: no protocol switch on an HTTP/2 stream", {}}
                           : Error{"transfer coding \"" + r.transfer_codings + "\" not relayable to an HTTP/2 client", {}};
    // Nothing was submitted, so the stream can still carry another answer.
    res.unsent = true;
    co_return res;
  }
  if (st.responded || st.closed) {
    res.err = Error{st.error.empty() ? "http2: stream closed" : st.error, asio::error::connection_reset};
    co_return res;
  }
  st.books.sent_status = status;
  st.books.own_answer = false;
  if (auto ct = r.head.find(bhttp::field::content_type); ct != r.head.end()) st.books.sent_type = ct->value();
  Fields f;
  for (auto& x : r.head) {
    std::string n = Lower(x.name_string());
    // For HEAD or a 304 the original content-length describes the body left out, so it stays.
    // Otherwise it is replaced below, or left out when the length is unknown and END_STREAM marks
    // the end.
    if (ConnectionSpecific(n) && !(bodiless && n == "content-length")) continue;
    f.emplace_back(std::move(n), std::string(x.value()));
  }
  if (!bodiless && r.body_length) f.emplace_back("content-length", std::to_string(*r.body_length));
  if (bodiless || (r.body_length && *r.body_length == 0)) {
    Submit(st, status, std::move(f), false);
    co_return res;
  }
  Submit(st, status, std::move(f), true);
  constexpr size_t kPiece = 16 * 1024;
  std::unique_ptr<char[]> piece;
  for (;;) {
    while (st.OutLeft() >= kOutCap && !st.closed && !dead_) {
      // min keeps the start of the wait across wake-ups that moved nothing. ReadOut sets it back
      // when bytes leave, and TickLoop resets the stream once the wait exceeds the timeout.
      st.waiting_since = std::min(st.waiting_since, Clock::now());
      co_await st.Wait();
    }
    if (st.closed || dead_) {
      res.err = Error{st.error.empty() ? "http2: stream closed" : st.error, asio::error::connection_reset};
      break;
    }
    // Sent bytes are cut off only when they make up at least half of the buffer, so each erase
    // moves no more than it frees.
    if (st.out_off > 0 && st.out_off >= st.out.size() / 2) {
      st.out.erase(0, st.out_off);
      st.out_off = 0;
    }
    // Read beside the queue: the write loop frames from st.out while the read waits.
    if (!piece) piece = std::make_unique<char[]>(kPiece);
    // The cap is checked before the read, so the queue can pass it by one piece: 65535 bytes
    // waiting plus 16384 read makes 81919.
    auto got = co_await r.body->Read(asio::buffer(piece.get(), kPiece));
    // The stream may have gone during the read; Forget has then emptied its queue, and nothing may
    // be added.
    if (st.closed || dead_) {
      if (got && *got > 0) res.n += static_cast<std::int64_t>(*got);
      res.err = Error{st.error.empty() ? "http2: stream closed" : st.error, asio::error::connection_reset};
      break;
    }
    if (!got) {
      res.err = got.error();
      // The client must not take a cut answer for a whole one.
      st.error = got.error().text;
      Reset(st, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    st.out.append(piece.get(), *got);
    if (*got == 0) {
      // Has to precede EndOut: ReadOut looks at out_trailers when it frames the end.
      if (const hw::Fields* t = r.body->Trailers()) st.out_trailers = *t;
      EndOut(st);
      break;
    }
    res.n += static_cast<std::int64_t>(*got);
    // After ReadOut has deferred, nghttp2 does not ask for data again until it is resumed.
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
    Flush();
  }
  st.books.sent_bytes = res.n;
  co_return res;
}

ConnPtr H2Server::Hijack(H2SStream& st) {
  // Only an unanswered, live stream can become a tunnel; otherwise the caller gets null and
  // nothing has changed.
  if (st.tunnel || st.responded || st.closed || dead_) return nullptr;
  auto it = streams_.find(st.id);
  if (it == streams_.end()) return nullptr;
  // Set first, as it exempts the stream from the stall check in TickLoop and from cancellation
  // when the stream closes. Leaving requests_ lets a draining server finish without waiting for
  // the tunnel.
  st.tunnel = true;
  --requests_;
  MaybeLeave();
  // The 200 opens the tunnel: HEADERS without END_STREAM, the data to follow.
  Submit(st, 200, {}, true);
  // Shares ownership of connection and stream, so both outlast RunStream.
  auto c = std::make_unique<H2StreamConn>(shared_from_this(), it->second);
  c->on_end = MakeTunnelBooks(ex_, st.req, st.books);
  std::string().swap(st.out);
  return c;
}

void H2Server::StartTunnel(ConnPtr client, ConnPtr onward) {
  // The client end holds this connection for as long as the tunnel runs; no frame around
  // the tunnel is needed for that.
  asio::co_spawn(
      ex_, Connect(std::move(client), std::move(onward)),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          LogError("tunnel fail", x.what());
        }
      });
}

size_t H2Server::TakeIn(H2SStream& st, char* p, size_t n) {
  size_t k = std::min(n, st.Avail());
  if (k == 0) return 0;
  // A null p discards the bytes but still returns their window.
  if (p) std::memcpy(p, st.in.data() + st.in_off, k);
  st.in_off += k;
  if (st.in_off == st.in.size()) {
    // An idle stream holds no buffer.
    std::string().swap(st.in);
    st.in_off = 0;
  }
  st.waiting_since = Clock::time_point::max();
  // Lowered before ReturnConnWindow, which works from it: with 9 MiB buffered it holds back 1 MiB,
  // and after 1 MiB is taken here it holds back nothing.
  buffered_ -= k;
  if (!dead_) {
    // The stream's window opens as its reader takes bytes; the connection's window follows the
    // total buffered over all streams. Flush then sends the updates.
    if (!st.closed) nghttp2_session_consume_stream(s_, st.id, k);
    ReturnConnWindow();
    Flush();
  }
  return k;
}

size_t H2Server::PutOut(H2SStream& st, const char* p, size_t n) {
  // Room left under the cap: with 60000 bytes waiting, 5536 of an offered 16384 are taken. The
  // inner min stops the unsigned subtraction from wrapping when the queue is over the cap.
  size_t k = std::min(n, kOutCap - std::min(kOutCap, st.OutLeft()));
  if (k == 0 || st.closed || dead_) return 0;
  if (st.out_off > 0 && st.out_off >= st.out.size() / 2) {
    st.out.erase(0, st.out_off);
    st.out_off = 0;
  }
  st.out.append(p, k);
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  Flush();
  return k;
}

void H2Server::EndOut(H2SStream& st) {
  st.out_eof = true;
  if (st.closed || dead_) return;
  // Needed even with an empty queue, since only another call of ReadOut can send END_STREAM.
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  Flush();
}

// Gives 0 at the end of the body and an error when it was cut short.
asio::awaitable<Result<size_t>> H2Server::ReadBody(H2SStream& st, asio::mutable_buffer b) {
  if (!st.has_body) co_return size_t{0};
  // The 100 goes out once, when the body is first asked for, and not after a final answer. It
  // comes before the size check, so even an empty read prompts the client to send.
  if (st.req.expect_continue && !st.sent100 && !st.responded && !st.closed && !dead_) {
    st.sent100 = true;
    static const char kStatus[] = ":status";
    static const char k100[] = "100";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), sizeof kStatus - 1, sizeof k100 - 1,
                  NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
    Flush();
  }
  if (b.size() == 0) co_return size_t{0};
  // Counts this read on whichever path it ends, an exception included, because RunStream waits for
  // the count to reach zero.
  struct Reading {
    explicit Reading(H2SStream& x) : s(x) { ++s.body_reads; }
    ~Reading() {
      if (--s.body_reads == 0 && s.body_closed) s.Wake();
    }
    H2SStream& s;
  } reading(st);
  for (;;) {
    if (st.body_closed) co_return Error{"unexpected EOF", asio::error::connection_reset};
    if (st.Avail() > 0) {
      // Counted before TakeIn, which lowers Avail.
      st.books.body_in += static_cast<std::int64_t>(std::min(b.size(), st.Avail()));
      co_return TakeIn(st, static_cast<char*>(b.data()), b.size());
    }
    if (st.in_eof) co_return size_t{0};
    if (st.closed || dead_) {
      // Only the timeout set by TickLoop keeps its own text; any other loss reads as a body cut
      // short.
      co_return Error{st.error == "i/o timeout" ? st.error : std::string("unexpected EOF"),
                      asio::error::connection_reset};
    }
    st.waiting_since = std::min(st.waiting_since, Clock::now());
    co_await st.Wait();
  }
}

}  // namespace hw::http_server
