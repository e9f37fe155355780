#include "engine/tls.h"

#include <boost/asio/ssl.hpp>

namespace hw {

namespace ssl = boost::asio::ssl;

Result<KeyPair> LoadKeyPairPem(const std::string&, const std::string&) {
  return MakeError("tls: not implemented");
}
Result<KeyPair> LoadKeyPairFiles(const std::string&, const std::string&) {
  return MakeError("tls: not implemented");
}
Result<KeyPair> newCertificates() { return MakeError("tls: not implemented"); }

Result<std::shared_ptr<ssl::context>> TlsConfigServer(const std::string&, const std::string&) {
  return MakeError("tls: not implemented");
}
Result<std::shared_ptr<ClientTlsConfig>> TlsConfigClient(const std::string&, const std::string&,
                                                         const std::string&) {
  return MakeError("tls: not implemented");
}

std::shared_ptr<ssl::context> DefaultClientContext() {
  static std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return ctx;
}

}  // namespace hw
