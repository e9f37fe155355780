// Credentials as the command line gives them: for the clients (-auth) and for an
// upstream proxy.
#pragma once
#include <string>

namespace hw {

struct AuthInfo {
  std::string User;
  std::string Token;
};

}  // namespace hw
