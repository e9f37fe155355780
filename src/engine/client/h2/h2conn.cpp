#include "engine/client/h2/h2conn.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/base/metrics.h"
#include "engine/base/await.h"
#include "engine/origin/gzip.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyBuf = 32 * 1024;
// As much as the front end accepts in a request head.
constexpr size_t kHeaderListLimit = 1u << 20;
// Per-stream receive window: what one stream may buffer before its reader drains it
// (the connection window is handed back as data arrives).
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnWindow = 16 * 1024 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// Frames that carry no request progress (SETTINGS, PING, RST_STREAM, PRIORITY, empty
// DATA, unknown types): more than this in one second closes the connection.
constexpr int kJunkPerSecond = 1000;
// 1xx answers one request may get before its final one.
constexpr int kMaxInterim = 16;
// An h2 connection quiet this long is probed with a PING; no answer in kPingWait: dead.
constexpr auto kQuiet = std::chrono::seconds(4);
constexpr auto kPingWait = std::chrono::seconds(5);
constexpr uint32_t kMaxStreamsCap = 1000;

// Fields that mean something to one HTTP/1.1 hop only; HTTP/2 forbids them.
bool ConnectionSpecific(std::string_view lname, std::string_view value) {
  if (lname == "te") return !IEquals(value, "trailers");
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "http2-settings" || lname == "host" ||
         lname == "expect" || lname == "content-length";
}

}  // namespace

std::vector<H2Field> H2RequestFields(const ClientRequest& req, bool asked_gzip) {
  std::vector<H2Field> out;
  out.reserve(8 + std::distance(req.head.begin(), req.head.end()));
  std::string authority = req.url.HostPort();
  if (auto h = req.head.find(bhttp::field::host); h != req.head.end()) authority = std::string(h->value());
  out.push_back({":method", std::string(req.head.method_string())});
  out.push_back({":scheme", "https"});
  out.push_back({":authority", std::move(authority)});
  out.push_back({":path", req.url.path_query.empty() ? std::string("/") : req.url.path_query});
  for (auto& f : req.head) {
    std::string name = Lower(f.name_string());
    if (ConnectionSpecific(name, f.value())) continue;
    out.push_back({std::move(name), std::string(f.value())});
  }
  const bool has_body = req.body != nullptr && !(req.body_length && *req.body_length == 0);
  const auto m = req.head.method();
  if (has_body && req.body_length) {
    out.push_back({"content-length", std::to_string(*req.body_length)});
  } else if (!has_body && (req.body || m == bhttp::verb::post || m == bhttp::verb::put || m == bhttp::verb::patch)) {
    out.push_back({"content-length", "0"});
  }
  if (asked_gzip) out.push_back({"accept-encoding", "gzip"});
  // Trailers are relayed, so the destination may send them.
  if (std::none_of(out.begin(), out.end(), [](const H2Field& f) { return f.name == "te"; })) {
    out.push_back({"te", "trailers"});
  }
  return out;
}

Result<bool> H2ResponseHead(const std::vector<H2Field>& fields, bool head_req, bool asked_gzip, Response& resp) {
  int status = -1;
  for (auto& f : fields) {
    if (f.name != ":status") continue;
    if (f.value.size() != 3 || !std::all_of(f.value.begin(), f.value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return MakeError("http2: invalid :status \"" + f.value + "\"");
    }
    status = std::stoi(f.value);
  }
  if (status < 0) return MakeError("http2: response without :status");
  // Three digits parse as a status, but only 100-599 means one.
  if (status < 100 || status > 599) {
    char text[40];
    std::snprintf(text, sizeof text, "malformed HTTP status code \"%03d\"", status);
    return MakeError(text);
  }
  const bool bodiless = head_req || (status >= 100 && status < 200) || status == 204 || status == 304;
  resp.bodiless = bodiless;
  resp.head.result(static_cast<unsigned>(status));
  resp.head.version(11);
  bool gzip = false;
  std::optional<std::uint64_t> length;
  for (auto& f : fields) {
    if (!f.name.empty() && f.name[0] == ':') continue;
    const auto field = bhttp::string_to_field(f.name);
    if (field == bhttp::field::content_length) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (ec != std::errc() || p != f.value.data() + f.value.size() || f.value.empty()) {
        return MakeError("http2: invalid content-length \"" + f.value + "\"");
      }
      length = v;
    }
    if (IsFramingField(field) && !(bodiless && field == bhttp::field::content_length)) continue;
    if (field == bhttp::field::upgrade) continue;
    if (asked_gzip && !bodiless && field == bhttp::field::content_encoding && IEquals(f.value, "gzip")) {
      gzip = true;
      continue;
    }
    resp.head.insert(f.name, f.value);
  }
  if (gzip) {
    resp.body_length.reset();
  } else {
    resp.body_length = length;
  }
  return gzip;
}

