#include "engine/base/requesturl.h"

#include "text.h"

namespace hw {

std::string RequestUrl::String() const {
  std::string s;
  if (!scheme.empty()) {
    s.reserve(scheme.size() + host.size() + port.size() + path_query.size() + user.size() + 5);
    s.append(scheme).append("://");
    if (has_user) s.append(user).push_back('@');
    s.append(HostPort());
  } else if (!host.empty()) {
    s.append("//").append(HostPort());
  }
  s.append(path_query);
  return s;
}

std::string Address(const RequestUrl& url) {
  std::string hp = url.HostPort();
  if (hp.find(':') != std::string::npos) return hp;
  bool https = url.scheme.size() == 5 && IEquals(url.scheme, "https");
  hp.append(https ? ":443" : ":80");
  return hp;
}

}  // namespace hw
