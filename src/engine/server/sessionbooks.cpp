// The books of each request: the counters of the metrics endpoint and the access log line.
#include <boost/asio/any_io_executor.hpp>

#include "engine/server/accesslog.h"
#include "engine/server/auth.h"
#include "engine/base/metrics.h"
#include "engine/server/sessionimpl.h"

namespace hw::http_server {

namespace {

// The media type alone: parameters would bring blanks into the line.
std::string_view MediaType(std::string_view v) {
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string_view Hierarchy(MetricRoute r) {
  switch (r) {
    case MetricRoute::kUpstream: return "FIRSTUP_PARENT";
    case MetricRoute::kOwn: return "HIER_NONE";
    default: return "HIER_DIRECT";
  }
}

// The closing of a tunnel, written when both of its directions have ended.
class TunnelLine final : public TunnelEnd {
 public:
  TunnelLine(asio::any_io_executor ex, std::chrono::system_clock::time_point start, std::string client,
             std::string url, std::string user, MetricRoute route, std::string peer)
      : ex_(std::move(ex)),
        start_(start),
        client_(std::move(client)),
        url_(std::move(url)),
        user_(std::move(user)),
        route_(route),
        peer_(std::move(peer)) {}

  void Closed(std::int64_t to_client, std::int64_t) override {
    AccessEntry e;
    e.start = start_;
    e.client = client_;
    e.code = "TCP_TUNNEL";
    e.status = 200;
    e.bytes = to_client;
    e.method = "CONNECT";
    e.url = url_;
    e.user = user_;
    e.hierarchy = Hierarchy(route_);
    e.peer = peer_;
    AccessLogWrite(ex_, e);
  }

 private:
  asio::any_io_executor ex_;
  std::chrono::system_clock::time_point start_;
  std::string client_, url_, user_;
  MetricRoute route_;
  std::string peer_;
};

}  // namespace

std::string BooksUser(const ClientRequest& req) {
  if (!AccessLogOn()) return {};
  // The user name only: the password is never kept.
  auto it = req.head.find(bhttp::field::proxy_authorization);
  if (it == req.head.end()) return {};
  if (auto creds = AuthInfoParse(it->value())) return std::move(creds->User);
  return {};
}

void WriteRequestBooks(const asio::any_io_executor& ex, const ClientRequest& req, const RequestBooks& b) {
  const MetricRoute route =
      b.own_answer ? MetricRoute::kOwn : (req.hop == MetricRoute::kOwn ? MetricRoute::kDirect : req.hop);
  MetricRequest(route, b.sent_status);
  MetricBytes(b.sent_bytes, b.body_in);
  if (!AccessLogOn()) return;
  const bool connect = req.head.method() == bhttp::verb::connect;
  std::string url = connect ? req.url.HostPort() : req.url.String();
  AccessEntry e;
  e.start = b.started;
  e.client = req.remote_address;
  if (b.sent_status == 0) {
    e.code = "TCP_MISS_ABORTED";
  } else if (b.sent_status == 407) {
    e.code = "TCP_DENIED";
  } else if (b.own_answer && b.sent_status != 500) {
    e.code = "TAG_NONE";
  } else {
    e.code = "TCP_MISS";
  }
  e.status = b.sent_status;
  e.bytes = b.sent_bytes;
  e.method = req.head.method_string();
  e.url = url;
  e.user = b.user;
  e.hierarchy = Hierarchy(b.own_answer ? MetricRoute::kOwn : route);
  if (!b.own_answer) e.peer = req.peer;
  e.type = MediaType(b.sent_type);
  AccessLogWrite(ex, e);
}

std::unique_ptr<TunnelEnd> MakeTunnelBooks(const asio::any_io_executor& ex, const ClientRequest& req,
                                           const RequestBooks& b) {
  const MetricRoute route = req.hop == MetricRoute::kOwn ? MetricRoute::kDirect : req.hop;
  MetricRequest(route, 200);
  if (!AccessLogOn()) return nullptr;
  return std::make_unique<TunnelLine>(ex, b.started, req.remote_address, req.url.HostPort(), b.user, route,
                                      req.peer);
}

template <bool kTls>
void Session<kTls>::BeginBooks() {
  started_ = std::chrono::system_clock::now();
  sent_status_ = 0;
  own_answer_ = false;
  sent_bytes_ = 0;
  body_in_ = 0;
  sent_type_.clear();
  req_.hop = MetricRoute::kOwn;
  req_.peer.clear();
  user_ = BooksUser(req_);
}

template <bool kTls>
RequestBooks Session<kTls>::Books() const {
  return RequestBooks{started_, sent_status_, own_answer_, sent_bytes_, body_in_, sent_type_, user_};
}

template <bool kTls>
void Session<kTls>::EndBooks() {
  if (hijacked_) return;
  WriteRequestBooks(Lowest().get_executor(), req_, Books());
}

template <bool kTls>
std::unique_ptr<TunnelEnd> Session<kTls>::TunnelBooks() {
  return MakeTunnelBooks(Lowest().get_executor(), req_, Books());
}

template class Session<false>;
template class Session<true>;

}  // namespace hw::http_server
