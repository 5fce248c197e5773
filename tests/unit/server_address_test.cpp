#include "delivery/smtp/server_address.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ferrypost {
namespace {

Result<smtp::ServerAddress> addressOf(std::string host, std::int64_t port = 25) {
  SmtpServer server;
  server.host = std::move(host);
  server.port = port;
  return smtp::parseServerAddress(server);
}

TEST(ServerAddress, ParsedOnce) {
  using Kind = smtp::ServerAddress::Kind;
  struct Case {
    std::string host;
    std::int64_t port;
    std::string parsed;  // kind, host and dialled IP; or the error
  };
  auto describe = [](const Result<smtp::ServerAddress>& a) -> std::string {
    if (!a) return a.error().text;
    const char* kinds[] = {"name", "ipv4", "ipv6"};
    std::string text = std::string(kinds[static_cast<int>(a->kind)]) + " " + a->host;
    if (a->literal()) text += " " + a->ip.to_string();
    return text + " " + a->text();
  };
  static_assert(static_cast<int>(Kind::Ipv6) == 2);
  const Case cases[] = {
      {"mail.example.com", 587, "name mail.example.com mail.example.com:587"},
      {"[mail.example.com]", 25, "name mail.example.com [mail.example.com]:25"},
      {"127.0.0.1", 25, "ipv4 127.0.0.1 127.0.0.1 127.0.0.1:25"},
      {"127.1", 25, "ipv4 127.1 127.0.0.1 127.1:25"},
      {"[127.0.0.1]", 25, "ipv4 127.0.0.1 127.0.0.1 [127.0.0.1]:25"},
      {"[::1]", 465, "ipv6 ::1 ::1 [::1]:465"},
      {"", 25, "ipv4  127.0.0.1 :25"},
      {"[]", 25, "ipv4  127.0.0.1 []:25"},
      {"1.2.3.4 x", 25, "name 1.2.3.4 x 1.2.3.4 x:25"},
      {std::string("127.0.0.1\0x", 11), 25,
       "name " + std::string("127.0.0.1\0x", 11) + " " + std::string("127.0.0.1\0x:25", 14)},
      {"host", 0, "name host host:0"},
      {"host", 65535, "name host host:65535"},
      {"::1", 25, "dial tcp ::1:25: too many colons in address"},
      {"host]", 25, "dial tcp host]:25: too many colons in address"},
      {"[::1", 25, "dial tcp [::1:25: missing ']' in address"},
      {"[::1]x", 25, "dial tcp [::1]x:25: missing ']' in address"},
      {"::1", 65536, "dial tcp ::1:65536: too many colons in address"},
      {"host", 65536, "dial tcp host:65536: invalid port"},
      {"host", -1, "dial tcp host:-1: invalid port"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(addressOf(c.host, c.port)), c.parsed) << c.host;
  }
}

}  // namespace
}  // namespace ferrypost
