// Unit-test helper: all log output of a test binary goes to one file; each test reads
// what it added.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/files.h"

namespace hw::test {

class LogCapture {
 public:
  LogCapture() { start_ = Text().size(); }
  static const std::string& Path() {
    static const std::string path = [] {
      auto p = std::filesystem::temp_directory_path() /
               (std::string(program_invocation_short_name) + "_" + std::to_string(::getpid()) + ".log");
      std::filesystem::remove(p);
      LogInit(p.string());
      return p.string();
    }();
    return path;
  }
  std::string New() const { return Text().substr(start_); }
  // Waits (bounded) for a line matching re among the new ones.
  bool WaitFor(const std::string& re, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::regex r(re);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::regex_search(New(), r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static std::string Text() { return ReadAll(Path()); }
  size_t start_;
};

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace hw::test
