// Blocks recycled per thread, and the message fields built on them: a request head and an
// answer head parsed again on a thread take nothing more from the heap.
#include "engine/base/recycle.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/fields.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_news{0};

}  // namespace

// Counts the heap allocations of this test binary while g_counting is set.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace hw {
namespace {

namespace r = recycle;

// Gives back whatever this thread keeps, so each case starts from an empty cache.
void Drain() {
  std::vector<std::pair<void*, std::size_t>> held;
  for (std::size_t sz = 64; sz <= r::kLargest; sz *= 2) {
    for (;;) {
      std::size_t before = r::KeptBytes();
      void* p = r::Take(sz);
      held.emplace_back(p, sz);
      if (r::KeptBytes() == before) break;  // came from the heap: none of this size left
    }
  }
  for (auto& [p, sz] : held) ::operator delete(p);
}

class Recycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!r::Caching()) GTEST_SKIP() << "sanitizer build: blocks go straight to the heap";
    Drain();
  }
};

TEST_F(Recycle, BlockComesBackForItsClassOnly) {
  struct Case {
    std::size_t given, asked;
    bool same;
  } cases[] = {
      {100, 128, true},   // same class
      {100, 65, true},
      {100, 64, false},   // a smaller class gets none of the larger blocks
      {100, 129, false},  // a larger class neither
      {1000, 1024, true},
      {1000, 200, false},
  };
  for (auto& c : cases) {
    void* p = r::Take(c.given);
    r::Give(p, c.given);
    void* q = r::Take(c.asked);
    EXPECT_EQ(p == q, c.same) << c.given << " then " << c.asked;
    r::Give(q, c.asked);
    Drain();
  }
}

TEST_F(Recycle, LargeBlocksAndTheCapGoToTheHeap) {
  void* big = r::Take(r::kLargest + 1);
  r::Give(big, r::kLargest + 1);
  EXPECT_EQ(r::KeptBytes(), 0u);
  std::vector<void*> v;
  for (std::size_t i = 0; i < 2 * r::kKeepPerClass / 64; ++i) v.push_back(r::Take(64));
  for (void* p : v) r::Give(p, 64);
  EXPECT_EQ(r::KeptBytes(), r::kKeepPerClass);
  Drain();
}

TEST_F(Recycle, BlockFreedOnAnotherThreadStaysThere) {
  void* p = r::Take(300);
  std::size_t kept_there = 0, kept_after = 0;
  std::thread t([&] {
    r::Give(p, 300);
    kept_there = r::KeptBytes();
  });
  t.join();
  kept_after = r::KeptBytes();
  EXPECT_EQ(kept_there, 512u);
  EXPECT_EQ(kept_after, 0u);
}

constexpr std::string_view kRequest =
    "GET http://example.test/a/long/path/to/something?with=query HTTP/1.1\r\n"
    "Host: example.test\r\nUser-Agent: a client of some length/1.0\r\nAccept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n";
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nServer: origin/1.0\r\nDate: Sat, 03 Jan 2027 12:00:00 GMT\r\n"
    "Content-Type: text/plain\r\nContent-Length: 0\r\nLast-Modified: Sat, 03 Jan 2027 11:00:00 GMT\r\n"
    "Connection: keep-alive\r\nETag: \"6560b1b4-400\"\r\nAccept-Ranges: bytes\r\n\r\n";

// As the server and the transport do: parse, move the head out, add a field, let it go.
void OneExchange(std::string& seen) {
  boost::beast::error_code ec;
  bhttp::request_parser<bhttp::buffer_body, FieldAlloc> rp;
  rp.put(boost::asio::buffer(kRequest.data(), kRequest.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  RequestHead req = std::move(static_cast<RequestHead&>(rp.get()));
  req.insert("X-Added", "value");
  bhttp::response_parser<bhttp::buffer_body, FieldAlloc> ap;
  ap.put(boost::asio::buffer(kAnswer.data(), kAnswer.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  ResponseHead resp = std::move(static_cast<ResponseHead&>(ap.get()));
  resp.erase(bhttp::field::connection);
  seen.clear();
  for (auto& f : req) seen.append(f.name_string()).append(":").append(f.value()).append("|");
  for (auto& f : resp) seen.append(f.name_string()).append(":").append(f.value()).append("|");
}

TEST_F(Recycle, SecondExchangeOfAThreadAllocatesNoFields) {
  std::string seen;
  seen.reserve(1024);
  OneExchange(seen);
  g_news = 0;
  g_counting = true;
  OneExchange(seen);
  g_counting = false;
  EXPECT_EQ(g_news.load(), 0);
  // Order, spelling and duplicates as they came.
  EXPECT_EQ(seen,
            "Host:example.test|User-Agent:a client of some length/1.0|Accept:*/*|"
            "Accept-Language:en-GB,en;q=0.9|X-Dup:1|x-dup:2|X-Added:value|"
            "Server:origin/1.0|Date:Sat, 03 Jan 2027 12:00:00 GMT|Content-Type:text/plain|Content-Length:0|"
            "Last-Modified:Sat, 03 Jan 2027 11:00:00 GMT|ETag:\"6560b1b4-400\"|Accept-Ranges:bytes|");
}

}  // namespace
}  // namespace hw
