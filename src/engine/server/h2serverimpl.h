// HTTP/2 on a TLS client connection whose ALPN picked "h2": the connection (h2server.cpp:
// the session, its read, write and tick loops, the frame callbacks) and its streams
// (h2serverstream.cpp: the request of a stream, its answer, its body, the tunnel on it).
#pragma once
#include <nghttp2/nghttp2.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/floodbudget.h"
#include "engine/server/h2server.h"
#include "engine/server/sessionimpl.h"

namespace hw::http_server {

class H2Server;

// Limits of one connection and of its streams.
namespace h2limits {
inline constexpr uint32_t kMaxStreams = 256;
// Wide enough for one stream to fill a long fat link (WINDOW_UPDATE goes at half of it).
inline constexpr int32_t kStreamWindow = 32 << 20;
inline constexpr int32_t kConnWindow = 64 << 20;
// The largest DATA frame taken and sent.
inline constexpr uint32_t kMaxFrame = 256 * 1024;
// Received DATA held for readers beyond which the connection window stays shut.
inline constexpr size_t kConnBudget = 8u << 20;
// Decoded header bytes of the streams alive at once.
inline constexpr size_t kConnHeaderBudget = 8u << 20;
// Answer bytes a stream holds for the client beyond the flow-control window.
inline constexpr size_t kOutCap = 64 * 1024;
// Handlers still running (also those of streams already reset) before new streams are refused.
inline constexpr int kMaxHandlers = 2 * static_cast<int>(kMaxStreams);
// Frames that carry no progress (SETTINGS, PING, RST_STREAM, PRIORITY, empty DATA,
// WINDOW_UPDATE with nothing to send, unknown types): more than this in one second
// closes the connection.
inline constexpr int kJunkPerSecond = 1000;
}  // namespace h2limits

// One stream. Touched only on its connection's worker.
struct H2SStream {
  explicit H2SStream(const asio::any_io_executor& ex) : cv(ex, Clock::time_point::max()) {}
  int32_t id = -1;
  asio::steady_timer cv;  // woken on any change
  // The request head as received.
  std::vector<std::pair<std::string, std::string>> fields;
  Fields trailers;
  size_t header_bytes = 0;
  bool too_big = false;
  bool head_done = false;
  bool started = false;  // a handler was started for it (or an answer of our own)
  // Request bytes not yet read.
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;  // END_STREAM received
  // Reads of the request body under way, and whether its readers are told it is gone: a
  // forwarder may still be inside a read when the handler has returned.
  int body_reads = 0;
  bool body_closed = false;
  bool closed = false;  // the stream is gone
  bool reset = false;   // gone before its end (RST_STREAM, a failed connection)
  // Answer bytes not yet framed.
  std::string out;
  size_t out_off = 0;
  bool out_eof = false;     // nothing more follows what is in out
  bool responded = false;   // the answer's HEADERS are submitted
  bool deferred = false;    // the data source waits for out
  bool conn_closed = false; // the tunnel's side closed the stream's connection
  Fields out_trailers;
  // Since when a reader or writer has waited on the client without progress.
  Clock::time_point waiting_since = Clock::time_point::max();
  std::string error;  // why it failed, for its readers and writers

  // The request as handed to the handler, and its books.
  ClientRequest req;
  RequestBooks books;
  bool head_req = false;
  bool has_body = false;
  bool sent100 = false;
  bool tunnel = false;
  bool in_handler = false;
  asio::cancellation_signal cancel;
  std::unique_ptr<BodyReader> reader;
  std::unique_ptr<ResponseWriter> writer;

