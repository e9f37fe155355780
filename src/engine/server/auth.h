// Client credentials: the Basic header parser, the check, and the login lease table.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "authinfo.h"

namespace hw {

// From the first Proxy-Authorization value: six characters skipped, standard Base64
// with padding, exactly two colon pieces.
std::optional<AuthInfo> AuthInfoParse(std::string_view header_value);
// The lease key of a client: its IP without port or brackets.
std::string LeaseKey(std::string_view remote_address);
bool AuthCache(const std::string& key);
void AuthLogin(const std::string& key);
// The check bound to the configured credentials: logs "auth request %v", then
// "auth success" or "auth fail"; compares in constant time.
std::function<bool(const std::optional<AuthInfo>&)> MakeCredentialCheck(const AuthInfo& configured);
// Removes leases strictly older than max_age, logging each; now on the monotonic clock.
void AuthSweep(std::chrono::steady_clock::time_point now,
               std::chrono::seconds max_age = std::chrono::seconds(3600));
// Starts the sweeper: a sweep at once, then every 60 seconds.
void AuthSweeperStart(const boost::asio::any_io_executor& ex);
// Client addresses holding a login lease now.
size_t AuthLeaseCount();
size_t AuthLeaseCountForTest();
void AuthResetForTest();

}  // namespace hw
