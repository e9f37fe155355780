// Request targets as the HTTP server reads them (Host values: ParseHostPort in hostport.h).
#pragma once
#include <string>
#include <string_view>

#include "engine/base/requesturl.h"

namespace hw {

enum class TargetForm { kOrigin, kAbsolute, kAuthority };
// The request target: authority-form for CONNECT, absolute-form or origin-form otherwise.
// A password in the user info is dropped. False: refuse the request with 400.
bool ParseTarget(bool is_connect, std::string_view target, RequestUrl& url, TargetForm& form);

}  // namespace hw
