#include "engine/origin/dialer.h"

#include "engine/base/metrics.h"
#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "engine/io/nbsocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/base/deadline.h"

namespace hw {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(250);

DialLookupHook& LookupHook() {
  static DialLookupHook hook;
  return hook;
}

// Shared by the dialing coroutine, its attempts and its time bound. Everything
// runs on the caller's executor, so no lock.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  tcp::resolver resolver;
  asio::steady_timer wake;  // woken by attempts that end
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::optional<tcp::socket> winner;
  tcp::endpoint winner_ep;
  std::optional<error_code> first_error;
  size_t first_error_index = 0;
  int running = 0;
  bool failed_since_start = false;
  bool timed_out = false;
  bool done = false;

  void CloseAll() {
    error_code ig;
    for (auto& s : socks) {
      if (s && s->is_open()) s->close(ig);
    }
  }
};

// A connect on a socket born non-blocking, a wait for writability and SO_ERROR: one system call fewer
// than the library's connect, which polls the socket once more before reading SO_ERROR.
asio::awaitable<error_code> ConnectOnce(tcp::socket& s, const tcp::endpoint& ep) {
  error_code ec;
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
  if (errno != EINPROGRESS && errno != EINTR) co_return error_code(errno, boost::system::system_category());
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write, kAwait);
  if (wec) co_return wec;
  if (!s.is_open()) co_return asio::error::operation_aborted;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return error_code(err, boost::system::system_category());
  co_return ec;
}

asio::awaitable<void> Attempt(std::shared_ptr<DialState> st, size_t i, tcp::endpoint ep) {
  tcp::socket& s = *st->socks[i];
  auto ec = co_await ConnectOnce(s, ep);
  st->running--;
  if (!ec && !st->done && !st->winner && !st->timed_out) {
    st->winner.emplace(std::move(s));
    st->winner_ep = ep;
  } else {
    if (ec && !st->first_error && ec != asio::error::operation_aborted) {
      st->first_error = ec;
      st->first_error_index = i;
    }
    error_code ig;
    s.close(ig);
    st->failed_since_start = true;
  }
  st->wake.cancel();
}

// The overall bound has passed: the lookup and every attempt end, the dial loop wakes.
void DialTimedOut(DialState& st) {
  if (st.done) return;
  st.timed_out = true;
  st.resolver.cancel();
  st.CloseAll();
  st.wake.cancel();
}

// IPv6 and IPv4 alternately, starting with the family of the first answer.
std::vector<tcp::endpoint> Interleave(const std::vector<tcp::endpoint>& in) {
  if (in.empty()) return {};
  bool first_v6 = in.front().address().is_v6();
  std::vector<tcp::endpoint> a, b, out;
  for (auto& e : in) (e.address().is_v6() == first_v6 ? a : b).push_back(e);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

void SetOptions(tcp::socket& s, int keepalive_seconds) {
  error_code ig;
  s.set_option(tcp::no_delay(true), ig);
  if (keepalive_seconds > 0) {
    s.set_option(asio::socket_base::keep_alive(true), ig);
    int v = keepalive_seconds;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v);
  }
}

// The addresses to try, in the order to try them. An address literal needs no lookup (and
// no trip through the resolver thread).
asio::awaitable<error_code> Lookup(DialState& st, const std::string& host, const std::string& port,
                                   std::vector<tcp::endpoint>& eps) {
  error_code aec;
  auto lit = asio::ip::make_address(host, aec);
  unsigned long port_num = 0;
  bool port_numeric = ValidPort(port, 0);
  if (port_numeric) port_num = std::stoul(port);
  std::vector<tcp::endpoint> all;
  if (!aec && port_numeric) {
    eps.emplace_back(lit, static_cast<unsigned short>(port_num));
    co_return error_code{};
  }
  if (aec && port_numeric && LookupHook()) {
    if (auto hooked = LookupHook()(host)) {
      for (auto& a : *hooked) all.emplace_back(a, static_cast<unsigned short>(port_num));
      eps = Interleave(all);
      co_return eps.empty() ? error_code(asio::error::host_not_found) : error_code{};
    }
  }
  auto [ec, results] = co_await st.resolver.async_resolve(host, port, kAwait);
  if (st.timed_out) co_return error_code(asio::error::timed_out);
  if (ec) co_return ec;
  for (auto& r : results) all.push_back(r.endpoint());
  eps = Interleave(all);
  co_return eps.empty() ? error_code(asio::error::host_not_found) : error_code{};
}

