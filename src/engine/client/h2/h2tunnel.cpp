// A tunnel as a CONNECT stream on a shared h2 connection to the upstream proxy: the stream
// as the tunnel's byte stream, read and written on the connection's own worker.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "engine/base/deadline.h"
#include "engine/client/h2/h2conn.h"
#include "engine/client/h2/h2shared.h"
#include "engine/io/bytestream.h"
#include "log/log.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What a tunnel's writer may leave in its stream before it waits: enough to keep frames
// going out between two wake-ups, bounded when the peer stops taking them.
constexpr size_t kSendCap = 64 * 1024;
// How much of a refused answer goes into the error text.
constexpr size_t kReplyShown = 1024;

int StatusOf(const std::vector<H2Field>& head) {
  for (auto& f : head) {
    if (f.name != ":status") continue;
    if (f.value.size() != 3) return -1;
    int v = 0;
    for (char ch : f.value) {
      if (ch < '0' || ch > '9') return -1;
      v = v * 10 + (ch - '0');
    }
    return v;
  }
  return -1;
}

// The answer as the head of an HTTP/1.1 reply would read, for the error text.
std::string ReplyText(const std::vector<H2Field>& head) {
  std::string out = "HTTP/2";
  for (auto& f : head) {
    if (f.name == ":status") out += " " + f.value;
  }
  out += "\r\n";
  for (auto& f : head) {
    if (!f.name.empty() && f.name[0] != ':') out += f.name + ": " + f.value + "\r\n";
  }
  out += "\r\n";
  return out;
}

Error Refused(const std::vector<H2Field>& head) {
  return MakeError("read from remote proxy fail, rsponse[" + ReplyText(head).substr(0, kReplyShown) + "]");
}

std::string StreamError(const H2Stream& st) {
  return st.error.empty() ? std::string("http2: stream closed") : st.error;
}

error_code ClosedError() { return asio::error::operation_aborted; }

H2Pool::TunnelOutcome Done(Result<ConnPtr> r) { return H2Pool::TunnelOutcome{std::move(r), nullptr}; }

