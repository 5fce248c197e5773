#include "http/listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <vector>

namespace ferrypost {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string systemReason(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<> openListener(tcp::acceptor& acceptor, const std::string& address, unsigned short port) {
  std::vector<tcp::endpoint> endpoints;
  if (address.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return Error{"bind: not an IP address"};
    endpoints = {tcp::endpoint(ip, port)};
  }
  std::string failure;
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      failure = "socket: " + systemReason(ec);
      continue;
    }
    if (address.empty() && endpoint.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      failure = "bind: " + systemReason(ec);
    } else {
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return {};
      failure = "listen: " + systemReason(ec);
    }
    acceptor.close(ec);
  }
  return Error{failure};
}

Result<> adoptListener(tcp::acceptor& acceptor, int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error{"passed socket: " +
                 systemReason(error_code(errno, asio::error::get_system_category()))};
  }
  error_code ec;
  acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Error{"passed socket: " + systemReason(ec)};
  return {};
}

}  // namespace ferrypost
