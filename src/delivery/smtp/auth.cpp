/*
 * Works out the client's side of SMTP authentication as strings, leaving the network traffic to
 * Client. The opening picks a mechanism from the server's offer; Client::authenticate then checks
 * it with mayUse before any credentials leave, sends authCommand and hands each decoded 334
 * challenge to respond. No state is kept between calls.
 */
#include "delivery/smtp/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/text.h"

namespace ferrypost::smtp {

// CRAM-MD5 comes first because it never sends the password itself. "LOGIN PLAIN" gives Plain, and
// so does an offer that names none of the three.
Mechanism chooseMechanism(std::string_view offer) {
  auto has = [&](std::string_view word) { return offer.find(word) != std::string_view::npos; };
  if (has("CRAM-MD5")) return Mechanism::CramMd5;
  if (has("LOGIN") && !has("PLAIN")) return Mechanism::Login;
  return Mechanism::Plain;
}

std::string_view mechanismName(Mechanism m) {
  switch (m) {
    case Mechanism::CramMd5: return "CRAM-MD5";
    case Mechanism::Login: return "LOGIN";
    case Mechanism::Plain: return "PLAIN";
    case Mechanism::None: break;
  }
  return "";
}

Result<> mayUse(Mechanism m, bool tls, const ServerAddress& server) {
  if (m != Mechanism::Plain && m != Mechanism::Login) return {};
  if (tls || server.local()) return {};
  return Error{"unencrypted connection"};
}

std::string authCommand(Mechanism m, const Credentials& c) {
  std::string command = "AUTH " + std::string(mechanismName(m));
  if (m == Mechanism::Plain) {
    std::string initial;
    // The NULs are pushed as characters because one in a literal would end it. User "ann" with
    // password "pw" makes 7 bytes, 12 in Base64.
    initial.push_back('\0');
    initial.append(c.user).push_back('\0');
    initial.append(c.password);
    command.append(" ").append(base64Encode(initial));
  }
  return command;
}

Result<std::string> respond(Mechanism m, std::string_view challenge, const Credentials& c) {
  using boost::system::in_place_value;
  switch (m) {
    case Mechanism::CramMd5:
      return {in_place_value, cramMd5Response(c.user, c.password, challenge)};
    case Mechanism::Login:
      if (challenge == "Username:") return {in_place_value, c.user};
      if (challenge == "Password:") return {in_place_value, c.password};
      return Error{"unexpected server challenge: " + quoteText(challenge)};
    // PLAIN has said everything in its first command, so a challenge ends the exchange.
    default: return Error{"unexpected server challenge"};
  }
}

std::string cramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  std::string out(user);
  out.push_back(' ');
  // HMAC has set length to MD5's 16 bytes, giving 32 hex digits.
  for (unsigned i = 0; i < length; ++i) appendHex(out, digest[i], false);
  return out;
}

}  // namespace ferrypost::smtp