class H2TunnelConn final : public Conn {
 public:
  H2TunnelConn(std::shared_ptr<H2Conn> c, H2StreamPtr st, bool answered, std::string address)
      : c_(std::move(c)), st_(std::move(st)), answered_(answered), address_(std::move(address)) {
    remote_ = c_->Peer();
  }
  ~H2TunnelConn() override { Close(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    for (;;) {
      IoResult r = TryReadSome(b);
      if (r.ec != asio::error::would_block) co_return r;
      error_code ec = co_await Wait(asio::socket_base::wait_read);
      if (ec) co_return IoResult{ec, 0};
    }
  }

  IoResult TryReadSome(asio::mutable_buffer b) override {
    if (closed_) return IoResult{ClosedError(), 0};
    if (!Answered()) return IoResult{failed_ ? error_code(asio::error::connection_refused) : error_code(asio::error::would_block), 0};
    H2Stream& st = *st_;
    const size_t have = st.Buffered();
    if (have > 0 && b.size() > 0) {
      const size_t k = std::min(have, b.size());
      std::memcpy(b.data(), st.data.data() + st.data_off, k);
      st.data_off += k;
      if (st.data_off == st.data.size()) {
        std::string().swap(st.data);  // an idle tunnel keeps no buffer
        st.data_off = 0;
      }
      c_->Consumed(st, k);
      return IoResult{{}, k};
    }
    if (have > 0) return IoResult{{}, 0};
    if (st.ended) return IoResult{b.size() == 0 ? error_code{} : error_code(asio::error::eof), 0};
    if (st.closed || !st.error.empty()) return IoResult{asio::error::connection_reset, 0};
    return IoResult{asio::error::would_block, 0};
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    for (;;) {
      if (closed_) co_return IoResult{ClosedError(), 0};
      if (!Answered() && failed_) co_return IoResult{asio::error::connection_refused, 0};
      H2Stream& st = *st_;
      if (st.closed || !st.error.empty() || st.send_eof) co_return IoResult{asio::error::connection_reset, 0};
      if (b.size() == 0) co_return IoResult{{}, 0};
      const size_t left = st.SendLeft();
      if (left < kSendCap) {
        const size_t n = std::min(kSendCap - left, b.size());
        if (st.send_off > 0) {
          st.send_buf.erase(0, st.send_off);
          st.send_off = 0;
        }
        st.send_buf.append(static_cast<const char*>(b.data()), n);
        c_->MoreToSend(st);
        co_return IoResult{{}, n};
      }
      co_await st.Wait();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (failed_) {
      c_->Cancel(st_);
    } else {
      c_->EndTunnel(st_);
    }
    st_->Wake();  // the other pump's wait ends now
  }

  bool IsOpen() const override { return !closed_; }

  asio::awaitable<error_code> Wait(asio::socket_base::wait_type w) override {
    for (;;) {
      if (closed_) co_return ClosedError();
      const bool ready = w == asio::socket_base::wait_read ? ReadReady() : WriteReady();
      if (ready) co_return error_code{};
      co_await st_->Wait();
    }
  }

  size_t Buffered() const override { return answered_ ? st_->Buffered() : 0; }

 private:
  // The answer of an optimistic stream, checked once it came: a 2xx opens the tunnel, anything
  // else fails it (the client's tunnel is then reset, and the line the refusal would have had
  // is logged). False while it has not come, or when it failed.
  bool Answered() {
    if (answered_) return true;
    if (failed_) return false;
    H2Stream& st = *st_;
    if (st.head_done) {
      const int status = StatusOf(st.head);
      if (status >= 200 && status < 300) {
        answered_ = true;
        std::vector<H2Field>().swap(st.head);
        return true;
      }
      Fail(Refused(st.head).text);
      return false;
    }
    if (st.closed || !st.error.empty()) Fail("read from remote proxy failed! " + StreamError(st));
    return false;
  }

  void Fail(const std::string& why) {
    failed_ = true;
    LogError(FormatMessage("can't forward hostname %s", {address_}), why);
    c_->Cancel(st_);
  }

  bool ReadReady() {
    if (!Answered()) return failed_;
    const H2Stream& st = *st_;
    return st.Buffered() > 0 || st.ended || st.closed || !st.error.empty();
  }

  bool WriteReady() {
    if (!Answered() && failed_) return true;
    const H2Stream& st = *st_;
    return st.closed || !st.error.empty() || st.send_eof || st.SendLeft() < kSendCap;
  }

  std::shared_ptr<H2Conn> c_;
  H2StreamPtr st_;
  bool answered_;
  bool failed_ = false;
  bool closed_ = false;
  const std::string address_;
};

}  // namespace

asio::awaitable<H2Pool::TunnelOutcome> H2Pool::Tunnel(const std::string& key, std::vector<H2Field> fields,
                                                      DialFunc dial, bool optimistic, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto pick = co_await Acquire(key);
    std::shared_ptr<H2Conn> conn = std::move(pick.conn);
    if (!conn) {
      if (pick.http1) co_return TunnelOutcome{};
      auto c = co_await dial();
      if (!c) co_return TunnelOutcome{Result<ConnPtr>(c.error()), nullptr};
      conn = Settle(key, std::move(pick.ticket), c.value());
      if (!conn) co_return TunnelOutcome{std::nullopt, std::move(c.value())};
    }
    bool refused = false;
    auto opened = co_await conn->Open(fields, true, &refused);
    if (!opened) {
      if (refused && attempt < 2) continue;
      co_return Done(MakeError("write to proxy failed! " + opened.error().text));
    }
    H2StreamPtr st = std::move(opened.value());
    st->tunnel = true;
    if (optimistic) {
      co_return Done(ConnPtr(std::make_unique<H2TunnelConn>(conn, st, false, address)));
    }
    bool ended = false;
    bool unprocessed = false;
    bool expired = false;
    Result<std::vector<H2Field>> head = MakeError("");
    {
      TimeBound d(ex, t_, [conn, st] { conn->Cancel(st); });
      head = co_await conn->WaitHead(st, &ended, &unprocessed);
      expired = d.expired();
    }
    if (expired) co_return Done(MakeError("read from remote proxy failed! i/o timeout"));
    if (!head) {
      if (unprocessed && attempt < 2) continue;
      co_return Done(MakeError("read from remote proxy failed! " + head.error().text));
    }
    const int status = StatusOf(head.value());
    if (status < 200 || status > 299) {
      conn->Cancel(st);
      co_return Done(Refused(head.value()));
    }
    co_return Done(ConnPtr(std::make_unique<H2TunnelConn>(conn, st, true, address)));
  }
}

}  // namespace hw
