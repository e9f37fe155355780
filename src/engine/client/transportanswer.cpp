// The answer to an exchange: its head mapped for the client, its body read off the
// connection, which goes back to the pool at a clean end.
#include "engine/client/transportshared.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/origin/gzip.h"
#include "engine/origin/hopfields.h"
#include "text.h"

namespace hw::transportshared {

namespace {

// Hands back a connection whose answer ended cleanly, with nothing read beyond it.
void ParkIfClean(ConnPool& pool, std::unique_ptr<StickySlot>* sticky, const std::string& key, OriginConnPtr& c,
                 bool reusable) {
  c->DropParser();
  if (reusable && !c->HasReadAhead()) {
    c->MarkIdle();
    pool.Park(sticky, key, std::move(c));
  }
  c.reset();
}

// The transfer codings of an answer's body other than the final chunked that the parser
// undoes, as the origin named them. False: the framing is faulty (chunked not last or
// twice, or codings beside a Content-Length).
bool BodyCodings(const Fields& f, const ResponseParser& p, std::vector<std::string>& out) {
  bool any = false;
  for (auto& x : f) {
    if (x.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = x.value();
    for (;;) {
      size_t comma = v.find(',');
      std::string_view t = Trim(v.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return true;
  if (p.content_length()) return false;
  if (p.chunked()) {
    if (out.empty() || !IEquals(out.back(), "chunked")) return false;
    out.pop_back();
  }
  std::erase_if(out, [](const std::string& t) { return IEquals(t, "identity"); });
  for (auto& t : out) {
    if (IEquals(Trim(std::string_view(t).substr(0, t.find(';'))), "chunked")) return false;
  }
  return true;
}

// The response body, streamed from the connection; hands the connection back at a
// clean end.
class ConnBody : public BodyReader {
 public:
  enum class Mode { kLength, kParser };
  // The connection's PoolKey is the key it goes back under.
  ConnBody(OriginConnPtr c, Mode m, std::uint64_t remaining, bool reusable, std::shared_ptr<ConnPool> pool,
           std::unique_ptr<StickySlot>* sticky)
      : c_(std::move(c)), mode_(m), remaining_(remaining), reusable_(reusable), pool_(std::move(pool)), sticky_(sticky) {}
  ~ConnBody() override { LetGo(up_, c_); }

  // The request body still goes out on the connection: a 2xx answer ends once it has.
  void SetUpload(std::shared_ptr<Upload> up) { up_ = std::move(up); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!c_) {
      if (failed_) co_return MakeError("use of closed network connection");
      co_return size_t{0};
    }
    if (buf.size() == 0) co_return size_t{0};
    if (mode_ == Mode::kLength) co_return co_await ReadCounted(buf);
    co_return co_await ReadParsed(buf);
  }

  const Fields* Trailers() const override { return has_trailers_ ? &trailers_ : nullptr; }

 private:
  asio::awaitable<Result<size_t>> ReadCounted(asio::mutable_buffer buf) {
    if (remaining_ == 0) {
      co_await Finish();
      co_return size_t{0};
    }
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    auto [ec, n] = co_await c_->ReadSome(asio::buffer(buf.data(), want));
    if (n == 0 && ec) co_return Fail(ec == asio::error::eof ? bhttp::error::partial_message : ec);
    remaining_ -= n;
    if (remaining_ == 0) co_await Finish();
    co_return n;
  }

  asio::awaitable<Result<size_t>> ReadParsed(asio::mutable_buffer buf) {
    auto& p = c_->Parser();
    for (;;) {
      if (p.is_done()) {
        co_await Finish();
        co_return size_t{0};
      }
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      p.get().body().more = true;
      auto [ec, unused] = co_await c_->ReadParsed();
      (void)unused;
      size_t n = buf.size() - p.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) co_return Fail(ec);
      if (p.is_done()) TakeTrailers(p.get());
      if (n > 0) {
        if (p.is_done()) co_await Finish();
        co_return n;
      }
    }
  }

  // The answer's fields were moved out with its head: what the parser holds at the end
  // came behind the last chunk.
  void TakeTrailers(const Fields& f) {
    for (auto& x : f) {
      if (IsFramingField(x.name())) continue;
      trailers_.insert(x.name(), x.name_string(), x.value());
      has_trailers_ = true;
    }
  }

  Error Fail(const error_code& ec) {
    LetGo(up_, c_);
    c_.reset();
    failed_ = true;
    return MakeError(ec == bhttp::error::partial_message ? "unexpected EOF" : ReasonText(ec), ec);
  }
  asio::awaitable<void> Finish() {
    if (up_ && !up_->stop) co_await up_->Wait();
    if (up_) {
      reusable_ = reusable_ && up_->ok;
      LetGo(up_, c_);  // only while the upload still runs
    }
    if (c_) {
      c_->SetBodiless(false);
      const std::string& key = c_->PoolKey();  // before c_ moves into the pool
      ParkIfClean(*pool_, sticky_, key, c_, reusable_);
    }
  }

  OriginConnPtr c_;
  Mode mode_;
  std::uint64_t remaining_;
  bool reusable_;
  bool failed_ = false;
  std::shared_ptr<ConnPool> pool_;
  std::unique_ptr<StickySlot>* sticky_;
  std::shared_ptr<Upload> up_;
  Fields trailers_;
  bool has_trailers_ = false;
};

class EmptyBody : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
};

}  // namespace

Result<Response> TransportImpl::Answer(OriginConnPtr& cp, OneExchange& x) {
  auto& p = cp->Parser();
  auto& msg = p.get();
  const int status = msg.result_int();
  // Three digits parse as a status, but only 100-599 means one: the connection goes.
  if (status < 100 || status > 599) {
    char text[40];
    std::snprintf(text, sizeof text, "malformed HTTP status code \"%03d\"", status);
    return MakeError(text);
  }
  const bool bodiless = x.head_req || (status >= 100 && status < 200) || status == 204 || status == 304;
  Response resp;
  resp.bodiless = bodiless;
  // A 101 the request did not ask for switches to nothing the client knows of.
  if (status == 101 && !x.req.upgrade) return MakeError("http: 101 Switching Protocols to a request without Upgrade");
  const HopFields hop(msg);
  bool proxy_close = false;
  for (auto& f : msg) {
    if (f.name() == bhttp::field::proxy_connection && IEquals(f.value(), "close")) proxy_close = true;
  }
  std::vector<std::string> codings;
  if (!bodiless && !BodyCodings(msg, p, codings)) {
    const error_code bad = bhttp::error::bad_transfer_encoding;
    return MakeError(ReasonText(bad), bad);
  }
  const bool keep_alive = msg.keep_alive();
  // The answer's head moves over whole, status line included, and loses what stays on this
  // hop: no field is copied. Whatever the parser still reads (the trailers) lands in the
  // emptied fields.
  resp.head = std::move(static_cast<ResponseHead&>(msg));
  bool gzip = false;
  for (auto it = resp.head.begin(); it != resp.head.end();) {
    const auto name = it->name();
    bool drop = false;
    if (IsFramingField(name) && !(bodiless && name == bhttp::field::content_length)) {
      drop = true;
    } else if (hop.Hop(*it) && !(status == 101 && name == bhttp::field::upgrade)) {
      drop = true;
    } else if (x.asked_gzip && !bodiless && name == bhttp::field::content_encoding && IEquals(it->value(), "gzip")) {
      gzip = true;
      drop = true;
    }
    it = drop ? resp.head.erase(it) : std::next(it);
  }
  // gzip we take off ourselves; any other coding goes on to the client, named.
  const bool ungzip = codings.size() == 1 && (IEquals(codings[0], "gzip") || IEquals(codings[0], "x-gzip"));
  if (!ungzip) {
    for (auto& t : codings) {
      if (!resp.transfer_codings.empty()) resp.transfer_codings += ", ";
      resp.transfer_codings += t;
    }
  }
  if (auto cl = p.content_length()) resp.body_length = *cl;
  const bool reusable = x.body_sent && keep_alive && !proxy_close && status != 101;
  const std::string& key = x.r.key;
  auto* sticky = x.req.sticky;
  if (status == 101) {
    // The destination speaks the new protocol from here on: the connection leaves the
    // transport for a tunnel.
    cp->DropParser();
    resp.upgraded = cp->IntoTunnel();
    cp.reset();
    if (!resp.upgraded) return MakeError("upgrade: the connection can't be handed over");
    resp.body = std::make_unique<EmptyBody>();
    return resp;
  }

  if (bodiless || p.is_done() || (p.content_length() && *p.content_length() == 0)) {
    if (!bodiless) resp.body_length = 0;
    LetGo(x.up, cp);  // only while a refused upload still runs
    if (cp) {
      cp->SetBodiless(true);
      ParkIfClean(*pool_, sticky, key, cp, reusable);
    }
    resp.body = std::make_unique<EmptyBody>();
    return resp;
  }
  std::unique_ptr<ConnBody> conn_body;
  if (p.content_length() && !p.chunked()) {
    const std::uint64_t len = *p.content_length();
    cp->DropParser();
    cp->PoolKey().assign(key);
    conn_body = std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kLength, len, reusable, pool_, sticky);
  } else {
    const bool until_end = p.need_eof();
    // From here on the parser's fields are the trailers.
    static_cast<Fields&>(msg).clear();
    cp->PoolKey().assign(key);
    conn_body =
        std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kParser, 0, reusable && !until_end, pool_, sticky);
  }
  if (x.up) conn_body->SetUpload(x.up);
  std::unique_ptr<BodyReader> body = std::move(conn_body);
  if (ungzip) body = NewGzipReader(std::move(body));
  if (gzip) {
    resp.body_length.reset();
    body = NewGzipReader(std::move(body));
  }
  resp.body = std::move(body);
  return resp;
}

}  // namespace hw::transportshared
