// The HTTP server's listener: the listening socket, the accept loop that hands each
// connection to a worker, the loop's fatal end, and the graceful shutdown.
#include "engine/server/sessionimpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <optional>

#include "engine/base/hostport.h"
#include "engine/io/nbsocket.h"
#include "engine/server/proxyproto.h"
#include "log/log.h"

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

// Descriptors kept free for the work of requests in progress (their connections onward,
// the log file): a client connection accepted into this margin makes an idle one go.
size_t DescriptorReserve(std::uint64_t limit) {
  return static_cast<size_t>(std::clamp<std::uint64_t>(limit / 16, 8, 256));
}

std::uint64_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return ~std::uint64_t{0};
  return lim.rlim_cur;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Result<void> ServerImpl::Listen() {
  auto ep = ListenEndpoint(address_);
  if (!ep) return ep.error();
  error_code ec;
  auto fail = [&](const char* what) {
    error_code ignored;
    acceptor_->close(ignored);
    return MakeError("listen tcp " + address_ + ": " + what + ": " + ReasonText(ec), ec);
  };
  acceptor_->open(ep->protocol(), ec);
  if (ec && ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    // No IPv6 here: all IPv4 interfaces then.
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    ec.clear();
    acceptor_->open(ep->protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    acceptor_->set_option(asio::ip::v6_only(false), ec);
  }
  // Accepted sockets inherit these on Linux: no system calls per connection.
  acceptor_->set_option(tcp::no_delay(true), ec);
  acceptor_->set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ec.clear();
  acceptor_->bind(*ep, ec);
  if (ec) return fail("bind");
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  local_ = EndpointText(acceptor_->local_endpoint(ec));
  return {};
}

void ServerImpl::Serve(std::shared_ptr<asio::ssl::context> tls) {
  tls_ = std::move(tls);
  {
    std::lock_guard lk(mu_);
    accept_done_ = false;
  }
  // A loop that ends by an exception can't be restarted safely: it is a fault, and
  // the process ends (status 1) rather than run on without a listener.
  asio::co_spawn(pool_.Main(), AcceptLoop(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->AcceptLoopDied(e);
  });
}

asio::awaitable<void> ServerImpl::AcceptLoop(std::shared_ptr<ServerImpl> self) {
  auto backoff = std::chrono::milliseconds(5);
  PrepareAcceptor(*self->acceptor_);
  const std::uint64_t limit = DescriptorLimit();
  const std::uint64_t reserve = DescriptorReserve(limit);
  const std::uint64_t margin = limit > reserve ? limit - reserve : 0;
  for (;;) {
    if (AcceptHook()) AcceptHook()();
    tcp::endpoint peer;
    auto [ec, fd] = co_await AcceptFresh(*self->acceptor_, peer);
    size_t i = 0;
    std::optional<tcp::socket> sock;
    if (!ec) {
      i = self->pool_.Acquire();
      sock.emplace(self->pool_.At(i));
      ec = AdoptFresh(*sock, peer.protocol(), fd);
      if (ec) self->pool_.Release(i);
    }
    if (ec) {
      if (self->draining() || !self->acceptor_->is_open()) break;
      if (OutOfDescriptors(ec)) self->ShedEverywhere(reserve / (2 * self->pool_.size()) + 1);
      // Out of descriptors and the like: try again later, never spin.
      AcceptorPaused(*self->acceptor_, true);
      self->backoff_->expires_after(backoff);
      co_await self->backoff_->async_wait(kAwait);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      if (self->draining()) break;
      AcceptorPaused(*self->acceptor_, false);
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // The lowest free number is handed out: this one says how many are open.
    if (static_cast<std::uint64_t>(fd) >= margin) {
      size_t w = self->shed_next_++ % self->pool_.size();
      std::weak_ptr<ServerImpl> weak = self;
      asio::post(self->pool_.At(w), [weak, w] {
        if (auto s = weak.lock()) s->ShedIdle(w, 1);
      });
    }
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
  LogError("http server ", "http: Server closed");
  self->acceptor_.reset();
  self->backoff_.reset();
  self->AcceptDone();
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
      bool Idle() const override { return true; }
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

void ServerImpl::ShedIdle(size_t worker, size_t n) {
  auto* head = lists_[worker].get();
  for (auto* node = head->next; node != head && n > 0;) {
    auto* next = node->next;
    if (node->Idle()) {
      node->StopIfIdle();
      --n;
    }
    node = next;
  }
}

void ServerImpl::ShedEverywhere(size_t per_worker) {
  std::weak_ptr<ServerImpl> weak = shared_from_this();
  for (size_t i = 0; i < pool_.size(); ++i) {
    asio::post(pool_.At(i), [weak, i, per_worker] {
      if (auto s = weak.lock()) s->ShedIdle(i, per_worker);
    });
  }
}

void ServerImpl::AcceptDone() {
  {
    std::lock_guard lk(mu_);
    accept_done_ = true;
  }
  cv_.notify_all();
}

// Runs on Main, where the loop ran.
void ServerImpl::AcceptLoopDied(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  LogError("http server ", what);
  acceptor_.reset();
  backoff_.reset();
  AcceptDone();  // a Shutdown under way must not wait for this loop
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
  asio::post(pool_.Main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    if (self->backoff_) self->backoff_->cancel();
  });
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
