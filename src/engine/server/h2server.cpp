// One HTTP/2 client connection: the session with its limits, the read loop (which stops
// reading while the client takes nothing), the write loop, the tick loop (PING, idle
// close, stalled streams, the write deadline) and the frame callbacks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/server/h2serverimpl.h"
#include "log/log.h"

namespace hw::http_server {

using namespace h2limits;

namespace {

constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// Frames nghttp2 queues for the client while it takes nothing: beyond this, no more reading.
constexpr size_t kOutQueueMax = 256;
// A connection silent this long is probed with a PING; no answer in kPingWait: dead.
constexpr auto kQuiet = std::chrono::seconds(10);
constexpr auto kPingWait = std::chrono::seconds(10);

}  // namespace

H2Server::H2Server(std::shared_ptr<ServerImpl> srv, size_t worker, ConnPtr c, std::string remote)
    : srv_(std::move(srv)),
      worker_(worker),
      c_(std::move(c)),
      remote_(std::move(remote)),
      ex_(srv_->pool().At(worker_).get_executor()),
      tick_(ex_),
      read_cv_(ex_, Clock::time_point::max()) {
  Link(srv_->sessions(worker_));
}

H2Server::~H2Server() {
  if (s_) nghttp2_session_del(s_);
  if (c_) c_->Close();
  if (!left_) {
    left_ = true;
    Unlink();
    srv_->Leave();
  }
  srv_->pool().Release(worker_);
}

asio::awaitable<void> ServeH2(std::shared_ptr<ServerImpl> srv, size_t worker, ConnPtr c, std::string remote) {
  if (!c) {
    srv->pool().Release(worker);
    srv->Leave();
    co_return;
  }
  auto h = std::make_shared<H2Server>(std::move(srv), worker, std::move(c), std::move(remote));
  co_await h->Run();
}

asio::awaitable<void> H2Server::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  // nghttp2 takes the windows off what this allows.
  nghttp2_session_callbacks_set_data_source_read_length_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t max_frame, void*) -> ssize_t {
        return static_cast<ssize_t>(max_frame);
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // Room for a header list as large as an HTTP/1.1 head in 16 KiB frames, no more.
  nghttp2_option_set_max_continuations(opt, kHeaderLimit / 16384 + 8);
  // Streams reset by the client: a burst of 1000, then 100 a second, before GOAWAY.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 100);
  nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  asio::co_spawn(ex_, TickLoop(shared_from_this()), asio::detached);
  if (srv_->draining()) GoAway();
  Flush();
  co_await ReadLoop();
}

asio::awaitable<void> H2Server::ReadLoop() {
  // One buffer per worker: nothing suspends between the read and the session taking it in.
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
  while (!dead_) {
    // A client that takes nothing gets nothing more read: its frames would only queue.
    while (!dead_ && writing_ && nghttp2_session_get_outbound_queue_size(s_) > kOutQueueMax) {
      co_await read_cv_.async_wait(kAwait);
    }
    if (dead_) break;
    IoResult r = c_->TryReadSome(asio::buffer(buf.get(), kReadChunk));
    if (r.ec == asio::error::would_block) {
      error_code ec = co_await c_->WaitMore();
      if (dead_) break;
      if (ec) {
        Fail(ReasonText(ec));
        break;
      }
      continue;
    }
    if (r.n > 0) {
      last_recv_ = Clock::now();
      ping_out_ = false;
      in_session_ = true;
      ssize_t rv = nghttp2_session_mem_recv(s_, buf.get(), r.n);
      in_session_ = false;
      if (rv < 0) {
        // Tell the client why before the connection goes, when it still takes bytes.
        if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_CALLBACK_FAILURE) {
          nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
        } else if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
          nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        }
        Fail(dead_why_.empty() ? std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)) : dead_why_);
        break;
      }
      Flush();
    }
    if (r.ec) {
      Fail(r.ec == asio::error::eof ? "EOF" : ReasonText(r.ec));
      break;
    }
    if (r.n == 0) {
      Fail("EOF");
      break;
    }
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
      Fail("use of closed network connection");
      break;
    }
  }
}

