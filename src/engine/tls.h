// TLS 1.3 settings for the listener and towards the upstream; PEM loading; generated certificate.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace hw {

struct ClientTlsConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::string server_name;  // empty: no server name sent (IP literal)
};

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

Result<std::shared_ptr<boost::asio::ssl::context>> TlsConfigServer(const std::string& cert_file,
                                                                    const std::string& key_file);
Result<std::shared_ptr<ClientTlsConfig>> TlsConfigClient(const std::string& address,
                                                         const std::string& cert_file,
                                                         const std::string& key_file);
// Verifying client settings for https destinations: system trust store, TLS 1.2+.
std::shared_ptr<boost::asio::ssl::context> DefaultClientContext();

}  // namespace hw