  size_t Avail() const { return in.size() - in_off; }
  size_t OutLeft() const { return out.size() - out_off; }
  void Wake() { cv.cancel(); }
  // The expiry stays at the end of time: both pumps of a tunnel may wait at once.
  // The timer's own operation, not a coroutine around it: one frame less per waiting pump.
  auto Wait() { return cv.async_wait(kAwait); }
};
using H2SStreamPtr = std::shared_ptr<H2SStream>;

class H2Server final : public SessionNode, public std::enable_shared_from_this<H2Server> {
 public:
  H2Server(std::shared_ptr<ServerImpl> srv, size_t worker, ConnPtr c, std::string remote);
  ~H2Server() override;

  asio::awaitable<void> Run();

  void StopIfIdle() override;
  bool Idle() const override { return streams_.empty() && !dead_; }

  // The stream side (h2serverstream.cpp).
  void StartRequest(const H2SStreamPtr& st);
  asio::awaitable<void> RunStream(std::shared_ptr<H2Server> self, H2SStreamPtr st);
  asio::awaitable<void> WriteSimple(H2SStream& st, unsigned status, std::string_view extra_fields,
                                    std::string_view body);
  asio::awaitable<CopyResult> WriteResponse(H2SStream& st, Response& r);
  ConnPtr Hijack(H2SStream& st);
  void StartTunnel(ConnPtr client, ConnPtr onward);
  asio::awaitable<Result<size_t>> ReadBody(H2SStream& st, asio::mutable_buffer b);
  // Takes up to n bytes of the stream's request data, handing the window back.
  size_t TakeIn(H2SStream& st, char* p, size_t n);
  // Queues up to b.size() bytes of answer data; gives how many.
  size_t PutOut(H2SStream& st, const char* p, size_t n);
  // Ends the answer data: END_STREAM after what is queued.
  void EndOut(H2SStream& st);
  void Reset(H2SStream& st, uint32_t code);
  bool dead() const { return dead_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  static H2Server* Self(void* ud) { return static_cast<H2Server*>(ud); }
  H2SStream* StreamOf(int32_t id) {
    return static_cast<H2SStream*>(nghttp2_session_get_stream_user_data(s_, id));
  }
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop(std::shared_ptr<H2Server> self);
  asio::awaitable<void> TickLoop(std::shared_ptr<H2Server> self);
  void Flush();
  void Fail(const std::string& why);
  void GoAway();
  void CloseWhenDone();
  void MaybeLeave();
  void ReturnConnWindow();
  void Forget(H2SStream& st);
  bool Junk(int weight);
  void Submit(H2SStream& st, unsigned status, std::vector<std::pair<std::string, std::string>> fields,
              bool with_body);
  void OwnRefusal(const H2SStreamPtr& st, unsigned status);
  bool BuildRequest(H2SStream& st, unsigned& refusal);

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnData(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static ssize_t ReadOut(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void* ud);

  friend class H2StreamConn;

  std::shared_ptr<ServerImpl> srv_;
  size_t worker_;
  ConnPtr c_;
  std::string remote_;
  asio::any_io_executor ex_;
  nghttp2_session* s_ = nullptr;
  std::unordered_map<int32_t, H2SStreamPtr> streams_;
  int requests_ = 0;  // streams whose handler runs and that are no tunnel
  int handlers_ = 0;  // handlers running, tunnels' set-up included
  size_t buffered_ = 0;    // request bytes held for readers
  size_t conn_owed_ = 0;   // received bytes not yet handed back to the connection window
  size_t header_bytes_ = 0;
  std::string wbuf_;
  bool writing_ = false;
  bool in_session_ = false;  // inside nghttp2's receive or send, whose callbacks may not re-enter it
  bool dead_ = false;
  bool left_ = false;
  bool goaway_ = false;
  std::string dead_why_;
  Clock::time_point last_recv_ = Clock::now();
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point write_progress_ = Clock::now();
  bool ping_out_ = false;
  Clock::time_point ping_sent_{};
  FloodBudget junk_{h2limits::kJunkPerSecond};
  asio::steady_timer tick_;
  asio::steady_timer read_cv_;  // the read loop waits here while the client takes nothing
};

}  // namespace hw::http_server
