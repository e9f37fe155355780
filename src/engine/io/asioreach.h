// The library internals the engine reaches to save system calls (reactorop.h, nbsocket):
// a socket's implementation and per-descriptor reactor state (its registration, the events
// of its last report), the service's start step.
// Their layout is that of this one library version; any other version builds the plain
// paths (HW_ASIO_REACH 0), which cost the calls these exist to save.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cstdint>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP)
#define HW_ASIO_REACH 1
#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace hw::asioreach {

namespace d = boost::asio::detail;
using tcp = boost::asio::ip::tcp;
using Service = d::reactive_socket_service<tcp>;
using SocketImpl = Service::implementation_type;
using State = d::epoll_reactor::descriptor_state;
using AcceptorImpl = d::io_object_impl<Service, boost::asio::any_io_executor>;

// Private members, reached the one way the language allows: an explicit instantiation may
// name them. Each use is checked against this version's declarations at compile time.
template <typename Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type Get(Tag) { return M; }
};
struct TryFirst {  // whether the reactor tries an operation before any event
  using type = bool (State::*)[d::epoll_reactor::max_ops];
  friend type Get(TryFirst);
};
struct Lock {
  using type = d::conditionally_enabled_mutex State::*;
  friend type Get(Lock);
};
struct Registered {  // the events the descriptor is registered for
  using type = uint32_t State::*;
  friend type Get(Registered);
};
struct TaskResult {  // a descriptor's ready events, as the reactor's last wait gave them
  using type = unsigned int d::scheduler_operation::*;
  friend type Get(TaskResult);
};
struct EpollFd {
  using type = int d::epoll_reactor::*;
  friend type Get(EpollFd);
};
struct AcceptorImplOf {
  using type = AcceptorImpl boost::asio::basic_socket_acceptor<tcp, boost::asio::any_io_executor>::*;
  friend type Get(AcceptorImplOf);
};
template struct Reach<TryFirst, &State::try_speculative_>;
template struct Reach<Lock, &State::mutex_>;
template struct Reach<Registered, &State::registered_events_>;
template struct Reach<TaskResult, &d::scheduler_operation::task_result_>;
template struct Reach<EpollFd, &d::epoll_reactor::epoll_fd_>;
template struct Reach<AcceptorImplOf, &boost::asio::basic_socket_acceptor<tcp, boost::asio::any_io_executor>::impl_>;

// A socket's implementation and the service's start step are protected: a derived class may
// name them.
struct SocketAccess : tcp::socket {
  static auto& Object(tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};
struct ServiceAccess : Service {
  // Starts op on the reactor (non-blocking mode set first if need be), tried at once unless
  // the reactor knows better.
  static void Start(Service& svc, SocketImpl& impl, int op_type, d::reactor_op* op, bool is_continuation) {
    (svc.*(&ServiceAccess::start_op))(impl, op_type, op, is_continuation, true, false);
  }
};

inline SocketImpl& Impl(tcp::socket& s) { return SocketAccess::Object(s).get_implementation(); }
inline SocketImpl& Impl(tcp::acceptor& a) { return (a.*Get(AcceptorImplOf{})).get_implementation(); }

inline d::epoll_reactor& ReactorOf(tcp::acceptor& a) {
  return boost::asio::use_service<d::epoll_reactor>(
      boost::asio::query(a.get_executor(), boost::asio::execution::context));
}

// The reactor's note for reads of s (see TryFirst), under its lock.
inline void SetTryFirstRead(tcp::socket& s, bool v) {
  State* st = Impl(s).reactor_data_;
  if (st == nullptr) return;
  d::conditionally_enabled_mutex::scoped_lock lock(st->*Get(Lock{}));
  (st->*Get(TryFirst{}))[d::reactor::read_op] = v;
}
inline bool TryFirstRead(tcp::socket& s) {
  State* st = Impl(s).reactor_data_;
  if (st == nullptr) return true;
  d::conditionally_enabled_mutex::scoped_lock lock(st->*Get(Lock{}));
  return (st->*Get(TryFirst{}))[d::reactor::read_op];
}

// The events the reactor's last wait reported for st (all of them since the previous
// wait, if it had not yet run them); written on the reactor's thread, which is the only
// one that calls this. The state derives from the operation privately: only a C-style
// cast may name that base.
inline uint32_t LastEvents(State* st) {
  auto* op = (d::scheduler_operation*)st;  // NOLINT(google-readability-casting)
  return op->*Get(TaskResult{});
}

// Whether a read that came back short leaves nothing behind it, not even the peer's end:
// the descriptor's events tell hang-ups, and its last ones told none. Bytes or an end that
// come later make an event of their own (edge-triggered, re-armed by each arrival).
inline bool Drained(State* st) {
  if (st == nullptr) return false;
  constexpr uint32_t kEnd = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  return (st->*Get(Registered{}) & EPOLLRDHUP) != 0 && (LastEvents(st) & kEnd) == 0;
}

// Adds EPOLLRDHUP to s's registration (once). A modified registration reports what is ready
// at once, so no read needs to try first until that report has come.
inline void WatchHangUp(tcp::socket& s) {
  auto& impl = Impl(s);
  State* st = impl.reactor_data_;
  if (st == nullptr) return;
  d::conditionally_enabled_mutex::scoped_lock lock(st->*Get(Lock{}));
  uint32_t& reg = st->*Get(Registered{});
  if (reg == 0 || (reg & EPOLLRDHUP) != 0) return;
  auto& reactor = boost::asio::use_service<d::epoll_reactor>(
      boost::asio::query(s.get_executor(), boost::asio::execution::context));
  epoll_event ev{};
  ev.events = reg | EPOLLRDHUP;
  ev.data.ptr = st;
  if (::epoll_ctl(reactor.*Get(EpollFd{}), EPOLL_CTL_MOD, impl.socket_, &ev) != 0) return;
  reg = ev.events;
  (st->*Get(TryFirst{}))[d::reactor::read_op] = false;
}

}  // namespace hw::asioreach
#else
#define HW_ASIO_REACH 0
#endif
