#include "engine/origin/gzip.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace hw {

namespace asio = boost::asio;

namespace {

constexpr size_t kInSize = 16 * 1024;

class GzipReader : public BodyReader {
 public:
  explicit GzipReader(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!ok_) co_return MakeError("gzip: cannot initialise inflate");
    if (ended_) co_return size_t{0};
    if (buf.size() == 0) co_return size_t{0};
    if (in_.empty()) in_.resize(kInSize);
    for (;;) {
      if (z_.avail_in == 0) {
        if (inner_eof_) {
          // An empty body is an empty answer, not a broken stream.
          if (z_.total_in == 0 && fed_ == 0) co_return size_t{0};
          co_return MakeError("unexpected EOF");
        }
        auto r = co_await inner_->Read(asio::buffer(in_));
        if (!r) co_return r.error();
        if (*r == 0) {
          inner_eof_ = true;
          continue;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*r);
        fed_ += *r;
      }
      z_.next_out = static_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      const uInt before = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // Drain the rest so the connection below sees its clean end.
        for (;;) {
          auto r = co_await inner_->Read(asio::buffer(in_));
          if (!r || *r == 0) break;
        }
        co_return produced;
      }
      if (rc == Z_DATA_ERROR) co_return MakeError(first_ ? "gzip: invalid header" : "flate: corrupt input");
      if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR || rc == Z_NEED_DICT) co_return MakeError("gzip: inflate failed");
      first_ = false;
      if (produced > 0) co_return produced;
      // Z_BUF_ERROR with no progress: needs more input.
    }
  }

  const Fields* Trailers() const override { return inner_->Trailers(); }

 private:
  std::unique_ptr<BodyReader> inner_;
  z_stream z_;
  std::vector<char> in_;
  bool ok_ = false;
  bool ended_ = false;
  bool inner_eof_ = false;
  bool first_ = true;
  size_t fed_ = 0;
};

}  // namespace

std::unique_ptr<BodyReader> NewGzipReader(std::unique_ptr<BodyReader> inner) {
  return std::make_unique<GzipReader>(std::move(inner));
}

}  // namespace hw
