// The HTTP server's listener: the listening socket, the accept loop that hands each
// connection to a worker, the loop's fatal end, and the graceful shutdown.
#include "engine/sessionimpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/hostport.h"
#include "engine/nbsocket.h"
#include "engine/proxyproto.h"
#include "log.h"

namespace hw {
namespace http_server {

std::function<void()>& AcceptHook() {
  static std::function<void()> hook;
  return hook;
}

namespace {

Result<tcp::endpoint> ListenEndpoint(const std::string& address) {
  if (address.find(':') == std::string::npos) {
    return MakeError("listen tcp: address " + address + ": missing port in address");
  }
  std::string host, port;
  SplitAddress(address, host, port);
  if (!ValidPort(port, 0)) {
    return MakeError("listen tcp: address " + address + ": invalid port");
  }
  auto pnum = static_cast<unsigned short>(std::stoul(port));
  if (host.empty()) return tcp::endpoint(tcp::v6(), pnum);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, pnum);
  asio::io_context ioc;
  tcp::resolver res(ioc);
  auto r = res.resolve(host, port, ec);
  if (ec || r.empty()) {
    return MakeError("listen tcp: lookup " + host + ": " + ReasonText(ec ? ec : asio::error::host_not_found), ec);
  }
  return r.begin()->endpoint();
}

}  // namespace

namespace {

// Accepted sockets inherit these on Linux: no system calls per connection.
void SetAcceptedOptions(tcp::acceptor& a) {
  error_code ig;
  a.set_option(tcp::no_delay(true), ig);
  a.set_option(asio::socket_base::keep_alive(true), ig);
  int idle = 15;
  ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

void SetReusePort(tcp::acceptor& a) {
  int on = 1;
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

bool SpreadAccepts() {
  const char* v = std::getenv("HW_REUSEPORT");
  return v && *v == '1';
}

}  // namespace

Result<void> ServerImpl::Listen() {
  auto ep = ListenEndpoint(address_);
  if (!ep) return ep.error();
  error_code ec;
  auto& acceptor = *listening_[0].acceptor;
  auto fail = [&](const char* what) {
    error_code ignored;
    acceptor.close(ignored);
    return MakeError("listen tcp " + address_ + ": " + what + ": " + ReasonText(ec), ec);
  };
  acceptor.open(ep->protocol(), ec);
  if (ec && ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    // No IPv6 here: all IPv4 interfaces then.
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    ec.clear();
    acceptor.open(ep->protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  SetAcceptedOptions(acceptor);
  ec.clear();
  // Bound without SO_REUSEPORT: a port that any other socket holds is busy, also when
  // that socket would share it.
  acceptor.bind(*ep, ec);
  if (ec) return fail("bind");
  bool spread = SpreadAccepts() && pool_.size() > 1;
  if (spread) SetReusePort(acceptor);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto bound = acceptor.local_endpoint(ec);
  local_ = EndpointText(bound);
  if (spread && !ec) ListenMore(bound);
  return {};
}

// The other workers' listening sockets share the bound port (SO_REUSEPORT, set on the
// first one only once its bind had the port to itself): the kernel spreads the
// connections, each worker accepts its own, and no connection moves between threads.
// Where that fails the first socket serves alone.
void ServerImpl::ListenMore(const tcp::endpoint& ep) {
  std::vector<Listening> more;
  for (size_t i = 1; i < pool_.size(); ++i) {
    Listening l{std::make_unique<tcp::acceptor>(pool_.At(i)), std::make_unique<asio::steady_timer>(pool_.At(i))};
    error_code ec;
    l.acceptor->open(ep.protocol(), ec);
    if (ec) return;
    l.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
      l.acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    SetAcceptedOptions(*l.acceptor);
    SetReusePort(*l.acceptor);
    ec.clear();
    l.acceptor->bind(ep, ec);
    if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    more.push_back(std::move(l));
  }
  for (auto& l : more) listening_.push_back(std::move(l));
}

void ServerImpl::Serve(std::shared_ptr<asio::ssl::context> tls) {
  tls_ = std::move(tls);
  {
    std::lock_guard lk(mu_);
    accept_done_ = false;
    loops_ = listening_.size();
  }
  // A loop that ends by an exception can't be restarted safely: it is a fault, and
  // the process ends (status 1) rather than run on without a listener.
  for (size_t i = 0; i < listening_.size(); ++i) {
    asio::co_spawn(pool_.At(i), AcceptLoop(shared_from_this(), i),
                   [self = shared_from_this(), i](std::exception_ptr e) {
                     if (e) self->AcceptLoopDied(i, e);
                   });
  }
}

asio::awaitable<void> ServerImpl::AcceptLoop(std::shared_ptr<ServerImpl> self, size_t worker) {
  auto backoff = std::chrono::milliseconds(5);
  auto& acceptor = *self->listening_[worker].acceptor;
  auto& timer = *self->listening_[worker].backoff;
  // Alone, the loop hands connections to the least busy worker; one of several keeps
  // its own.
  const bool own = self->listening_.size() > 1;
  PrepareAcceptor(acceptor);
  for (;;) {
    if (AcceptHook()) AcceptHook()();
    tcp::endpoint peer;
    auto [ec, fd] = co_await AcceptFresh(acceptor, peer);
    size_t i = 0;
    std::optional<tcp::socket> sock;
    if (!ec) {
      if (own) {
        i = worker;
        self->pool_.Take(i);
      } else {
        i = self->pool_.Acquire();
      }
      sock.emplace(self->pool_.At(i));
      ec = AdoptFresh(*sock, peer.protocol(), fd);
      if (ec) self->pool_.Release(i);
    }
    if (ec) {
      if (self->draining() || !acceptor.is_open()) break;
      // Out of descriptors and the like: try again later, never spin.
      AcceptorPaused(acceptor, true);
      timer.expires_after(backoff);
      co_await timer.async_wait(kAwait);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      if (self->draining()) break;
      AcceptorPaused(acceptor, false);
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    self->live_.fetch_add(1, std::memory_order_acq_rel);
    auto ex = sock->get_executor();
    asio::co_spawn(ex, ServeAccepted(self, i, std::move(*sock), peer), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        LogError("http session fail", x.what());
      }
    });
  }
  if (worker == 0) LogError("http server ", "http: Server closed");
  self->AcceptDone(worker);
}

// One accepted connection: the PROXY header when one is due, the TLS stream when the
// server speaks TLS, then the session.
asio::awaitable<void> ServerImpl::ServeAccepted(std::shared_ptr<ServerImpl> srv, size_t worker, tcp::socket s,
                                                tcp::endpoint peer) {
  std::string remote = EndpointText(peer);
  if (srv->proxy_protocol_) {
    // The balancer's header comes before anything else, TLS included. Until it has
    // come the connection is idle: a shutdown closes it.
    struct HeaderWait final : SessionNode {
      explicit HeaderWait(tcp::socket& sock) : s(sock) {}
      ~HeaderWait() override { Unlink(); }
      void StopIfIdle() override {
        error_code ignored;
        s.close(ignored);
      }
      tcp::socket& s;
    };
    std::optional<std::string> client;
    {
      HeaderWait waiting(s);
      waiting.Link(*srv->lists_[worker]);
      client = co_await AcceptProxyHeader(s, std::move(remote), srv->timeout_);
    }
    if (!client) {
      srv->pool_.Release(worker);
      srv->Leave();
      co_return;
    }
    remote = std::move(*client);
  }
  if (srv->tls_) {
    std::unique_ptr<TlsStream> stream;
    try {
      stream = std::make_unique<TlsStream>(std::move(s), *srv->tls_);
    } catch (const std::exception& x) {
      // No session to give the books back: do it here.
      srv->pool_.Release(worker);
      srv->Leave();
      LogError("http session fail", x.what());
      co_return;
    }
    co_await ServeSession(srv, worker, std::move(stream), std::move(remote));
  } else {
    co_await ServeSession(srv, worker, std::move(s), std::move(remote));
  }
}

// Runs on the loop's worker, where its objects live.
void ServerImpl::AcceptDone(size_t worker) {
  listening_[worker].acceptor.reset();
  listening_[worker].backoff.reset();
  {
    std::lock_guard lk(mu_);
    if (loops_ > 0 && --loops_ > 0) return;
    accept_done_ = true;
  }
  cv_.notify_all();
}

// Runs on the loop's worker.
void ServerImpl::AcceptLoopDied(size_t worker, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  LogError("http server ", what);
  {
    std::lock_guard lk(mu_);
    loops_ = 1;
  }
  AcceptDone(worker);  // a Shutdown under way must not wait for this loop
  std::string msg = "http server stopped accepting connections: " + what + "\n";
  size_t off = 0;
  while (off < msg.size()) {
    ssize_t n = ::write(2, msg.data() + off, msg.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  LogFlush();
  std::fflush(nullptr);
  std::_Exit(kAcceptLoopDiedStatus);
}

Result<void> ServerImpl::Shutdown(Clock::duration deadline) {
  auto until = Clock::now() + deadline;
  draining_.store(true, std::memory_order_seq_cst);
  // Weak: a pending handler destroyed with its io_context must not end the server there.
  std::weak_ptr<ServerImpl> weak = shared_from_this();
  for (size_t i = 0; i < listening_.size(); ++i) {
    asio::post(pool_.At(i), [weak, i] {
      auto self = weak.lock();
      if (!self) return;
      error_code ignored;
      auto& l = self->listening_[i];
      if (l.acceptor) l.acceptor->close(ignored);
      if (l.backoff) l.backoff->cancel();
    });
  }
  for (size_t i = 0; i < pool_.size(); ++i) {
    asio::post(pool_.At(i), [weak, i] {
      auto self = weak.lock();
      if (!self) return;
      auto* head = self->lists_[i].get();
      for (auto* n = head->next; n != head;) {
        auto* next = n->next;
        n->StopIfIdle();
        n = next;
      }
    });
  }
  Result<void> result;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, until, [&] { return live_.load(std::memory_order_seq_cst) == 0; })) {
    result = MakeError("context deadline exceeded", asio::error::timed_out);
  }
  // Never wait without bound on a loop whose thread may be stuck.
  cv_.wait_until(lk, std::max(until, Clock::now() + std::chrono::seconds(1)), [&] { return accept_done_; });
  return result;
}

}  // namespace http_server

void SetAcceptHookForTest(std::function<void()> hook) { http_server::AcceptHook() = std::move(hook); }

Result<std::shared_ptr<HttpServer>> ListenHttp(IoPool& pool, const std::string& address, int timeout,
                                               std::shared_ptr<RequestHandler> handler) {
  auto srv = std::make_shared<http_server::ServerImpl>(pool, address, timeout, std::move(handler));
  if (auto r = srv->Listen(); !r) return r.error();
  return std::shared_ptr<HttpServer>(srv);
}

}  // namespace hw
