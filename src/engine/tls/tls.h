// TLS 1.3 settings for the listener and towards the upstream; PEM loading; generated certificate.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace hw {

struct ClientTlsConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;  // keeps the upstream's session tickets
  std::string server_name;  // empty: no server name sent (IP literal)
};

// Session tickets kept per client context for resumption: at most this many, each used once.
inline constexpr size_t kClientTicketCap = 32;
// Offers a kept ticket of ctx's upstream on ssl (before its handshake); false when none.
bool OfferSession(SSL_CTX* ctx, SSL* ssl);
// Tickets kept now for ctx (tests).
size_t KeptSessions(SSL_CTX* ctx);

// The listener keeps at most this many sessions (the oldest go first); a ticket names one
// and is good for kTicketLifeSeconds. Sessions live in memory only: a restart ends them all.
inline constexpr long kServerSessionCap = 1024;
inline constexpr long kTicketLifeSeconds = 3600;

struct KeyPair {
  std::vector<std::string> chain_der;  // first is the own certificate
  std::string key_der;                 // PKCS#8 DER of the private key (wiped after use)
};

// certificate and key inputs as text (PEM).
Result<KeyPair> LoadKeyPairPem(const std::string& cert_pem, const std::string& key_pem);
Result<KeyPair> LoadKeyPairFiles(const std::string& cert_file, const std::string& key_file);
Result<KeyPair> newCertificates();
// Starts generating n key pairs in the background, one thread each; the next n calls of
// newCertificates take them in order instead of generating on the spot. Lets start-up
// overlap the (seconds long) RSA generation of the listener and of the upstream client.
void PrefetchCertificates(int n);

// The listener's settings offer "h2" and "http/1.1" by ALPN; this tells whether the
// handshake on ssl picked "h2".
bool AlpnPickedH2(const SSL* ssl);
Result<std::shared_ptr<boost::asio::ssl::context>> TlsConfigServer(const std::string& cert_file,
                                                                    const std::string& key_file);
Result<std::shared_ptr<ClientTlsConfig>> TlsConfigClient(const std::string& address,
                                                         const std::string& cert_file,
                                                         const std::string& key_file);
// Verifying client settings for https destinations: system trust store, TLS 1.2+.
std::shared_ptr<boost::asio::ssl::context> DefaultClientContext();

}  // namespace hw
