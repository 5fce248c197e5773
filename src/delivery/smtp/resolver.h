#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrypost::smtp {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The endpoints of host:port, IPv6 and IPv4 in order of preference. An IP
// literal (including short IPv4 forms such as "127.1") is taken as it is; a
// name is looked up in /etc/hosts, then DNS, on the calling coroutine's
// executor, and the lookup ends at the deadline. `nameServers` ("ip:port,...")
// replaces the system's DNS servers when not empty. The error reads
// "i/o timeout" or "lookup HOST: reason".
boost::asio::awaitable<Result<Endpoints>> resolve(const std::string& host, unsigned short port,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::string& nameServers = {});

}  // namespace ferrypost::smtp
