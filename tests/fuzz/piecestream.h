// A read-only stream that hands out given pieces, one per read (at most what the buffer
// holds), then end of stream: lets a target choose where the reads split the bytes.
#pragma once
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <string>
#include <vector>

namespace hw::fuzz {

class PieceStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  PieceStream(boost::asio::io_context& ioc, std::deque<std::string> pieces)
      : ex_(ioc.get_executor()), pieces_(std::move(pieces)) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, Buffers b) {
          boost::system::error_code ec;
          size_t n = 0;
          while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
          if (pieces_.empty()) {
            ec = boost::asio::error::eof;
          } else {
            auto& p = pieces_.front();
            n = boost::asio::buffer_copy(b, boost::asio::buffer(p));
            p.erase(0, n);
          }
          auto ex = boost::asio::get_associated_executor(handler, ex_);
          boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, b);
  }

 private:
  executor_type ex_;
  std::deque<std::string> pieces_;
};

// bytes cut into pieces of the sizes in cuts, the rest in one last piece.
inline std::deque<std::string> Split(const std::string& bytes, const std::vector<size_t>& cuts) {
  std::deque<std::string> out;
  size_t at = 0;
  for (size_t c : cuts) {
    if (at >= bytes.size()) break;
    out.push_back(bytes.substr(at, c));
    at += c;
  }
  if (at < bytes.size()) out.push_back(bytes.substr(at));
  return out;
}

}  // namespace hw::fuzz