void OfferH2(ssl_st* ssl) {
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kProtos, sizeof kProtos - 1);
}

// --- The connection ---------------------------------------------------------------

// A shared object whose last reference may drop on any worker but which is destroyed on
// ex, the worker its timers and socket belong to.
template <class T>
std::shared_ptr<T> OwnedOn(const asio::any_io_executor& ex, T* p) {
  return std::shared_ptr<T>(p, [ex](T* q) {
    asio::dispatch(ex, [u = std::unique_ptr<T>(q)]() mutable { u.reset(); });
  });
}

// One request's stream. Touched only on its connection's executor (and destroyed there).
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : cv(ex, Clock::time_point::max()) {}
  int32_t id = -1;
  asio::steady_timer cv;  // woken on any change
  std::vector<H2Field> head;
  std::vector<H2Field> trailers;  // complete once the stream ended
  size_t header_bytes = 0;  // decoded, over the interim answers and the final head
  int interim = 0;          // 1xx answers so far
  bool head_done = false;
  std::string data;  // answer bytes not yet read
  size_t data_off = 0;
  bool ended = false;   // END_STREAM received
  bool closed = false;  // the stream is gone
  std::string error;    // why it failed, when it did
  bool refused = false;  // the destination never processed it
  // The request body piece being sent, a copy the stream owns: the requester may leave
  // while nghttp2 still reads it.
  std::string send_buf;
  size_t send_off = 0;
  bool send_eof = false;
  bool deferred = false;
  bool uploading = false;  // a request body still to go out
  size_t SendLeft() const { return send_buf.size() - send_off; }
  void DropSend() {
    send_buf.clear();
    send_off = 0;
  }

  void Wake() { cv.cancel(); }
  // The expiry stays at the end of time: setting it would cancel the other waiter (the
  // sender and the answer's reader wait at once), and the two would wake each other.
  asio::awaitable<void> Wait() { co_await cv.async_wait(kAwait); }
  size_t Buffered() const { return data.size() - data_off; }
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::weak_ptr<H2Pool> pool, std::string key, OriginConnPtr c, int t)
      : pool_(std::move(pool)), key_(std::move(key)), c_(std::move(c)), ex_(c_->Executor()), t_(t), tick_(ex_) {}
  ~H2Conn() {
    if (s_) nghttp2_session_del(s_);
  }

  const asio::any_io_executor& Executor() const { return ex_; }

  // Called with the pool's lock held.
  bool TryReserve() {
    if (!usable_.load(std::memory_order_acquire)) return false;
    if (static_cast<uint32_t>(reserved_.load()) >= max_streams_.load(std::memory_order_relaxed)) return false;
    ++reserved_;
    return true;
  }
  int Reserved() const { return reserved_.load(); }
  void MarkUnusable() { usable_.store(false, std::memory_order_release); }
  void ReserveFirst() { reserved_ = 1; }

  // On the connection's executor from here on.
  void Start();
  // *refused: the connection could take no new stream.
  asio::awaitable<Result<H2StreamPtr>> Open(std::vector<H2Field> fields, bool with_body, bool* refused);
  asio::awaitable<Result<void>> Send(H2StreamPtr st, std::string piece, bool eof);
  asio::awaitable<Result<std::vector<H2Field>>> WaitHead(H2StreamPtr st, bool* ended, bool* refused);
  asio::awaitable<Result<size_t>> Read(H2StreamPtr st, char* p, size_t n);
  void Cancel(const H2StreamPtr& st);
  void CloseIfIdle();

 private:
  static H2Conn* Self(void* ud) { return static_cast<H2Conn*>(ud); }
  H2Stream* StreamOf(int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s_, id));
  }
  asio::awaitable<void> ReadLoop(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> WriteLoop(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> TickLoop(std::shared_ptr<H2Conn> self);
  void Flush();
  void Fail(const std::string& why);
  void Shutdown();
  void Released();
  void Unlist();
  void UploadDone(H2Stream& st) {
    if (!st.uploading) return;
    st.uploading = false;
    --uploading_;
  }
  // Counts a frame that carried no progress (weight 10: a whole one); false: a flood.
  bool Junk(int weight);

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int OnData(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* ud);

  std::weak_ptr<H2Pool> pool_;
  const std::string key_;
  OriginConnPtr c_;
  asio::any_io_executor ex_;
  const int t_;
  nghttp2_session* s_ = nullptr;
  std::atomic<bool> usable_{true};
  std::atomic<int> reserved_{0};
  std::atomic<uint32_t> max_streams_{100};

  // Executor-only state.
  std::unordered_map<int32_t, H2StreamPtr> streams_;
  std::string wbuf_;
  bool writing_ = false;
  bool dead_ = false;
  bool write_broken_ = false;  // a write failed: what still arrives is read, no more goes out
  std::string write_why_;
  Clock::time_point write_broken_at_{};
  std::string dead_why_;
  bool goaway_ = false;
  int32_t goaway_last_ = 0;
  std::string goaway_code_;
  Clock::time_point last_recv_ = Clock::now();
  Clock::time_point idle_since_ = Clock::now();
  bool ping_out_ = false;
  Clock::time_point ping_sent_{};
  Clock::time_point junk_window_ = Clock::now();
  int junk_ = 0;
  int uploading_ = 0;  // streams with a request body still to go out
  asio::steady_timer tick_;
};

void H2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, OnBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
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
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderListLimit)},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  auto self = shared_from_this();
  asio::co_spawn(ex_, ReadLoop(self), asio::detached);
  asio::co_spawn(ex_, TickLoop(self), asio::detached);
  Flush();
}

