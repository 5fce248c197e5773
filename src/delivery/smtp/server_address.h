// The SMTP server's address, parsed once from the settings into kind, host and port.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "delivery/smtp/server.h"

namespace ferrypost::smtp {

// Where a delivery connects: a name to look up, or an IP literal dialled as it is.
struct ServerAddress {
  enum class Kind { Name, Ipv4, Ipv6 };

  Kind kind = Kind::Name;
  std::string host;  // without brackets; empty means this machine, at 127.0.0.1
  std::uint16_t port = 0;
  bool bracketed = false;       // as the settings wrote the host
  boost::asio::ip::address ip;  // a literal's value

  bool literal() const { return kind != Kind::Name; }
  // "host:port" as the settings wrote them, for error texts.
  std::string text() const;
  // This machine by a name that means nothing else: "localhost", 127.0.0.1
  // written so, or ::1 (which needs its brackets).
  bool local() const;
};

// Reads the host as network addresses are read: an IPv6 literal needs brackets.
// Fails as "dial tcp HOST:PORT: reason", HOST as written.
Result<ServerAddress> parseServerAddress(const SmtpServer& server);

// What getaddrinfo takes without a lookup: IPv6 with an optional zone, and the
// inet_aton forms of IPv4 ("127.1", "0x7f.1").
std::optional<boost::asio::ip::address> parseIpLiteral(const std::string& host);

}  // namespace ferrypost::smtp
