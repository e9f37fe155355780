/*
 * Takes connections off a listening socket and opens outgoing ones so that every descriptor is
 * non-blocking and close-on-exec from the call that creates it. Where the library's internals can
 * be reached, accepting runs as an operation of our own on the reactor's read queue, with the
 * listener's epoll registration switched between level- and edge-triggered. Elsewhere a plain loop
 * tries accept4 and waits for readability when the queue is empty. An accepted descriptor comes
 * back as a bare int that the caller owns until it is adopted into a socket object; dialled
 * sockets pass through the same adoption.
 */
#include "engine/io/nbsocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <cerrno>

#include "engine/io/asioreach.h"
#include "engine/base/await.h"

#if HW_ASIO_REACH
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#endif

namespace hw {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Call right after the failing system call, before anything else can overwrite errno.
error_code Errno() { return error_code(errno, boost::system::system_category()); }

}  // namespace

#if HW_ASIO_REACH

namespace {

namespace d = asio::detail;
using asioreach::EpollFd;
using asioreach::Impl;
using asioreach::ReactorOf;
using asioreach::Registered;

// A mask of 0 means epoll does not watch the descriptor, which counts as not level-triggered:
// accepts then end with plain done.
bool LevelTriggered(tcp::acceptor& a) {
  auto* st = Impl(a).reactor_data_;
  if (!st) return false;
  uint32_t reg = st->*Get(Registered{});
  return reg != 0 && (reg & EPOLLET) == 0;
}

// Does nothing for a listener without a reactor entry or already in the wanted mode, so repeated
// calls cost no system call.
void SetLevelTriggered(tcp::acceptor& a, bool level) {
  auto& impl = Impl(a);
  auto* st = impl.reactor_data_;
  if (!st) return;
  uint32_t& reg = st->*Get(Registered{});
  if (reg == 0) return;
  epoll_event ev{};
  ev.events = level ? (reg & ~uint32_t(EPOLLET)) : (reg | EPOLLET);
  if (ev.events == reg) return;
  // EPOLL_CTL_MOD replaces the user data along with the events, and the reactor finds the
  // descriptor's state through this pointer.
  ev.data.ptr = st;
  // The recorded mask changes only once the kernel has accepted the new one; LevelTriggered reads
  // it to choose how an accept ends.
  if (::epoll_ctl(ReactorOf(a).*Get(EpollFd{}), EPOLL_CTL_MOD, impl.socket_, &ev) == 0) reg = ev.events;
}

// accept4 as a reactor operation. With level-triggered readiness a success says the
// queue is done with for now: the next accept waits for the reactor instead of trying
// at once, and the reactor reports the listener again while connections still wait.
template <typename Handler, typename IoExecutor>
class Accept4Op : public d::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Accept4Op);

  Accept4Op(int listener, tcp::endpoint* peer, bool level, Handler& h, const IoExecutor& io_ex)
      : d::reactor_op(error_code(), &Accept4Op::do_perform, &Accept4Op::do_complete),
        listener_(listener),
        level_(level),
        peer_(peer),
        handler_(std::move(h)),
        work_(handler_, io_ex) {}

  // Runs on the first try and again on readiness events; not_done keeps the operation queued.
  static status do_perform(d::reactor_op* base) {
    auto* o = static_cast<Accept4Op*>(base);
    for (;;) {
      socklen_t len = static_cast<socklen_t>(o->peer_->capacity());
      int fd = ::accept4(o->listener_, o->peer_->data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        o->fd_ = fd;
        o->len_ = len;
        return o->level_ ? done_and_exhausted : done;
      }
      // A connection that died in the queue, or a network error pending on it: the next one.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = Errno();
      return done;
    }
  }

  static void do_complete(void* owner, d::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<Accept4Op*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    d::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    int fd = o->fd_;
    // A null owner means the operation is being destroyed, not completed: the handler will not
    // run, and the caller's endpoint is left alone.
    if (owner && fd >= 0) o->peer_->resize(o->len_);
    // The handler moves to the stack first, because p.reset() frees the operation that held it;
    // p.h is repointed as the memory is released through the handler's allocator.
    d::binder2<Handler, error_code, int> handler(o->handler_, o->ec_, fd);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      d::fenced_block b(d::fenced_block::half);
      w.complete(handler, handler.handler_);
    } else if (fd >= 0) {
      ::close(fd);  // accepted, but the context went away before it could be handed out
    }
  }

 private:
  int listener_;
  bool level_;
  tcp::endpoint* peer_;
  int fd_ = -1;
  socklen_t len_ = 0;
  Handler handler_;
  // Declared after handler_ because its constructor reads the handler already moved there.
  d::handler_work<Handler, IoExecutor> work_;
};

