// Reachability cache and autocache.json.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace hw {

struct LocalAccessInfo {
  std::string Hostname;
  bool Access = false;
};

void AutoInit(const boost::asio::any_io_executor& ex);
// true: directly. Probes a new address (3 s) without holding a lock or a thread.
boost::asio::awaitable<bool> AutoCheck(std::string address);
void AutoCheckUpdate(const std::string& address, bool access);

// The written form of autocache.json (tabs, member order, escapes, no final newline).
std::string AutoCacheSerialize(const std::vector<LocalAccessInfo>& records);
// Parses autocache.json content: the records yielded and the parser's error text (empty when fine).
std::vector<LocalAccessInfo> AutoCacheParse(const std::string& content, std::string* error);

// For tests: the cache's records, and one merge of autocache.json (as the poller does).
std::vector<LocalAccessInfo> AutoSnapshotForTest();
void AutoSyncFromFileForTest();

}  // namespace hw
