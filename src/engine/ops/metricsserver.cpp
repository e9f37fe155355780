#include "engine/ops/metricsserver.h"

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "engine/server/auth.h"
#include "engine/base/hostport.h"
#include "engine/base/metrics.h"
#include "engine/base/stat.h"
#include "log/log.h"

namespace hw {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdle = std::chrono::seconds(60);

ClientMetric Counted(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

double Sum(unsigned i) { return static_cast<double>(MetricSum(i)); }

// The per-thread counters, summed at each scrape.
class WorkerCounters final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    static const char* const kRoutes[kMetricRoutes] = {"direct", "upstream", "h2", "proxy"};
    static const char* const kClasses[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    MetricFamily req{"hopwarden_requests_total",
                     "Requests answered, by how the answer came (proxy: the proxy's own answer) and status class",
                     MetricType::Counter, {}};
    for (unsigned r = 0; r < kMetricRoutes; ++r) {
      for (unsigned c = 0; c < 5; ++c) {
        req.metric.push_back(
            Counted(Sum(metric::kRequests + r * 5 + c), {{"code", kClasses[c]}, {"route", kRoutes[r]}}));
      }
    }
    out.push_back(std::move(req));
    out.push_back({"hopwarden_tunnels_opened_total", "CONNECT tunnels opened", MetricType::Counter,
                   {Counted(Sum(metric::kTunnelsOpened))}});
    out.push_back({"hopwarden_bytes_total",
                   "Bytes relayed: response bodies and tunnel bytes to clients, request bodies and tunnel bytes from them",
                   MetricType::Counter,
                   {Counted(Sum(metric::kBytesToClient), {{"direction", "to_client"}}),
                    Counted(Sum(metric::kBytesFromClient), {{"direction", "from_client"}})}});
    MetricFamily dial{"hopwarden_dial_failures_total", "Failed connects to destinations and upstreams, by kind",
                      MetricType::Counter, {}};
    static const char* const kDial[kDialFailures] = {"lookup", "timeout", "refused", "other"};
    for (unsigned k = 0; k < kDialFailures; ++k) {
      dial.metric.push_back(Counted(Sum(metric::kDialFailed + k), {{"kind", kDial[k]}}));
    }
    out.push_back(std::move(dial));
    static const char* const kSides[2] = {"server", "client"};
    MetricFamily hs{"hopwarden_tls_handshakes_total", "TLS handshakes completed, full or resumed",
                    MetricType::Counter, {}};
    MetricFamily tf{"hopwarden_tls_failures_total", "TLS handshakes failed, by kind", MetricType::Counter, {}};
    for (unsigned s = 0; s < 2; ++s) {
      hs.metric.push_back(Counted(Sum(metric::kTlsHandshakes + s * 2), {{"kind", "full"}, {"side", kSides[s]}}));
      hs.metric.push_back(Counted(Sum(metric::kTlsHandshakes + s * 2 + 1), {{"kind", "resumed"}, {"side", kSides[s]}}));
      tf.metric.push_back(Counted(Sum(metric::kTlsFailed + s * 2), {{"kind", "timeout"}, {"side", kSides[s]}}));
      tf.metric.push_back(Counted(Sum(metric::kTlsFailed + s * 2 + 1), {{"kind", "handshake"}, {"side", kSides[s]}}));
    }
    out.push_back(std::move(hs));
    out.push_back(std::move(tf));
    out.push_back({"hopwarden_h2_streams_total", "HTTP/2 streams opened towards destinations", MetricType::Counter,
                   {Counted(Sum(metric::kH2Streams))}});
    out.push_back({"hopwarden_log_lines_dropped_total", "Log lines lost to a stalled console or a failed write",
                   MetricType::Counter, {Counted(static_cast<double>(LogLinesLost()))}});
    return out;
  }
};

// Gauges read at each scrape from the state they describe.
struct Gauges {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Gauge& sessions = prometheus::BuildGauge()
                                    .Name("hopwarden_sessions_open")
                                    .Help("Plain requests in progress plus open tunnels")
                                    .Register(*registry)
                                    .Add({});
  prometheus::Gauge& tunnels =
      prometheus::BuildGauge().Name("hopwarden_tunnels_open").Help("CONNECT tunnels open").Register(*registry).Add({});
  prometheus::Gauge& leases = prometheus::BuildGauge()
                                  .Name("hopwarden_login_leases")
                                  .Help("Client addresses holding a login lease")
                                  .Register(*registry)
                                  .Add({});
};

Gauges& gauges() {
  static Gauges* g = new Gauges;  // never destroyed: a scrape may run while the process ends
  return *g;
}

asio::awaitable<void> ServeScrapes(tcp::socket s) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  for (;;) {
    stream.expires_after(kIdle);
    bhttp::request_parser<bhttp::empty_body> p;
    p.header_limit(16 * 1024);
    auto [rec, rn] = co_await bhttp::async_read(stream, buf, p, kAwait);
    (void)rn;
    if (rec) break;
    const auto& req = p.get();
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
      res.result(bhttp::status::method_not_allowed);
      res.set(bhttp::field::allow, "GET, HEAD");
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "method not allowed\n";
    } else if (target != "/metrics") {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found: the metrics are at /metrics\n";
    } else {
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = MetricsText();
    }
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) res.body().clear();
    stream.expires_after(kIdle);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kAwait);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ig;
  stream.socket().shutdown(tcp::socket::shutdown_send, ig);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kAwait);
    if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(kAwait);
      continue;
    }
    asio::co_spawn(acc->get_executor(), ServeScrapes(std::move(s)), asio::detached);
  }
}

class Server final : public MetricsServer {
 public:
  explicit Server(std::shared_ptr<tcp::acceptor> acc) : acc_(std::move(acc)) {}
  std::string LocalAddress() const override {
    boost::system::error_code ec;
    auto ep = acc_->local_endpoint(ec);
    return ec ? std::string() : JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  std::shared_ptr<tcp::acceptor> acc_;
};

}  // namespace

std::string MetricsText() {
  auto& g = gauges();
  const std::int64_t opened = static_cast<std::int64_t>(MetricSum(metric::kTunnelsOpened));
  const std::int64_t closed = static_cast<std::int64_t>(MetricSum(metric::kTunnelsClosed));
  g.sessions.Set(static_cast<double>(StatSessions()));
  g.tunnels.Set(static_cast<double>(opened > closed ? opened - closed : 0));
  g.leases.Set(static_cast<double>(AuthLeaseCount()));
  std::vector<MetricFamily> families = g.registry->Collect();
  static const WorkerCounters counters;
  for (auto& f : counters.Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

Result<std::unique_ptr<MetricsServer>> StartMetricsServer(asio::io_context& ioc, const std::string& address) {
  std::string host, port;
  SplitAddress(address, host, port);
  auto fail = [&](const boost::system::error_code& ec, const char* what) {
    return MakeError("metrics: listen tcp " + address + ": " + what + ": " + ReasonText(ec), ec);
  };
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto found = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return fail(ec, "lookup");
  tcp::endpoint ep = found.begin()->endpoint();
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  if (acc->open(ep.protocol(), ec); ec) return fail(ec, "socket");
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (acc->bind(ep, ec); ec) return fail(ec, "bind");
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec, "listen");
  asio::co_spawn(ioc, AcceptLoop(acc), asio::detached);
  return std::unique_ptr<MetricsServer>(std::make_unique<Server>(std::move(acc)));
}

}  // namespace hw
