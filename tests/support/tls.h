// Unit-test helper: throw-away self-signed certificates (P-256, fast to make).
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <memory>
#include <string>

namespace hw::test {

// Owns one key and one certificate, freed together in the destructor. Copying is deleted because
// two owners would free the same pointers twice.
class SelfSigned {
 public:
  explicit SelfSigned(const std::string& cn = "localhost") {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // The validity runs from 60 seconds ago to 3600 seconds ahead, so a peer whose clock is
    // slightly behind already accepts the start time.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    // Issuer and subject are the same name and the certificate's own key signs it. Signing comes
    // last because the signature covers the fields set above.
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  // OpenSSL takes its own references to both objects, so ctx may outlive this one.
  void Use(boost::asio::ssl::context& ctx) const {
    SSL_CTX_use_certificate(ctx.native_handle(), cert_);
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key_);
  }
  void WritePem(const std::string& cert_path, const std::string& key_path) const {
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// A server context holding a fresh self-signed certificate.
inline std::shared_ptr<boost::asio::ssl::context> SelfSignedServerContext(const std::string& cn = "localhost") {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // The temporary is gone after this statement; the context's own references keep key and
  // certificate alive.
  SelfSigned(cn).Use(*ctx);
  return ctx;
}

}  // namespace hw::test