asio::awaitable<void> H2Conn::ReadLoop(std::shared_ptr<H2Conn> self) {
  std::vector<uint8_t> buf(16 * 1024);
  while (!dead_) {
    auto [ec, n] = co_await c_->WithStream([&](auto& s) {
      return s.async_read_some(asio::buffer(buf), kAwait);
    });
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
    auto [ec, n] = co_await c_->WithStream([&](auto& s) {
      return asio::async_write(s, asio::buffer(wbuf_), kAwait);
    });
    (void)n;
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
      co_return;
    }
  }
  writing_ = false;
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
  error_code ig;
  c_->Socket().close(ig);
  tick_.cancel();
}

void H2Conn::Fail(const std::string& why) {
  if (dead_) return;
  dead_why_ = why;
  Shutdown();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (st->error.empty() && !st->ended) st->error = why;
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
  st->data.clear();
  st->data_off = 0;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  Flush();
}

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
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
      // A block for no stream of ours is decoded all the same (HPACK keeps state): junk.
      // The others are weighed once decoded.
      junk = c->StreamOf(hd->stream_id) == nullptr;
      break;
    case NGHTTP2_WINDOW_UPDATE:  // weighed once its target is known
    case NGHTTP2_GOAWAY:
    case NGHTTP2_CONTINUATION:
    case NGHTTP2_PUSH_PROMISE:
      break;
    default:
      junk = true;
  }
  if (junk && !c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

bool H2Conn::Junk(int weight) {
  const auto now = Clock::now();
  if (now - junk_window_ > std::chrono::seconds(1)) {
    junk_window_ = now;
    junk_ = 0;
  }
  junk_ += weight;
  if (junk_ > 10 * kJunkPerSecond) {
    dead_why_ = "http2: the destination flooded the connection";
    return false;
  }
  return true;
}

int H2Conn::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = Self(ud);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS: {
      if (f->hd.flags & NGHTTP2_FLAG_ACK) break;
      uint32_t m = nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      c->max_streams_.store(std::min(m, kMaxStreamsCap), std::memory_order_relaxed);
      break;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->ping_out_ = false;
      break;
    case NGHTTP2_GOAWAY:
      // The streams it allows finish; new requests go to a new connection.
      c->goaway_ = true;
      c->goaway_last_ = f->goaway.last_stream_id;
      c->goaway_code_ = nghttp2_http2_strerror(f->goaway.error_code);
      c->Unlist();
      break;
    case NGHTTP2_WINDOW_UPDATE: {
      // Progress while a body goes out in that window; otherwise a tenth of a junk frame.
      const int32_t id = f->hd.stream_id;
      bool progress = c->uploading_ > 0;
      if (id != 0) {
        auto* st = c->StreamOf(id);
        progress = st && st->uploading;
      }
      if (!progress && !c->Junk(1)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      break;
    }
    case NGHTTP2_HEADERS: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (!st) break;
      if (!st->head_done) {
        bool interim = false;
        for (auto& h : st->head) {
          if (h.name == ":status" && !h.value.empty() && h.value[0] == '1') interim = true;
        }
        if (interim) {
          // The header bytes go on counting: the limit is for the whole answer.
          st->head.clear();
          if (!c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
          if (++st->interim > kMaxInterim && st->error.empty()) {
            st->error = "http2: more than " + std::to_string(kMaxInterim) + " interim responses";
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
          }
        } else {
          st->head_done = true;
        }
      }
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
      st->Wake();
      break;
    }
    case NGHTTP2_DATA: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (!st) break;
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->ended = true;
        st->Wake();
      }
      break;
    }
    case NGHTTP2_RST_STREAM: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (st && st->error.empty()) {
        st->error = "http2: stream " + std::to_string(f->hd.stream_id) + " reset by the destination: " +
                    nghttp2_http2_strerror(f->rst_stream.error_code);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = Self(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = c->StreamOf(f->hd.stream_id);
  if (!st || !st->error.empty()) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kHeaderListLimit) {
    if (st->error.empty()) st->error = "http2: response header list larger than " + std::to_string(kHeaderListLimit) + " bytes";
    st->head.clear();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  (st->head_done ? st->trailers : st->head)
      .push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                  std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int H2Conn::OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* c = Self(ud);
  auto* st = c->StreamOf(id);
  if (!st || !st->error.empty()) {
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  if (st->data_off > 0 && st->data_off >= st->data.size() / 2) {
    st->data.erase(0, st->data_off);
    st->data_off = 0;
  }
  st->data.append(reinterpret_cast<const char*>(data), len);
  // The connection window opens at once: a slow reader holds back only its own stream.
  nghttp2_session_consume_connection(s, len);
  st->Wake();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto* c = Self(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  c->streams_.erase(it);
  st->closed = true;
  if (st->error.empty() && !st->ended) {
    st->refused = code == NGHTTP2_REFUSED_STREAM || (c->goaway_ && id > c->goaway_last_);
    if (c->goaway_ && id > c->goaway_last_) {
      st->error = "http2: the destination sent GOAWAY before stream " + std::to_string(id) + " was processed";
    } else if (code != NGHTTP2_NO_ERROR) {
      st->error = "http2: stream " + std::to_string(id) + " closed: " + nghttp2_http2_strerror(code);
    } else {
      st->error = "http2: stream " + std::to_string(id) + " closed before its end";
    }
  }
  if (!st->error.empty() && st->Buffered() > 0 && !st->ended) {
    st->data.clear();
    st->data_off = 0;
  }
  st->DropSend();
  c->UploadDone(*st);
  st->Wake();
  c->Released();
  return 0;
}

ssize_t H2Conn::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void* ud) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  if (st->SendLeft() == 0) {
    if (st->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      Self(ud)->UploadDone(*st);
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t k = std::min(len, st->SendLeft());
  std::memcpy(buf, st->send_buf.data() + st->send_off, k);
  st->send_off += k;
  if (st->SendLeft() == 0) {
    st->DropSend();
    if (st->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      Self(ud)->UploadDone(*st);
    }
    st->Wake();
  }
  return static_cast<ssize_t>(k);
}

// --- The pool ---------------------------------------------------------------------

struct H2Pool::Waiter {
  asio::any_io_executor ex;
  std::weak_ptr<asio::steady_timer> timer;
};

struct H2Pool::KeyState {
  std::vector<std::shared_ptr<H2Conn>> conns;
  bool dialing = false;
  bool h1 = false;  // the last dial picked HTTP/1.1
  std::vector<Waiter> waiters;
};

H2Pool::H2Pool(int t) : t_(t) {}
H2Pool::~H2Pool() = default;

H2Pool::Ticket::~Ticket() {
  if (auto p = pool_.lock()) p->DialDone(key_, h1_);
}

void H2Pool::DialDone(const std::string& key, bool h1) {
  std::vector<Waiter> ws;
  {
    std::lock_guard lk(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    it->second->dialing = false;
    if (h1) it->second->h1 = true;
    ws.swap(it->second->waiters);
    if (it->second->conns.empty() && !it->second->h1 && ws.empty()) keys_.erase(it);
  }
  for (auto& w : ws) {
    asio::post(w.ex, [t = w.timer] {
      if (auto tm = t.lock()) tm->cancel();
    });
  }
}

void H2Pool::DropWaiter(const std::string& key, const void* timer) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto& ws = it->second->waiters;
  std::erase_if(ws, [timer](const Waiter& w) {
    auto t = w.timer.lock();
    return !t || t.get() == timer;
  });
  if (ws.empty() && it->second->conns.empty() && !it->second->dialing && !it->second->h1) keys_.erase(it);
}

size_t H2Pool::Waiting(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second->waiters.size();
}

asio::awaitable<H2Pool::Pick> H2Pool::Acquire(const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  // A dial that outlasts its own timeouts is not waited for.
  const auto bound = std::chrono::seconds(t_ > 0 ? 3 * t_ : 60);
  const auto until = Clock::now() + bound;
  bool waited = false;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lk(mu_);
      auto& ks = keys_[key];
      if (!ks) ks = std::make_unique<KeyState>();
      for (auto& c : ks->conns) {
        if (c->TryReserve()) co_return Pick{c, nullptr};
      }
      if (!ks->dialing) {
        if (ks->h1 && ks->conns.empty()) co_return Pick{nullptr, nullptr, true};
        if (waited) co_return Pick{};  // the dial waited for failed
        ks->dialing = true;
        co_return Pick{nullptr, std::make_unique<Ticket>(weak_from_this(), key)};
      }
      if (Clock::now() >= until) co_return Pick{};
      timer = std::make_shared<asio::steady_timer>(ex, until);
      ks->waiters.push_back({ex, timer});
    }
    // However the wait ends (the dial done, the deadline, cancelled, the frame destroyed
    // unresumed), the waiter is off the list after it.
    struct Leave {
      std::weak_ptr<H2Pool> pool;
      const std::string& key;
      const void* timer;
      ~Leave() {
        if (auto p = pool.lock()) p->DropWaiter(key, timer);
      }
    } leave{weak_from_this(), key, timer.get()};
    co_await timer->async_wait(kAwait);
    waited = true;
  }
}

std::shared_ptr<H2Conn> H2Pool::Settle(const std::string& key, std::unique_ptr<Ticket> ticket, OriginConnPtr& c) {
  SSL* ssl = c->Ssl();
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  if (ssl) SSL_get0_alpn_selected(ssl, &proto, &len);
  if (!assume_h2_ && !(len == 2 && std::memcmp(proto, "h2", 2) == 0)) {
    if (ticket) ticket->h1_ = true;
    return nullptr;
  }
  auto ex = c->Executor();
  auto conn = OwnedOn(ex, new H2Conn(weak_from_this(), key, std::move(c), t_));
  conn->ReserveFirst();
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (!ks) ks = std::make_unique<KeyState>();
    ks->conns.push_back(conn);
    ks->h1 = false;
    ++conns_;
  }
  conn->Start();
  return conn;  // the ticket goes now: waiters find the new connection
}

void H2Pool::Remove(const std::string& key, const H2Conn* c) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto& v = it->second->conns;
  for (auto i = v.begin(); i != v.end(); ++i) {
    if (i->get() == c) {
      v.erase(i);
      --conns_;
      break;
    }
  }
  if (v.empty() && !it->second->dialing && !it->second->h1 && it->second->waiters.empty()) keys_.erase(it);
}

