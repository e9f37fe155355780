// Socket operations run by the library's reactor under rules of our own for when to try
// the system call before waiting.
//
// Boost 1.81's reactor tries a read at once unless the previous one returned nothing, and its
// readiness wait re-arms the descriptor (epoll_ctl) every time. Here: a readiness wait that
// never re-arms; a wait or read right after one that found nothing that tries nothing first;
// once a request has gone out whole, a first read of its answer that waits for the event
// instead of trying a socket that cannot hold the answer yet; a read after a short one that
// waits for the event where the descriptor reports hang-ups; and a head's first read tried
// in place. They sit on the reactor's per-descriptor queues: cancel, close and per-operation
// cancellation behave as for the library's own operations.
#pragma once
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/io/asioreach.h"
#include "engine/base/await.h"

#if HW_ASIO_REACH
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#endif

namespace hw::reactorop {

namespace asio = boost::asio;

#if HW_ASIO_REACH
namespace detail = boost::asio::detail;

// Per-operation cancellation, as the library's own socket operations do it.
class Cancellation {
 public:
  Cancellation(detail::reactor* r, detail::reactor::per_descriptor_data* d, int fd, int op_type)
      : reactor_(r), data_(d), fd_(fd), op_type_(op_type) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, op_type_, this);
  }

 private:
  detail::reactor* reactor_;
  detail::reactor::per_descriptor_data* data_;
  int fd_;
  int op_type_;
};

// Set while an operation is being started on this thread: a perform that runs then is the
// reactor's first try, before any readiness event (an event's perform may run on another
// thread at the same moment, which sees false).
inline thread_local bool t_starting = false;

// Perform(op, speculative) runs the non-blocking call.
template <class Perform, class Handler, class IoExecutor>
class Op : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(Perform perform, Handler& handler, const IoExecutor& io_ex)
      : detail::reactor_op(boost::system::error_code(), &Op::DoPerform, &Op::DoComplete),
        perform_(std::move(perform)),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

 private:
  static detail::reactor_op::status DoPerform(detail::reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    return o->perform_(*o, t_starting);
  }

  static void DoComplete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<Op*>(base);
    ptr p = {detail::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                            o->bytes_transferred_);
    p.h = detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Perform perform_;
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

template <class Perform, class Token>
auto Start(asio::ip::tcp::socket& s, int op_type, Perform perform, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s, op_type](auto handler, Perform perform) {
        using Handler = std::decay_t<decltype(handler)>;
        using IoExecutor = asio::ip::tcp::socket::executor_type;
        using OpType = Op<Perform, Handler, IoExecutor>;
        auto& io = asioreach::SocketAccess::Object(s);
        auto& impl = io.get_implementation();
        auto& svc = io.get_service();
        bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename OpType::ptr p = {detail::addressof(handler), OpType::ptr::allocate(handler), 0};
        p.p = new (p.v) OpType(std::move(perform), handler, io.get_executor());
        if (slot.is_connected()) {
          auto& reactor = asio::use_service<detail::reactor>(svc.context());
          p.p->cancellation_key_ =
              &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
        }
        t_starting = true;
        asioreach::ServiceAccess::Start(svc, impl, op_type, p.p, cont);
        t_starting = false;
        p.v = p.p = 0;  // the reactor owns it now
      },
      token, std::move(perform));
}
#endif

// A receive. A short one drains the socket, but says nothing of the peer's end by itself:
// a FIN may sit right behind the bytes, reported with the same event, with no further
// event to come. Where the descriptor's events tell hang-ups (WatchHangUp), a short read
// whose last event told none marks the socket drained: the next read waits for the event
// that whatever comes next (bytes or the end) brings, instead of trying first.
// found_empty: a receive on this thread just found nothing, so the first try is skipped.
struct Recv {
  int fd;
  asio::mutable_buffer b;
  bool found_empty = false;
#if HW_ASIO_REACH
  asioreach::State* st = nullptr;
#endif
  template <class O>
  auto operator()(O& o, bool speculative) const {
    using S = typename O::status;
    if (speculative && found_empty) return S::not_done;
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        o.ec_ = {};
        o.bytes_transferred_ = static_cast<std::size_t>(n);
#if HW_ASIO_REACH
        if (static_cast<std::size_t>(n) < b.size() && asioreach::Drained(st)) return S::done_and_exhausted;
#endif
        return S::done;
      }
      o.bytes_transferred_ = 0;
      if (n == 0) {
        o.ec_ = asio::error::eof;
        return S::done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return S::not_done;
      o.ec_ = boost::system::error_code(errno, boost::system::system_category());
      return S::done;
    }
  }
};

