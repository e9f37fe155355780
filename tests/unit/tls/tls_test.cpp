#include "engine/tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace hw {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string BioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

PkeyPtr NewKey(const std::string& kind) {
  if (kind == "rsa") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (kind == "ec") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (kind == "ed25519") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (kind == "ed448") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  return nullptr;
}

std::string SelfSigned(EVP_PKEY* key, const char* cn) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  int id = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(x.get(), key, md), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  return BioString(b);
}

std::string Pkcs8Pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(b);
}

// PKCS #1 for RSA, SEC 1 for EC.
std::string TraditionalPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(b);
}

// Traditional form with Proc-Type/DEK-Info headers.
std::string EncryptedPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  static unsigned char pass[] = "secret";
  PEM_write_bio_PrivateKey_traditional(b, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
  return BioString(b);
}

std::string Repeat(const std::string& piece, size_t total) {
  std::string out;
  out.reserve(total + piece.size());
  while (out.size() < total) out += piece;
  return out;
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  return BioString(b);
}

std::string Block(const std::string& type, const std::string& b64) {
  return "-----BEGIN " + type + "-----\n" + b64 + "\n-----END " + type + "-----\n";
}

// Keys and certificates made once per run; RSA generation dominates.
struct Material {
  PkeyPtr rsa = NewKey("rsa"), rsa2 = NewKey("rsa"), ec = NewKey("ec"), ed = NewKey("ed25519"),
          ed448 = NewKey("ed448");
  std::string rsa_cert = SelfSigned(rsa.get(), "rsa"), rsa2_cert = SelfSigned(rsa2.get(), "rsa2"),
              ec_cert = SelfSigned(ec.get(), "ec"), ed_cert = SelfSigned(ed.get(), "ed"),
              ed448_cert = SelfSigned(ed448.get(), "ed448");
};
const Material& M() {
  static Material m;
  return m;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hw-tls-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadKeyPair, ErrorsInOrderOfChecks) {
  const Material& m = M();
  std::string junk_cert = Block("CERTIFICATE", "AAAA");
  std::string junk_key = Block("PRIVATE KEY", "AAAA");
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"empty cert input", "", TraditionalPem(m.rsa.get()), "tls: failed to find any PEM data in certificate input"},
      {"text only", "hello\nworld\n", Pkcs8Pem(m.rsa.get()),
       "tls: failed to find any PEM data in certificate input"},
      {"BEGIN not at line start", "x" + m.rsa_cert, Pkcs8Pem(m.rsa.get()),
       "tls: failed to find any PEM data in certificate input"},
      {"swapped inputs", TraditionalPem(m.rsa.get()), m.rsa_cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
       "may have been switched"},
      {"skipped types listed", PublicPem(m.ec.get()) + Block("X509 CRL", "AAAA"), Pkcs8Pem(m.ec.get()),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PUBLIC KEY X509 CRL]"},
      {"two keys in cert input", Pkcs8Pem(m.ec.get()) + Pkcs8Pem(m.ed.get()), Pkcs8Pem(m.ec.get()),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PRIVATE KEY PRIVATE KEY]"},
      {"empty key input", m.rsa_cert, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", m.rsa_cert, m.rsa_cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key among blocks", m.rsa_cert, m.rsa_cert + PublicPem(m.rsa.get()),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
       "blocks of the following types: [CERTIFICATE PUBLIC KEY]"},
      {"PRIVATE KEYS is no key", m.rsa_cert, Block("PRIVATE KEYS", "AAAA"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
       "blocks of the following types: [PRIVATE KEYS]"},
      {"broken certificate", junk_cert, Pkcs8Pem(m.rsa.get()), "x509: malformed certificate"},
      {"broken certificate before broken key", junk_cert, junk_key, "x509: malformed certificate"},
      {"broken key", m.rsa_cert, junk_key, "tls: failed to parse private key"},
      {"Ed448 key is not accepted", m.ed448_cert, Pkcs8Pem(m.ed448.get()), "tls: failed to parse private key"},
      {"unknown certificate key", m.ed448_cert, Pkcs8Pem(m.ed.get()), "tls: unknown public key algorithm"},
      {"EC key, RSA certificate", m.rsa_cert, TraditionalPem(m.ec.get()),
       "tls: private key type does not match public key type"},
      {"RSA key, Ed25519 certificate", m.ed_cert, Pkcs8Pem(m.rsa.get()),
       "tls: private key type does not match public key type"},
      {"other RSA key", m.rsa_cert, TraditionalPem(m.rsa2.get()), "tls: private key does not match public key"},
      {"other EC key", m.ec_cert, Pkcs8Pem(NewKey("ec").get()), "tls: private key does not match public key"},
      {"encrypted key", m.rsa_cert, EncryptedPem(m.rsa.get()), "tls: failed to parse private key"},
      {"END of another type", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n", Pkcs8Pem(m.ec.get()),
       "tls: failed to find any PEM data in certificate input"},
      {"many BEGIN lines and no END", Repeat("-----BEGIN A-----\n", 2u << 20), Pkcs8Pem(m.ec.get()),
       "tls: failed to find any PEM data in certificate input"},
      {"many BEGIN lines before a key", m.ec_cert, Repeat("-----BEGIN A-----\n", 1u << 20) + Pkcs8Pem(m.rsa.get()),
       "tls: private key type does not match public key type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadKeyPairPem(c.cert, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(LoadKeyPair, AcceptedKeyForms) {
  const Material& m = M();
  struct Case {
    const char* name;
    std::string cert, key, key_header;
  } cases[] = {
      {"PKCS#1 RSA", m.rsa_cert, TraditionalPem(m.rsa.get()), "-----BEGIN RSA PRIVATE KEY-----"},
      {"PKCS#8 RSA", m.rsa_cert, Pkcs8Pem(m.rsa.get()), "-----BEGIN PRIVATE KEY-----"},
      {"PKCS#8 EC", m.ec_cert, Pkcs8Pem(m.ec.get()), "-----BEGIN PRIVATE KEY-----"},
      {"SEC1 EC", m.ec_cert, TraditionalPem(m.ec.get()), "-----BEGIN EC PRIVATE KEY-----"},
      {"SEC1 EC behind parameters", m.ec_cert, Block("EC PARAMETERS", "BggqhkjOPQMBBw==") + TraditionalPem(m.ec.get()),
       "-----BEGIN EC PRIVATE KEY-----"},
      {"PKCS#8 Ed25519", m.ed_cert, Pkcs8Pem(m.ed.get()), "-----BEGIN PRIVATE KEY-----"},
      {"block with an END of another type first", m.ec_cert,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END CERTIFICATE-----\n" + Pkcs8Pem(m.ec.get()),
       "-----BEGIN PRIVATE KEY-----"},
      {"CRLF line ends and text around", "intro\r\n" + m.ec_cert + "outro\n", "comment\n" + Pkcs8Pem(m.ec.get()),
       "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key.find(c.key_header), std::string::npos);
    std::string cert = c.cert;
    if (std::string(c.name).find("CRLF") != std::string::npos) {
      std::string crlf;
      for (char ch : cert) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      cert = crlf;
    }
    auto r = LoadKeyPairPem(cert, c.key);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->chain_der.size(), 1u);
    EXPECT_FALSE(r->key_der.empty());
  }
}

// Damaged inputs give an error or a pair, never a crash (run under the sanitizers).
TEST(LoadKeyPair, DamagedInputsAreRefusedCleanly) {
  const Material& m = M();
  const std::string cert = m.ec_cert + m.rsa_cert, key = "junk\n" + TraditionalPem(m.ec.get());
  const char alphabet[] = "-\r\n :=A/+BEGIN END";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string c = cert, k = key;
    std::string& t = (i % 2) ? c : k;
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        for (int j = 0; j < 3; ++j) t[rng() % t.size()] = static_cast<char>(rng());
        break;
      case 1:  // cut short
        t.resize(rng() % t.size());
        break;
      case 2:  // put PEM-looking characters in
        for (int j = 0; j < 4; ++j) t[rng() % t.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        break;
      default:  // drop a slice
        t.erase(rng() % t.size(), rng() % 64);
        break;
    }
    auto r = LoadKeyPairPem(c, k);
    if (r.ok()) {
      ++accepted;
      EXPECT_FALSE(r->chain_der.empty());
    } else {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  EXPECT_GT(accepted, 0);  // damage outside the blocks is harmless
}

TEST(LoadKeyPair, ChainKeepsEveryCertificateInOrder) {
  const Material& m = M();
  auto r = LoadKeyPairPem(m.ec_cert + PublicPem(m.rsa.get()) + m.rsa_cert, Pkcs8Pem(m.ec.get()));
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->chain_der.size(), 2u);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r->chain_der[1].data());
  X509Ptr second(d2i_X509(nullptr, &p, static_cast<long>(r->chain_der[1].size())));
  ASSERT_TRUE(second);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(second.get()), m.rsa.get()), 1);
}