// Starts an attempt per address, the next one when the last fails or after the fallback
// delay, until one wins, time runs out or all failed. Gives how many were started.
asio::awaitable<size_t> Race(std::shared_ptr<DialState> st, const std::vector<tcp::endpoint>& eps) {
  auto ex = st->wake.get_executor();
  size_t next = 0;
  auto stagger_at = std::chrono::steady_clock::now();
  for (;;) {
    if (st->winner || st->timed_out) break;
    auto now = std::chrono::steady_clock::now();
    if (next < eps.size() && (st->running == 0 || st->failed_since_start || now >= stagger_at)) {
      auto& s = st->socks.emplace_back(std::make_unique<tcp::socket>(ex));
      error_code oec = OpenNonBlocking(*s, eps[next].protocol());
      if (oec) {
        if (!st->first_error) {
          st->first_error = oec;
          st->first_error_index = next;
        }
        s.reset();
        ++next;
        st->failed_since_start = true;
        continue;
      }
      st->running++;
      st->failed_since_start = false;
      asio::co_spawn(ex, Attempt(st, st->socks.size() - 1, eps[next]), asio::detached);
      ++next;
      stagger_at = now + kFallbackDelay;
      continue;
    }
    if (st->running == 0 && next >= eps.size()) break;
    if (next < eps.size()) {
      st->wake.expires_at(stagger_at);
    } else {
      st->wake.expires_at(asio::steady_timer::time_point::max());
    }
    co_await st->wake.async_wait(kAwait);
  }
  co_return next;
}

class LoopbackCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "hopwarden.loopback"; }
  std::string message(int) const override { return "destination on the proxy host's loopback refused"; }
};

}  // namespace

const error_code& LoopbackRefused() {
  static const LoopbackCategory cat;
  static const error_code code(1, cat);
  return code;
}

bool ReachesLoopback(const asio::ip::address& a) {
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return ReachesLoopback(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  const asio::ip::address_v4 v4 = a.to_v4();
  // 0.0.0.0 is this host too: a connect to it lands on loopback listeners.
  return v4.is_loopback() || v4.is_unspecified();
}

namespace {

// Drops the addresses that reach loopback; true when that left none.
bool DropLoopback(std::vector<tcp::endpoint>& eps) {
  if (eps.empty()) return false;
  std::erase_if(eps, [](const tcp::endpoint& e) { return ReachesLoopback(e.address()); });
  return eps.empty();
}

}  // namespace

asio::awaitable<Result<tcp::socket>> Dial(std::string host, std::string port, int timeout_seconds,
                                          int keepalive_seconds, tcp::endpoint* peer, bool refuse_loopback) {
  auto ex = co_await asio::this_coro::executor;
  host = StripBrackets(host);
  const std::string address = JoinHostPort(host, port);

  auto st = std::make_shared<DialState>(ex);
  TimeBound bound(ex, timeout_seconds, [st] { DialTimedOut(*st); });
  struct Finish {
    DialState* st;
    TimeBound& bound;
    ~Finish() {
      st->done = true;
      bound.Disarm();
      st->CloseAll();
    }
  } finish{st.get(), bound};

  std::vector<tcp::endpoint> eps;
  error_code lec = co_await Lookup(*st, host, port, eps);
  if (lec) {
    MetricDialFailed(lec == asio::error::timed_out ? DialFailure::kTimeout : DialFailure::kLookup);
    co_return DialError(address, host, lec, true);
  }
  if (refuse_loopback && DropLoopback(eps)) {
    co_return MakeError("dial tcp " + address + ": " + LoopbackRefused().message(), LoopbackRefused());
  }
  size_t next = co_await Race(st, eps);

  if (st->winner) {
    tcp::socket s = std::move(*st->winner);
    st->winner.reset();
    if (peer) *peer = st->winner_ep;
    SetOptions(s, keepalive_seconds);
    co_return std::move(s);
  }
  if (st->timed_out) {
    std::string where = address;
    if (next > 0) where = EndpointText(eps[next - 1], false);
    MetricDialFailed(DialFailure::kTimeout);
    co_return DialError(where, host, asio::error::timed_out, false);
  }
  error_code ec = st->first_error.value_or(asio::error::host_unreachable);
  MetricDialFailed(ec == asio::error::connection_refused ? DialFailure::kRefused : DialFailure::kOther);
  co_return DialError(EndpointText(eps[st->first_error_index], false), host, ec, false);
}

void SetDialLookupForTest(DialLookupHook hook) { LookupHook() = std::move(hook); }

}  // namespace hw
