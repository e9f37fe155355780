// TLS 1.3 settings of the listener and of the contexts towards the upstream.
#include "engine/tls/tls.h"
#include "engine/base/hostport.h"
#include "engine/tls/tlsshared.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace hw {

namespace ssl = boost::asio::ssl;

using namespace tlsshared;

namespace {

void TlsOnly13(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
}

// Client certificates are asked for but never judged.
int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

// ---- server side: sessions kept here, the ticket only names one ----

// A self-contained ticket would carry the client's certificate, and decoding that again on
// every resumption costs more than the full handshake's signature saves (most of the
// listener's CPU went there). So the listener keeps the sessions itself, a bounded few for
// a bounded time, and a ticket is only a random reference to one of them.
void IssueTickets(SSL_CTX* c) {
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);  // TLS 1.3: tickets that reference the cache
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kServerSessionCap);
  SSL_CTX_set_timeout(c, kTicketLifeSeconds);
}

// The listener speaks HTTP/2 to a client that offers it, HTTP/1.1 otherwise; a client that
// names neither gets no ALPN answer and goes on as one that offered none.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* picked = nullptr;
  if (SSL_select_next_proto(&picked, outlen, kOurs, sizeof kOurs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = picked;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool AlpnPickedH2(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return n == 2 && p[0] == 'h' && p[1] == '2';
}

Result<std::shared_ptr<ssl::context>> TlsConfigServer(const std::string& cert_file, const std::string& key_file) {
  auto kp = ObtainKeyPair(cert_file, key_file);
  if (!kp) return kp.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  TlsOnly13(c);
  if (auto r = UseKeyPair(c, kp.value()); !r) return r.error();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAnyPeer);
  // Resumed sessions of a context that asks for client certificates need an id context.
  static const unsigned char kSidCtx[] = "hopwarden";
  SSL_CTX_set_session_id_context(c, kSidCtx, sizeof kSidCtx - 1);
  IssueTickets(c);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return ctx;
}

Result<std::shared_ptr<ClientTlsConfig>> TlsConfigClient(const std::string& address, const std::string& cert_file,
                                                         const std::string& key_file) {
  auto kp = ObtainKeyPair(cert_file, key_file);
  if (!kp) return kp.error();
  auto cfg = std::make_shared<ClientTlsConfig>();
  cfg->ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = cfg->ctx->native_handle();
  TlsOnly13(c);
  if (auto r = UseKeyPair(c, kp.value()); !r) return r.error();
  // The upstream is typically another instance with a throw-away certificate.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  EnableResumption(c);
  std::string host = HostOf(address);
  if (!IsIpLiteral(host)) cfg->server_name = host;
  return cfg;
}

std::shared_ptr<ssl::context> DefaultClientContext() {
  static std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return ctx;
}

}  // namespace hw