bool H2Pool::OverIdleCap(const std::string& key, const H2Conn* c) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  size_t idle = 0;
  for (auto& o : it->second->conns) idle += o->Reserved() == 0 ? 1 : 0;
  return idle > kIdlePerKey || conns_ > kIdleTotal;
}

bool H2Pool::RetireIfIdle(const std::string& key, H2Conn* c) {
  {
    std::lock_guard lk(mu_);
    if (c->Reserved() != 0) return false;
    c->MarkUnusable();
  }
  Remove(key, c);
  return true;
}

void H2Pool::CloseIdle() {
  std::vector<std::shared_ptr<H2Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, ks] : keys_) {
      for (auto& c : ks->conns) {
        if (c->Reserved() == 0) all.push_back(c);
      }
    }
  }
  for (auto& c : all) asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
}

namespace {

// Runs a on ex (the connection's executor) and resumes the caller on its own.
template <class T>
asio::awaitable<T> Over(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  auto r = co_await asio::co_spawn(ex, wrapped(std::move(a)), asio::use_awaitable);
  co_return std::move(*r);
}

// Cancels the stream on its connection unless it ended.
struct StreamHold {
  StreamHold(std::shared_ptr<H2Conn> c, H2StreamPtr s) : conn(std::move(c)), st(std::move(s)) {}
  StreamHold(StreamHold&&) = default;
  std::shared_ptr<H2Conn> conn;
  H2StreamPtr st;
  ~StreamHold() {
    if (conn && st) asio::post(conn->Executor(), [c = conn, s = st] { c->Cancel(s); });
  }
  void Done() { st.reset(); }
};

// The request body going out on its stream while the answer comes in: a task on the
// requester's executor, so that an origin may answer (and echo) before the body ends.
class H2Upload : public BodyPump, public std::enable_shared_from_this<H2Upload> {
 public:
  H2Upload(const asio::any_io_executor& ex, std::shared_ptr<H2Conn> conn, H2StreamPtr st, BodyReader* body,
           std::optional<std::uint64_t> length)
      : cv_(ex, Clock::time_point::max()), conn_(std::move(conn)), st_(std::move(st)), body_(body), length_(length) {}

