#pragma once

#include <cstdint>
#include <string>

namespace ferrypost {

// The SMTP server a delivery goes to, and what it logs in with there (no user:
// no authentication).
struct SmtpServer {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
};

}  // namespace ferrypost
