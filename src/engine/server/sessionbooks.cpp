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

template <bool kTls>
void Session<kTls>::BeginBooks() {
  started_ = std::chrono::system_clock::now();
  sent_status_ = 0;
  own_answer_ = false;
  sent_bytes_ = 0;
  body_in_ = 0;
  sent_type_.clear();
  user_.clear();
  req_.hop = MetricRoute::kOwn;
  req_.peer.clear();
  if (!AccessLogOn()) return;
  // The user name only: the password is never kept.
  auto it = req_.head.find(bhttp::field::proxy_authorization);
  if (it == req_.head.end()) return;
  if (auto creds = AuthInfoParse(it->value())) user_ = std::move(creds->User);
}

template <bool kTls>
void Session<kTls>::EndBooks() {
  if (hijacked_) return;
  const MetricRoute route =
      own_answer_ ? MetricRoute::kOwn : (req_.hop == MetricRoute::kOwn ? MetricRoute::kDirect : req_.hop);
  MetricRequest(route, sent_status_);
  MetricBytes(sent_bytes_, body_in_);
  if (!AccessLogOn()) return;
  const bool connect = req_.head.method() == bhttp::verb::connect;
  std::string url = connect ? req_.url.HostPort() : req_.url.String();
  AccessEntry e;
  e.start = started_;
  e.client = req_.remote_address;
  if (sent_status_ == 0) {
    e.code = "TCP_MISS_ABORTED";
  } else if (sent_status_ == 407) {
    e.code = "TCP_DENIED";
  } else if (own_answer_ && sent_status_ != 500) {
    e.code = "TAG_NONE";
  } else {
    e.code = "TCP_MISS";
  }
  e.status = sent_status_;
  e.bytes = sent_bytes_;
  e.method = req_.head.method_string();
  e.url = url;
  e.user = user_;
  e.hierarchy = Hierarchy(own_answer_ ? MetricRoute::kOwn : route);
  if (!own_answer_) e.peer = req_.peer;
  e.type = MediaType(sent_type_);
  AccessLogWrite(Lowest().get_executor(), e);
}

template <bool kTls>
std::unique_ptr<TunnelEnd> Session<kTls>::TunnelBooks() {
  const MetricRoute route = req_.hop == MetricRoute::kOwn ? MetricRoute::kDirect : req_.hop;
  MetricRequest(route, 200);
  if (!AccessLogOn()) return nullptr;
  return std::make_unique<TunnelLine>(Lowest().get_executor(), started_, req_.remote_address, req_.url.HostPort(),
                                      user_, route, req_.peer);
}

template class Session<false>;
template class Session<true>;

}  // namespace hw::http_server
