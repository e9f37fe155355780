// Minimal logger: message rule, time header, coloured console, appending file.
// Rotation and removal of old files live in the full file output.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace hw {

LogArg::LogArg(const std::vector<std::string>& list) {
  text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ' ';
    text += list[i];
  }
  text += ']';
}

namespace {
std::string Printf(std::string_view fmt, const std::vector<LogArg>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char v = fmt[i + 1];
    if (v == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (v == 's' || v == 'd' || v == 'v' || v == 'q') {
      ++i;
      if (ai < args.size()) {
        out += args[ai++].text;
      } else {
        out += "%!";
        out += v;
        out += "(MISSING)";
      }
      continue;
    }
    out += c;
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}
}  // namespace

std::string FormatMessage(std::string_view msg, const std::vector<LogArg>& args) {
  if (args.empty()) return std::string(msg);
  if (msg.find('%') != std::string_view::npos && msg.find("%%") == std::string_view::npos) {
    return Printf(msg, args);
  }
  std::string fmt(msg);
  for (size_t i = 0; i < args.size(); ++i) fmt += " %v";
  return Printf(fmt, args);
}

namespace {
std::mutex g_mu;
bool g_console = true;
int g_fd = -1;

const char* Tag(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "[E]";
    case LogLevel::kWarning: return "[W]";
    default: return "[I]";
  }
}
const char* Colour(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "1;31";
    case LogLevel::kWarning: return "1;33";
    default: return "1;34";
  }
}
std::string Header() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}
}  // namespace

void LogInit(const std::string& file_name) {
  std::lock_guard lk(g_mu);
  if (file_name.empty()) {
    g_console = true;
    return;
  }
  g_console = false;
  std::error_code ec;
  auto parent = std::filesystem::path(file_name).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  g_fd = ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (g_fd < 0) {
    std::fprintf(stderr, "logger: can't open log file %s\n", file_name.c_str());
    return;
  }
  ::fchmod(g_fd, 0660);
}

void LogWrite(LogLevel level, std::string_view msg, std::vector<LogArg> args) {
  std::string line = Header();
  if (g_console) {
    line += "\x1b[";
    line += Colour(level);
    line += 'm';
    line += Tag(level);
    line += "\x1b[0m";
  } else {
    line += Tag(level);
  }
  line += "  ";
  line += FormatMessage(msg, args);
  line += '\n';
  std::lock_guard lk(g_mu);
  int fd = g_console ? 1 : g_fd;
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  }
}

}  // namespace hw
