// A byte stream for tunnels: plain TCP or TLS, with the peer's address kept after close.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace hw {

class TunnelEnd;

// The other end of the waits started with Conn::WaitThen. Each pending wait holds it (counts
// it), and it is deleted when the last holder lets go: it outlives every call it gets, also
// when the scheduler is torn down with waits still pending.
class WaitTarget {
 public:
  virtual void WaitEnded(int tag, boost::system::error_code ec) = 0;
  void Hold() { ++holds_; }
  void Drop() {
    if (--holds_ == 0) delete this;
  }

 protected:
  virtual ~WaitTarget() = default;

 private:
  int holds_ = 0;
};

struct IoResult {
  boost::system::error_code ec;
  size_t n = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Delivers pending bytes first, then reads from the stream. EOF: ec == asio::error::eof.
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<IoResult> WriteSome(boost::asio::const_buffer b) = 0;
  // Reads what is there without waiting: pending bytes, then the stream;
  // asio::error::would_block when nothing is.
  virtual IoResult TryReadSome(boost::asio::mutable_buffer b) = 0;
  // Idempotent; a pending operation then ends with an error.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Descriptor of a plain TCP connection (for zero-copy pumps), else -1.
  virtual int PlainFd() const { return -1; }
  // Readiness wait; for TLS, reading means decrypted bytes (or the stream's end) are there.
  virtual boost::asio::awaitable<boost::system::error_code> Wait(boost::asio::socket_base::wait_type w) = 0;
  // The wait to read right after a read of this stream found nothing, with nothing waited
  // for since: it needs no first try.
  virtual boost::asio::awaitable<boost::system::error_code> WaitMore() {
    return Wait(boost::asio::socket_base::wait_read);
  }
  // A request was just written whole: its answer arrives from now on, with its own event, so
  // the first read of it waits for that instead of trying at once. Ignored when a write had
  // to wait for room since the last call (events may have been taken in meanwhile).
  virtual void ExpectAnswer() {}
  // This side is about to sit idle: give back per-connection buffers that nothing needs now.
  virtual void Trim() {}
  // The waits above as callbacks, for a tunnel that keeps no coroutine frame while idle:
  // kRead as WaitMore, kWrite as Wait(wait_write), kYield one turn through the scheduler.
  // t->WaitEnded(tag, ec) is called from the scheduler, never from within this call. False
  // where the stream has no such form (only plain TCP has it).
  enum class Then { kRead, kWrite, kYield };
  virtual bool WaitThen(Then what, WaitTarget* t, int tag) { return false; }
  // Bytes a ReadSome can deliver without touching the network (pending, decrypted TLS data).
  virtual size_t Buffered() const { return pending.size(); }
  const std::string& RemoteAddress() const { return remote_; }
  // Bytes already received from this peer (behind a request or reply head), delivered
  // before anything read from the stream.
  std::string pending;
  // Set on a client connection handed to a tunnel: the tunnel's books.
  std::unique_ptr<TunnelEnd> on_end;

 protected:
  std::string remote_;
};

using ConnPtr = std::unique_ptr<Conn>;

// Told when the tunnel of a taken-over client connection ends, with the bytes each way.
class TunnelEnd {
 public:
  virtual ~TunnelEnd() = default;
  virtual void Closed(std::int64_t to_client, std::int64_t from_client) = 0;
};

// remote: the peer's address as "ip:port" ("[v6]:port").
ConnPtr MakeTcpConn(boost::asio::ip::tcp::socket s, std::string remote);
// Writes all of b with repeated writes (an empty b makes one write); the first error, or
// none. *written, when given, grows by what the connection accepted.
boost::asio::awaitable<boost::system::error_code> WriteFull(Conn& c, boost::asio::const_buffer b,
                                                           std::int64_t* written = nullptr);

}  // namespace hw
