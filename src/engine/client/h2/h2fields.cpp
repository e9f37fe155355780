// The header lists of a request and of an answer on an h2 stream, and the ALPN offer;
// nothing here touches a session.
#include "engine/client/h2/h2conn.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "text.h"

namespace hw {

namespace {

// Fields that mean something to one HTTP/1.1 hop only; HTTP/2 forbids them.
bool ConnectionSpecific(std::string_view lname, std::string_view value) {
  if (lname == "te") return !IEquals(value, "trailers");
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "http2-settings" || lname == "host" ||
         lname == "expect" || lname == "content-length";
}

}  // namespace

std::vector<H2Field> H2RequestFields(const ClientRequest& req, bool asked_gzip) {
  std::vector<H2Field> out;
  out.reserve(8 + std::distance(req.head.begin(), req.head.end()));
  std::string authority = req.url.HostPort();
  if (auto h = req.head.find(bhttp::field::host); h != req.head.end()) authority = std::string(h->value());
  out.push_back({":method", std::string(req.head.method_string())});
  out.push_back({":scheme", "https"});
  out.push_back({":authority", std::move(authority)});
  out.push_back({":path", req.url.path_query.empty() ? std::string("/") : req.url.path_query});
  for (auto& f : req.head) {
    std::string name = Lower(f.name_string());
    if (ConnectionSpecific(name, f.value())) continue;
    out.push_back({std::move(name), std::string(f.value())});
  }
  const bool has_body = req.body != nullptr && !(req.body_length && *req.body_length == 0);
  const auto m = req.head.method();
  if (has_body && req.body_length) {
    out.push_back({"content-length", std::to_string(*req.body_length)});
  } else if (!has_body && (req.body || m == bhttp::verb::post || m == bhttp::verb::put || m == bhttp::verb::patch)) {
    out.push_back({"content-length", "0"});
  }
  if (asked_gzip) out.push_back({"accept-encoding", "gzip"});
  // Trailers are relayed, so the destination may send them.
  if (std::none_of(out.begin(), out.end(), [](const H2Field& f) { return f.name == "te"; })) {
    out.push_back({"te", "trailers"});
  }
  return out;
}

std::vector<H2Field> H2ProxyRequestFields(const ClientRequest& req, bool asked_gzip,
                                          const std::string& proxy_authorization) {
  std::vector<H2Field> out = H2RequestFields(req, asked_gzip);
  out[1].value = req.url.scheme;
  if (!proxy_authorization.empty()) {
    std::erase_if(out, [](const H2Field& f) { return f.name == "proxy-authorization"; });
    out.push_back({"proxy-authorization", proxy_authorization});
  }
  return out;
}

Result<bool> H2ResponseHead(const std::vector<H2Field>& fields, bool head_req, bool asked_gzip, Response& resp) {
  int status = -1;
  for (auto& f : fields) {
    if (f.name != ":status") continue;
    if (f.value.size() != 3 || !std::all_of(f.value.begin(), f.value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return MakeError("http2: invalid :status \"" + f.value + "\"");
    }
    status = std::stoi(f.value);
  }
  if (status < 0) return MakeError("http2: response without :status");
  // Three digits parse as a status, but only 100-599 means one.
  if (status < 100 || status > 599) {
    char text[40];
    std::snprintf(text, sizeof text, "malformed HTTP status code \"%03d\"", status);
    return MakeError(text);
  }
  const bool bodiless = head_req || (status >= 100 && status < 200) || status == 204 || status == 304;
  resp.bodiless = bodiless;
  resp.head.result(static_cast<unsigned>(status));
  resp.head.version(11);
  bool gzip = false;
  std::optional<std::uint64_t> length;
  for (auto& f : fields) {
    if (!f.name.empty() && f.name[0] == ':') continue;
    const auto field = bhttp::string_to_field(f.name);
    if (field == bhttp::field::content_length) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (ec != std::errc() || p != f.value.data() + f.value.size() || f.value.empty()) {
        return MakeError("http2: invalid content-length \"" + f.value + "\"");
      }
      length = v;
    }
    if (IsFramingField(field) && !(bodiless && field == bhttp::field::content_length)) continue;
    if (field == bhttp::field::upgrade) continue;
    if (asked_gzip && !bodiless && field == bhttp::field::content_encoding && IEquals(f.value, "gzip")) {
      gzip = true;
      continue;
    }
    resp.head.insert(f.name, f.value);
  }
  if (gzip) {
    resp.body_length.reset();
  } else {
    resp.body_length = length;
  }
  return gzip;
}

void OfferH2(ssl_st* ssl) {
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kProtos, sizeof kProtos - 1);
}

}  // namespace hw
