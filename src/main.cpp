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
#include "engine/front/access.h"
#include "engine/server/accesslog.h"
#include "engine/server/auth.h"
#include "engine/base/iopool.h"
#include "engine/client/localforward.h"
#include "engine/ops/metricsserver.h"
#include "engine/client/proxyforward.h"
#include "engine/base/stat.h"
#include "engine/tls/tls.h"
#include "instance.h"
#include "log/log.h"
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
                                 opt.key_file, opt.remote_optimistic_connect, opt.remote_http2);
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

// Process initialisation: these come before the command line is looked at.
void InitProcess() {
  SetVersion(kVersion);
  InstanceId();
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  // A hang-up asks for a reload; until its handler is in place it is ignored, never fatal.
  ::signal(SIGHUP, SIG_IGN);
}

// The workers and the process-wide tasks on the main one.
void StartWorkers(IoPool& pool) {
  pool.Start();
  AuthSweeperStart(pool.Main().get_executor());
  StartStatusTask();
}

// The options, or the end of the process for a bad command line or -help.
Options ParseCommandLine(int argc, char** argv) {
  ParseOutcome parsed = ParseOptions(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status >= 0) {
    WriteStderr(parsed.err);
    std::_Exit(parsed.exit_status);
  }
  if (parsed.options.help) {
    WriteStderr(UsageText(argc > 0 ? argv[0] : ""));
    std::_Exit(0);
  }
  return parsed.options;
}

// The access log and the metrics endpoint, each off unless asked for.
std::unique_ptr<MetricsServer> StartOperations(IoPool& pool, const Options& opt) {
  if (auto err = AccessLogInit(opt.access_log, static_cast<int64_t>(opt.logfile_total) << 20)) {
    Abort("can't open access log file " + QuoteText(opt.access_log) + ": " + *err);
  }
  if (opt.metrics_address.empty()) return nullptr;
  auto addr = parseAddress(opt.metrics_address);
  if (!addr) Abort(addr.error().text);
  if (addr->scheme != "http") Abort("metrics address " + QuoteText(opt.metrics_address) + ": the scheme must be http");
  auto srv = StartMetricsServer(pool.Main(), addr->address);
  if (!srv) {
    LogError(srv.error().text);
    Abort(srv.error().text);
  }
  LogInfo("metrics http start success, %s", (*srv)->LocalAddress());
  return std::move(*srv);
}

// SIGHUP: the log files are opened again at their names (after a rotation tool moved
// them) and the domain list is read again; the process goes on serving.
void AwaitHangup(asio::signal_set& hup, bool domain_mode) {
  hup.async_wait([&hup, domain_mode](const boost::system::error_code& ec, int) {
    if (ec) return;
    LogReopen();
    AccessLogReopen();
    if (domain_mode) DomainReload();
    LogInfo(domain_mode ? "recv signal hangup, log files reopened, domain list re-read"
                        : "recv signal hangup, log files reopened");
    AwaitHangup(hup, domain_mode);
  });
}

// The credentials of -NAME or -NAME-file; a file others may read is named in a warning.
std::optional<AuthInfo> AuthOption(const std::string& value, const std::string& file, const std::string& name) {
  std::string warning;
  auto auth = authFromOptions(value, file, name, &warning);
  if (!auth) Abort(auth.error().text);
  if (!warning.empty()) LogWarn(warning);
  return std::move(*auth);
}

// The listener, serving from here on.
std::unique_ptr<Access> StartFrontEnd(IoPool& pool, const Options& opt) {
  auto local = parseAddress(opt.local_address);
  if (!local) Abort(local.error().text);
  auto local_auth = AuthOption(opt.local_auth, opt.local_auth_file, "local-auth");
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
  auto access_r = LocalAccessInit(pool, opt, *local, local_auth);
  if (!access_r) Abort(access_r.error().text);
  return std::move(*access_r);
}

// The upstream proxy's forwarder; every mode but local has one.
std::unique_ptr<Forward> StartUpstream(const Options& opt) {
  auto remote = parseAddress(opt.remote_address);
  if (!remote) Abort(remote.error().text);
  auto remote_auth = AuthOption(opt.remote_auth, opt.remote_auth_file, "remote-auth");
  // Kept (the link may be trusted), but never silently.
  if (remote_auth && remote->scheme != "https") {
    LogWarn("remote proxy %s is plain http: the -remote-auth credentials cross the network readable by anyone "
            "on the path; use an https upstream",
            remote->address);
  }
  auto fwd = RemoteForwardInit(opt, *remote, remote_auth);
  if (!fwd) Abort(fwd.error().text);
  return std::move(*fwd);
}

