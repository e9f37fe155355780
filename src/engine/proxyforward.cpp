#include "engine/proxyforward.h"

namespace hw {

Result<std::unique_ptr<Forward>> NewHttpProxyForward(const std::string&, int, const std::optional<AuthInfo>&,
                                                     bool, const std::string&, const std::string&) {
  return MakeError("proxy forward: not implemented");
}

std::string EscapeUserInfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string headerCoder(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each value but the first: {"a", "b"} gives "a b", and an empty
    // list gives an empty string.
    if (i) out += ' ';
    out += values[i];
  }
  return out;
}

}  // namespace hw
