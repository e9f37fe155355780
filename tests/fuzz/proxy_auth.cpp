// The Proxy-Authorization parser: what it accepts encodes back to a value it reads the
// same, and the credential check agrees with an exact comparison.
#include <fuzzer/FuzzedDataProvider.h>

#include "engine/server/auth.h"
#include "fuzz.h"

using namespace hw;

namespace {

// Encodes independently of the shared Base64Encode. Three bytes become one 24-bit number, read as
// four 6-bit indexes: "a:b" gives 24, 19, 41, 34, which is "YTpi".
std::string Base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], tbl[v >> 6 & 63], tbl[v & 63]};
  }
  // One byte left over fills two digits and takes two pads: "a" gives "YQ==".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], tbl[v >> 6 & 63], '='};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  FuzzedDataProvider in(data, size);
  std::string want_user = in.ConsumeRandomLengthString(64);
  std::string want_token = in.ConsumeRandomLengthString(64);
  std::string value = in.ConsumeRemainingBytesAsString();

  auto got = AuthInfoParse(value);
  if (got) {
    HW_FUZZ_CHECK(value.size() >= 6, value);
    // With no colon in either part, the text joined below has exactly one, so it can be split in
    // only one way.
    HW_FUZZ_CHECK(got->User.find(':') == std::string::npos && got->Token.find(':') == std::string::npos, value);
    std::string again = "Basic " + Base64(got->User + ":" + got->Token);
    auto got2 = AuthInfoParse(again);
    HW_FUZZ_CHECK(got2 && got2->User == got->User && got2->Token == got->Token, again);
    // Random wanted credentials rarely match, so this is what regularly exercises the accepting
    // side of the check.
    HW_FUZZ_CHECK(MakeCredentialCheck(*got)(got2), again);
  }
  auto check = MakeCredentialCheck(AuthInfo{want_user, want_token});
  bool exact = got && got->User == want_user && got->Token == want_token;
  // A value that didn't parse makes exact false, so the check has to refuse an empty result even
  // when both wanted strings are empty.
  HW_FUZZ_CHECK(check(got) == exact, value);
  return 0;
}
