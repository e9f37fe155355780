// The upstream's reply to a CONNECT, in both readers: the forwarder's own head scan and
// the transport's parser. However the reads split the bytes, each finds the same head
// and leaves the same bytes behind it.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>

#include "engine/io/httpread.h"
#include "engine/client/proxyforward.h"
#include "fuzz.h"
#include "piecestream.h"

using namespace hw;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxReplyHead = 64 * 1024;  // as the forwarder reads it

// The forwarder's loop: pieces until the head is complete or the limit is reached.
struct ScanResult {
  size_t end = std::string::npos;
  std::string reply;
};
ScanResult Scan(std::deque<std::string> pieces) {
  ScanResult r;
  while (!pieces.empty() && r.end == std::string::npos && r.reply.size() < kMaxReplyHead) {
    std::string p = pieces.front().substr(0, kMaxReplyHead - r.reply.size());
    pieces.pop_front();
    if (p.empty()) continue;
    r.end = ConnectReplyAppend(r.reply, p);
  }
  return r;
}

struct ParseResult {
  boost::system::error_code ec;
  bool done = false;
  unsigned status = 0;
  std::string fields;
  size_t used = 0;
  std::string rest;
};
ParseResult Parse(std::deque<std::string> pieces) {
  asio::io_context ioc;
  fuzz::PieceStream s(ioc, std::move(pieces));
  ParseResult out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        bhttp::response_parser<bhttp::empty_body> p;
        p.skip(true);
        auto [ec, n] = co_await SafeReadHeader(s, buf, p);
        out.used = n;
        out.ec = ec;
        out.done = p.is_header_done();
        if (out.done) {
          out.status = p.get().result_int();
          for (auto& f : p.get()) out.fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        }
        out.rest.assign(static_cast<const char*>(buf.data().data()), buf.size());
      },
      asio::detached);
  ioc.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<size_t>(1, 5000);
  std::string bytes = in.ConsumeRemainingBytesAsString();

  ScanResult whole = Scan({bytes});
  ScanResult split = Scan(fuzz::Split(bytes, cuts));
  HW_FUZZ_CHECK(whole.end == split.end, bytes);
  if (whole.end != std::string::npos) {
    HW_FUZZ_CHECK(whole.end <= whole.reply.size() && whole.end <= kMaxReplyHead, bytes);
    std::string_view head = std::string_view(whole.reply).substr(0, whole.end);
    HW_FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"), head);
    // The first blank line: no earlier one.
    auto first = std::min(head.find("\n\n"), head.find("\n\r\n"));
    HW_FUZZ_CHECK(first + (head[first + 1] == '\n' ? 2 : 3) == whole.end, head);
    // What follows the head is the tunnel's first bytes, whatever the reads were.
    HW_FUZZ_CHECK(std::string_view(split.reply).substr(0, split.end) == head, head);
    int status = ConnectReplyStatus(whole.reply);
    HW_FUZZ_CHECK(status >= -1 && status <= 999, bytes);
    if (status >= 0) HW_FUZZ_CHECK(head.starts_with("HTTP/"), head);
  }

  ParseResult a = Parse({bytes});
  ParseResult b = Parse(fuzz::Split(bytes, cuts));
  HW_FUZZ_CHECK(a.done == b.done, bytes);
  if (a.done) {
    HW_FUZZ_CHECK(!a.ec && !b.ec, bytes);
    HW_FUZZ_CHECK(a.status == b.status && a.fields == b.fields, bytes);
    HW_FUZZ_CHECK(a.status <= 999, bytes);
    HW_FUZZ_CHECK(a.used == b.used, bytes);
    HW_FUZZ_CHECK(std::string_view(bytes).substr(a.used).starts_with(a.rest), bytes);
    HW_FUZZ_CHECK(std::string_view(bytes).substr(b.used).starts_with(b.rest), bytes);
  }
  return 0;
}
