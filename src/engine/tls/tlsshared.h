// What the TLS files share among themselves: the PEM reader, putting a key pair into a
// context, and the client contexts' ticket cache.
#pragma once
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "engine/tls/tls.h"
#include "error.h"

namespace hw::tlsshared {

struct PemBlock {
  std::string type;
  std::string der;
};

// Reads PEM blocks in order. A BEGIN line whose block does not decode is skipped and the
// search goes on behind that line. Linear in the input: the position of the next END
// marker is remembered, since candidates only move forward.
class PemReader {
 public:
  explicit PemReader(std::string_view data) : data_(data) {}

  bool Next(PemBlock& block);

 private:
  static constexpr std::string_view kEnd = "-----END ";

  size_t FindAtLineStart(std::string_view what, size_t from) const;
  size_t NextEnd(size_t from);
  // Optional "Name: value" lines ended by a blank line; false when they are not ended.
  static bool SkipHeaders(std::string_view& body);

  std::string_view data_;
  size_t off_ = 0;
  size_t end_ = 0;
  bool end_known_ = false;
};

// Puts the key pair into ctx: exactly the given chain, never one built from a store.
Result<void> UseKeyPair(SSL_CTX* ctx, KeyPair& kp);
// The files' key pair when both are named, else a generated one.
Result<KeyPair> ObtainKeyPair(const std::string& cert_file, const std::string& key_file);

// Keeps the upstream's tickets of client context c for OfferSession.
void EnableResumption(SSL_CTX* c);

}  // namespace hw::tlsshared