TEST(LoadKeyPair, Files) {
  const Material& m = M();
  TempDir dir;
  std::string cert = dir.Write("cert.pem", m.ec_cert);
  std::string key = dir.Write("key.pem", TraditionalPem(m.ec.get()));
  EXPECT_TRUE(LoadKeyPairFiles(cert, key).ok());

  std::string missing = dir.path() + "/missing.pem";
  auto r = LoadKeyPairFiles(missing, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "open " + missing + ": no such file or directory");
  r = LoadKeyPairFiles(cert, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "open " + missing + ": no such file or directory");
  r = LoadKeyPairFiles(dir.path(), key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "read " + dir.path() + ": is a directory");

  r = LoadKeyPairFiles(key, cert);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("may have been switched"), std::string::npos);

  // An oversized input is refused without being parsed.
  std::string big = dir.Write("big.pem", std::string((16u << 20) + 1, '\n') + m.ec_cert);
  r = LoadKeyPairFiles(big, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "read " + big + ": file too large");
}

X509* CtxCert(const std::shared_ptr<ssl::context>& ctx) { return SSL_CTX_get0_certificate(ctx->native_handle()); }

std::string NameText(const X509_NAME* n) {
  char buf[256];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

TEST(GeneratedCertificate, Fields) {
  // Both pairs generated side by side; each settings object still gets its own.
  PrefetchCertificates(2);
  // A file named alone is ignored, even one that does not exist.
  auto a = TlsConfigServer("", "/nonexistent/key.pem");
  ASSERT_TRUE(a.ok()) << a.error().text;
  auto b = TlsConfigServer("/nonexistent/cert.pem", "");
  ASSERT_TRUE(b.ok()) << b.error().text;
  X509* x = CtxCert(*a);
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(NameText(X509_get_subject_name(x)), "/O=App co./OU=App/CN=App");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 730);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
  time_t earlier = now - 120;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(x), &earlier), 0);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 4096);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x, pub), 1);

  // Exactly keyUsage (critical), extKeyUsage, subjectAltName.
  ASSERT_EQ(X509_get_ext_count(x), 3);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_authority_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
  int ku = X509_get_ext_by_NID(x, NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, ku)), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  int eku = X509_get_ext_by_NID(x, NID_ext_key_usage, -1);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, eku)), 0);

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(gn->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.ip)), ASN1_STRING_length(gn->d.ip)),
            std::string("\x7f\x00\x00\x01", 4));
  GENERAL_NAMES_free(sans);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* s = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(s));
  EXPECT_LE(BN_num_bits(s), 128);
  BN_free(s);

  // Every call makes its own pair.
  X509* y = CtxCert(*b);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(y)), 0);
  EXPECT_NE(EVP_PKEY_eq(pub, X509_get0_pubkey(y)), 1);
}

