#pragma once

#include <cstdint>
#include <string>

#include "endpoint/email.h"

namespace ferrypost {

// The SMTP defaults an operator gives on the command line; read-only once parsed.
struct CommandLineSettings {
  std::string smtphost;
  std::int64_t smtpport = 587;
  std::string smtpuser;
  std::string smtppassword;
  bool smtpoverride = true;
};

// The settings one request is delivered with.
struct SmtpSettings {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
};

// Each setting comes from the request when it holds it and overriding is allowed,
// else from the command line. The command-line user and password go together and
// only to the command-line host and port; a request that names either credential,
// or another host or port, uses its own (possibly none).
SmtpSettings resolveSettings(const Email& email, const CommandLineSettings& cli);

}  // namespace ferrypost