// Which forwarder each request goes to, by mode.
void SetModeTable(Access& access, const std::string& mode, const Options& opt, const asio::any_io_executor& ex,
                  Forward* d, Forward* u) {
  if (mode == "local") {
    access.ForwardHandlerSet([d](const std::string&, const ClientRequest&) { return SelectFixed(d); });
  } else if (mode == "proxy") {
    access.ForwardHandlerSet([u](const std::string&, const ClientRequest&) { return SelectFixed(u); });
  } else if (mode == "domain") {
    DomainInit(ex, opt.domain);
    access.ForwardHandlerSet(
        [d, u](const std::string& address, const ClientRequest&) { return SelectDomain(address, d, u); });
  } else if (mode == "auto") {
    AutoInit(ex);
    access.ForwardHandlerSet(
        [d, u](const std::string& address, const ClientRequest&) { return SelectAuto(address, d, u); });
    access.ForwardUpdateHandlerSet([d, u](const std::string& address, Forward* failed) {
      if (failed == d) AutoCheckUpdate(address, false);
      if (failed == u) AutoCheckUpdate(address, true);
    });
  } else {
    Abort("running mode(" + opt.mode + ") not support");
  }
}

// Signals are taken over (in signals) before the banner, so that a signal sent as soon as
// the banner shows starts the shutdown. Later signals stay queued in the set unheard, so
// it lives on until the process ends. Returns the signal that came.
int AnnounceAndWait(asio::signal_set& signals, const Options& opt) {
  std::promise<int> got;
  auto got_fut = got.get_future();
  signals.async_wait([&got](const boost::system::error_code& ec, int signo) {
    got.set_value(ec ? SIGTERM : signo);
  });
  LogInfo("hopwarden %s instance %s running mode %s success", kVersion, InstanceId(), opt.mode);
  NotifyReady();
  return got_fut.get();
}

int Run(int argc, char** argv) {
  KeepStandardDescriptors();
  InitProcess();
  IoPool pool;
  StartWorkers(pool);

  // 1-2. The command line.
  const Options opt = ParseCommandLine(argc, argv);

  // 3. Logging.
  if (opt.logfile_total < 0) Abort("invalid -logfile-total " + std::to_string(opt.logfile_total) +
                                   ": a size in MiB, 0 for no limit");
  LogInit(opt.logfile, static_cast<int64_t>(opt.logfile_total) << 20);

  std::unique_ptr<MetricsServer> metrics = StartOperations(pool, opt);

  // 4-6. The front end.
  std::unique_ptr<Access> access = StartFrontEnd(pool, opt);

  // 7. The direct forwarder handed out by the selectors.
  std::unique_ptr<Forward> direct = NewLocalForward(pool.Main().get_executor(), opt.timeout);

  // 8. The upstream, before the mode is examined.
  const std::string mode = Lower(opt.mode);
  std::unique_ptr<Forward> upstream;
  if (mode != "local") upstream = StartUpstream(opt);

  // 9. The mode table.
  SetModeTable(*access, mode, opt, pool.Main().get_executor(), direct.get(), upstream.get());

  asio::signal_set hangup(pool.Main(), SIGHUP);
  AwaitHangup(hangup, mode == "domain");

  // 10-11. The banner, then the wait for a signal.
  asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
  const int signo = AnnounceAndWait(signals, opt);

  // 12-14. Shutdown.
  NotifyStopping();
  LogInfo("recv signal %s, ready to exit", signo == SIGINT ? "interrupt" : "terminated");
  (void)access->Shutdown();
  // Close hands its work to the forwarder's own executor and waits for it, so it runs
  // here, off the pool.
  direct->Close();
  if (upstream) upstream->Close();
  AccessLogFlush();
  LogFlush();
  std::fflush(nullptr);
  // Worker threads still run the process-wide tasks; end without tearing them down.
  std::_Exit(255);
}

}  // namespace
}  // namespace hw

int main(int argc, char** argv) { return hw::Run(argc, argv); }
