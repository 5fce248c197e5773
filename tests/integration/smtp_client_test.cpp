#include "delivery/smtp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>

#include "base/base64.h"
#include "smtp_peer.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using smtp::DeliverySettings;
using testing::PeerScript;
using testing::SmtpPeer;
using Transcript = std::vector<std::string>;

// Trust the test CA, before the first TLS connection sets up the client context.
class TestCertificates : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SSL_CERT_FILE", (SmtpPeer::certificateFolder() + "/ca.pem").c_str(), 1);
  }
};
const auto* const kCertificates = ::testing::AddGlobalTestEnvironment(new TestCertificates);

struct Mail {
  std::vector<std::string> from = {"Sender <a@example.com>"};
  std::vector<std::string> to = {"b@example.com"};
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string body = "hello";
};

Outcome deliver(const Mail& mail, const DeliverySettings& settings) {
  Message m;
  Mail copy = mail;
  m.setHeader("From", copy.from);
  m.setHeader("To", copy.to);
  if (!copy.cc.empty()) m.setHeader("Cc", copy.cc);
  if (!copy.bcc.empty()) m.setHeader("Bcc", copy.bcc);
  m.setBody("text/html", copy.body);
  asio::io_context ioc;
  Outcome result;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result = co_await smtp::deliver(m, settings); },
      asio::detached);
  ioc.run();
  return result;
}

DeliverySettings settingsFor(const SmtpPeer& peer) {
  DeliverySettings s;
  s.host = "127.0.0.1";
  s.port = peer.port();
  s.timeLimit = std::chrono::seconds(3);
  return s;
}

std::string b64(std::string_view text) { return base64Encode(text); }

const Transcript kPlainSend = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "DATA", ".",
                               "QUIT"};