  void Start() {
    asio::co_spawn(cv_.get_executor(), Run(shared_from_this()), asio::detached);
  }
  bool Done() const override { return done_; }
  bool BodyRead() const { return body_read_; }
  // The request body's own failure (the client's side), once done.
  const std::optional<Error>& Failure() const { return err_; }
  asio::awaitable<void> Join() {
    while (!done_) co_await cv_.async_wait(kAwait);
  }
  // The answer is complete (or given up): the rest of the body is not wanted.
  asio::awaitable<void> Stop() override {
    if (!done_ && !stop_) {
      stop_ = true;
      asio::post(conn_->Executor(), [c = conn_, s = st_] { c->Cancel(s); });
    }
    co_await Join();
  }

 private:
  asio::awaitable<void> Run(std::shared_ptr<H2Upload> self) {
    try {
      co_await Pump();
    } catch (const std::exception& e) {
      if (!err_) err_ = MakeError(e.what());
    }
    body_ = nullptr;
    done_ = true;
    cv_.cancel();
  }

  asio::awaitable<void> Pump() {
    std::uint64_t sent = 0;
    const std::uint64_t length = length_.value_or(0);
    std::string buf;
    while (!stop_) {
      size_t want = kBodyBuf;
      if (length_) want = static_cast<size_t>(std::min<std::uint64_t>(want, length - sent));
      buf.resize(want);
      size_t n = 0;
      if (want > 0) {
        body_read_ = true;
        auto r = co_await body_->Read(asio::buffer(buf.data(), want));
        if (!r) {
          err_ = r.error();
          break;
        }
        n = *r;
      }
      if (stop_) co_return;
      sent += n;
      const bool last = n == 0 || (length_ && sent == length);
      if (n == 0 && length_ && sent != length) {
        err_ = MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                         std::to_string(sent));
        break;
      }
      buf.resize(n);
      auto s = co_await Over(conn_->Executor(), conn_->Send(st_, std::move(buf), last));
      if (!s || last) co_return;  // an answer that came first (or the stream's failure) tells the reader
      buf = std::string();
    }
    // The destination must not wait for a body that will not come.
    if (err_) asio::post(conn_->Executor(), [c = conn_, s = st_] { c->Cancel(s); });
  }