// One TLS server on loopback: accepts one connection and reports what it saw.
struct ServerSeen {
  bool ok = false;
  std::string sni;
  bool client_cert = false;
  int version = 0;
};

struct Pair {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::future<ServerSeen> seen;
  unsigned short port() const { return acc.local_endpoint().port(); }

  void Serve(std::shared_ptr<ssl::context> ctx) {
    seen = std::async(std::launch::async, [this, ctx] {
      ServerSeen out;
      tcp::socket sock(io);
      acc.accept(sock);
      ssl::stream<tcp::socket> s(std::move(sock), *ctx);
      boost::system::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      out.ok = !ec;
      if (const char* n = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name)) out.sni = n;
      out.client_cert = SSL_get0_peer_certificate(s.native_handle()) != nullptr;
      out.version = SSL_version(s.native_handle());
      if (out.ok) {
        char c;
        asio::read(s, asio::buffer(&c, 1), ec);  // wait for the client's byte
        asio::write(s, asio::buffer("y", 1), ec);
      }
      return out;
    });
  }
};

// Client side: handshake with the given settings; true when it completed.
bool ClientHandshake(unsigned short port, ssl::context& ctx, const std::string& sni, X509Ptr* peer_chain_first = nullptr,
                     int* chain_len = nullptr) {
  asio::io_context io;
  ssl::stream<tcp::socket> s(io, ctx);
  boost::system::error_code ec;
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  if (!sni.empty()) SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  s.handshake(ssl::stream_base::client, ec);
  if (ec) return false;
  if (chain_len) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s.native_handle());
    *chain_len = chain ? sk_X509_num(chain) : 0;
  }
  asio::write(s, asio::buffer("x", 1), ec);
  char c;
  asio::read(s, asio::buffer(&c, 1), ec);
  return !ec && c == 'y';
}

