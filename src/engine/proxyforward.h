// The upstream proxy forwarder.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "engine/forward.h"

namespace hw {

Result<std::unique_ptr<Forward>> NewHttpProxyForward(const std::string& address, int timeout,
                                                     const std::optional<AuthInfo>& auth, bool tls,
                                                     const std::string& cert_file,
                                                     const std::string& key_file);

// Escapes every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string EscapeUserInfo(std::string_view s);
// headerCoder: values joined by single blanks.
std::string headerCoder(const std::vector<std::string>& values);

}  // namespace hw
