#include "delivery/smtp/auth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/smtp/server_address.h"
#include "result_text.h"

namespace ferrypost {
namespace {

TEST(Auth, ChoiceAndRefusal) {
  using smtp::Mechanism;
  EXPECT_EQ(smtp::chooseMechanism("PLAIN LOGIN CRAM-MD5"), Mechanism::CramMd5);
  EXPECT_EQ(smtp::chooseMechanism("LOGIN"), Mechanism::Login);
  EXPECT_EQ(smtp::chooseMechanism("LOGIN PLAIN"), Mechanism::Plain);
  EXPECT_EQ(smtp::chooseMechanism("XOAUTH2"), Mechanism::Plain);
  EXPECT_EQ(smtp::chooseMechanism(""), Mechanism::Plain);

  auto at = [](const char* host) { return *smtp::parseServerAddress({host, 25, "", ""}); };
  for (const char* local : {"localhost", "127.0.0.1", "[::1]", "[127.0.0.1]"}) {
    EXPECT_TRUE(smtp::mayUse(Mechanism::Plain, false, at(local))) << local;
    EXPECT_TRUE(smtp::mayUse(Mechanism::Login, false, at(local))) << local;
  }
  // Only the exact spellings: the others may be anything, or another loopback
  // address that some other program holds.
  for (const char* remote : {"", "mail.example.com", "LOCALHOST", "localhost.", "127.1",
                             "127.0.0.2", "[0::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(errorText(smtp::mayUse(Mechanism::Plain, false, at(remote))),
              "unencrypted connection")
        << remote;
    EXPECT_FALSE(smtp::mayUse(Mechanism::Login, false, at(remote))) << remote;
    EXPECT_TRUE(smtp::mayUse(Mechanism::CramMd5, false, at(remote))) << remote;
    EXPECT_TRUE(smtp::mayUse(Mechanism::Plain, true, at(remote))) << remote;
  }
}

TEST(Auth, Exchanges) {
  const smtp::Credentials c{"tim", "tanstaaftanstaaf"};
  // RFC 2195's own example.
  EXPECT_EQ(smtp::cramMd5Response(c.user, c.password, "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(smtp::authCommand(smtp::Mechanism::Plain, {"u", "p"}), "AUTH PLAIN AHUAcA==");
  EXPECT_EQ(smtp::authCommand(smtp::Mechanism::Login, c), "AUTH LOGIN");
  EXPECT_EQ(*smtp::respond(smtp::Mechanism::Login, "Username:", c), "tim");
  EXPECT_EQ(*smtp::respond(smtp::Mechanism::Login, "Password:", c), "tanstaaftanstaaf");
  EXPECT_EQ(errorText(smtp::respond(smtp::Mechanism::Login, "password:", c)),
            "unexpected server challenge: \"password:\"");
  EXPECT_FALSE(smtp::respond(smtp::Mechanism::Plain, "", c));
}

}  // namespace
}  // namespace ferrypost
