// The request target and Host checks: what is accepted is well formed, and the URL made
// from it parses back to the same parts.
#include <fuzzer/FuzzedDataProvider.h>

#include "engine/front/access.h"
#include "engine/server/session.h"
#include "engine/base/hostport.h"
#include "engine/server/target.h"
#include "fuzz.h"

using namespace hw;

namespace {

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

void CheckHostPort(std::string_view text, const std::string& host, const std::string& port) {
  std::string joined = port.empty() ? host : host + ":" + port;
  HW_FUZZ_CHECK(joined == text, joined);
  HW_FUZZ_CHECK(!host.empty(), text);
  if (host.front() == '[') {
    HW_FUZZ_CHECK(host.back() == ']', host);
  } else {
    HW_FUZZ_CHECK(host.size() <= 255, host);
    for (char c : host) HW_FUZZ_CHECK(HostChar(c), host);
  }
  if (!port.empty()) {
    HW_FUZZ_CHECK(port.size() <= 5, port);
    for (char c : port) HW_FUZZ_CHECK(c >= '0' && c <= '9', port);
    int v = std::stoi(port);
    HW_FUZZ_CHECK(v >= 1 && v <= 65535, port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool is_connect = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string host, port;
  if (ParseHostPort(text, host, port)) CheckHostPort(text, host, port);

  RequestUrl url;
  TargetForm form;
  if (!ParseTarget(is_connect, text, url, form)) return 0;
  switch (form) {
    case TargetForm::kAuthority:
      HW_FUZZ_CHECK(is_connect, text);
      CheckHostPort(text, url.host, url.port);
      break;
    case TargetForm::kOrigin:
      HW_FUZZ_CHECK(!is_connect && url.path_query == text && url.host.empty(), text);
      break;
    case TargetForm::kAbsolute: {
      HW_FUZZ_CHECK(!is_connect && !url.scheme.empty(), text);
      CheckHostPort(url.HostPort(), url.host, url.port);
      HW_FUZZ_CHECK(!url.path_query.empty() && (url.path_query.front() == '/'), url.path_query);
      HW_FUZZ_CHECK(url.path_query.find('#') == std::string::npos, url.path_query);
      // A password never survives into the URL text.
      HW_FUZZ_CHECK(url.user.find(':') == std::string::npos, url.user);
      std::string again = url.String();
      RequestUrl url2;
      TargetForm form2;
      HW_FUZZ_CHECK(ParseTarget(false, again, url2, form2), again);
      HW_FUZZ_CHECK(form2 == TargetForm::kAbsolute, again);
      HW_FUZZ_CHECK(url2.scheme == url.scheme && url2.host == url.host && url2.port == url.port &&
                        url2.path_query == url.path_query && url2.user == url.user && url2.has_user == url.has_user,
                    again);
      HW_FUZZ_CHECK(url2.String() == again, again);
      break;
    }
  }
  std::string addr = Address(url);
  if (form != TargetForm::kOrigin) {
    std::string h, p;
    HW_FUZZ_CHECK(ParseHostPort(addr, h, p), addr);
  }
  return 0;
}
