#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "delivery/smtp/server_address.h"

namespace ferrypost::smtp {

enum class Mechanism { None, CramMd5, Login, Plain };

// Picks a mechanism from the parameter text of the AUTH extension.
Mechanism chooseMechanism(std::string_view offer);
std::string_view mechanismName(Mechanism m);

// PLAIN and LOGIN send the password readable: they refuse without TLS unless the
// server is this machine (ServerAddress::local).
Result<> mayUse(Mechanism m, bool tls, const ServerAddress& server);

struct Credentials {
  std::string user;
  std::string password;
};

// The first command, "AUTH NAME" with the Base64 initial response if any.
std::string authCommand(Mechanism m, const Credentials& c);

// The answer to a decoded server challenge, or the error that ends the exchange.
Result<std::string> respond(Mechanism m, std::string_view challenge, const Credentials& c);

// user, a blank, and HMAC-MD5 of the challenge keyed with the password, in hex.
std::string cramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

}  // namespace ferrypost::smtp
