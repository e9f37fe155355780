// Traffic counters and the one-line status shown every second.
#pragma once
#include <cstdint>
#include <string>

namespace hw {

// Two independent atomic additions; no lock, no allocation.
void StatUpdate(std::int64_t session_delta, std::int64_t byte_delta);
void SetVersion(const std::string& version);
std::int64_t StatSessions();
std::int64_t StatBytes();
// The byte counter with a unit: "%.2f GB", "%.2f MB", "%.2f KB" or "%.f B".
std::string display_size();
std::string display_size(std::int64_t bytes);
// Starts the status task: every second a 62-byte blanking write, then the status line.
// It runs on a thread of its own: a blocked standard output stalls nothing else.
void StartStatusTask();

}  // namespace hw
