// The process-wide logger: message rule, line format, console or file output.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"

namespace hw {

enum class LogLevel : int { kError = 3, kWarning = 4, kInfo = 6 };

// One argument in its natural form (%v); %s and %d use the same text.
struct LogArg {
  std::string text;
  LogArg(std::string_view s) : text(s) {}
  LogArg(const char* s) : text(s ? s : "") {}
  LogArg(const std::string& s) : text(s) {}
  LogArg(bool b) : text(b ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogArg(T v) : text(std::to_string(v)) {}
  LogArg(const Error& e) : text(e.text) {}
  LogArg(const std::vector<std::string>& list);
};

// Applies the message rule: no arguments -> unchanged; "%" without "%%" -> printf-style;
// otherwise " %v" appended per argument.
std::string FormatMessage(std::string_view msg, const std::vector<LogArg>& args);

// Chooses the one output: the file when name is non-empty, else the console. Called once.
void LogInit(const std::string& file_name);

void LogWrite(LogLevel level, std::string_view msg, std::vector<LogArg> args);

template <class... A>
void LogError(std::string_view msg, const A&... a) { LogWrite(LogLevel::kError, msg, {LogArg(a)...}); }
template <class... A>
void LogWarn(std::string_view msg, const A&... a) { LogWrite(LogLevel::kWarning, msg, {LogArg(a)...}); }
template <class... A>
void LogInfo(std::string_view msg, const A&... a) { LogWrite(LogLevel::kInfo, msg, {LogArg(a)...}); }

}  // namespace hw
