// Reading the SMTP server's host and port once, into the typed address every step uses.
#include "delivery/smtp/server_address.h"

#include <arpa/inet.h>

#include <string_view>

namespace ferrypost::smtp {

namespace asio = boost::asio;

// Puts back the brackets that parsing took off: host "::1" with port 25 gives "[::1]:25".
std::string ServerAddress::text() const {
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Compares the host as written, not the parsed address: "127.1" means the same machine but does
// not count.
bool ServerAddress::local() const {
  switch (kind) {
    case Kind::Name: return host == "localhost";
    case Kind::Ipv4: return host == "127.0.0.1";
    case Kind::Ipv6: return host == "::1";
  }
  return false;
}

Result<ServerAddress> parseServerAddress(const SmtpServer& server) {
  const std::string& written = server.host;
  auto failure = [&](std::string_view why) {
    return Error{"dial tcp " + written + ":" + std::to_string(server.port) + ": " +
                 std::string(why)};
  };
  ServerAddress address;
  address.host = written;
  if (!written.empty() && written.front() == '[') {
    // A lone "[" fails here too, so below the text has at least two characters and size() - 2
    // cannot wrap: "[::1]" gives "::1".
    if (written.back() != ']') return failure("missing ']' in address");
    address.host = written.substr(1, written.size() - 2);
    address.bracketed = true;
  } else if (written.find_first_of(":[]") != std::string::npos) {
    // An IPv6 address without brackets ends here, since its colons could not be told from the one
    // before a port.
    return failure("too many colons in address");
  }
  // Checked before the cast, which would turn 65536 into port 0.
  if (server.port < 0 || server.port > 65535) return failure("invalid port");
  address.port = static_cast<std::uint16_t>(server.port);

  // No host, or "[]", means the IPv4 loopback address; host itself stays empty.
  if (address.host.empty()) {
    address.kind = ServerAddress::Kind::Ipv4;
    address.ip = asio::ip::address_v4::loopback();
  } else if (auto ip = parseIpLiteral(address.host)) {
    address.kind = ip->is_v4() ? ServerAddress::Kind::Ipv4 : ServerAddress::Kind::Ipv6;
    address.ip = *ip;
  }
  return address;
}

std::optional<asio::ip::address> parseIpLiteral(const std::string& host) {
  // The C parsers below would read such a text only up to the NUL.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  // inet_aton ignores whatever follows a blank; getaddrinfo refuses it.
  in_addr v4{};
  // Takes the short forms make_address refuses: "127.1" becomes 127.0.0.1.
  if (host.find_first_of(" \t\n\v\f\r") == std::string::npos && inet_aton(host.c_str(), &v4)) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  return std::nullopt;
}

}  // namespace ferrypost::smtp
