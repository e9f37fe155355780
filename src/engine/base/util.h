// Helpers of the routing policies: file time stamps and polling, the reachability
// probe, bounded file reads and strict JSON.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace hw {

// A file's modification time (seconds, nanoseconds); zero when its status can't be read
// (then the error's text is logged at warning level).
struct FileTime {
  long long sec = 0;
  long long nsec = 0;
  bool operator==(const FileTime&) const = default;
};
FileTime GetFileTimestamp(const std::string& path);

// The file poller: every second compares the time stamp with the last one and runs
// reread when it changed. Runs for the life of the process.
void StartFilePoller(const boost::asio::any_io_executor& ex, std::string path, std::function<void()> reread);

// A TCP connect to address (host:port) within seconds, resolution included; closed at once.
boost::asio::awaitable<bool> IsConnect(std::string address, int seconds);

// Reads fd to its end, appending to out through buf; more than max bytes in all is EFBIG,
// and out never holds more than max. Gives 0 or the errno of the failure; fd stays open.
int ReadToEnd(int fd, std::string& out, size_t max, std::span<char> buf);

// The whole content of a (bounded) file. Errors read "open P: no such file or directory",
// "read P: is a directory".
Result<std::string> ReadFileText(const std::string& path);

// "null", "a number", "an object" ... for error texts about JSON content.
const char* JsonKindName(const boost::json::value& v);
// One JSON text (no comments, no trailing commas, valid UTF-8, nothing after it). On
// failure: none, and *error = "NAME: <reason> at line L, column C".
std::optional<boost::json::value> ParseJsonText(const std::string& name, std::string_view content,
                                                std::string* error);

}  // namespace hw
