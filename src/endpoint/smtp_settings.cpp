#include "endpoint/smtp_settings.h"

namespace ferrypost {

SmtpServer resolveSettings(const Email& email, const CommandLineSettings& cli) {
  auto pick = [&](const auto& requested, const auto& fallback) {
    return cli.smtpOverride && requested ? *requested : fallback;
  };
  SmtpServer server;
  server.host = pick(email.smtpHost, cli.smtp.host);
  server.port = pick(email.smtpPort, cli.smtp.port);
  // The operator's user and password travel together, and only to the operator's
  // server: a request that names either, or another host or port, brings its own.
  const bool ownCredentials = cli.smtpOverride && (email.smtpUser || email.smtpPassword);
  if (!ownCredentials && server.host == cli.smtp.host && server.port == cli.smtp.port) {
    server.user = cli.smtp.user;
    server.password = cli.smtp.password;
  } else {
    server.user = email.smtpUser.value_or("");
    server.password = email.smtpPassword.value_or("");
  }
  return server;
}

std::vector<SmtpServer> fallbacksFor(const SmtpServer& server, const CommandLineSettings& cli) {
  const bool operators = server.host == cli.smtp.host && server.port == cli.smtp.port &&
                         server.user == cli.smtp.user && server.password == cli.smtp.password;
  if (!operators) return {};
  return cli.fallbacks;
}

}  // namespace ferrypost
