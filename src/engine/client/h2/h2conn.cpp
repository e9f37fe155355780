#include "engine/client/h2/h2conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "engine/base/hostport.h"
#include "engine/base/metrics.h"
#include "engine/client/h2/h2shared.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace h2conn_limits;

void H2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, OnBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, FrameLength);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // Room for a header list as large as kHeaderListLimit in 16 KiB frames, no more.
  nghttp2_option_set_max_continuations(opt, kHeaderListLimit / 16384 + 8);
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  nghttp2_session_client_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // The stream window (the pool's) bounds what one stream buffers before its reader drains
  // it; the connection window is handed back as data arrives.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(stream_window_)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderListLimit)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, conn_window_);
  // The library on the socket itself where the connection allows (not TLS inside TLS).
  io_ = c_->IntoTunnel();
  auto self = shared_from_this();
  asio::co_spawn(ex_, ReadLoop(self), asio::detached);
  asio::co_spawn(ex_, TickLoop(self), asio::detached);
  Flush();
}

asio::awaitable<void> H2Conn::ReadLoop(std::shared_ptr<H2Conn> self) {
  std::vector<uint8_t> buf(kReadChunk);
  while (!dead_) {
    error_code ec;
    size_t n = 0;
    if (io_) {
      // Every whole record already here in one go: fewer wake-ups of the streams' readers.
      IoResult r = co_await io_->ReadSome(asio::buffer(buf));
      ec = r.ec;
      n = r.n;
    } else {
      auto [e, k] = co_await c_->WithStream([&](auto& s) {
        return s.async_read_some(asio::buffer(buf), kAwait);
      });
      ec = e;
      n = k;
    }
    if (dead_) break;
    if (n > 0) {
      last_recv_ = Clock::now();
      ssize_t rv = nghttp2_session_mem_recv(s_, buf.data(), n);
      if (rv < 0) {
        Fail(dead_why_.empty() ? std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)) : dead_why_);
        break;
      }
      Flush();
    }
    if (ec) {
      std::string why = (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ? "unexpected EOF"
                                                                                               : ReasonText(ec);
      if (goaway_) {
        why = "http2: the destination sent GOAWAY (last stream " + std::to_string(goaway_last_) + ", " +
              goaway_code_ + ") and closed the connection";
      } else if (write_broken_) {
        why = write_why_;
      }
      Fail(why);
      break;
    }
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
      Fail("use of closed network connection");
      break;
    }
  }
}

