// TLS byte streams for tunnels: the library working on the socket itself.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "engine/io/bytestream.h"

namespace hw {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Takes over a handshaken stream: from then on the library works on the socket directly
// and the stream's engine buffers are gone. Null when the stream cannot be taken over.
ConnPtr MakeTlsConn(std::unique_ptr<TlsStream> s, std::string remote);
// A TLS client on s for a handshake on the socket itself (TlsClientHandshake), offering a
// kept session of ctx's upstream; sni empty: none sent. Null when the library fails.
ConnPtr MakeTlsClientConn(boost::asio::ip::tcp::socket s, SSL_CTX* ctx, const std::string& sni,
                          std::string remote);
// Completes the handshake of a connection from MakeTlsClientConn.
boost::asio::awaitable<boost::system::error_code> TlsClientHandshake(Conn& c);
// The TLS session of c was resumed (false for plain connections).
bool TlsSessionReused(const Conn& c);

}  // namespace hw
