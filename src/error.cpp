/*
 * Turns error codes into the short texts used in logs and answers. ReasonText matches particular
 * codes before whole categories, and DialError puts that reason behind a prefix naming the failed
 * step, keeping the original code for branching.
 */
#include "error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "text.h"

namespace hw {

std::string ReasonText(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (!ec) return "";
  if (ec == ae::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == boost::beast::http::error::partial_message) {
    return "EOF";
  }
  // On POSIX, timed_out here and operation_aborted and bad_descriptor below are errno values in
  // the system category, so they must be matched before the strerror branch gives them its own
  // wording.
  if (ec == ae::timed_out || ec == boost::beast::error::timeout) return "i/o timeout";
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data) {
    return "no such host";
  }
  if (ec == ae::operation_aborted) return "use of closed network connection";
  if (ec == ae::bad_descriptor) return "use of closed network connection";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    // strerror gives "Connection refused"; the logs use lower case.
    return LowerFirst(std::strerror(ec.value()));
  }
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category()) {
    // A peer that drops the connection without a TLS close_notify gives this code; tested after
    // the general line, it would read as a "tls: " error instead.
    if (ec == boost::asio::ssl::error::stream_truncated) return "EOF";
    return "tls: " + ec.message();
  }
  return ec.message();
}

Error DialError(std::string_view address, std::string_view host, const boost::system::error_code& ec,
                bool during_lookup) {
  if (during_lookup) {
    return Error{"dial tcp: lookup " + std::string(host) + ": " + ReasonText(ec), ec};
  }
  if (ec == boost::asio::error::timed_out) {
    return Error{"dial tcp " + std::string(address) + ": i/o timeout", ec};
  }
  return Error{"dial tcp " + std::string(address) + ": connect: " + ReasonText(ec), ec};
}

}  // namespace hw
