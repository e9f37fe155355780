// The metrics endpoint: GET /metrics in Prometheus' text format, on a listener of its own.
#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "error.h"

namespace hw {

class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  // host:port bound (the port picked when the address gave 0).
  virtual std::string LocalAddress() const = 0;
};

// Listens on address (host:port) and serves on ioc from the moment it returns.
Result<std::unique_ptr<MetricsServer>> StartMetricsServer(boost::asio::io_context& ioc, const std::string& address);

// The exposition text of every metric now.
std::string MetricsText();

}  // namespace hw