void H2Conn::Flush() {
  if (writing_ || dead_ || write_broken_) return;
  if (!nghttp2_session_want_write(s_)) return;
  writing_ = true;
  asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Conn::WriteLoop(std::shared_ptr<H2Conn> self) {
  while (!dead_) {
    wbuf_.clear();
    while (wbuf_.size() < kWriteChunk) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &p);
      if (n < 0) {
        writing_ = false;
        Fail(n == NGHTTP2_ERR_FLOODED ? "http2: the destination flooded the connection"
                                      : std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) break;
    error_code ec;
    if (io_) {
      // The library writes straight to the socket: no wait on the reactor between records.
      for (size_t off = 0; off < wbuf_.size() && !ec;) {
        IoResult r = co_await io_->WriteSome(asio::buffer(wbuf_.data() + off, wbuf_.size() - off));
        ec = r.ec;
        off += r.n;
      }
    } else {
      auto [e, n] = co_await c_->WithStream([&](auto& s) {
        return asio::async_write(s, asio::buffer(wbuf_), kAwait);
      });
      (void)n;
      ec = e;
    }
    if (ec) {
      writing_ = false;
      // The destination may have closed after its last frames (answers, GOAWAY) that are
      // still on their way in: read them before failing what is left.
      if (!dead_ && !write_broken_) {
        write_broken_ = true;
        write_why_ = ReasonText(ec);
        write_broken_at_ = Clock::now();
        Unlist();
      }
      if (on_drained_) std::exchange(on_drained_, nullptr)();
      co_return;
    }
  }
  writing_ = false;
  if (on_drained_) std::exchange(on_drained_, nullptr)();
  if (!dead_ && !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
    Fail("use of closed network connection");
  }
}

asio::awaitable<void> H2Conn::TickLoop(std::shared_ptr<H2Conn> self) {
  const auto idle_limit = std::chrono::seconds(t_ > 0 ? 2 * t_ : 0);
  while (!dead_) {
    tick_.expires_after(std::chrono::seconds(1));
    co_await tick_.async_wait(kAwait);
    if (dead_) break;
    const auto now = Clock::now();
    if (write_broken_ && now - write_broken_at_ > std::chrono::seconds(2)) {
      Fail(write_why_);
      break;
    }
    if (ping_out_ && now - ping_sent_ > kPingWait) {
      Fail("http2: the destination did not answer PING");
      break;
    }
    if (!ping_out_ && now - last_recv_ > kQuiet) {
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      ping_out_ = true;
      ping_sent_ = now;
      Flush();
    }
    if (idle_limit.count() > 0 && reserved_.load() == 0 && now - idle_since_ > idle_limit) CloseIfIdle();
    if (abandoned_ > 0) {
      bool reset = false;
      for (auto& [id, st] : streams_) {
        if (!st->abandoned || st->closed || !st->error.empty() || now - st->abandoned_at < kTunnelLinger) continue;
        st->error = "canceled";
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
      }
      if (reset) Flush();
    }
  }
}

void H2Conn::Unlist() {
  MarkUnusable();
  if (auto p = pool_.lock()) p->Remove(key_, this);
}

void H2Conn::Shutdown() {
  if (dead_) return;
  dead_ = true;
  Unlist();
  if (io_) {
    io_->Close();
  } else {
    error_code ig;
    c_->Socket().close(ig);
  }
  tick_.cancel();
}

void H2Conn::Fail(const std::string& why) {
  if (dead_) return;
  dead_why_ = why;
  Shutdown();
  abandoned_ = 0;
  if (on_drained_) asio::post(ex_, std::exchange(on_drained_, nullptr));
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (st->error.empty() && !st->ended) {
      st->error = why;
      // Still queued here (a failed write stops sending), or beyond the last stream of a
      // GOAWAY: the destination never saw it, so it may go to another connection.
      const bool beyond = goaway_ && id > goaway_last_;
      if (!st->head_done && (beyond || nghttp2_session_find_stream(s_, id) == nullptr)) {
        st->refused = true;
        if (beyond) st->error = "http2: the destination sent GOAWAY before stream " + std::to_string(id) + " was processed";
      }
    }
    st->closed = true;
    st->DropSend();
    UploadDone(*st);
    st->Wake();
    Released();
  }
}

void H2Conn::Released() {
  if (--reserved_ != 0) return;
  idle_since_ = Clock::now();
  auto p = pool_.lock();
  if (!dead_ && p && p->OverIdleCap(key_, this)) {
    asio::post(ex_, [self = shared_from_this()] { self->CloseIfIdle(); });
  }
}

void H2Conn::CloseIfIdle() {
  if (dead_) return;
  auto p = pool_.lock();
  if (p && !p->RetireIfIdle(key_, this)) return;
  if (!p && reserved_.load() != 0) return;
  Shutdown();
}

asio::awaitable<Result<H2StreamPtr>> H2Conn::Open(std::vector<H2Field> fields, bool with_body, bool* refused) {
  if (dead_ || goaway_ || write_broken_) {
    *refused = true;
    Released();
    co_return MakeError(dead_why_.empty() ? "use of closed network connection" : dead_why_);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& f : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()),
                   f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto st = OwnedOn(ex_, new H2Stream(ex_));
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = ReadBody;
  int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), with_body ? &prd : nullptr, st.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      Unlist();
      *refused = true;
    }
    Released();
    co_return MakeError(std::string("http2: ") + nghttp2_strerror(id));
  }
  st->id = id;
  if (with_body) {
    st->uploading = true;
    ++uploading_;
  }
  MetricAdd(metric::kH2Streams);
  junk_.Credit(kJunkPerStream);
  streams_.emplace(id, st);
  Flush();
  co_return st;
}

