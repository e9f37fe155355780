// File time stamps, the once-a-second file poller, the TCP reachability probe, bounded
// file reads and strict JSON.
#include "engine/base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parser.hpp>
#include <cerrno>
#include <charconv>
#include <memory>

#include "engine/base/deadline.h"
#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "error.h"
#include "log/log.h"

namespace hw {

namespace asio = boost::asio;
using asio::ip::tcp;

FileTime GetFileTimestamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    boost::system::error_code ec(errno, boost::system::system_category());
    LogWarn("stat " + path + ": " + ReasonText(ec));
    return FileTime{};
  }
  return FileTime{static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
}

namespace {

asio::awaitable<void> PollLoop(std::string path, std::function<void()> reread) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  FileTime last = GetFileTimestamp(path);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec == asio::error::operation_aborted) co_return;  // the io_context is going away
    FileTime cur = GetFileTimestamp(path);
    if (!(cur == last)) reread();
    last = cur;
  }
}

// The probe's shared state: the completion handlers of the resolve and connect keep it
// alive after the caller has given up on a slow attempt.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : resolver(ex), socket(ex), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer wake;  // the caller waits on it: cancelled when finished or out of time
  bool finished = false;
  bool connected = false;

  void Finish(bool ok) {
    if (finished) return;
    finished = true;
    connected = ok;
    wake.cancel();
  }
};

}  // namespace

void StartFilePoller(const asio::any_io_executor& ex, std::string path, std::function<void()> reread) {
  asio::co_spawn(ex, PollLoop(std::move(path), std::move(reread)), asio::detached);
}

// Resolution runs on Asio's resolver thread and the connect is asynchronous, so a slow
// destination holds up only the awaiting task; the deadline covers both steps and is
// kept even when a lookup itself hangs (the late result is then dropped).
asio::awaitable<bool> IsConnect(std::string address, int seconds) {
  std::string host, port;
  SplitAddress(address, host, port);
  if (port.empty()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Probe>(ex);
  TimeBound bound(ex, seconds, [p] { p->wake.cancel(); });

  // A literal address needs no lookup: the resolver's one thread per io_context would
  // otherwise queue this probe behind a slow lookup of some other name.
  boost::system::error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  unsigned long port_num = 0;
  auto [pend, pec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (!aec && pec == std::errc() && pend == port.data() + port.size() && port_num <= 65535) {
    p->socket.async_connect(tcp::endpoint(literal, static_cast<unsigned short>(port_num)),
                            asio::bind_executor(ex, [p](const boost::system::error_code& cec) {
                              p->Finish(!cec && !p->finished);
                            }));
  } else {
    p->resolver.async_resolve(
        host, port, asio::bind_executor(ex, [p](const boost::system::error_code& ec, tcp::resolver::results_type r) {
          if (p->finished) return;
          if (ec || r.empty()) return p->Finish(false);
          asio::async_connect(p->socket, r,
                              asio::bind_executor(p->socket.get_executor(),
                                                  [p](const boost::system::error_code& cec, const tcp::endpoint&) {
                                                    p->Finish(!cec && !p->finished);
                                                  }));
        }));
  }

  co_await p->wake.async_wait(kAwait);  // Finish() or the bound
  if (!p->finished) {
    // Deadline: abandon the attempt; its handlers see finished and do nothing.
    p->finished = true;
    p->connected = false;
    p->resolver.cancel();
  }
  boost::system::error_code ignored;
  p->socket.close(ignored);
  co_return p->connected;
}

namespace {
// A list or cache file larger than this is refused rather than read into memory.
constexpr off_t kMaxFileBytes = 64 << 20;

std::string SysText(int err) { return ReasonText(boost::system::error_code(err, boost::system::system_category())); }
}  // namespace

int ReadToEnd(int fd, std::string& out, size_t max, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > max) return EFBIG;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

Result<std::string> ReadFileText(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not stall the caller in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return MakeError("open " + path + ": " + SysText(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return MakeError("read " + path + ": " + SysText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError("read " + path + ": " + (S_ISDIR(st.st_mode) ? SysText(EISDIR) : "not a regular file"));
  }
  if (st.st_size > kMaxFileBytes) {
    ::close(fd);
    return MakeError("read " + path + ": file too large");
  }
  char buf[16384];
  int err = ReadToEnd(fd, out, static_cast<size_t>(kMaxFileBytes), buf);
  ::close(fd);
  if (err == EFBIG) return MakeError("read " + path + ": file too large");
  if (err != 0) return MakeError("read " + path + ": " + SysText(err));
  return out;
}

std::optional<boost::json::value> ParseJsonText(const std::string& name, std::string_view content,
                                                std::string* error) {
  namespace json = boost::json;
  json::parse_options opts;  // strict: no comments, no trailing commas, valid UTF-8
  json::parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t used = p.write_some(content.data(), content.size(), ec);
  size_t at = used;
  if (!ec && used < content.size()) {
    // write_some stops after the value and the blanks behind it: anything left is extra.
    ec = json::error::extra_data;
  }
  if (ec) {
    if (at > content.size()) at = content.size();
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at; ++i) {
      if (content[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    if (error) {
      *error = name + ": " + ec.message() + " at line " + std::to_string(line) + ", column " + std::to_string(col);
    }
    return std::nullopt;
  }
  return p.release();
}

const char* JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace hw