// Readiness to read without re-arming the descriptor: tried at start with a one-byte peek
// (skipped when the reactor knows nothing can be there, or when found_empty: a read on this
// thread just found nothing, so whatever comes next brings its own event), free once an
// event came.
struct WaitRead {
  int fd;
  bool found_empty = false;
  template <class O>
  auto operator()(O& o, bool speculative) const {
    using S = typename O::status;
    o.ec_ = {};
    o.bytes_transferred_ = 0;
    if (!speculative) return S::done;
    if (found_empty) return S::not_done;
    char c;
    for (;;) {
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return S::done;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return S::not_done;
      return S::done;  // the read that follows reports the error
    }
  }
};

// s just sent a request whole, without waiting: whatever answers it arrives from now on and
// brings its own event, so the first read waits for that instead of trying at once. Bytes
// the peer sent before (none, from a server that speaks when asked) are read with the
// answer's first event.
inline void ExpectAnswer(asio::ip::tcp::socket& s) {
#if HW_ASIO_REACH
  if (s.is_open()) asioreach::SetTryFirstRead(s, false);
#else
  (void)s;
#endif
}

// From now on s's readiness events tell whether the peer hung up (EPOLLRDHUP), so that a
// short read can mark it drained (see Recv). One EPOLL_CTL_MOD on the first call; the change
// reports at once, as an event, whatever is already waiting, so the next read needs no
// first try either: a later head of a kept-alive connection calls this in place of the
// read that would find nothing.
inline void WatchHangUp(asio::ip::tcp::socket& s) {
#if HW_ASIO_REACH
  if (s.is_open()) asioreach::WatchHangUp(s);
#else
  (void)s;
#endif
}

// One receive on s, tried right here when the reactor would try it too (its bytes then need
// no round through the scheduler); otherwise, or when it finds nothing, queued for the event.
// Meant for the first read of a head: a stream of body reads would never let the thread's
// other connections run.
inline asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadNow(asio::ip::tcp::socket& s,
                                                                                    asio::mutable_buffer b) {
#if HW_ASIO_REACH
  if (b.size() > 0 && s.is_open()) {
    bool try_first = asioreach::TryFirstRead(s);
    struct Direct {
      enum status { not_done, done, done_and_exhausted };
      boost::system::error_code ec_;
      std::size_t bytes_transferred_ = 0;
    } d;
    Recv r{s.native_handle(), b, false, asioreach::Impl(s).reactor_data_};
    if (try_first) {
      auto st = r(d, true);
      if (st == Direct::done_and_exhausted) asioreach::SetTryFirstRead(s, false);
      if (st != Direct::not_done) co_return std::make_tuple(d.ec_, d.bytes_transferred_);
    }
    r.found_empty = try_first;
    co_return co_await Start(s, detail::reactor::read_op, r, kAwait);
  }
#endif
  co_return co_await s.async_read_some(b, kAwait);
}
template <class Stream>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadNow(Stream& s, asio::mutable_buffer b) {
  co_return co_await s.async_read_some(b, kAwait);
}

// One receive on s (see Recv); other streams read as the library does.
template <class Token>
auto AsyncReadSome(asio::ip::tcp::socket& s, asio::mutable_buffer b, Token&& token) {
#if HW_ASIO_REACH
  if (b.size() > 0 && s.is_open())
    return Start(s, detail::reactor::read_op, Recv{s.native_handle(), b, false, asioreach::Impl(s).reactor_data_},
                 std::forward<Token>(token));
#endif
  return s.async_read_some(b, std::forward<Token>(token));
}
template <class Stream, class Buffers, class Token>
auto AsyncReadSome(Stream& s, const Buffers& b, Token&& token) {
  return s.async_read_some(b, std::forward<Token>(token));
}

// Completes (error, 0) once s is readable. found_empty: see WaitRead.
template <class Token>
auto AsyncWaitRead(asio::ip::tcp::socket& s, bool found_empty, Token&& token) {
#if HW_ASIO_REACH
  if (s.is_open())
    return Start(s, detail::reactor::read_op, WaitRead{s.native_handle(), found_empty}, std::forward<Token>(token));
#else
  (void)found_empty;
#endif
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s](auto handler) {
        s.async_wait(asio::socket_base::wait_read, [h = std::move(handler)](boost::system::error_code ec) mutable {
          std::move(h)(ec, std::size_t{0});
        });
      },
      token);
}

}  // namespace hw::reactorop
