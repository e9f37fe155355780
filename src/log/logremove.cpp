// Removal of the log's old rotated files: by age below its directory, and the oldest
// ones past the bound on their total size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "log/logshared.h"

namespace hw::logshared {

namespace fs = std::filesystem;

namespace {

// Removes files below the log file's directory that look like this log's rotated files and
// have not been modified for seven days. Failures are ignored.
void removeWalk(const fs::path& dir, const std::string& prefix, const std::string& ext, TimePoint cutoff,
                int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < 256) removeWalk(p, prefix, ext, cutoff, depth + 1);
      continue;
    }
    std::string name = p.filename().string();
    if (name.size() < prefix.size() || name.size() < ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    TimePoint mtime = TimePoint(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    ::unlink(p.c_str());
  }
}

// The directory the log file name lives in, through links.
fs::path logDir(const std::string& name) {
  fs::path p(name);
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) p = real;
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void removeOldFiles(const std::string& name, const std::string& base, const std::string& ext) {
  const fs::path dir = logDir(name);
  std::string prefix = fs::path(base).filename().string();
  TimePoint cutoff = now() - std::chrono::hours(7 * 24);
  removeWalk(dir, prefix, ext, cutoff, 0);
}

namespace {

// "BASE.YYYY-MM-DD.NNN" + ext: a name this log's rotations give.
bool isRotatedName(std::string_view name, std::string_view prefix, std::string_view ext) {
  constexpr std::string_view kShape = ".dddd-dd-dd.ddd";
  if (name.size() != prefix.size() + kShape.size() + ext.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view mid = name.substr(prefix.size(), kShape.size());
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = mid[i] >= '0' && mid[i] <= '9';
    if (kShape[i] == 'd' ? !digit : mid[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// Removes the oldest rotated files of this log, in its own directory, until they take at
// most budget bytes together (the newest one aside). The open file is never touched.
// budget 0: no bound.
void pruneRotated(const std::string& name, const std::string& base, const std::string& ext, int64_t budget) {
  if (budget <= 0) return;
  const fs::path dir = logDir(name);
  const std::string prefix = fs::path(base).filename().string();
  struct Rotated {
    struct timespec mtime;
    std::string path;
    int64_t size;
  };
  std::vector<Rotated> files;
  int64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string elem = it->path().filename().string();
    if (!isRotatedName(elem, prefix, ext)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Rotated{st.st_mtim, it->path().string(), static_cast<int64_t>(st.st_size)});
    sum += st.st_size;
  }
  // Oldest first; a name holds its date and number, so it breaks ties in order.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  // The newest stays: a file exceeds its size by up to one line, which must not cost it.
  for (size_t i = 0; i + 1 < files.size() && sum > budget; ++i) {
    if (::unlink(files[i].path.c_str()) == 0 || errno == ENOENT) sum -= files[i].size;
  }
}

}  // namespace hw::logshared
