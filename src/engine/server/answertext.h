// The text of an answer head as the HTTP server writes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/message.h"
#include "text.h"  // AppendCanonical

namespace hw {

void AppendUint(std::string& out, std::uint64_t v);
// "HTTP/1.1 NNN Reason\r\n"; fallback_reason for a status without a reason of its own.
void AppendStatusLine(std::string& out, unsigned status, std::string_view fallback_reason);
// Every field of src but the framing ones, values in order, under the canonical form of
// its name. A bodiless answer keeps its Content-Length as sent (keep_length).
void AppendFields(std::string& out, const Fields& src, bool keep_length);

inline constexpr size_t kChunkHeadRoom = 16;  // room for "ffffffff\r\n"
// Writes the chunk-size line of an n-byte chunk to out; gives its length.
size_t ChunkHead(char* out, size_t n);

}  // namespace hw
