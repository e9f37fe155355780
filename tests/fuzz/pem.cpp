// The PEM loader: a pair it accepts, written out again as plain PEM, loads to the same
// certificate chain and key; a refusal is one of the loader's own texts.
#include <fuzzer/FuzzedDataProvider.h>

#include "engine/tls/tls.h"
#include "fuzz.h"

using namespace hw;

namespace {

std::string Pem(std::string_view type, std::string_view der) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  size_t i = 0;
  for (; i + 2 < der.size(); i += 3) {
    unsigned v = (unsigned char)der[i] << 16 | (unsigned char)der[i + 1] << 8 | (unsigned char)der[i + 2];
    b64 += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], tbl[v >> 6 & 63], tbl[v & 63]};
  }
  if (i + 1 == der.size()) {
    unsigned v = (unsigned char)der[i] << 16;
    b64 += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], '=', '='};
  } else if (i + 2 == der.size()) {
    unsigned v = (unsigned char)der[i] << 16 | (unsigned char)der[i + 1] << 8;
    b64 += {tbl[v >> 18 & 63], tbl[v >> 12 & 63], tbl[v >> 6 & 63], '='};
  }
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t k = 0; k < b64.size(); k += 64) out += b64.substr(k, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The certificate input first, then the key input, split where a NUL byte is.
  std::string all = in.ConsumeRemainingBytesAsString();
  size_t nul = all.find('\0');
  std::string cert = all.substr(0, nul);
  std::string key = nul == std::string::npos ? std::string() : all.substr(nul + 1);

  auto kp = LoadKeyPairPem(cert, key);
  if (!kp) {
    const std::string& t = kp.error().text;
    HW_FUZZ_CHECK(t.starts_with("tls: ") || t == "x509: malformed certificate", t);
    return 0;
  }
  HW_FUZZ_CHECK(!kp->chain_der.empty() && !kp->key_der.empty(), cert);
  std::string chain;
  for (const auto& d : kp->chain_der) chain += Pem("CERTIFICATE", d);
  auto again = LoadKeyPairPem(chain, Pem("PRIVATE KEY", kp->key_der));
  HW_FUZZ_CHECK(again.ok(), again.error().text);
  HW_FUZZ_CHECK(again->chain_der == kp->chain_der && again->key_der == kp->key_der, chain);
  return 0;
}
