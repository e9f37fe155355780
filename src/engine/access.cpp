// Temporary: links while the front end is written.
#include "engine/access.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace hw {

std::string RequestUrl::String() const {
  std::string s;
  if (!scheme.empty()) s = scheme + "://";
  else if (path_query.empty()) s = "//";
  if (!scheme.empty() && has_user) s += user + "@";
  if (!scheme.empty() || path_query.empty()) s += HostPort();
  s += path_query;
  return s;
}

std::string Address(const RequestUrl& url) {
  std::string hp = url.HostPort();
  if (hp.find(':') != std::string::npos) return hp;
  return hp + (url.scheme == "https" ? ":443" : ":80");
}

const std::string& InstanceId() {
  static const std::string id = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    std::mt19937_64 g(static_cast<std::uint64_t>(ns));
    std::uint64_t a = g() >> 33, b = g() >> 1, c = g() >> 33;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llX-%016llX-%08llX", (unsigned long long)a, (unsigned long long)b,
                  (unsigned long long)c);
    return std::string(buf);
  }();
  return id;
}

Result<std::unique_ptr<Access>> NewHttpsAccess(IoPool&, const std::string&, int, bool, const std::string&,
                                               const std::string&) {
  return MakeError("not implemented");
}

}  // namespace hw