asio::awaitable<Result<void>> H2Conn::Send(H2StreamPtr st, std::string piece, bool eof) {
  if (st->closed || !st->error.empty()) co_return MakeError(st->error.empty() ? "http2: stream closed" : st->error);
  st->send_buf = std::move(piece);
  st->send_off = 0;
  st->send_eof = eof;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(s_, st->id);
  }
  Flush();
  // One piece in flight per stream: the client's upload goes no faster than the destination takes it.
  while (st->SendLeft() > 0 && !st->closed && st->error.empty()) co_await st->Wait();
  if (st->SendLeft() > 0) {
    st->DropSend();
    co_return MakeError(st->error.empty() ? "http2: stream closed" : st->error);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<H2Field>>> H2Conn::WaitHead(H2StreamPtr st, bool* ended, bool* refused) {
  while (!st->head_done && !st->closed) co_await st->Wait();
  *refused = st->refused;
  if (!st->head_done) co_return MakeError(st->error.empty() ? "http2: stream closed before its answer" : st->error);
  *ended = st->ended && st->Buffered() == 0;
  co_return std::move(st->head);
}

asio::awaitable<Result<size_t>> H2Conn::Read(H2StreamPtr st, char* p, size_t n) {
  while (st->Buffered() == 0 && !st->ended && !st->closed) co_await st->Wait();
  size_t k = std::min(n, st->Buffered());
  if (k > 0) {
    std::memcpy(p, st->data.data() + st->data_off, k);
    st->data_off += k;
    if (st->data_off == st->data.size()) {
      st->data.clear();
      st->data_off = 0;
    }
    Drained(*st, k);
    if (!dead_ && !st->closed) {
      nghttp2_session_consume_stream(s_, st->id, k);
      Flush();
    }
    co_return k;
  }
  if (st->ended) co_return size_t{0};
  co_return MakeError(st->error.empty() ? "http2: stream closed" : st->error);
}

void H2Conn::Cancel(const H2StreamPtr& st) {
  st->DropSend();
  if (st->closed || dead_) return;
  st->error = "canceled";
  Drained(*st, st->Buffered());
  st->data.clear();
  st->data_off = 0;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  Flush();
}

void H2Conn::Consumed(H2Stream& st, size_t n) {
  Drained(st, n);
  if (dead_ || st.closed || n == 0) return;
  nghttp2_session_consume_stream(s_, st.id, n);
  Flush();
}

void H2Conn::MoreToSend(H2Stream& st) {
  if (dead_ || st.closed) return;
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  Flush();
}

void H2Conn::EndTunnel(const H2StreamPtr& st) {
  if (st->abandoned) return;
  // What it still holds is not read any more; its window goes back.
  const size_t left = st->Buffered();
  Drained(*st, left);
  std::string().swap(st->data);
  st->data_off = 0;
  if (dead_ || st->closed) return;
  st->abandoned = true;
  st->abandoned_at = Clock::now();
  ++abandoned_;
  if (left > 0) nghttp2_session_consume_stream(s_, st->id, left);
  if (!st->send_eof) {
    st->send_eof = true;
    MoreToSend(*st);
    return;
  }
  Flush();
}

void H2Conn::Drained(H2Stream& st, size_t n) {
  n = std::min(n, st.held);
  if (n == 0) return;
  st.held -= n;
  held_ -= std::min(held_, n);
  ReturnConnWindow();
}

void H2Conn::ReturnConnWindow() {
  if (dead_) return;
  const size_t keep = held_ > kConnBudget ? held_ - kConnBudget : 0;
  if (conn_owed_ > keep) {
    nghttp2_session_consume_connection(s_, conn_owed_ - keep);
    conn_owed_ = keep;
  }
}

const std::string& H2Conn::Peer() {
  if (peer_.empty() && io_) peer_ = io_->RemoteAddress();
  if (peer_.empty() && !io_) {
    error_code ec;
    auto ep = c_->Socket().remote_endpoint(ec);
    if (!ec) peer_ = EndpointText(ep);
  }
  return peer_;
}

void H2Conn::GoAway(std::function<void()> done) {
  if (dead_) {
    done();
    return;
  }
  Unlist();  // no new stream opens here
  nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  on_drained_ = std::move(done);
  Flush();
  if (!writing_ && on_drained_) std::exchange(on_drained_, nullptr)();
}

}  // namespace hw
