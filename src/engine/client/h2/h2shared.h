// What the h2 connection, its pool and the exchanges over it share: the connection with
// its streams, and objects destroyed on the worker they belong to.
#pragma once
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/await.h"
#include "engine/base/floodbudget.h"
#include "engine/client/h2/h2conn.h"

namespace hw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Limits of an h2 connection towards a destination or the upstream.
namespace h2conn_limits {
// As much as the front end accepts in a request head.
inline constexpr size_t kHeaderListLimit = 1u << 20;
inline constexpr size_t kWriteChunk = 256 * 1024;
inline constexpr size_t kReadChunk = 64 * 1024;
// Answer data held for slow readers beyond which the connection window stays shut: one
// reader that stops holds back its own stream only, many of them the connection.
inline constexpr size_t kConnBudget = 16u << 20;
// The largest DATA frame we take and send: fewer frames, fewer callbacks per byte.
inline constexpr uint32_t kMaxFrame = 256 * 1024;
// Frames that carry no request progress (SETTINGS, PING, RST_STREAM, PRIORITY, empty
// DATA, unknown types): more than this in one second closes the connection.
inline constexpr int kJunkPerSecond = 1000;
// What a stream we open allows of them before they count (weight 10 a frame).
inline constexpr int kJunkPerStream = 20;
// 1xx answers one request may get before its final one.
inline constexpr int kMaxInterim = 16;
// An h2 connection quiet this long is probed with a PING; no answer in kPingWait: dead.
inline constexpr auto kQuiet = std::chrono::seconds(4);
inline constexpr auto kPingWait = std::chrono::seconds(5);
inline constexpr uint32_t kMaxStreamsCap = 1000;
// A tunnel whose end closed waits this long for the peer's END_STREAM before RST_STREAM.
inline constexpr auto kTunnelLinger = std::chrono::seconds(10);
}  // namespace h2conn_limits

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
  size_t held = 0;  // of data, what still holds the connection window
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
  bool tunnel = false;     // a CONNECT stream: its writer waits for room, not for a drained piece
  bool abandoned = false;  // a tunnel's end closed: what still arrives is dropped
  Clock::time_point abandoned_at{};
  size_t SendLeft() const { return send_buf.size() - send_off; }
  void DropSend() {
    std::string().swap(send_buf);  // an idle stream keeps no buffer
    send_off = 0;
  }

  void Wake() { cv.cancel(); }
  // The expiry stays at the end of time: setting it would cancel the other waiter (the
  // sender and the answer's reader wait at once), and the two would wake each other.
  // The timer's own operation, not a coroutine around it: an idle tunnel's waiting pump
  // holds one frame less.
  auto Wait() { return cv.async_wait(kAwait); }
  size_t Buffered() const { return data.size() - data_off; }
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::weak_ptr<H2Pool> pool, std::string key, OriginConnPtr c, int t, int32_t stream_window = 256 * 1024,
         int32_t conn_window = 16 * 1024 * 1024)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        c_(std::move(c)),
        ex_(c_->Executor()),
        t_(t),
        stream_window_(stream_window),
        conn_window_(conn_window),
        tick_(ex_) {}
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

  // For tunnel streams, on the connection's executor. Bytes read from st go back to its window.
  void Consumed(H2Stream& st, size_t n);
  // st has more in its send buffer.
  void MoreToSend(H2Stream& st);
  // The tunnel's end closed: its bytes still go out, then END_STREAM; what comes is dropped.
  // A peer that never ends its side gets RST_STREAM after a while.
  void EndTunnel(const H2StreamPtr& st);
  // The peer's address ("ip:port").
  const std::string& Peer();
  // GOAWAY, no new streams here; done runs (on the executor) once it is written or the
  // connection is gone.
  void GoAway(std::function<void()> done);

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
  // n answer bytes left the streams' buffers: the connection window they held may go back.
  void Drained(H2Stream& st, size_t n);
  void ReturnConnWindow();
  static ssize_t FrameLength(nghttp2_session*, uint8_t type, int32_t id, int32_t conn_window, int32_t stream_window,
                             uint32_t max_frame, void*);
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
  ConnPtr io_;  // c_'s stream once taken over; c_ is then not used for I/O
  asio::any_io_executor ex_;
  const int t_;
  nghttp2_session* s_ = nullptr;
  std::atomic<bool> usable_{true};
  std::atomic<int> reserved_{0};
  std::atomic<uint32_t> max_streams_{100};
  const int32_t stream_window_;
  const int32_t conn_window_;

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
  FloodBudget junk_{h2conn_limits::kJunkPerSecond};
  int uploading_ = 0;  // streams with a request body still to go out
  size_t held_ = 0;       // answer bytes in the streams' buffers
  size_t conn_owed_ = 0;  // received bytes not yet handed back to the connection window
  int abandoned_ = 0;  // tunnel streams whose end closed, until they close
  std::string peer_;
  std::function<void()> on_drained_;
  asio::steady_timer tick_;
};

}  // namespace hw
