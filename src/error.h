// Errors as values: the text is what the product logs or answers, the code is for branching.
#pragma once
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hw {

struct Error {
  std::string text;
  boost::system::error_code code;
};

inline Error MakeError(std::string text, boost::system::error_code code = {}) {
  return Error{std::move(text), code};
}

// A value or an Error. Result<void> holds only the error state.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

// Short lower-case reason for a system or network error, in the forms the logs use:
// "connection refused", "i/o timeout", "EOF", "no such host", "connection reset by peer".
std::string ReasonText(const boost::system::error_code& ec);

// "dial tcp ADDR: connect: connection refused", "dial tcp ADDR: i/o timeout",
// "dial tcp: lookup HOST: no such host".
Error DialError(std::string_view address, std::string_view host, const boost::system::error_code& ec,
                bool during_lookup);

}  // namespace hw
