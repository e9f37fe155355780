// Entry point: start-up in its fixed order, the mode table, the wait for a signal and
// the shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auto.h"
#include "domain.h"
#include "engine/access.h"
#include "engine/auth.h"
#include "engine/iopool.h"
#include "engine/localforward.h"
#include "engine/proxyforward.h"
#include "engine/stat.h"
#include "engine/tls.h"
#include "instance.h"
#include "log.h"
#include "notify.h"
#include "options.h"
#include "text.h"
#include "version.h"

namespace asio = boost::asio;

namespace hw {
namespace {

void WriteStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Start-up errors end the process at once: worker threads are running, so no
// destructors run behind their backs.
[[noreturn]] void Abort(const std::string& message) {
  LogFlush();
  WriteStderr(message + "\n");
  std::_Exit(2);
}

// Under load the process runs out of descriptors long before anything else.
void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Started with 0, 1 or 2 closed, the first descriptor opened would take that number and the
// status line or an abort message would be written into an event fd, a socket or the log.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

Result<std::unique_ptr<Access>> LocalAccessInit(IoPool& pool, const Options& opt, const ParsedAddress& addr,
                                                const std::optional<AuthInfo>& auth) {
  auto access = NewHttpsAccess(pool, addr.address, opt.timeout, addr.scheme == "https", opt.cert_file,
                               opt.key_file, opt.proxy_protocol);
  if (!access) {
    LogError(access.error().text);
    return access.error();
  }
  if (auth) (*access)->AuthHandlerSet(MakeCredentialCheck(*auth));
  return access;
}

Result<std::unique_ptr<Forward>> RemoteForwardInit(const Options& opt, const ParsedAddress& addr,
                                                   const std::optional<AuthInfo>& auth) {
  auto fwd = NewHttpProxyForward(addr.address, opt.timeout, auth, addr.scheme == "https", opt.cert_file,
                                 opt.key_file);
  if (!fwd) LogError(fwd.error().text);
  return fwd;
}

// Forward selectors. They take their arguments by value: the coroutine frame must not
// refer to the handler object or the caller's strings.
asio::awaitable<Forward*> SelectFixed(Forward* fwd) { co_return fwd; }

asio::awaitable<Forward*> SelectDomain(std::string address, Forward* direct, Forward* upstream) {
  if (DomainCheck(address)) {
    LogInfo("%s auto forward to remote proxy", address);
    co_return upstream;
  }
  co_return direct;
}

asio::awaitable<Forward*> SelectAuto(std::string address, Forward* direct, Forward* upstream) {
  bool reachable = co_await AutoCheck(address);
  if (reachable) {
    LogInfo("%s auto forward to local network", address);
    co_return direct;
  }
  LogInfo("%s auto forward to remote proxy", address);
  co_return upstream;
}

int Run(int argc, char** argv) {
  KeepStandardDescriptors();
  // Process initialisation: these come before the command line is looked at.
  SetVersion(kVersion);
  InstanceId();
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  IoPool pool;
  pool.Start();
  AuthSweeperStart(pool.Main().get_executor());
  StartStatusTask();

  // 1-2. The command line.
  ParseOutcome parsed = ParseOptions(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status >= 0) {
    WriteStderr(parsed.err);
    std::_Exit(parsed.exit_status);
  }
  const Options opt = parsed.options;
  if (opt.help) {
    WriteStderr(UsageText(argc > 0 ? argv[0] : ""));
    std::_Exit(0);
  }

  // 3. Logging.
  LogInit(opt.logfile);

  // 4-6. The front end; it serves from here on.
  auto local = parseAddress(opt.local_address);
  if (!local) Abort(local.error().text);
  auto local_auth = parseAuth(opt.local_auth);
  if (!local_auth) Abort(local_auth.error().text);
  // A TLS listener and a TLS upstream without certificate files each need a generated
  // key pair: make both side by side, key generation being the slow part of start-up.
  if (opt.cert_file.empty() || opt.key_file.empty()) {
    int generated = local->scheme == "https" ? 1 : 0;
    if (Lower(opt.mode) != "local") {
      auto remote = parseAddress(opt.remote_address);
      if (remote && remote->scheme == "https") ++generated;
    }
    if (generated == 2) PrefetchCertificates(2);
  }
  auto access_r = LocalAccessInit(pool, opt, *local, *local_auth);
  if (!access_r) Abort(access_r.error().text);
  std::unique_ptr<Access> access = std::move(*access_r);

  // 7. The direct forwarder handed out by the selectors.
  std::unique_ptr<Forward> direct = NewLocalForward(pool.Main().get_executor(), opt.timeout);

  // 8. The upstream, for every mode but local and before the mode is examined.
  const std::string mode = Lower(opt.mode);
  std::unique_ptr<Forward> upstream;
  if (mode != "local") {
    auto remote = parseAddress(opt.remote_address);
    if (!remote) Abort(remote.error().text);
    auto remote_auth = parseAuth(opt.remote_auth);
    if (!remote_auth) Abort(remote_auth.error().text);
    auto fwd = RemoteForwardInit(opt, *remote, *remote_auth);
    if (!fwd) Abort(fwd.error().text);
    upstream = std::move(*fwd);
  }

  // 9. The mode table.
  Forward* d = direct.get();
  Forward* u = upstream.get();
  const auto ex = pool.Main().get_executor();
  if (mode == "local") {
    access->ForwardHandlerSet([d](const std::string&, const ClientRequest&) { return SelectFixed(d); });
  } else if (mode == "proxy") {
    access->ForwardHandlerSet([u](const std::string&, const ClientRequest&) { return SelectFixed(u); });
  } else if (mode == "domain") {
    DomainInit(ex, opt.domain);
    access->ForwardHandlerSet(
        [d, u](const std::string& address, const ClientRequest&) { return SelectDomain(address, d, u); });
  } else if (mode == "auto") {
    AutoInit(ex);
    access->ForwardHandlerSet(
        [d, u](const std::string& address, const ClientRequest&) { return SelectAuto(address, d, u); });
    access->ForwardUpdateHandlerSet([d, u](const std::string& address, Forward* failed) {
      if (failed == d) AutoCheckUpdate(address, false);
      if (failed == u) AutoCheckUpdate(address, true);
    });
  } else {
    Abort("running mode(" + opt.mode + ") not support");
  }

  // 10-11. Signals are taken over before the banner, so that a signal sent as soon as
  // the banner shows starts the shutdown. Later signals stay queued in the set unheard.
  asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
  std::promise<int> got;
  auto got_fut = got.get_future();
  signals.async_wait([&got](const boost::system::error_code& ec, int signo) {
    got.set_value(ec ? SIGTERM : signo);
  });
  LogInfo("hopwarden %s instance %s running mode %s success", kVersion, InstanceId(), opt.mode);
  NotifyReady();

  // 12-14. Shutdown.
  const int signo = got_fut.get();
  NotifyStopping();
  LogInfo("recv signal %s, ready to exit", signo == SIGINT ? "interrupt" : "terminated");
  (void)access->Shutdown();
  // Close hands its work to the forwarder's own executor and waits for it, so it runs
  // here, off the pool.
  direct->Close();
  if (upstream) upstream->Close();
  LogFlush();
  std::fflush(nullptr);
  // Worker threads still run the process-wide tasks; end without tearing them down.
  std::_Exit(255);
}

}  // namespace
}  // namespace hw

int main(int argc, char** argv) { return hw::Run(argc, argv); }
