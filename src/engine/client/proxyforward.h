// The upstream proxy forwarder.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "engine/forward.h"
#include "engine/client/h2/h2conn.h"
#include "engine/client/transport.h"

namespace hw {

Result<std::unique_ptr<Forward>> NewHttpProxyForward(const std::string& address, int timeout,
                                                     const std::optional<AuthInfo>& auth, bool tls,
                                                     const std::string& cert_file,
                                                     const std::string& key_file,
                                                     bool optimistic_connect = false, bool http2 = true);

// headerCoder: values joined by single blanks.
std::string headerCoder(const std::vector<std::string>& values);

// The CONNECT text for the upstream: request line, Host line, one line per field name
// (values joined), blank line. Refuses an authority or field that could break the head.
Result<std::string> BuildConnectText(const ClientRequest& req);
// The same request as the field list of a CONNECT stream over HTTP/2: :method and
// :authority, then the fields in lower case, one per name with its values joined, without
// those of one HTTP/1.1 hop.
Result<std::vector<H2Field>> BuildConnectFields(const ClientRequest& req);
// Adds a piece read from the upstream to its CONNECT reply; gives the index behind the
// blank line that ends the reply head once reply holds it, else npos.
size_t ConnectReplyAppend(std::string& reply, std::string_view piece);
// The status code of a reply head "HTTP/x.y NNN ...", or -1.
int ConnectReplyStatus(std::string_view head);
// The per-request proxy choice: upstream for http/https URLs, direct for localhost and
// loopback literals.
std::optional<ProxyChoice> ProxyChoiceForUrl(const RequestUrl& u, const ProxyChoice& upstream);

}  // namespace hw
