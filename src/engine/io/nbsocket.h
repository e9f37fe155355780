// Sockets born non-blocking (socket and accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC), handed
// to the library so that it spends no system call of its own on them: no FIONBIO before
// the first asynchronous operation, no EPOLL_CTL_DEL before the close.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tuple>

namespace hw {

// Opens s (closed, on its executor) as a non-blocking stream socket of proto's family.
boost::system::error_code OpenNonBlocking(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& proto);

// Gives s (closed, on the executor that is to serve it) the descriptor fd: non-blocking
// since birth and never duplicated. On an error fd is closed.
boost::system::error_code AdoptFresh(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& proto, int fd);

// Readies a listening acceptor for AcceptFresh; once, on the acceptor's own thread,
// before the first accept. Its readiness turns level-triggered where the library allows:
// an accept then ends on a success alone, without the try that fails with EAGAIN.
void PrepareAcceptor(boost::asio::ip::tcp::acceptor& a);

// While an accept loop stops taking connections (a back-off), level-triggered readiness
// would wake the thread again and again: off (false) for the pause, on (true) after it.
void AcceptorPaused(boost::asio::ip::tcp::acceptor& a, bool paused);

// One connection: its descriptor (non-blocking, close-on-exec) and its peer, or an error.
boost::asio::awaitable<std::tuple<boost::system::error_code, int>> AcceptFresh(boost::asio::ip::tcp::acceptor& a,
                                                                              boost::asio::ip::tcp::endpoint& peer);

}  // namespace hw