struct Files {
  TempDir dir;
  std::string cert, key;
};

std::unique_ptr<Files> EcFiles(const std::string& extra_chain = "") {
  auto f = std::make_unique<Files>();
  f->cert = f->dir.Write("cert.pem", M().ec_cert + extra_chain);
  f->key = f->dir.Write("key.pem", TraditionalPem(M().ec.get()));
  return f;
}

TEST(Handshake, ServerAndClientSettingsMeetOnTls13) {
  auto f = EcFiles(M().rsa_cert);
  auto server = TlsConfigServer(f->cert, f->key);
  ASSERT_TRUE(server.ok()) << server.error().text;

  struct Case {
    const char* name;
    std::string address, want_sni;
  } cases[] = {
      {"IPv4 literal sends no name", "127.0.0.1:443", ""},
      {"IPv6 literal sends no name", "[::1]:8443", ""},
      {"host name without port", "proxy.example:8443", "proxy.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TlsConfigClient(c.address, f->cert, f->key);
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ((*client)->server_name, c.want_sni);
    Pair p;
    p.Serve(*server);
    int chain_len = 0;
    EXPECT_TRUE(ClientHandshake(p.port(), *(*client)->ctx, (*client)->server_name, nullptr, &chain_len));
    ServerSeen seen = p.seen.get();
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.version, TLS1_3_VERSION);
    EXPECT_EQ(seen.sni, c.want_sni);
    EXPECT_TRUE(seen.client_cert);  // asked for, presented, not judged
    EXPECT_EQ(chain_len, 2);         // exactly the configured chain
  }
}

TEST(Handshake, ListenerAcceptsClientsWithoutOrWithForeignCertificates) {
  auto f = EcFiles();
  auto server = TlsConfigServer(f->cert, f->key);
  ASSERT_TRUE(server.ok());
  for (bool with_cert : {false, true}) {
    SCOPED_TRACE(with_cert ? "foreign self-signed cert" : "no cert");
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    if (with_cert) {
      BIO* b = BIO_new_mem_buf(M().rsa2_cert.data(), static_cast<int>(M().rsa2_cert.size()));
      X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
      BIO_free(b);
      SSL_CTX_use_certificate(ctx.native_handle(), x.get());
      SSL_CTX_use_PrivateKey(ctx.native_handle(), M().rsa2.get());
    }
    Pair p;
    p.Serve(*server);
    EXPECT_TRUE(ClientHandshake(p.port(), ctx, ""));
    ServerSeen seen = p.seen.get();
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.client_cert, with_cert);
  }
}

TEST(Handshake, Tls12PeersAreRefused) {
  auto f = EcFiles();
  auto server = TlsConfigServer(f->cert, f->key);
  ASSERT_TRUE(server.ok());
  {
    SCOPED_TRACE("TLS 1.2 client against the listener");
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    Pair p;
    p.Serve(*server);
    EXPECT_FALSE(ClientHandshake(p.port(), ctx, ""));
    EXPECT_FALSE(p.seen.get().ok);
  }
  {
    SCOPED_TRACE("client settings against a TLS 1.2 server");
    auto client = TlsConfigClient("127.0.0.1:1", f->cert, f->key);
    ASSERT_TRUE(client.ok());
    auto old = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_max_proto_version(old->native_handle(), TLS1_2_VERSION);
    BIO* b = BIO_new_mem_buf(M().ec_cert.data(), static_cast<int>(M().ec_cert.size()));
    X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    SSL_CTX_use_certificate(old->native_handle(), x.get());
    SSL_CTX_use_PrivateKey(old->native_handle(), M().ec.get());
    Pair p;
    p.Serve(old);
    EXPECT_FALSE(ClientHandshake(p.port(), *(*client)->ctx, ""));
    EXPECT_FALSE(p.seen.get().ok);
  }
}

TEST(Handshake, DefaultClientContextRejectsSelfSigned) {
  auto f = EcFiles();
  auto server = TlsConfigServer(f->cert, f->key);
  ASSERT_TRUE(server.ok());
  Pair p;
  p.Serve(*server);
  EXPECT_FALSE(ClientHandshake(p.port(), *DefaultClientContext(), ""));
  EXPECT_FALSE(p.seen.get().ok);
}

TEST(Handshake, SettingsFailWithTheLoaderError) {
  TempDir dir;
  std::string missing = dir.path() + "/nope.pem";
  auto s = TlsConfigServer(missing, missing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "open " + missing + ": no such file or directory");
  auto c = TlsConfigClient("127.0.0.1:1", missing, missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text, "open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace hw
