// The origin's answer as the transport reads it: the head through the parser, interim
// answers skipped, then the body in pieces with the chunk line and trailer limits.
// Properties: however the reads split the bytes, the same head, the same verdict on the
// body and, when it completes, the same body and trailers; a body never yields more bytes
// than came in, nor more than the piece asked for; a chunk line or trailer section beyond
// its limit never completes.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "engine/origin/originconn.h"
#include "fuzz.h"
#include "piecestream.h"

using namespace hw;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

struct Outcome {
  bool head = false;  // a final head was read
  unsigned status = 0;
  std::string fields;
  bool body_done = false;  // the body came to its end
  bool body_failed = false;
  std::string body;
  std::string trailers;

  bool operator==(const Outcome&) const = default;
};

std::string Show(const Fields& f) {
  std::string s;
  for (auto& x : f) s += std::string(x.name_string()) + ": " + std::string(x.value()) + "\n";
  return s;
}

Outcome Read(std::deque<std::string> pieces, bool head_req, size_t piece, size_t in_bytes) {
  asio::io_context ioc;
  fuzz::PieceStream s(ioc, std::move(pieces));
  Outcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        AnswerReader r(buf);
        for (;;) {
          auto& p = r.NewParser(head_req);
          auto [ec, n] = co_await SafeReadHeader(s, buf, p);
          (void)n;
          if (ec) co_return;
          int st = p.get().result_int();
          if (st >= 100 && st < 200 && st != 101) continue;
          break;
        }
        auto& p = r.Parser();
        out.head = true;
        out.status = p.get().result_int();
        out.fields = Show(p.get());
        // As the transport does: the head's fields go, what the parser adds later are trailers.
        static_cast<Fields&>(p.get()).clear();
        std::vector<char> b(piece);
        while (!p.is_done()) {
          p.get().body().data = b.data();
          p.get().body().size = b.size();
          p.get().body().more = true;
          auto [ec, n] = co_await r.ReadBody(s, buf);
          (void)n;
          size_t got = b.size() - p.get().body().size;
          HW_FUZZ_CHECK(got <= b.size(), out.fields);
          out.body.append(b.data(), got);
          if (ec && ec != bhttp::error::need_buffer) {
            out.body_failed = true;
            co_return;
          }
        }
        out.body_done = true;
        out.trailers = Show(p.get());
      },
      asio::detached);
  ioc.run();
  HW_FUZZ_CHECK(out.body.size() <= in_bytes, out.fields);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  FuzzedDataProvider in(data, size);
  const bool head_req = in.ConsumeBool();
  const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 70000);
  std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<size_t>(1, 5000);
  std::string bytes = in.ConsumeRemainingBytesAsString();

  Outcome whole = Read({bytes}, head_req, piece, bytes.size());
  Outcome split = Read(fuzz::Split(bytes, cuts), head_req, piece, bytes.size());
  // A body that fails may have given a different amount before it did.
  if (whole.body_failed && split.body_failed) whole.body.clear(), split.body.clear();
  HW_FUZZ_CHECK(whole == split, bytes);
  if (whole.body_done) {
    // What came whole was within the limits: no trailer line ran beyond the section's.
    HW_FUZZ_CHECK(whole.trailers.size() <= 64 * 1024, whole.trailers);
  }
  return 0;
}
