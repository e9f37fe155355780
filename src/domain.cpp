// Domain list routing: the pattern list from the list file, the per-address route
// cache and the poller that re-reads the file when it changes.
#include "domain.h"

#include <boost/json/value.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "engine/base/util.h"
#include "log/log.h"

namespace hw {

namespace {

struct DomainState {
  std::shared_mutex mu;  // guards patterns and routes together
  // An empty pattern equals only an empty host, and routeMatch then stores an empty route, which
  // reads as no match. These placeholders therefore send nothing upstream.
  std::vector<std::string> patterns = std::vector<std::string>(100);
  std::unordered_map<std::string, std::string> routes;  // address -> matched pattern or ""
  DomainState() { routes.reserve(100); }
};

DomainState& State() {
  static DomainState s;
  return s;
}

// Called with the write lock held.
std::string routeMatch(DomainState& s, const std::string& address) {
  // The cache key is the whole address, but only the host is matched: example.com:80 and
  // example.com:443 get an entry each.
  std::string host = domainGet(address);
  for (const auto& pattern : s.patterns) {
    if (domainMatch(host, pattern)) {
      s.routes[address] = pattern;
      LogInfo("route address %s match to domain %s", address, pattern);
      return pattern;
    }
  }
  LogInfo("route address %s no match", address);
  s.routes[address] = std::string();
  return std::string();
}

}  // namespace

std::string domainGet(std::string_view address) {
  auto colon = address.find(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

bool domainMatch(std::string_view host, std::string_view pattern) {
  auto first = pattern.find('*');
  if (first == std::string_view::npos) return host == pattern;
  auto second = pattern.find('*', first + 1);
  if (second != std::string_view::npos) {
    return host.find(pattern.substr(first + 1, second - first - 1)) != std::string_view::npos;
  }
  std::string_view suffix = pattern.substr(first + 1);
  if (first == 0) return host.ends_with(suffix);
  // One inner or trailing star: a prefix and a suffix that must not overlap.
  std::string_view prefix = pattern.substr(0, first);
  // The length test stops one stretch of host from serving as both ends: ab*ba needs four
  // characters, so aba fails although it starts with ab and ends with ba.
  return host.size() >= prefix.size() + suffix.size() && host.starts_with(prefix) && host.ends_with(suffix);
}

bool domainFromFile(const std::string& path) {
  auto& s = State();
  std::unique_lock lk(s.mu);
  auto content = ReadFileText(path);
  if (!content) {
    LogWarn(content.error().text);
    return false;
  }
  std::string err;
  auto doc = ParseJsonText(path, *content, &err);
  if (!doc) {
    LogWarn(err);
    return false;
  }
  std::vector<std::string> list;
  if (doc->is_array()) {
    const auto& arr = doc->get_array();
    list.reserve(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      if (!arr[i].is_string()) {
        LogWarn(path + ": expected an array of strings, element " + std::to_string(i + 1) + " is " +
                JsonKindName(arr[i]));
        return false;
      }
      list.emplace_back(arr[i].get_string());
    }
  } else if (!doc->is_null()) {
    LogWarn(path + ": expected an array of strings, got " + JsonKindName(*doc));
    return false;
  }
  // Reached with a complete list, or an empty one for JSON null; each failure above returns with
  // the old patterns and routes intact. The cached routes came from the old patterns, so both are
  // replaced under one lock.
  s.patterns = std::move(list);
  s.routes = {};
  s.routes.reserve(100);
  LogInfo("sync %d from domain file success", s.patterns.size());
  return true;
}

namespace {
std::mutex g_path_mu;
std::string g_path;  // the list file of DomainInit; empty before it
}  // namespace

void DomainReload() {
  std::string path;
  {
    std::lock_guard lk(g_path_mu);
    path = g_path;
  }
  if (!path.empty()) domainFromFile(path);
}

void DomainInit(const boost::asio::any_io_executor& ex, const std::string& path) {
  {
    std::lock_guard lk(g_path_mu);
    g_path = path;
  }
  {
    auto& s = State();
    std::unique_lock lk(s.mu);
    s.patterns.assign(100, std::string());
    s.routes = {};
    s.routes.reserve(100);
  }
  domainFromFile(path);
  StartFilePoller(ex, path, [path] { domainFromFile(path); });
}

bool DomainCheck(const std::string& address) {
  auto& s = State();
  {
    std::shared_lock lk(s.mu);
    auto it = s.routes.find(address);
    if (it != s.routes.end()) return !it->second.empty();
  }
  // Between the two locks the list may have been reloaded or the address added. routeMatch works
  // from the current patterns and overwrites the entry.
  std::unique_lock lk(s.mu);
  return !routeMatch(s, address).empty();
}

}  // namespace hw
