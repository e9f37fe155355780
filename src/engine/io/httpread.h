// Reading HTTP messages through a Beast parser without letting the parser throw on a
// worker thread. The parser's field storage holds at most 64 KiB per name or value and
// throws beyond that; Beast's own read operations let such an exception escape the event
// loop. These feed the parser ourselves and turn any throw into header_limit.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <exception>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "engine/base/await.h"
#include "engine/io/reactorop.h"

namespace hw {

template <bool isRequest>
size_t SafePut(boost::beast::http::basic_parser<isRequest>& p, boost::asio::const_buffer b,
               boost::system::error_code& ec) {
  try {
    return p.put(b, ec);
  } catch (const std::exception&) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
}

// One read-and-parse step, as boost::beast::http::async_read_some: parses what is
// buffered, reads once when the parser needs more. Gives (error, bytes consumed).
// stuck(buf), when given, judges the bytes the parser left waiting for more: an error
// it gives ends the step instead of another read.
template <class Stream, bool isRequest, class Stuck = std::nullptr_t>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> SafeReadSome(
    Stream& s, boost::beast::flat_buffer& buf, boost::beast::http::basic_parser<isRequest>& p,
    Stuck stuck = nullptr) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  size_t total = 0;
  bool read_first = buf.size() == 0;
  for (;;) {
    if (!read_first) {
      size_t used = SafePut(p, buf.data(), ec);
      total += used;
      buf.consume(used);
      if (ec != bhttp::error::need_more) co_return std::make_tuple(ec, total);
      if constexpr (!std::is_null_pointer_v<Stuck>) {
        if (auto bad = stuck(buf)) co_return std::make_tuple(bad, total);
      }
      ec = {};
    }
    read_first = false;
    size_t room = buf.max_size() - buf.size();
    size_t want = std::min<size_t>(std::max<size_t>(512, buf.capacity() - buf.size()), 65536);
    want = std::min(want, room);
    if (want == 0) co_return std::make_tuple(boost::system::error_code(boost::beast::http::error::buffer_overflow), total);
    auto [rec, n] = co_await reactorop::AsyncReadSome(s, buf.prepare(want), kAwait);
    buf.commit(n);
    if (rec == boost::asio::error::eof) {
      if (p.got_some()) {
        boost::system::error_code eec;
        try {
          p.put_eof(eec);
        } catch (const std::exception&) {
          eec = bhttp::error::header_limit;
        }
        co_return std::make_tuple(eec, total);
      }
      co_return std::make_tuple(boost::system::error_code(bhttp::error::end_of_stream), total);
    }
    if (rec) co_return std::make_tuple(rec, total);
  }
}

// Reads until the header is complete, as boost::beast::http::async_read_header.
template <class Stream, bool isRequest>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> SafeReadHeader(
    Stream& s, boost::beast::flat_buffer& buf, boost::beast::http::basic_parser<isRequest>& p) {
  size_t total = 0;
  while (!p.is_header_done()) {
    auto [ec, n] = co_await SafeReadSome(s, buf, p);
    total += n;
    if (ec) co_return std::make_tuple(ec, total);
  }
  co_return std::make_tuple(boost::system::error_code(), total);
}

}  // namespace hw