void H2Server::Flush() {
  // Inside the session's callbacks nothing may call it again: the read loop flushes after.
  if (writing_ || dead_ || in_session_) return;
  if (!nghttp2_session_want_write(s_)) {
    CloseWhenDone();
    return;
  }
  writing_ = true;
  asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Server::WriteLoop(std::shared_ptr<H2Server> self) {
  while (!dead_) {
    wbuf_.clear();
    while (wbuf_.size() < kWriteChunk) {
      const uint8_t* p = nullptr;
      in_session_ = true;
      ssize_t n = nghttp2_session_mem_send(s_, &p);
      in_session_ = false;
      if (n < 0) {
        writing_ = false;
        Fail(n == NGHTTP2_ERR_FLOODED ? "http2: the client flooded the connection"
                                      : std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) break;
    write_progress_ = Clock::now();
    size_t off = 0;
    while (off < wbuf_.size()) {
      IoResult r = co_await c_->WriteSome(asio::buffer(wbuf_.data() + off, wbuf_.size() - off));
      if (r.ec || dead_) {
        writing_ = false;
        Fail(r.ec ? ReasonText(r.ec) : "use of closed network connection");
        co_return;
      }
      off += r.n;
      write_progress_ = Clock::now();
    }
    read_cv_.cancel();
  }
  writing_ = false;
  read_cv_.cancel();
  if (wbuf_.capacity() > kWriteChunk * 2) std::string().swap(wbuf_);
  CloseWhenDone();
}

// The session has nothing more to say or to hear (after GOAWAY with no stream left, or a
// terminated session): the connection ends.
void H2Server::CloseWhenDone() {
  if (dead_ || writing_) return;
  if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) Fail("http2: session done");
}

asio::awaitable<void> H2Server::TickLoop(std::shared_ptr<H2Server> self) {
  const int t = srv_->timeout();
  const auto limit = std::chrono::seconds(t);
  while (!dead_) {
    tick_.expires_after(std::chrono::seconds(1));
    co_await tick_.async_wait(kAwait);
    if (dead_) break;
    const auto now = Clock::now();
    if (t > 0 && writing_ && now - write_progress_ > limit) {
      Fail("i/o timeout");
      break;
    }
    if (ping_out_ && now - ping_sent_ > kPingWait) {
      Fail("http2: the client did not answer PING");
      break;
    }
    if (!ping_out_ && now - last_recv_ > kQuiet) {
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      ping_out_ = true;
      ping_sent_ = now;
      Flush();
    }
    if (t > 0 && streams_.empty() && now - idle_since_ > limit) {
      // Idle as long as an HTTP/1.1 connection may wait for its next request.
      GoAway();
      continue;
    }
    if (t > 0) {
      // A request body that stops coming, or a client that opens no window for its answer.
      std::vector<H2SStreamPtr> stalled;
      for (auto& [id, st] : streams_) {
        if (!st->tunnel && st->waiting_since != Clock::time_point::max() && now - st->waiting_since > limit) {
          stalled.push_back(st);
        }
      }
      for (auto& st : stalled) {
        st->error = "i/o timeout";
        Reset(*st, NGHTTP2_CANCEL);
      }
    }
  }
}

void H2Server::GoAway() {
  if (dead_) return;
  if (streams_.empty()) {
    // Nothing in progress: the GOAWAY is the last frame.
    nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
  } else if (!goaway_) {
    nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  goaway_ = true;
  Flush();
}

void H2Server::StopIfIdle() {
  if (srv_->draining()) {
    // Shutdown: no new streams; requests in progress finish, tunnels are not waited for.
    GoAway();
    MaybeLeave();
  } else if (streams_.empty()) {
    GoAway();
  }
}

void H2Server::MaybeLeave() {
  if (left_) return;
  if (!dead_ && !(srv_->draining() && requests_ == 0)) return;
  left_ = true;
  Unlink();
  srv_->Leave();
}

void H2Server::Fail(const std::string& why) {
  if (dead_) return;
  dead_ = true;
  dead_why_ = why;
  c_->Close();
  tick_.cancel();
  read_cv_.cancel();
  for (auto& [id, st] : streams_) {
    if (!st->closed) {
      st->closed = true;
      st->reset = !st->in_eof || !st->out_eof;
      if (st->error.empty()) st->error = why;
    }
    if (st->in_handler && !st->tunnel) {
      st->req.client_gone = true;
      st->cancel.emit(asio::cancellation_type::terminal);
    }
    st->Wake();
  }
  MaybeLeave();
}

void H2Server::ReturnConnWindow() {
  if (dead_) return;
  size_t keep = buffered_ > kConnBudget ? buffered_ - kConnBudget : 0;
  if (conn_owed_ > keep) {
    nghttp2_session_consume_connection(s_, conn_owed_ - keep);
    conn_owed_ = keep;
  }
}

bool H2Server::Junk(int weight) {
  if (junk_.Spend(weight)) return true;
  dead_why_ = "http2: the client flooded the connection";
  return false;
}

void H2Server::Reset(H2SStream& st, uint32_t code) {
  if (st.closed || dead_) return;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
  Flush();
}

// A stream gone from the session: what it held goes back.
void H2Server::Forget(H2SStream& st) {
  if (st.Avail() > 0) {
    buffered_ -= st.Avail();
    ReturnConnWindow();
  }
  std::string().swap(st.in);
  st.in_off = 0;
  std::string().swap(st.out);
  st.out_off = 0;
  header_bytes_ -= st.header_bytes;
  st.header_bytes = 0;
}

int H2Server::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = Self(ud);
  bool junk = false;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_PRIORITY:
      junk = true;
      break;
    case NGHTTP2_DATA:
      junk = hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM);
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_CONTINUATION:
    case NGHTTP2_WINDOW_UPDATE:  // weighed once its target is known
    case NGHTTP2_GOAWAY:
      break;
    default:
      junk = true;
  }
  if (junk && !c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int H2Server::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = Self(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2SStream>(c->ex_);
  st->id = f->hd.stream_id;
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  c->streams_.emplace(st->id, st);
  // Handlers of streams the client has already reset may still be winding down: a
  // client that resets faster than they end gets no new ones.
  if (c->srv_->draining() || c->handlers_ >= kMaxHandlers) {
    st->started = true;
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    if (!c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Server::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = Self(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = c->StreamOf(f->hd.stream_id);
  if (!st || st->too_big || st->started != st->head_done) return 0;
  const size_t n = namelen + valuelen + 32;
  if (st->header_bytes + n > kHeaderLimit || c->header_bytes_ + n > kConnHeaderBudget) {
    // Decoding goes on (the compression state needs it); nothing more is kept.
    st->too_big = true;
    c->header_bytes_ -= st->header_bytes;
    st->header_bytes = 0;
    st->fields.clear();
    st->fields.shrink_to_fit();
    st->trailers.clear();
    return 0;
  }
  st->header_bytes += n;
  c->header_bytes_ += n;
  std::string_view nm(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!st->head_done) {
    st->fields.emplace_back(nm, v);
  } else if (nm.empty() || nm[0] != ':') {
    st->trailers.insert(nm, v);
  }
  return 0;
}

int H2Server::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = Self(ud);
  const int32_t id = f->hd.stream_id;
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      auto* st = c->StreamOf(id);
      if (!st) break;
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->in_eof = true;
        st->Wake();
      }
      if (!st->head_done && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        st->head_done = true;
        if (st->started) break;
        auto it = c->streams_.find(id);
        if (it != c->streams_.end()) c->StartRequest(it->second);
      } else if (st->too_big) {
        // Trailers over the limit: the request can't be relayed whole.
        if (!c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
        st->error = "http2: trailer fields too large";
        c->Reset(*st, NGHTTP2_REFUSED_STREAM);
      }
      break;
    }
    case NGHTTP2_DATA: {
      auto* st = c->StreamOf(id);
      if (st && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        st->in_eof = true;
        st->Wake();
      }
      break;
    }
    case NGHTTP2_WINDOW_UPDATE: {
      // Progress while an answer waits for that window; otherwise a tenth of a junk frame.
      bool progress = false;
      if (id != 0) {
        auto* st = c->StreamOf(id);
        progress = st && st->responded && (st->OutLeft() > 0 || !st->out_eof);
      } else {
        for (auto& [sid, st] : c->streams_) {
          if (st->OutLeft() > 0) {
            progress = true;
            break;
          }
        }
      }
      if (!progress && !c->Junk(1)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      break;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->ping_out_ = false;
      break;
    default:
      break;
  }
  return 0;
}

// Our side of a stream ended while the client's is still open (a tunnel closed onward, an
// answer that did not wait for the whole request body): the client may stop sending.
int H2Server::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void*) {
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(s, f->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Server::OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* c = Self(ud);
  auto* st = c->StreamOf(id);
  if (!st || st->closed || st->conn_closed || !st->started) {
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  if (st->in_off > 0 && st->in_off >= st->in.size() / 2) {
    st->in.erase(0, st->in_off);
    st->in_off = 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  c->buffered_ += len;
  c->conn_owed_ += len;
  c->ReturnConnWindow();
  st->Wake();
  return 0;
}

int H2Server::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto* c = Self(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  c->streams_.erase(it);
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR || !st->in_eof) {
    st->reset = true;
    if (st->error.empty()) st->error = std::string("http2: stream reset: ") + nghttp2_http2_strerror(code);
  }
  c->Forget(*st);
  if (st->in_handler && !st->tunnel && !st->out_eof) {
    // The client is gone from this exchange: the work for it stops.
    st->req.client_gone = true;
    st->cancel.emit(asio::cancellation_type::terminal);
  }
  st->Wake();
  if (c->streams_.empty()) {
    c->idle_since_ = Clock::now();
    if (c->goaway_) c->GoAway();
  }
  return 0;
}

ssize_t H2Server::ReadOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* ud) {
  auto* st = static_cast<H2SStream*>(src->ptr);
  size_t k = std::min(len, st->OutLeft());
  if (k == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->out.data() + st->out_off, k);
  st->out_off += k;
  if (st->OutLeft() == 0) {
    st->out.clear();
    st->out_off = 0;
    if (st->out.capacity() > kOutCap) std::string().swap(st->out);
    if (st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st->out_trailers.begin() != st->out_trailers.end()) {
        std::vector<std::string> names;
        std::vector<nghttp2_nv> nva;
        names.reserve(32);
        for (auto& f : st->out_trailers) names.push_back(Lower(f.name_string()));
        size_t i = 0;
        for (auto& f : st->out_trailers) {
          auto& n = names[i++];
          nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(f.value().data())), n.size(), f.value().size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        if (nghttp2_submit_trailer(s, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
  }
  if (k > 0) st->waiting_since = Clock::time_point::max();
  st->Wake();
  (void)ud;
  return static_cast<ssize_t>(k);
}

}  // namespace hw::http_server
