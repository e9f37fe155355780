#include "engine/base/requesturl.h"

#include "text.h"

namespace hw {

std::string RequestUrl::String() const {
  std::string s;
  StringInto(s);
  return s;
}

void RequestUrl::StringInto(std::string& s) const {
  s.clear();
  s.reserve(scheme.size() + host.size() + port.size() + path_query.size() + user.size() + 6);
  if (!scheme.empty()) {
    s.append(scheme).append("://");
    if (has_user) s.append(user).push_back('@');
  } else if (!host.empty()) {
    s.append("//");
  }
  if (!scheme.empty() || !host.empty()) {
    s.append(host);
    if (!port.empty()) s.append(":").append(port);
  }
  s.append(path_query);
}

std::string Address(const RequestUrl& url) {
  std::string hp = url.HostPort();
  if (hp.find(':') != std::string::npos) return hp;
  bool https = url.scheme.size() == 5 && IEquals(url.scheme, "https");
  hp.append(https ? ":443" : ":80");
  return hp;
}

}  // namespace hw
