// HTTP/2 towards TLS destinations that pick it by ALPN: one shared connection per
// destination carrying each request as a stream, answered as HTTP/1.1 responses.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/forward.h"
#include "engine/message.h"
#include "engine/origin/pool.h"

struct ssl_st;

namespace hw {

struct H2Field {
  std::string name;
  std::string value;
  bool operator==(const H2Field&) const = default;
};

// The request's header list: pseudo-headers first (:method, :scheme, :path,
// :authority from Host), then the fields in lower case without the connection-specific
// ones; asked_gzip adds "accept-encoding: gzip".
std::vector<H2Field> H2RequestFields(const ClientRequest& req, bool asked_gzip);
// The same for a request to a proxy: :scheme from the URL, and proxy_authorization (when
// not empty) as the proxy's credentials.
std::vector<H2Field> H2ProxyRequestFields(const ClientRequest& req, bool asked_gzip,
                                          const std::string& proxy_authorization);

// Fills resp's head from an answer's header list the way the HTTP/1.1 path does
// (framing fields out, Content-Length into body_length, gzip coding taken off when
// asked_gzip). Gives whether the body is to be decoded.
Result<bool> H2ResponseHead(const std::vector<H2Field>& fields, bool head_req, bool asked_gzip, Response& resp);

// Offers "h2" and "http/1.1" in the client hello.
void OfferH2(ssl_st* ssl);

class H2Conn;

// The h2 connections of one transport, by pool key. A connection lives on the worker
// that dialed it; requests from other workers hand over to its executor and back.
// When every connection to a destination has as many streams open as its SETTINGS
// allow, the next request opens another connection.
class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  // t: the transport's timeout in seconds (idle h2 connections close after 2*t).
  explicit H2Pool(int t);
  ~H2Pool();

  // Held by the one request that dials for a key while others wait for its outcome.
  class Ticket {
   public:
    Ticket(std::weak_ptr<H2Pool> p, std::string key) : pool_(std::move(p)), key_(std::move(key)) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class H2Pool;
    std::weak_ptr<H2Pool> pool_;
    std::string key_;
    bool h1_ = false;
  };
  struct Pick {
    std::shared_ptr<H2Conn> conn;    // a stream is reserved on it
    std::unique_ptr<Ticket> ticket;  // else: dial, holding this (none: dial anyway)
    bool http1 = false;              // or: the destination speaks HTTP/1.1
  };
  struct Outcome {
    std::optional<Result<Response>> done;  // the exchange ran (or the dial failed)
    OriginConnPtr http1;                   // else: a new connection that picked HTTP/1.1, or none
  };
  using DialFunc = std::function<boost::asio::awaitable<Result<OriginConnPtr>>()>;
  // One exchange for key over HTTP/2 when the destination speaks it: on a free stream of
  // an open connection, else on one that dial opens. A stream the destination refused
  // unprocessed (GOAWAY, REFUSED_STREAM) is tried again on another connection.
  boost::asio::awaitable<Outcome> Exchange(const std::string& key, ClientRequest& req, DialFunc dial);
  // Closes the connections that carry no stream.
  void CloseIdle();
  // Takes every dialed connection as HTTP/2, TLS or not (for driving the framing over a
  // plain socket in tests).
  void AssumeH2() { assume_h2_ = true; }
  // Requests waiting for another one's dial for key.
  size_t Waiting(const std::string& key);

  // The windows a new connection grants (stream, connection); SETTINGS_INITIAL_WINDOW_SIZE
  // and the connection's own WINDOW_UPDATE.
  void SetWindows(int32_t stream, int32_t conn) {
    stream_window_ = stream;
    conn_window_ = conn;
  }
  // Requests go to a proxy: absolute-form fields, with these credentials when not empty.
  void ViaProxy(std::string proxy_authorization) {
    via_proxy_ = true;
    proxy_auth_ = std::move(proxy_authorization);
  }
  struct TunnelOutcome {
    std::optional<Result<ConnPtr>> done;  // the stream (or why there is none)
    OriginConnPtr http1;                  // else: a new connection that picked HTTP/1.1, or none
  };
  // A CONNECT stream (fields from the caller) for a tunnel on a connection of key, which must
  // belong to the caller's worker: the stream is then read and written on it without a hop.
  // optimistic: the stream comes back at once, its answer checked by its first use;
  // otherwise once a 2xx answer came within t seconds. Errors carry the texts of a CONNECT
  // over HTTP/1.1 to a proxy.
  // address: the target, for the log line of an optimistic stream refused late.
  boost::asio::awaitable<TunnelOutcome> Tunnel(const std::string& key, std::vector<H2Field> fields, DialFunc dial,
                                               bool optimistic, std::string address);
  // GOAWAY on every connection; waits (at most wait) until they are written.
  void GoAwayAll(std::chrono::milliseconds wait);

 private:
  friend class H2Conn;
  // A connection with a free stream for key; or, when none, the right to dial (waits
  // while another request dials for key; after a failed dial, all dial at once).
  boost::asio::awaitable<Pick> Acquire(const std::string& key);
  // After a dial: a connection that picked h2 becomes the key's (a stream reserved on
  // it, c moved out); otherwise the key is marked HTTP/1.1 and null comes back.
  std::shared_ptr<H2Conn> Settle(const std::string& key, std::unique_ptr<Ticket> ticket, OriginConnPtr& c);
  // One exchange on a reserved stream of conn; *refused: it may go to another connection.
  boost::asio::awaitable<Result<Response>> RoundTrip(std::shared_ptr<H2Conn> conn, ClientRequest& req,
                                                     bool* refused);
  struct Waiter;
  struct KeyState;
  void Remove(const std::string& key, const H2Conn* c);
  void DialDone(const std::string& key, bool h1);
  // Takes a waiter whose wait ended on its own (its deadline, or cancelled) off the list.
  void DropWaiter(const std::string& key, const void* timer);
  // An idle connection counts once in the transport's idle limits: more than two idle
  // for its destination, or over a thousand connections in all, and it goes.
  static constexpr size_t kIdlePerKey = 2;
  static constexpr size_t kIdleTotal = 1000;
  bool OverIdleCap(const std::string& key, const H2Conn* c);
  // Marks conn unusable and unlisted if it has no stream reserved; false when it has.
  bool RetireIfIdle(const std::string& key, H2Conn* c);

  const int t_;
  bool assume_h2_ = false;
  int32_t stream_window_ = 256 * 1024;
  int32_t conn_window_ = 16 * 1024 * 1024;
  bool via_proxy_ = false;
  std::string proxy_auth_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<KeyState>> keys_;
  size_t conns_ = 0;  // listed connections
};

}  // namespace hw
