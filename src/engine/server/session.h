// The HTTP/1.1 server under the front end: accept loop, one serve loop per client
// connection with read and write deadlines, CONNECT take-over, graceful shutdown.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/bytestream.h"
#include "engine/forward.h"
#include "engine/message.h"
#include "engine/base/iopool.h"
#include "error.h"

namespace hw {

// What copying a response body to the client gave: body bytes written, and the error
// that ended the copy early, if any.
struct CopyResult {
  std::int64_t n = 0;
  std::optional<Error> err;
  bool unsent = false;  // with err: nothing went out, the error answer can still be given
};

// The answer side of one request, as the dispatch sees it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // A complete short answer in one write: status, extra_fields (each "Name: value\r\n"),
  // Content-Length and body (left out for HEAD).
  virtual boost::asio::awaitable<void> WriteSimple(unsigned status, std::string_view extra_fields,
                                                   std::string_view body) = 0;
  // Status and header fields of r (names canonical), then its body streamed.
  virtual boost::asio::awaitable<CopyResult> WriteResponse(Response& r) = 0;
  // A 101 answer: status and header fields of r with Connection: Upgrade, then the
  // take-over as for CONNECT (Hijack). Null when the client can't be told or is gone.
  virtual boost::asio::awaitable<ConnPtr> SwitchProtocols(const Response& r) = 0;
  // CONNECT take-over: clears the deadlines, leaves the server's books and gives the
  // client connection with the bytes already read behind the request head. Null when the
  // connection can't be handed over. The serve loop ends once the handler returns.
  virtual ConnPtr Hijack() = 0;
  // The take-over itself tells the client its tunnel is open (an HTTP/2 stream's HEADERS):
  // no status line is to be written on the connection Hijack gave.
  virtual bool HijackAnswers() const { return false; }
  // Runs the tunnel of a taken-over connection on this connection's thread.
  virtual void StartTunnel(ConnPtr client, ConnPtr onward) = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Runs on the client connection's own thread. req.head still holds the framing
  // fields as received.
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, ClientRequest& req) = 0;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Starts the accept loop; tls: the server settings, null for plain TCP.
  virtual void Serve(std::shared_ptr<boost::asio::ssl::context> tls) = 0;
  // Closes the listener, closes idle connections, lets busy ones finish their answer and
  // waits for them up to the deadline; then waits for the accept loop to end.
  // Gives "context deadline exceeded" when connections were still busy at the deadline.
  virtual Result<void> Shutdown(std::chrono::steady_clock::duration deadline) = 0;
  virtual std::string LocalAddress() const = 0;
  // Before Serve: every accepted connection must begin with a PROXY protocol header,
  // whose source then is the client's address.
  virtual void ProxyProtocolSet(bool on) = 0;
};

// Exit status when the accept loop ends by an exception: the listener is gone while the
// process runs, a fault apart from start-up errors (2) and the shutdown after a signal
// (255); a supervisor restarts on it. The process writes the reason to stderr first.
inline constexpr int kAcceptLoopDiedStatus = 1;

// Tests only: runs in the accept loop before each accept; an exception from it ends the
// loop as a fault would.
void SetAcceptHookForTest(std::function<void()> hook);

// Opens the listener on address (host:port; port 0 picks one). timeout in seconds (0:
// none): the read deadline of each request (head, body, the wait before it) and the
// write deadline, which bounds each wait for a client to take bytes of an answer.
// Errors read "listen tcp ADDR: bind: address already in use".
Result<std::shared_ptr<HttpServer>> ListenHttp(IoPool& pool, const std::string& address, int timeout,
                                               std::shared_ptr<RequestHandler> handler);

}  // namespace hw
