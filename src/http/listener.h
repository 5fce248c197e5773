// Opening listening sockets: our own, or one the service manager passes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

#include "base/error.h"

namespace ferrypost {

// The system's reason in the words of the rest of the log: "address already in use".
std::string systemReason(const boost::system::error_code& ec);

// Dual-stack where the system has IPv6, else IPv4 alone, when `address` is empty; only the
// given IP literal otherwise. The error names the step that failed last: "socket", "bind" or
// "listen".
Result<> openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
                      unsigned short port);

// The service manager's socket, already bound and listening.
Result<> adoptListener(boost::asio::ip::tcp::acceptor& acceptor, int fd);

}  // namespace ferrypost
