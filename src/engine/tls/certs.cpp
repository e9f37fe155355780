// Key pairs: loaded from PEM text or files, checked, or generated (optionally ahead of need).
#include "engine/base/util.h"
#include "engine/tls/tls.h"
#include "engine/tls/tlsshared.h"
#include "text.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <vector>
#include <mutex>

namespace hw {

using namespace tlsshared;

namespace {

// Certificate and key inputs larger than this are refused unread.
constexpr size_t kMaxPemInput = 16u << 20;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Last queued library error as "what: reason", the queue emptied.
std::string SslErrorText(std::string_view what) {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  std::string out(what);
  if (last != 0) {
    const char* r = ERR_reason_error_string(last);
    out += ": ";
    out += r ? r : "error " + std::to_string(ERR_GET_REASON(last));
  }
  return out;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeError("open " + path + ": " + ErrnoText(errno));
  std::string out;
  // Sized up front so that key bytes are not left behind in buffers given up by growth.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxPemInput) + 1);
  }
  char buf[65536];
  int err = ReadToEnd(fd, out, kMaxPemInput, buf);
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  if (err != 0) {
    Wipe(out);
    return MakeError("read " + path + ": " + ErrnoText(err));
  }
  return out;
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool AcceptedKeyKind(const EVP_PKEY* k) {
  int id = EVP_PKEY_get_base_id(k);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// Decodes one DER form completely (no trailing bytes) or gives null.
PkeyPtr DecodeTypeSpecific(int type, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  PkeyPtr out(k);
  if (out && p != end) out.reset();
  return out;
}

PkeyPtr DecodePkcs8(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != end) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// PKCS #1 (RSA), PKCS #8 (RSA, EC, Ed25519), SEC 1 (EC), in that order.
PkeyPtr ParsePrivateKey(const std::string& der) {
  PkeyPtr k = DecodeTypeSpecific(EVP_PKEY_RSA, der);
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) k = DecodePkcs8(der);
  if (k && !AcceptedKeyKind(k.get())) k.reset();
  if (!k) {
    k = DecodeTypeSpecific(EVP_PKEY_EC, der);
    if (k && EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) k.reset();
  }
  ERR_clear_error();
  return k;
}

// PKCS #8 DER of k, for KeyPair.key_der.
Result<std::string> KeyToPkcs8(EVP_PKEY* k) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(k));
  if (!info) return MakeError(SslErrorText("tls: encode private key"));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (n <= 0) return MakeError(SslErrorText("tls: encode private key"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

X509Ptr ParseCertDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (c && p != end) c.reset();
  return c;
}

bool AddExt(X509* x, X509V3_CTX* v3, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

Result<std::string> BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  if (n < 0) return MakeError("tls: memory buffer");
  std::string out(data, static_cast<size_t>(n));
  if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

}  // namespace

namespace tlsshared {

// Puts the key pair into ctx: exactly the given chain, never one built from a store.
Result<void> UseKeyPair(SSL_CTX* ctx, KeyPair& kp) {
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  X509Ptr leaf = ParseCertDer(kp.chain_der.at(0));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return MakeError(SslErrorText("tls: use certificate"));
  }
  for (size_t i = 1; i < kp.chain_der.size(); ++i) {
    X509Ptr extra = ParseCertDer(kp.chain_der[i]);
    // add1 takes its own reference.
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      return MakeError(SslErrorText("tls: use certificate chain"));
    }
  }
  PkeyPtr key = DecodePkcs8(kp.key_der);
  Wipe(kp.key_der);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return MakeError(SslErrorText("tls: use private key"));
  }
  ERR_clear_error();
  return {};
}

Result<KeyPair> ObtainKeyPair(const std::string& cert_file, const std::string& key_file) {
  if (!cert_file.empty() && !key_file.empty()) return LoadKeyPairFiles(cert_file, key_file);
  return newCertificates();
}

}  // namespace tlsshared

