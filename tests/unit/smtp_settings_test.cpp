#include "endpoint/smtp_settings.h"

#include <gtest/gtest.h>

namespace ferrypost {
namespace {

TEST(ResolveSettings, OverrideAndCredentials) {
  const CommandLineSettings cli{{"mail.local", 587, "op", "pw"}, true, {}};
  CommandLineSettings noOverride = cli;
  noOverride.smtpOverride = false;

  struct Case {
    const char* what;
    Email email;
    const CommandLineSettings* cli;
    SmtpServer expected;
  };
  auto email = [](std::optional<std::string> host, std::optional<std::int64_t> port,
                  std::optional<std::string> user, std::optional<std::string> password) {
    Email e;
    e.smtpHost = host;
    e.smtpPort = port;
    e.smtpUser = user;
    e.smtpPassword = password;
    return e;
  };
  const Case cases[] = {
      {"nothing requested", email({}, {}, {}, {}), &cli, {"mail.local", 587, "op", "pw"}},
      {"operator's host, another port: no operator credentials",
       email({}, 25, {}, {}),
       &cli,
       {"mail.local", 25, "", ""}},
      {"operator's host and port named again",
       email("mail.local", 587, {}, {}),
       &cli,
       {"mail.local", 587, "op", "pw"}},
      {"same host keeps operator credentials",
       email("mail.local", {}, {}, {}),
       &cli,
       {"mail.local", 587, "op", "pw"}},
      {"own user never pairs with the operator's password",
       email("mail.local", {}, "me", {}),
       &cli,
       {"mail.local", 587, "me", ""}},
      {"own password never pairs with the operator's user",
       email({}, {}, {}, "mine"),
       &cli,
       {"mail.local", 587, "", "mine"}},
      {"other host never gets operator credentials",
       email("evil.example", {}, {}, {}),
       &cli,
       {"evil.example", 587, "", ""}},
      {"other host with its own credentials",
       email("other", 0, "me", "mine"),
       &cli,
       {"other", 0, "me", "mine"}},
      {"empty host is a value", email("", {}, {}, {}), &cli, {"", 587, "", ""}},
      {"override off",
       email("other", 25, "me", "mine"),
       &noOverride,
       {"mail.local", 587, "op", "pw"}},
  };
  for (const Case& c : cases) {
    SmtpServer server = resolveSettings(c.email, *c.cli);
    EXPECT_EQ(server.host, c.expected.host) << c.what;
    EXPECT_EQ(server.port, c.expected.port) << c.what;
    EXPECT_EQ(server.user, c.expected.user) << c.what;
    EXPECT_EQ(server.password, c.expected.password) << c.what;
    // The operator's fallbacks follow the operator's server only.
    CommandLineSettings withFallbacks = *c.cli;
    withFallbacks.fallbacks = {{"backup.local", 25, "", ""}};
    const bool operators =
        c.expected.host == "mail.local" && c.expected.port == 587 && c.expected.user == "op";
    EXPECT_EQ(fallbacksFor(server, withFallbacks).size(), operators ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace ferrypost
