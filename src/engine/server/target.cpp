/*
 * Splits an HTTP request target into the parts of a RequestUrl and reports which of three forms it
 * had. CONNECT is decided first, then a leading slash; what remains must be a full URL with a
 * scheme.
 */
#include "engine/server/target.h"

#include "engine/base/hostport.h"
#include "text.h"

namespace hw {

bool ParseTarget(bool is_connect, std::string_view target, RequestUrl& url, TargetForm& form) {
  // The session reuses one url for successive requests, so old parts must go first; a false return
  // can still leave some parts filled.
  url.scheme.clear();
  url.host.clear();
  url.port.clear();
  url.path_query.clear();
  url.user.clear();
  url.has_user = false;
  if (target.empty()) return false;
  if (is_connect) {
    form = TargetForm::kAuthority;
    return ParseHostPort(target, url.host, url.port);
  }
  if (target.front() == '/') {
    form = TargetForm::kOrigin;
    url.path_query.assign(target.data(), target.size());
    return true;
  }
  // scheme "://" authority [ "/" path ] [ "?" query ] [ "#" fragment ]
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return false;
  while (i < target.size() &&
         (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' || target[i] == '-' ||
          target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  auto scheme = target.substr(0, i);
  auto rest = target.substr(i + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // substr(npos) would throw, so a target that ends with its authority gets an empty tail.
  auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last '@' splits: "a:b@c@host" gives user "a" and authority "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto user = info.substr(0, info.find(':'));
    url.user.assign(user.data(), user.size());
    url.has_user = true;
    authority = authority.substr(at + 1);
  }
  if (!ParseHostPort(authority, url.host, url.port)) return false;
  url.scheme.reserve(scheme.size());
  for (char c : scheme) url.scheme.push_back(LowerChar(c));
  // The fragment is dropped: "?q#f" becomes "?q", stored below as "/?q".
  tail = tail.substr(0, tail.find('#'));
  // path_query is empty here; push_back because GCC 12 misreads `= "/"` as an overflow.
  if (tail.empty() || tail.front() == '?') url.path_query.push_back('/');
  url.path_query.append(tail.data(), tail.size());
  form = TargetForm::kAbsolute;
  return true;
}

}  // namespace hw