Result<KeyPair> LoadKeyPairPem(const std::string& cert_pem, const std::string& key_pem) {
  KeyPair kp;
  std::vector<std::string> skipped;
  PemReader certs(cert_pem);
  PemBlock block;
  while (certs.Next(block)) {
    if (block.type == "CERTIFICATE") {
      kp.chain_der.push_back(std::move(block.der));
    } else {
      skipped.push_back(block.type);
      Wipe(block.der);
    }
  }
  if (kp.chain_der.empty()) {
    if (skipped.empty()) return MakeError("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return MakeError(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
          "inputs may have been switched");
    }
    return MakeError(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        TypeList(skipped));
  }

  skipped.clear();
  PemReader keys(key_pem);
  std::string key_der;
  for (;;) {
    if (!keys.Next(block)) {
      if (skipped.empty()) return MakeError("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return MakeError("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return MakeError(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
          "blocks of the following types: " +
          TypeList(skipped));
    }
    if (block.type == "PRIVATE KEY" || EndsWith(block.type, " PRIVATE KEY")) {
      key_der = std::move(block.der);
      break;
    }
    skipped.push_back(block.type);
    Wipe(block.der);
  }

  X509Ptr cert = ParseCertDer(kp.chain_der[0]);
  ERR_clear_error();
  if (!cert) {
    Wipe(key_der);
    return MakeError("x509: malformed certificate");
  }
  PkeyPtr key = ParsePrivateKey(key_der);
  Wipe(key_der);
  if (!key) return MakeError("tls: failed to parse private key");

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  int pub_id = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (pub_id != EVP_PKEY_RSA && pub_id != EVP_PKEY_EC && pub_id != EVP_PKEY_ED25519) {
    return MakeError("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(key.get()) != pub_id) {
    return MakeError("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return MakeError("tls: private key does not match public key");
  }
  auto der = KeyToPkcs8(key.get());
  if (!der) return der.error();
  kp.key_der = std::move(der.value());
  return kp;
}

Result<KeyPair> LoadKeyPairFiles(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return cert.error();
  auto key = ReadWholeFile(key_file);
  if (!key) return key.error();
  auto kp = LoadKeyPairPem(cert.value(), key.value());
  Wipe(key.value());
  return kp;
}

namespace {

std::mutex prefetch_mu;
std::deque<std::future<Result<KeyPair>>> prefetched;

Result<KeyPair> GenerateCertificates();

}  // namespace

void PrefetchCertificates(int n) {
  std::lock_guard lk(prefetch_mu);
  for (int i = 0; i < n; ++i) prefetched.push_back(std::async(std::launch::async, GenerateCertificates));
}

Result<KeyPair> newCertificates() {
  std::future<Result<KeyPair>> f;
  {
    std::lock_guard lk(prefetch_mu);
    if (!prefetched.empty()) {
      f = std::move(prefetched.front());
      prefetched.pop_front();
    }
  }
  if (f.valid()) return f.get();
  return GenerateCertificates();
}

namespace {

Result<KeyPair> GenerateCertificates() {
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return MakeError(SslErrorText("tls: random serial number"));
  }
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial) return MakeError(SslErrorText("tls: random serial number"));

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return MakeError(SslErrorText("tls: create certificate"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::pair<const char*, const char*> rdns[] = {{"O", "App co."}, {"OU", "App"}, {"CN", "App"}};
  for (const auto& [field, value] : rdns) {
    if (X509_NAME_add_entry_by_txt(name, field, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
      return MakeError(SslErrorText("tls: create certificate"));
    }
  }
  if (X509_set_issuer_name(x.get(), name) != 1) return MakeError(SslErrorText("tls: create certificate"));
  time_t now = time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 730, 0, &now)) {
    return MakeError(SslErrorText("tls: create certificate"));
  }

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096)));
  if (!key) return MakeError(SslErrorText("tls: generate RSA key"));
  if (X509_set_pubkey(x.get(), key.get()) != 1) return MakeError(SslErrorText("tls: create certificate"));

  // Only these three extensions; nothing adds key identifiers on this path.
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  if (!AddExt(x.get(), &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(x.get(), &v3, NID_ext_key_usage, "serverAuth") ||
      !AddExt(x.get(), &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    return MakeError(SslErrorText("tls: create certificate"));
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return MakeError(SslErrorText("tls: sign certificate"));

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (!key_bio) key_bio.reset(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return MakeError(SslErrorText("tls: encode certificate"));
  }
  auto cert_pem = BioText(cert_bio.get());
  if (!cert_pem) return cert_pem.error();
  auto key_pem = BioText(key_bio.get());
  if (!key_pem) return key_pem.error();
  auto kp = LoadKeyPairPem(cert_pem.value(), key_pem.value());
  Wipe(key_pem.value());
  return kp;
}

}  // namespace

}  // namespace hw
