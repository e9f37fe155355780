// domain.json: the list is taken exactly when the content is null or an array of
// strings, and every plain name in a taken list routes through the upstream.
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "domain.h"
#include "fuzz.h"

using namespace hw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  static const std::string path = "/dev/shm/hopwarden-fuzz-domain-" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool taken = domainFromFile(path);

  boost::system::error_code ec;
  auto doc = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  bool want = false;
  std::vector<std::string> names;
  if (!ec) {
    want = doc.is_null();
    if (doc.is_array()) {
      want = true;
      for (const auto& v : doc.get_array()) {
        if (!v.is_string()) {
          want = false;
          break;
        }
        names.emplace_back(v.get_string());
      }
    }
  }
  HW_FUZZ_CHECK(taken == want, std::string(reinterpret_cast<const char*>(data), size));
  if (!taken) return 0;
  for (const auto& n : names) {
    if (n.empty() || n.find_first_of("*:") != std::string::npos) continue;
    HW_FUZZ_CHECK(domainMatch(n, n), n);
    HW_FUZZ_CHECK(DomainCheck(n + ":443"), n);
  }
  return 0;
}