Transcript concat(Transcript a, const Transcript& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Scenario {
  const char* name;
  std::vector<PeerScript> scripts;
  std::function<void(DeliverySettings&)> settings;
  Mail mail;
  std::string error;  // empty: delivered
  std::vector<Transcript> transcripts;
};

PeerScript offering(std::string ehlo) {
  PeerScript s;
  s.ehlo = std::move(ehlo);
  return s;
}

PeerScript with(PeerScript s, std::function<void(PeerScript&)> change) {
  change(s);
  return s;
}

void run(const Scenario& c) {
  SCOPED_TRACE(c.name);
  SmtpPeer peer(c.scripts);
  DeliverySettings settings = settingsFor(peer);
  if (c.settings) c.settings(settings);
  Outcome failed = deliver(c.mail, settings);
  EXPECT_EQ(failed ? failed->text : "", c.error);
  EXPECT_EQ(peer.transcripts(), c.transcripts);
}

auto user(std::string name, std::string password, std::string host = "127.0.0.1") {
  return [=](DeliverySettings& s) {
    s.user = name;
    s.password = password;
    s.host = host;
  };
}

TEST(SmtpDialogue, OpeningAndHello) {
  const Scenario cases[] = {
      {"plain delivery", {PeerScript{}}, nullptr, {}, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
      {"greeting refused", {with({}, [](auto& s) { s.greeting = "554 go away"; })}, nullptr, {},
       "554 go away", {{}}},
      {"greeting unreadable", {with({}, [](auto& s) { s.greeting = "hi"; })}, nullptr, {},
       "malformed reply line: \"hi\"", {{}}},
      {"EHLO refused, HELO accepted: no extensions",
       {with(offering("502 no"), [](auto& s) { s.replies["HELO localhost"] = "250 hi"; })},
       user("u", "p"), {}, "",
       {concat({"EHLO localhost", "HELO localhost"}, kPlainSend)}},
      {"both hellos refused: no MAIL, no QUIT",
       {with(offering("502 no"), [](auto& s) { s.helo = "501 nope"; })}, nullptr, {},
       "failed to send message 1: 501 nope", {{"EHLO localhost", "HELO localhost"}}},
      {"8BITMIME and SMTPUTF8 on MAIL",
       {offering("250-peer\r\n250-SMTPUTF8\r\n250 8BITMIME")}, nullptr, {}, "",
       {{"EHLO localhost", "MAIL FROM:<a@example.com> BODY=8BITMIME SMTPUTF8",
         "RCPT TO:<b@example.com>", "DATA", ".", "QUIT"}}},
      {"multi-line reply texts joined by line feeds",
       {with({}, [](auto& s) { s.replies["RCPT"] = "550-first\r\n550 second"; })}, nullptr, {},
       "failed to send message 1: 550 first\nsecond",
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SmtpDialogue, Authentication) {
  const std::string plain = "AUTH PLAIN " + b64(std::string("\0u\0p", 4));
  const Scenario cases[] = {
      {"STARTTLS then EHLO again, then PLAIN",
       {offering("250-peer\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN")}, user("u", "p", "localhost"),
       {}, "",
       {concat({"EHLO localhost", "STARTTLS", "EHLO localhost", plain}, kPlainSend)}},
      {"PLAIN refused without TLS for a remote name",
       {offering("250-peer\r\n250 AUTH PLAIN LOGIN")}, user("u", "p", "127.1"), {},
       "unencrypted connection", {{"EHLO localhost", "QUIT"}}},
      {"PLAIN allowed without TLS for localhost",
       {offering("250-peer\r\n250 AUTH PLAIN LOGIN")}, user("u", "p", "localhost"), {}, "",
       {concat({"EHLO localhost", plain}, kPlainSend)}},
      {"LOGIN alone", {with(offering("250-peer\r\n250 AUTH LOGIN"), [](auto& s) {
         s.authReplies = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"};
       })},
       user("u", "p"), {}, "",
       {concat({"EHLO localhost", "AUTH LOGIN", b64("u"), b64("p")}, kPlainSend)}},
      {"LOGIN with an unexpected challenge", {with(offering("250-peer\r\n250 AUTH LOGIN"), [](auto& s) {
         s.authReplies = {"334 " + b64("Who?"), "501 cancelled"};
       })},
       user("u", "p"), {}, "unexpected server challenge: \"Who?\"",
       {{"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}}},
      {"CRAM-MD5 preferred, RFC 2195 vector",
       {with(offering("250-peer\r\n250 AUTH PLAIN LOGIN CRAM-MD5"), [](auto& s) {
         s.authReplies = {"334 " + b64("<1896.697170952@postoffice.reston.mci.net>"), "235 ok"};
       })},
       user("tim", "tanstaaftanstaaf", "127.1"), {}, "",
       {concat({"EHLO localhost", "AUTH CRAM-MD5", b64("tim b913a602c7eda7a495b4e6e7334d3890")},
               kPlainSend)}},
      {"refused credentials: star, then QUIT",
       {with(offering("250-peer\r\n250 AUTH PLAIN"),
             [](auto& s) { s.authReplies = {"535 5.7.8 bad credentials", "501 ok"}; })},
       user("u", "p"), {}, "535 5.7.8 bad credentials",
       {{"EHLO localhost", plain, "*", "QUIT"}}},
      {"a challenge that is not Base64", {with(offering("250-peer\r\n250 AUTH CRAM-MD5"), [](auto& s) {
         s.authReplies = {"334 not base64!", "501 ok"};
       })},
       user("u", "p"), {}, "illegal base64 data at input byte 3",
       {{"EHLO localhost", "AUTH CRAM-MD5", "*", "QUIT"}}},
      {"over TLS an unknown offer means PLAIN, which the server refuses",
       {with(offering("250-peer\r\n250-STARTTLS\r\n250 AUTH XOAUTH2"),
             [](auto& s) { s.authReplies = {"504 5.5.4 unrecognized", "501 ok"}; })},
       user("u", "p", "localhost"), {}, "504 5.5.4 unrecognized",
       {{"EHLO localhost", "STARTTLS", "EHLO localhost", plain, "*", "QUIT"}}},
      {"no user name: no AUTH whatever is offered",
       {offering("250-peer\r\n250 AUTH PLAIN")}, nullptr, {}, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
      {"connection lost during the exchange: no star, no QUIT",
       {with(offering("250-peer\r\n250 AUTH CRAM-MD5"), [](auto& s) {
         s.authReplies = {"334 " + b64("x")};
         s.closeOn = {""};  // lines inside the exchange have no command word
       })},
       user("u", "p"), {}, "connection closed by the server",
       {{"EHLO localhost", "AUTH CRAM-MD5", b64(smtp::cramMd5Response("u", "p", "x"))}}},
  };
  for (const Scenario& c : cases) run(c);
}

}  // namespace
}  // namespace ferrypost