  asio::steady_timer cv_;  // woken when done
  std::shared_ptr<H2Conn> conn_;
  H2StreamPtr st_;
  BodyReader* body_;
  const std::optional<std::uint64_t> length_;
  bool body_read_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

class H2Body : public BodyReader {
 public:
  H2Body(StreamHold h, std::shared_ptr<H2Upload> up) : h_(std::move(h)), up_(std::move(up)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!h_.st) {
      if (failed_) co_return MakeError("use of closed network connection");
      co_return size_t{0};
    }
    if (buf.size() == 0) co_return size_t{0};
    auto n = co_await Over(h_.conn->Executor(), h_.conn->Read(h_.st, static_cast<char*>(buf.data()), buf.size()));
    if (n && *n > 0) co_return *n;
    if (up_) {
      // The body stops with the answer; a failure of its own is the exchange's.
      co_await up_->Stop();
      if (up_->Failure()) n = *up_->Failure();
      up_.reset();
    }
    if (!n) {
      failed_ = true;
      h_.Done();
      co_return n.error();
    }
    // The stream ended: its trailers, taken in before, change no more.
    for (auto& f : h_.st->trailers) {
      if (f.name.empty() || f.name[0] == ':') continue;
      trailers_.insert(f.name, f.value);
    }
    h_.Done();
    co_return size_t{0};
  }
  const bhttp::fields* Trailers() const override {
    return trailers_.begin() != trailers_.end() ? &trailers_ : nullptr;
  }

