// Reachability cache: per-address verdicts from a TCP probe, mirrored in autocache.json
// and merged back from it when the file changes.
#include "auto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "engine/base/util.h"
#include "log/log.h"
#include "text.h"

namespace hw {

namespace {

constexpr const char* kCacheFile = "autocache.json";

struct AutoState {
  std::shared_mutex mu;  // guards the map and every write of the file
  std::unordered_map<std::string, LocalAccessInfo> cache;
  AutoState() { cache.reserve(100); }
};

AutoState& State() {
  static AutoState s;
  return s;
}

std::string SysText(int err) { return ReasonText(boost::system::error_code(err, boost::system::system_category())); }

// A JSON string literal. <, > and & are escaped so the file is safe to embed in HTML;
// U+2028/U+2029 for JavaScript; a byte that isn't valid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp == 0x2028) {
        out += "\\u2028";
      } else if (cp == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      AppendHex(out, "\\u", c, 4);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Replaces autocache.json in one step: a new file beside it, then a rename over it, so
// a reader (or a crash) never meets a half-written cache and a failed write leaves the
// old file whole.
Result<void> WriteCacheFile(const std::string& content) {
  static std::atomic<unsigned> counter{0};
  // A cache file that is a symbolic link is written where the link points, so the link
  // stays in place; the new file is made beside the target for the rename.
  std::string target = kCacheFile;
  std::string dir;
  struct stat link {};
  if (::lstat(kCacheFile, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(kCacheFile, nullptr)) {
      target = real;
      std::free(real);
    } else {
      // A dangling link: the file is created where it points (relative to this directory).
      char buf[4096];
      ssize_t n = ::readlink(kCacheFile, buf, sizeof buf);
      if (n > 0 && static_cast<size_t>(n) < sizeof buf) target.assign(buf, static_cast<size_t>(n));
    }
    dir = target.substr(0, target.rfind('/') + 1);
  }
  struct stat old {};
  bool have_old = ::stat(target.c_str(), &old) == 0;
  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir + "." + kCacheFile + "." + std::to_string(::getpid()) + "." +
          std::to_string(counter.fetch_add(1)) + "." + std::to_string(rd() & 0xffff) + ".tmp";
    // 0644 reduced by the umask, as for a new file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return MakeError("open " + std::string(kCacheFile) + ": " + SysText(errno));
  auto fail = [&](const std::string& op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return MakeError(op + " " + kCacheFile + ": " + SysText(err));
  };
  if (have_old && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return MakeError("write " + std::string(kCacheFile) + ": " + SysText(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return MakeError("rename " + std::string(kCacheFile) + ": " + SysText(err));
  }
  return {};
}

// Called with the write lock held.
void syncToFile(AutoState& s) {
  std::vector<LocalAccessInfo> records;
  records.reserve(s.cache.size());
  for (const auto& [key, info] : s.cache) records.push_back(info);
  auto r = WriteCacheFile(AutoCacheSerialize(records));
  if (!r) LogError(r.error().text);
}

// Called with the write lock held (or before anything else can reach the cache).
void syncFromFile(AutoState& s) {
  auto content = ReadFileText(kCacheFile);
  if (!content) {
    LogWarn(content.error().text);
    return;
  }
  std::string err;
  auto records = AutoCacheParse(*content, &err);
  if (!err.empty()) LogError(err);
  for (const auto& rec : records) {
    auto it = s.cache.find(rec.Hostname);
    if (it != s.cache.end()) {
      if (it->second.Access != rec.Access) {
        LogInfo("update %s from %v to %v", rec.Hostname, it->second.Access, rec.Access);
      }
      it->second.Access = rec.Access;
    } else {
      s.cache.emplace(rec.Hostname, rec);
    }
  }
  LogInfo("sync %d from cache file success", records.size());
}

}  // namespace

std::string AutoCacheSerialize(const std::vector<LocalAccessInfo>& records) {
  std::string out = "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    out += "\t{\n\t\t\"hostname\": ";
    AppendJsonString(out, records[i].Hostname);
    out += ",\n\t\t\"access\": ";
    out += records[i].Access ? "true" : "false";
    out += "\n\t}";
    if (i + 1 < records.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

std::vector<LocalAccessInfo> AutoCacheParse(const std::string& content, std::string* error) {
  std::vector<LocalAccessInfo> out;
  std::string err;
  auto doc = ParseJsonText(kCacheFile, content, &err);
  if (!doc) {
    if (error) *error = err;
    return out;
  }
  if (error) error->clear();
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    if (error) *error = std::string(kCacheFile) + ": expected an array of records, got " + JsonKindName(*doc);
    return out;
  }
  const auto& arr = doc->get_array();
  out.reserve(arr.size());
  std::string first_problem;
  size_t skipped = 0;
  for (size_t i = 0; i < arr.size(); ++i) {
    const auto& v = arr[i];
    std::string problem;
    LocalAccessInfo rec;
    if (!v.is_object()) {
      problem = "element " + std::to_string(i + 1) + " is " + JsonKindName(v) + ", not a record";
    } else {
      const auto& obj = v.get_object();
      if (auto* h = obj.if_contains("hostname")) {
        if (h->is_string()) {
          rec.Hostname.assign(h->get_string());
        } else {
          problem = "element " + std::to_string(i + 1) + ": \"hostname\" is " + JsonKindName(*h) + ", not a string";
        }
      }
      if (auto* a = obj.if_contains("access"); a && problem.empty()) {
        if (a->is_bool()) {
          rec.Access = a->get_bool();
        } else {
          problem = "element " + std::to_string(i + 1) + ": \"access\" is " + JsonKindName(*a) + ", not a boolean";
        }
      }
    }
    if (!problem.empty()) {
      if (skipped++ == 0) first_problem = problem;
      continue;
    }
    out.push_back(std::move(rec));
  }
  if (skipped && error) {
    // Appended piece by piece: GCC 12 misreads the chain of + as out of bounds.
    *error = kCacheFile;
    *error += ": ";
    *error += first_problem;
    if (skipped > 1) *error += " (" + std::to_string(skipped) + " records skipped)";
    else *error += " (record skipped)";
  }
  return out;
}

void AutoInit(const boost::asio::any_io_executor& ex) {
  auto& s = State();
  {
    // Nothing else can reach the cache yet; the lock only keeps the rule simple.
    std::unique_lock lk(s.mu);
    s.cache = {};
    s.cache.reserve(100);
    syncFromFile(s);
  }
  StartFilePoller(ex, kCacheFile, [] {
    auto& st = State();
    std::unique_lock lk(st.mu);
    syncFromFile(st);
  });
}

boost::asio::awaitable<bool> AutoCheck(std::string address) {
  auto& s = State();
  {
    std::shared_lock lk(s.mu);
    auto it = s.cache.find(address);
    if (it != s.cache.end()) co_return it->second.Access;
  }
  // No lock while probing: a slow destination holds up only this request.
  bool ok = co_await IsConnect(address, 3);
  // A probe cut short because the request itself was cancelled is no verdict.
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) co_return ok;
  std::unique_lock lk(s.mu);
  s.cache[address] = LocalAccessInfo{address, ok};
  syncToFile(s);
  co_return ok;
}

void AutoCheckUpdate(const std::string& address, bool access) {
  auto& s = State();
  {
    std::shared_lock lk(s.mu);
    auto it = s.cache.find(address);
    if (it != s.cache.end() && it->second.Access == access) return;
  }
  std::unique_lock lk(s.mu);
  s.cache[address] = LocalAccessInfo{address, access};
  syncToFile(s);
}

std::vector<LocalAccessInfo> AutoSnapshotForTest() {
  auto& s = State();
  std::shared_lock lk(s.mu);
  std::vector<LocalAccessInfo> out;
  for (const auto& [k, v] : s.cache) out.push_back(v);
  return out;
}

void AutoSyncFromFileForTest() {
  auto& s = State();
  std::unique_lock lk(s.mu);
  syncFromFile(s);
}

}  // namespace hw
