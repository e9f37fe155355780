// The PROXY protocol header (v1 and v2) in front of a connection: fed the way the reader
// feeds it (only as many bytes as asked for), the parser gives the same outcome as on the
// whole bytes, never asks for a byte behind the header's end, and a header it takes is
// taken again on its own bytes alone, with the same addresses.
#include "engine/server/proxyproto.h"
#include "fuzz.h"

using namespace hw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  ProxyParseResult whole = ParseProxyHeader(wire);
  if (whole.status == ProxyParse::kDone) {
    HW_FUZZ_CHECK(whole.header.size >= 1 && whole.header.size <= wire.size(), std::string(wire));
    ProxyParseResult exact = ParseProxyHeader(wire.substr(0, whole.header.size));
    HW_FUZZ_CHECK(exact.status == ProxyParse::kDone && exact.header.size == whole.header.size &&
                      exact.header.keeps_peer == whole.header.keeps_peer &&
                      exact.header.source == whole.header.source &&
                      exact.header.destination == whole.header.destination,
                  std::string(wire));
  }
  if (whole.status == ProxyParse::kBad) HW_FUZZ_CHECK(!whole.reason.empty(), std::string(wire));

  // As the reader does it: read what the parser asks for, no more.
  size_t got = 0;
  for (;;) {
    ProxyParseResult r = ParseProxyHeader(wire.substr(0, got));
    if (r.status != ProxyParse::kNeedMore) {
      HW_FUZZ_CHECK(r.status == whole.status, "incremental " + std::to_string(int(r.status)) + " at " +
                                                   std::to_string(got) + " (" + r.reason + "), whole " +
                                                   std::to_string(int(whole.status)) + " (" + whole.reason + ")");
      if (r.status == ProxyParse::kDone) {
        HW_FUZZ_CHECK(r.header.size == got && got == whole.header.size, std::string(wire));
      }
      break;
    }
    HW_FUZZ_CHECK(r.more >= 1, std::string(wire));
    if (whole.status == ProxyParse::kDone) {
      HW_FUZZ_CHECK(got + r.more <= whole.header.size, std::string(wire));
    }
    if (got == wire.size()) {
      HW_FUZZ_CHECK(whole.status == ProxyParse::kNeedMore, std::string(wire));
      break;
    }
    got = std::min(wire.size(), got + r.more);
  }
  return 0;
}