 private:
  StreamHold h_;
  std::shared_ptr<H2Upload> up_;
  bool failed_ = false;
  bhttp::fields trailers_;
};

class NoBody : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
};

}  // namespace

asio::awaitable<H2Pool::Outcome> H2Pool::Exchange(const std::string& key, ClientRequest& req, DialFunc dial) {
  for (int attempt = 0;; ++attempt) {
    auto pick = co_await Acquire(key);
    std::shared_ptr<H2Conn> conn = std::move(pick.conn);
    if (!conn) {
      if (pick.http1) co_return Outcome{};  // the caller's pool first
      auto c = co_await dial();
      if (!c) co_return Outcome{Result<Response>(c.error()), nullptr};
      conn = Settle(key, std::move(pick.ticket), c.value());
      if (!conn) co_return Outcome{std::nullopt, std::move(c.value())};
    }
    bool refused = false;
    auto res = co_await RoundTrip(std::move(conn), req, &refused);
    if (res || !refused || attempt >= 2) co_return Outcome{std::move(res), nullptr};
  }
}

asio::awaitable<Result<Response>> H2Pool::RoundTrip(std::shared_ptr<H2Conn> conn, ClientRequest& req,
                                                    bool* refused) {
  const bool head_req = req.head.method() == bhttp::verb::head;
  const bool has_ae = req.head.find(bhttp::field::accept_encoding) != req.head.end();
  const bool has_range = req.head.find(bhttp::field::range) != req.head.end();
  const bool asked_gzip = !has_ae && !has_range && !head_req;
  const bool has_body = req.body != nullptr && !(req.body_length && *req.body_length == 0);
  auto fields = H2RequestFields(req, asked_gzip);
  const auto& cex = conn->Executor();

  auto opened = co_await Over(cex, conn->Open(std::move(fields), has_body, refused));
  if (!opened) co_return opened.error();
  StreamHold hold{conn, std::move(opened.value())};

  std::shared_ptr<H2Upload> up;
  if (has_body) {
    up = std::make_shared<H2Upload>(co_await asio::this_coro::executor, conn, hold.st, req.body, req.body_length);
    up->Start();
  }

  bool ended = false;
  bool unprocessed = false;
  auto head = co_await Over(cex, conn->WaitHead(hold.st, &ended, &unprocessed));
  if (!head) {
    if (up) {
      co_await up->Stop();
      if (up->Failure()) co_return *up->Failure();
    }
    *refused = unprocessed && !(up && up->BodyRead());  // nothing of the request is lost on a retry
    co_return head.error();
  }
  Response resp;
  auto gz = H2ResponseHead(head.value(), head_req, asked_gzip, resp);
  if (!gz || resp.bodiless || ended) {
    // Nothing more comes from the destination: the body stops here (an early 413, say).
    if (up) {
      co_await up->Stop();
      if (up->Failure()) co_return *up->Failure();
    }
    if (!gz) co_return gz.error();
    if (!resp.bodiless) resp.body_length = 0;
    if (ended) hold.Done();
    resp.body = std::make_unique<NoBody>();
    co_return std::move(resp);
  }
  if (up && !up->Done()) req.body_pump = up;  // the server waits for it before the next request
  std::unique_ptr<BodyReader> body = std::make_unique<H2Body>(std::move(hold), std::move(up));
  if (*gz) body = NewGzipReader(std::move(body));
  resp.body = std::move(body);
  co_return std::move(resp);
}

}  // namespace hw
