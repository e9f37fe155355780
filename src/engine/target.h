// Request targets and Host values as the HTTP server reads them.
#pragma once
#include <string>
#include <string_view>

#include "engine/forward.h"

namespace hw {

// host[:port] with host a name, an IPv4 address or a bracketed IPv6 literal and port
// 1-65535. Brackets stay on host; port is empty when absent.
bool ParseHostPort(std::string_view text, std::string& host, std::string& port);

// Decimal digits only, 1-65535.
bool ValidPortNumber(std::string_view p);

enum class TargetForm { kOrigin, kAbsolute, kAuthority };
// The request target: authority-form for CONNECT, absolute-form or origin-form otherwise.
// A password in the user info is dropped. False: refuse the request with 400.
bool ParseTarget(bool is_connect, std::string_view target, RequestUrl& url, TargetForm& form);

}  // namespace hw
