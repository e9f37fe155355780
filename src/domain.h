// Domain list routing: which target addresses go through the upstream.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>

namespace hw {

void DomainInit(const boost::asio::any_io_executor& ex, const std::string& path);
// true: through the upstream forwarder.
bool DomainCheck(const std::string& address);
// Reads the list file of DomainInit again now (a reload asked for); nothing before DomainInit.
void DomainReload();
std::string domainGet(std::string_view address);
bool domainMatch(std::string_view host, std::string_view pattern);
// Reads the list file; false (and a warning) when it can't be read or isn't a JSON
// array of strings.
bool domainFromFile(const std::string& path);

}  // namespace hw
