// The command line: every outcome is one of the three, an accepted line written back as
// "-name=value" pairs parses to the same options, and no address error shows a password.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "options.h"

using namespace hw;

namespace {

// Every field of Options has to be compared here and written in Written. One missing from this
// comparison could be lost in the round trip without the target noticing.
bool Same(const Options& a, const Options& b) {
  return a.key_file == b.key_file && a.cert_file == b.cert_file && a.timeout == b.timeout &&
         a.local_address == b.local_address && a.local_auth == b.local_auth &&
         a.remote_address == b.remote_address && a.remote_auth == b.remote_auth && a.mode == b.mode &&
         a.domain == b.domain && a.logfile == b.logfile && a.help == b.help;
}

// The first element stands where the program name does, as in the target's own args. Each value is
// joined to its name by '=', so an empty value or one that starts with '-' stays with its option.
std::vector<std::string> Written(const Options& o) {
  return {"hopwarden",
          "-key-file=" + o.key_file,
          "-cert-file=" + o.cert_file,
          "-timeout=" + std::to_string(o.timeout),
          "-local-address=" + o.local_address,
          "-local-auth=" + o.local_auth,
          "-remote-address=" + o.remote_address,
          "-remote-auth=" + o.remote_auth,
          "-mode=" + o.mode,
          "-domain=" + o.domain,
          "-logfile=" + o.logfile,
          o.help ? "-help=true" : "-help=false"};
}

// No byte of a quoted text is a control byte or breaks UTF-8.
void CheckQuoted(const std::string& q) {
  HW_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  for (size_t i = 0; i < q.size();) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    HW_FUZZ_CHECK(c >= 0x20 && c != 0x7f, q);
    // The lead byte gives the sequence length: 0xe2 gives 3, so the two bytes after it must have
    // the form 10xxxxxx.
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    // 0x80 to 0xbf can only continue a sequence, and 0xc0 and 0xc1 could only begin overlong
    // forms.
    HW_FUZZ_CHECK(c < 0x80 || c >= 0xc2, q);
    // Has to come before the loop below, which reads up to q[i + len - 1].
    HW_FUZZ_CHECK(i + len <= q.size(), q);
    for (size_t k = 1; k < len; ++k) HW_FUZZ_CHECK((static_cast<unsigned char>(q[i + k]) & 0xc0) == 0x80, q);
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"hopwarden"};
  // Cuts the input at NUL bytes, which no real argument can contain: "a\0b" gives two arguments,
  // "a\0" gives "a" and an empty one, and empty input gives a single empty argument.
  for (size_t start = 0;;) {
    size_t nul = text.find('\0', start);
    args.push_back(text.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const std::string usage = UsageText("hopwarden");
  auto out = ParseOptions(args);
  switch (out.exit_status) {
    // An accepted line leaves err empty, and only its options go through the round trip.
    case -1: {
      HW_FUZZ_CHECK(out.err.empty(), out.err);
      auto again = ParseOptions(Written(out.options));
      HW_FUZZ_CHECK(again.exit_status == -1 && Same(again.options, out.options), again.err);
      break;
    }
    case 0:
      HW_FUZZ_CHECK(out.err == usage, out.err);
      break;
    case 2:
      HW_FUZZ_CHECK(out.err.size() > usage.size() && out.err.ends_with("\n" + usage), out.err);
      break;
    default:
      fuzz::Fail("exit status", std::to_string(out.exit_status));
  }
  for (const auto& a : args) CheckQuoted(QuoteText(a));

  // Each argument also as an address and as credentials.
  for (size_t i = 1; i < args.size(); ++i) {
    (void)parseAuth(args[i]);
    auto addr = parseAddress(args[i]);
    if (addr) HW_FUZZ_CHECK(addr->address.find(':') != std::string::npos, addr->address);
  }
  // A password in the user info never shows in the error.
  FuzzedDataProvider in(data, size);
  std::string scheme = in.ConsumeRandomLengthString(8);
  std::erase_if(scheme, [](char c) { return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); });
  if (scheme.empty()) scheme = "http";
  std::string user = in.ConsumeRandomLengthString(16);
  // Without these delimiters the user name can't end the user info early. With "a@b", for example,
  // the marker could be read as part of the host instead of the password.
  std::erase_if(user, [](char c) { return std::string_view(":/?#@").find(c) != std::string_view::npos; });
  std::string tail = in.ConsumeRemainingBytesAsString();
  // If the input itself spells the marker, an error could rightly quote it from outside the
  // password, so such inputs are skipped.
  if ((scheme + user + tail).find("SECRET") != std::string::npos) return 0;
  auto masked = parseAddress(scheme + "://" + user + ":Zq7SECRETx@" + tail);
  if (!masked) HW_FUZZ_CHECK(masked.error().text.find("SECRET") == std::string::npos, masked.error().text);
  return 0;
}