struct InitAccept4 {
  tcp::acceptor* a;
  tcp::endpoint* peer;
  template <typename Handler>
  void operator()(Handler&& h) const {
    using H = std::decay_t<Handler>;
    using Op = Accept4Op<H, asio::any_io_executor>;
    auto& impl = Impl(*a);
    auto& reactor = ReactorOf(*a);
    bool cont = boost_asio_handler_cont_helpers::is_continuation(h);
    typename Op::ptr p = {asio::detail::addressof(h), Op::ptr::allocate(h), 0};
    p.p = new (p.v) Op(impl.socket_, peer, LevelTriggered(*a), h, a->get_executor());
    // A failure here is stored in the operation's ec_ and delivered through the scheduler, not
    // from within this call.
    if (impl.socket_ != d::invalid_socket && !(impl.state_ & d::socket_ops::non_blocking) &&
        !d::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.post_immediate_completion(p.p, cont);
    } else {
      reactor.start_op(d::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, cont, true);
    }
    // The reactor owns the operation from here; without this, p's destructor would free it while
    // queued.
    p.v = p.p = 0;
  }
};

}  // namespace

void PrepareAcceptor(tcp::acceptor& a) {
  error_code ig;
  a.native_non_blocking(true, ig);
  SetLevelTriggered(a, true);
}

// Pausing selects edge-triggered, so connections left waiting do not wake the thread repeatedly;
// resuming selects level-triggered again.
void AcceptorPaused(tcp::acceptor& a, bool paused) { SetLevelTriggered(a, !paused); }

// Both references are kept as pointers in the pending operation, so acceptor and endpoint must
// outlive the await.
asio::awaitable<std::tuple<error_code, int>> AcceptFresh(tcp::acceptor& a, tcp::endpoint& peer) {
  co_return co_await asio::async_initiate<decltype(kAwait), void(error_code, int)>(InitAccept4{&a, &peer}, kAwait);
}

#else  // !HW_ASIO_REACH


void PrepareAcceptor(tcp::acceptor& a) {
  error_code ig;
  a.native_non_blocking(true, ig);
}

void AcceptorPaused(tcp::acceptor&, bool) {}

asio::awaitable<std::tuple<error_code, int>> AcceptFresh(tcp::acceptor& a, tcp::endpoint& peer) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(a.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The endpoint takes the length the kernel wrote: 16 bytes for an IPv4 peer, 28 for IPv6.
      peer.resize(len);
      co_return std::tuple{error_code(), fd};
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{Errno(), -1};
    auto [ec] = co_await a.async_wait(tcp::acceptor::wait_read, kAwait);
    if (ec) co_return std::tuple{ec, -1};
  }
}

#endif

error_code AdoptFresh(tcp::socket& s, const tcp& proto, int fd) {
  error_code ec;
  s.assign(proto, fd, ec);
  // A failed assign leaves fd with us, so it is closed here or it would leak.
  if (ec) {
    ::close(fd);
    return ec;
  }
#if HW_ASIO_REACH
  // Non-blocking since birth; and a descriptor never duplicated leaves the epoll set by
  // its close alone, so the library need not take it out first.
  auto& impl = asioreach::Impl(s);
  impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
  // With a duplicate still open, the epoll entry would survive the close and keep reporting events
  // for this socket's old state.
  impl.state_ &= ~asio::detail::socket_ops::possible_dup;
#else
  s.native_non_blocking(true, ec);
#endif
  return ec;
}

error_code OpenNonBlocking(tcp::socket& s, const tcp& proto) {
  int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto.protocol());
  if (fd < 0) return Errno();
  return AdoptFresh(s, proto, fd);
}

}  // namespace hw
