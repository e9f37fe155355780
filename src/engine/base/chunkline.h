// The check on chunk-size lines that keeps a broken chunked body from holding a
// connection while the parser waits for bytes that can never make it whole.
#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hw {

// The bytes of a chunked body that the parser left unconsumed while it waited for more:
// they start at a chunk-size line (after the CRLF that ends the previous chunk's data)
// or at the last chunk with its trailer section. True when no further bytes can make
// them well-formed (a bare LF, a quote still open at the line end, a bad character, a
// line beyond its limit); false while they still may be. after_data: whether a chunk's
// data came before, so that the bytes must (true) or must not (false) begin with the CRLF
// that ends it; none: either.
bool ChunkLinesBroken(std::string_view pending, std::optional<bool> after_data = std::nullopt);

// The parser's chunk-header callback: the parser takes a chunk line of any length when it
// arrives in one read; this gives it the same limit as a line still arriving, so the
// verdict does not depend on the reads.
struct ChunkLineCheck {
  // The buffer the parser is fed from, when known: the whole line is then measured with
  // its size digits, and the last chunk's trailer section, whole in it by then, is held to
  // the limit that bytes still arriving are held to.
  const boost::beast::flat_buffer* input = nullptr;
  void operator()(std::uint64_t size, std::string_view ext, boost::system::error_code& ec) const;
};

}  // namespace hw
