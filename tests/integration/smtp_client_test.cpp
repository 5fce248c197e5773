/*
 * Delivers messages over loopback sockets to a scripted SMTP peer and checks both ends: the error
 * the caller gets and what the peer received. A test starts a peer from scripts, takes settings
 * that point at its port, and hands a small mail description to a helper that builds the message
 * and runs the delivery. Many tests are tables whose rows go through one shared runner; those that
 * look at read boundaries, message bytes or server names question the peer themselves. A retry
 * shows as one more connection, so a table row lists one expected transcript per connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

#include "base/base64.h"
#include "delivery_run.h"
#include "peer_certificates.h"
#include "result_text.h"
#include "smtp_peer.h"

// The transcript tables are laid out by hand, a scenario to a few lines.
// clang-format off
namespace ferrypost {

// Stage names in failure messages; beside Stage, where the printer looks.
static void PrintTo(Stage stage, std::ostream* out) {
  // The position in this table is the stage's numeric value, so the order has to follow the
  // enumerators. A stage inserted in the middle needs its name at the same place, or the later
  // names shift by one.
  static const char* const kNames[] = {"None", "Lookup", "Connect", "Tls", "Greeting", "Hello",
                                       "Auth", "Mail", "Rcpt", "Data", "Transfer"};
  const auto at = static_cast<size_t>(stage);
  *out << (at < std::size(kNames) ? kNames[at] : "out of range");
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DeliverySetup;
using testing::PeerScript;
using testing::SmtpPeer;
using Transcript = std::vector<std::string>;

// The defaults make the mail whose dialogue is kPlainSend, so a row that writes {} for its mail
// can expect that transcript. A test changes just the fields its case is about.
struct TestMail {
  std::vector<std::string> from = {"Sender <a@example.com>"};
  std::vector<std::string> to = {"b@example.com"};
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string body = "hello";
  std::vector<std::pair<std::string, std::string>> attachments;
};

// Cc and Bcc are set only when they hold something, while To is set even when empty: that is how
// the row without recipients gets its message. An attachment makes the message a multipart one.
Result<> deliver(const TestMail& mail, const DeliverySetup& settings, WriterSeams seams = {}) {
  Message message;
  message.setHeader("From", mail.from);
  message.setHeader("To", mail.to);
  if (!mail.cc.empty()) message.setHeader("Cc", mail.cc);
  if (!mail.bcc.empty()) message.setHeader("Bcc", mail.bcc);
  message.setBody("text/html", mail.body);
  for (const auto& [name, content] : mail.attachments) message.attach(name, content);
  return testing::runDelivery(message, settings, std::move(seams));
}

// The host is the IPv4 loopback whatever address the peer listens on, so a row with a peer on ::1
// has to set its own host. Three seconds bound a delivery that hangs; rows that test deadlines set
// a shorter limit afterwards.
DeliverySetup settingsFor(const SmtpPeer& peer) {
  DeliverySetup s;
  s.server.host = "127.0.0.1";
  s.server.port = peer.port();
  s.options.timeLimit = std::chrono::seconds(3);
  return s;
}

std::string b64(std::string_view text) { return base64Encode(text); }

// The dialogue after the hello for the default TestMail. The "." entry marks the end of the data;
// the lines of the message itself do not appear in a transcript.
const Transcript kPlainSend = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "DATA", ".",
                               "QUIT"};

// The first list is taken by value and extended, so shared constants such as kPlainSend stay as
// they are.
Transcript concat(Transcript a, const Transcript& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the reply code, if any, makes of a failure.
enum class ReplyClass { None, Temporary, Permanent };
// Short names that keep a table row on its line.
constexpr auto kTemporary = ReplyClass::Temporary;
constexpr auto kPermanent = ReplyClass::Permanent;

// None covers failures that carry no refusal from the server: the rows for a time-out or a closed
// connection name a stage and expect this class.
ReplyClass replyClassOf(const Error& failure) {
  if (failure.temporary()) return ReplyClass::Temporary;
  return failure.permanent() ? ReplyClass::Permanent : ReplyClass::None;
}

// How a delivery ends: "" when delivered, else the failure's text and, where
// a row names them, its stage and what its reply code makes of it.
struct Outcome {
  // The constructors are implicit on purpose: a row can write a bare string, or a braced list with
  // a stage, in the place of an Outcome.
  Outcome(const char* text) : text(text) {}
  Outcome(std::string text) : text(std::move(text)) {}
  // A row that names a stage but no class still checks the class: the failure must then come out
  // as None, neither temporary nor permanent.
  Outcome(std::string text, Stage stage, ReplyClass replyClass = ReplyClass::None)
      : text(std::move(text)), stage(stage), replyClass(replyClass) {}

  std::string text;
  // When empty, the runner compares the text alone and skips both the stage and the reply class.
  std::optional<Stage> stage;
  ReplyClass replyClass = ReplyClass::None;
};

// Rows fill this aggregate by position, so the field order is the layout of the tables. A new
// field belongs at the end with a default, or existing rows would put their values in the wrong
// place.
struct Scenario {
  const char* name;
  // Scripts are used in the order of the connections. A list may be shorter than the number of
  // connections: the row "closed at every MAIL" gives one script and expects four connections that
  // meet it.
  std::vector<PeerScript> scripts;
  // Applied on top of settingsFor, so it may replace the host or the limits. Null leaves them
  // alone.
  std::function<void(DeliverySetup&)> settings;
  TestMail mail;
  Outcome error;  // "": delivered
  // One entry per connection, in order. {{}} means one connection on which no command arrived,
  // while {} means no connection at all.
  std::vector<Transcript> transcripts;
  std::string listen = "127.0.0.1";  // the peer's address
  // Zero turns the check off. A row sets it when a time-out alone proves too little and it matters
  // which of several deadlines ended the delivery.
  std::chrono::milliseconds within{0};  // when set, the delivery ends sooner
};

// Binds a socket to ::1 on port 0, which lets the system pick a free port, and keeps the answer in
// a static, so the attempt is made once per process. The acceptor closes when the lambda returns.
bool haveIpv6Loopback() {
  static const bool have = [] {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
  }();
  return have;
}

// The text is the whole reply to EHLO, so it can also be a refusal such as "502 no". Lines are
// parted by CRLF, with none after the last.
PeerScript offering(std::string ehlo) {
  PeerScript s;
  s.ehlo = std::move(ehlo);
  return s;
}

// Works on a copy, so a script shared by several rows can be varied in one of them without
// touching the others. Passing {} starts from the default script.
PeerScript with(PeerScript s, std::function<void(PeerScript&)> change) {
  change(s);
  return s;
}

// The path of one table row: start the peer, adjust the settings, deliver, then compare the error,
// the time taken and the transcripts. The checks are EXPECTs, so a row that fails still shows its
// other differences and the rows after it still run.
void run(const Scenario& c) {
  SCOPED_TRACE(c.name);
  if (c.listen == "::1" && !haveIpv6Loopback()) {
    // Prints instead of using GTEST_SKIP, which would mark the whole test as skipped although its
    // other rows have run.
    std::cout << "skipped \"" << c.name << "\": no IPv6 loopback here\n";
    return;
  }
  SmtpPeer peer(c.scripts, "server", c.listen);
  DeliverySetup settings = settingsFor(peer);
  if (c.settings) c.settings(settings);
  // The clock starts after the peer is up and the settings are made, so their cost does not count
  // against the row's bound.
  const auto start = std::chrono::steady_clock::now();
  const Result<> delivered = deliver(c.mail, settings);
  EXPECT_EQ(errorText(delivered), c.error.text);
  // The error may be read only when the delivery failed. If it succeeded against expectation, the
  // text comparison above has already reported it.
  if (c.error.stage && !delivered) {
    EXPECT_EQ(delivered.error().stage, *c.error.stage);
    EXPECT_EQ(replyClassOf(delivered.error()), c.error.replyClass);
  }
  if (c.within != 0ms) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
  }
  // The return of the delivery does not say how far the peer has got with its own record, so this
  // waits for the number of connections the row expects before comparing.
  peer.waitForConnections(c.transcripts.size());
  // Comparing the whole list also catches what should not be there: an extra retry shows as one
  // more transcript, an unwanted QUIT as one more line.
  EXPECT_EQ(peer.transcripts(), c.transcripts);
}

auto user(std::string name, std::string password, std::string host = "127.0.0.1") {
  return [=](DeliverySetup& s) {
    s.server.user = name;
    s.server.password = password;
    s.server.host = host;
  };
}

// Failures come in two forms here. One met while opening, such as a refused greeting, is reported
// bare; one that surfaces when the message is to be sent carries the prefix "failed to send
// message 1: ". A refused first hello belongs to the second kind, though its stage is still Hello.
TEST(SmtpDialogue, OpeningAndHello) {
  // The row with HELO also gives a user name: a HELO reply announces no extensions, so there is no
  // AUTH to use and the mail goes out without logging in.
  const Scenario cases[] = {
      {"plain delivery", {PeerScript{}}, nullptr, {}, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
      {"greeting refused", {with({}, [](auto& s) { s.greeting = "554 go away"; })}, nullptr, {},
       {"554 go away", Stage::Greeting, kPermanent}, {{}}},
      {"greeting unreadable", {with({}, [](auto& s) { s.greeting = "hi"; })}, nullptr, {},
       "malformed reply line: \"hi\"", {{}}},
      {"EHLO refused, HELO accepted: no extensions",
       {with(offering("502 no"), [](auto& s) { s.replies["HELO localhost"] = "250 hi"; })},
       user("u", "p"), {}, "",
       {concat({"EHLO localhost", "HELO localhost"}, kPlainSend)}},
      {"both hellos refused: no MAIL, no QUIT",
       {with(offering("502 no"), [](auto& s) { s.helo = "501 nope"; })}, nullptr, {},
       {"failed to send message 1: 501 nope", Stage::Hello, kPermanent},
       {{"EHLO localhost", "HELO localhost"}}},
      {"8BITMIME and SMTPUTF8 on MAIL",
       {offering("250-peer\r\n250-SMTPUTF8\r\n250 8BITMIME")}, nullptr, {}, "",
       {{"EHLO localhost", "MAIL FROM:<a@example.com> BODY=8BITMIME SMTPUTF8",
         "RCPT TO:<b@example.com>", "DATA", ".", "QUIT"}}},
      {"multi-line reply texts joined by line feeds",
       {with({}, [](auto& s) { s.replies["RCPT"] = "550-first\r\n550 second"; })}, nullptr, {},
       {"failed to send message 1: 550 first\nsecond", Stage::Rcpt, kPermanent},
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);
}

// The rows fix the order of choice: CRAM-MD5 before PLAIN, PLAIN before LOGIN, and LOGIN when it
// stands alone. Without TLS, PLAIN goes out only to a host written as a local one; otherwise the
// client stops by itself, before any AUTH line, and still says QUIT.
TEST(SmtpDialogue, Authentication) {
  // The length is needed because the literal starts with a zero byte, where a plain conversion
  // would stop at once. The four bytes are an empty authorization identity, a zero, "u", a zero
  // and "p", with the first zero ending the empty part; in Base64 that is AHUAcA==.
  const std::string plain = "AUTH PLAIN " + b64(std::string("\0u\0p", 4));
  const Scenario cases[] = {
      {"STARTTLS then EHLO again, then PLAIN",
       {offering("250-peer\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN")}, user("u", "p", "localhost"),
       {}, "",
       {concat({"EHLO localhost", "STARTTLS", "EHLO localhost", plain}, kPlainSend)}},
      {"extension keywords in any case: STARTTLS, AUTH and MAIL's parameters",
       {with(offering("250-peer\r\n250-starttls\r\n250 Auth PLAIN"), [](auto& s) {
         // Answers the EHLO sent inside TLS. Without it the first table is given again, as in the
         // row above. Here the MAIL parameters can come only from this second table, as the first
         // one lacks them.
         s.ehloAfterTls = "250-peer\r\n250-Auth PLAIN\r\n250-8bitmime\r\n250 smtputf8";
       })},
       user("u", "p", "localhost"), {}, "",
       {{"EHLO localhost", "STARTTLS", "EHLO localhost", plain,
         "MAIL FROM:<a@example.com> BODY=8BITMIME SMTPUTF8", "RCPT TO:<b@example.com>", "DATA",
         ".", "QUIT"}}},
      {"PLAIN refused without TLS for a remote name",
       {offering("250-peer\r\n250 AUTH PLAIN LOGIN")}, user("u", "p", "127.1"), {},
       {"unencrypted connection", Stage::Auth}, {{"EHLO localhost", "QUIT"}}},
      {"PLAIN allowed without TLS for localhost",
       {offering("250-peer\r\n250 AUTH PLAIN LOGIN")}, user("u", "p", "localhost"), {}, "",
       {concat({"EHLO localhost", plain}, kPlainSend)}},
      {"PLAIN allowed without TLS for [::1]",
       {offering("250-peer\r\n250 AUTH PLAIN LOGIN")}, user("u", "p", "[::1]"), {}, "",
       {concat({"EHLO localhost", plain}, kPlainSend)}, "::1"},
      {"LOGIN alone", {with(offering("250-peer\r\n250 AUTH LOGIN"), [](auto& s) {
         // One reply per line the client sends in the exchange: the first answers AUTH LOGIN, the
         // second the user name, the third the password.
         s.authReplies = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"};
       })},
       user("u", "p"), {}, "",
       {concat({"EHLO localhost", "AUTH LOGIN", b64("u"), b64("p")}, kPlainSend)}},
      {"LOGIN with an unexpected challenge", {with(offering("250-peer\r\n250 AUTH LOGIN"), [](auto& s) {
         // The client cannot answer "Who?", so it sends "*" to cancel and reads the 501. The
         // failure it reports is the unexpected challenge, not that 501.
         s.authReplies = {"334 " + b64("Who?"), "501 cancelled"};
       })},
       user("u", "p"), {}, "unexpected server challenge: \"Who?\"",
       {{"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}}},
      {"CRAM-MD5 preferred, RFC 2195 vector",
       {with(offering("250-peer\r\n250 AUTH PLAIN LOGIN CRAM-MD5"), [](auto& s) {
         // The answer expected below is the user name, a space and the digest in hex. The host
         // counts as remote and there is no TLS, yet the login goes ahead, since CRAM-MD5 does not
         // send the password itself.
         s.authReplies = {"334 " + b64("<1896.697170952@postoffice.reston.mci.net>"), "235 ok"};
       })},
       user("tim", "tanstaaftanstaaf", "127.1"), {}, "",
       {concat({"EHLO localhost", "AUTH CRAM-MD5", b64("tim b913a602c7eda7a495b4e6e7334d3890")},
               kPlainSend)}},
      {"refused credentials: QUIT, no star after a final reply",
       {with(offering("250-peer\r\n250 AUTH PLAIN"),
             [](auto& s) { s.authReplies = {"535 5.7.8 bad credentials"}; })},
       user("u", "p"), {}, {"535 5.7.8 bad credentials", Stage::Auth, kPermanent},
       {{"EHLO localhost", plain, "QUIT"}}},
      {"a challenge that is not Base64", {with(offering("250-peer\r\n250 AUTH CRAM-MD5"), [](auto& s) {
         // The letters n, o and t belong to the Base64 alphabet; the space after them, at index 3,
         // does not, which is the byte the error names. The exchange is cancelled with a star, and
         // the 501 is read before QUIT.
         s.authReplies = {"334 not base64!", "501 ok"};
       })},
       user("u", "p"), {}, "illegal base64 data at input byte 3",
       {{"EHLO localhost", "AUTH CRAM-MD5", "*", "QUIT"}}},
      {"over TLS an unknown offer means PLAIN, which the server refuses",
       {with(offering("250-peer\r\n250-STARTTLS\r\n250 AUTH XOAUTH2"),
             [](auto& s) { s.authReplies = {"504 5.5.4 unrecognized"}; })},
       user("u", "p", "localhost"), {}, "504 5.5.4 unrecognized",
       {{"EHLO localhost", "STARTTLS", "EHLO localhost", plain, "QUIT"}}},
      {"no user name: no AUTH whatever is offered",
       {offering("250-peer\r\n250 AUTH PLAIN")}, nullptr, {}, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
      {"connection lost during the exchange: no star, no QUIT",
       {with(offering("250-peer\r\n250 AUTH CRAM-MD5"), [](auto& s) {
         // The one challenge is followed by a close. The expected answer is computed with the
         // client's own function, so this row checks how the dialogue ends and not the digest,
         // which the fixed vector above covers.
         s.authReplies = {"334 " + b64("x")};
         s.closeOn = {""};  // lines inside the exchange have no command word
       })},
       user("u", "p"), {}, {"connection closed by the server", Stage::Auth},
       {{"EHLO localhost", "AUTH CRAM-MD5", b64(smtp::cramMd5Response("u", "p", "x"))}}},
  };
  for (const Scenario& c : cases) run(c);
}

auto timeLimit(std::chrono::milliseconds limit) {
  return [=](DeliverySetup& s) { s.options.timeLimit = limit; };
}

// Changes the name the client dials and checks the certificate against; the port stays the peer's.
auto host(std::string name) {
  return [=](DeliverySetup& s) { s.server.host = name; };
}

TEST(SmtpDialogue, EnvelopeAndData) {
  TestMail repeats;
  // The two addresses differ in the case of the local part, so they count as two recipients. The
  // Cc repeats the first one exactly and is dropped, which leaves b, B and then c from Bcc.
  repeats.to = {"b@example.com", "B@example.com"};
  repeats.cc = {"b@example.com"};
  repeats.bcc = {"c@example.com"};
  TestMail twoInOne;
  // One header value must hold one address. The comma makes the delivery fail after the hello and
  // before MAIL, so the peer sees EHLO and QUIT and the stage is None.
  twoInOne.to = {"b@example.com, c@example.com"};
  TestMail foreignSender;
  // The bytes outside ASCII are in the display name, which is not part of the envelope, so a peer
  // without SMTPUTF8 still gets the mail.
  foreignSender.from = {"J\xC3\xB6rg <j@example.com>"};
  TestMail nobody;
  // Makes an empty To header: no RCPT goes out, DATA does, and the server's answer to it decides
  // the outcome.
  nobody.to = {};
  TestMail three;
  three.to = {"b@example.com", "c@example.com", "d@example.com"};
  TestMail quoted;
  // The space is legal only inside the quotes, so MAIL has to carry them along.
  quoted.from = {"\"john doe\"@example.com"};
  // The envelope takes just the part in angle brackets; the name and the comment stay out, and the
  // address literal keeps its square brackets.
  quoted.to = {"Friend (comment) <friend@[127.0.0.1]>"};

  const Scenario cases[] = {
      {"repeats dropped byte for byte, in the order To, Cc, Bcc", {PeerScript{}}, nullptr, repeats,
       "",
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>",
         "RCPT TO:<B@example.com>", "RCPT TO:<c@example.com>", "DATA", ".", "QUIT"}}},
      {"two addresses in one value", {PeerScript{}}, nullptr, twoInOne,
       {"failed to send message 1: invalid address \"b@example.com, c@example.com\": expected "
        "single address",
        Stage::None},
       {{"EHLO localhost", "QUIT"}}},
      {"a sender's foreign display name is not the address", {PeerScript{}}, nullptr,
       foreignSender, "",
       {{"EHLO localhost", "MAIL FROM:<j@example.com>", "RCPT TO:<b@example.com>", "DATA", ".",
         "QUIT"}}},
      {"no recipients: DATA still sent",
       {with({}, [](auto& s) { s.replies["DATA"] = "554 5.5.1 no valid recipients"; })}, nullptr,
       nobody, {"failed to send message 1: 554 5.5.1 no valid recipients", Stage::Data, kPermanent},
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "DATA", "QUIT"}}},
      {"a refused recipient stops the rest",
       {with({}, [](auto& s) { s.replies["RCPT TO:<c@example.com>"] = "550 5.1.1 unknown"; })},
       nullptr, three, "failed to send message 1: 550 5.1.1 unknown",
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>",
         "RCPT TO:<c@example.com>", "QUIT"}}},
      {"a quoted local part stays quoted", {PeerScript{}}, nullptr, quoted, "",
       {{"EHLO localhost", "MAIL FROM:<\"john doe\"@example.com>", "RCPT TO:<friend@[127.0.0.1]>",
         "DATA", ".", "QUIT"}}},
      {"a failure reply to MAIL is not retried",
       {with({}, [](auto& s) { s.replies["MAIL"] = "421 4.3.2 busy"; })}, nullptr, {},
       {"failed to send message 1: 421 4.3.2 busy", Stage::Mail, kTemporary},
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);
}

// Lines as the peer reads them when they leave in one write.
std::string wire(const Transcript& lines) {
  // Every line gets its CRLF, the last one too: wire({"QUIT"}) is the six bytes the peer reads for
  // that command.
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// With pipelining asked and offered, MAIL, the RCPTs and DATA arrive in one
// read. The failure is the one a command at a time would meet, every reply is
// read (a QUIT after them finds the dialogue in step), and nothing follows
// DATA's 354 unless every step before it succeeded.
TEST(SmtpDialogue, Pipelining) {
  TestMail two;
  two.to = {"b@example.com", "c@example.com"};
  // Two recipients give four commands. The rows expect them either as one read, kBatch, or as
  // four.
  const Transcript kCommands = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>",
                                "RCPT TO:<c@example.com>", "DATA"};
  const std::string kEhlo = wire({"EHLO localhost"});
  const std::string kBatch = wire(kCommands);
  const std::string kQuit = wire({"QUIT"});
  const PeerScript pipe = offering("250-peer\r\n250 PIPELINING");
  // Has its own row type because it compares reads instead of transcripts: a list of lines looks
  // the same whether the commands came in one write or in four.
  struct Case {
    const char* name;
    std::vector<PeerScript> scripts;
    // Sets the option on the client's side. The batch needs both this and the server's offer, and
    // the last two rows leave out one each.
    bool pipelining;
    Outcome error;  // "": delivered, once
    std::vector<std::vector<std::string>> reads;  // per connection
    std::function<void(DeliverySetup&)> settings = nullptr;
  };
  const Case cases[] = {
      {"two recipients: one write", {pipe}, true, "", {{kEhlo, kBatch, kQuit}}},
      {"over STARTTLS: one write, one record",
       {offering("250-peer\r\n250-STARTTLS\r\n250 PIPELINING")}, true, "",
       {{kEhlo, wire({"STARTTLS"}), kEhlo, kBatch, kQuit}}, host("localhost")},
      {"MAIL refused: every reply read, QUIT, MAIL's failure",
       {with(pipe, [](auto& s) {
         // The commands are already on their way when MAIL is refused, so the server answers all
         // of them. The two 503 replies merely follow from the first refusal, and the caller is
         // told about that one.
         s.replies["MAIL"] = "550 5.7.1 sender refused";
         s.replies["RCPT"] = "503 5.5.1 need MAIL";
         s.replies["DATA"] = "503 5.5.1 need RCPT";
       })},
       true, {"failed to send message 1: 550 5.7.1 sender refused", Stage::Mail, kPermanent},
       {{kEhlo, kBatch, kQuit}}},
      {"second RCPT refused, DATA taken: no message, no dot, no QUIT; the RCPT's failure",
       {with(pipe, [](auto& s) { s.replies["RCPT TO:<c@example.com>"] = "550 5.1.1 unknown"; })},
       true, {"failed to send message 1: 550 5.1.1 unknown", Stage::Rcpt, kPermanent},
       {{kEhlo, kBatch}}},
      {"DATA refused: QUIT, DATA's failure",
       {with(pipe, [](auto& s) { s.replies["DATA"] = "554 5.5.1 no valid recipients"; })}, true,
       {"failed to send message 1: 554 5.5.1 no valid recipients", Stage::Data, kPermanent},
       {{kEhlo, kBatch, kQuit}}},
      {"closed before MAIL's reply: the batch again on a fresh connection",
       {with(pipe, [](auto& s) { s.closeOn = {"MAIL"}; }), pipe}, true, "",
       {{kEhlo, kBatch}, {kEhlo, kBatch, kQuit}}},
      {"closed after MAIL's reply: not retried, the RCPT's failure",
       {with(pipe, [](auto& s) { s.closeOn = {"RCPT"}; })}, true,
       {"failed to send message 1: connection closed by the server", Stage::Rcpt},
       {{kEhlo, kBatch}}},
      {"not offered: one at a time though asked", {PeerScript{}}, true, "",
       {{kEhlo, wire({kCommands[0]}), wire({kCommands[1]}), wire({kCommands[2]}),
         wire({kCommands[3]}), kQuit}}},
      {"offered but not asked: one at a time", {pipe}, false, "",
       {{kEhlo, wire({kCommands[0]}), wire({kCommands[1]}), wire({kCommands[2]}),
         wire({kCommands[3]}), kQuit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.scripts);
    DeliverySetup settings = settingsFor(peer);
    settings.options.pipelining = c.pipelining;
    if (c.settings) c.settings(settings);
    const Result<> delivered = deliver(two, settings);
    EXPECT_EQ(errorText(delivered), c.error.text);
    if (c.error.stage && !delivered) {
      EXPECT_EQ(delivered.error().stage, *c.error.stage);
      EXPECT_EQ(replyClassOf(delivered.error()), c.error.replyClass);
    }
    peer.waitForConnections(c.reads.size());
    // Commands sent one at a time cannot run together in a read, because each waits for the reply
    // to the one before. One read holding all four therefore shows that they were not waiting.
    EXPECT_EQ(peer.reads(), c.reads);
    EXPECT_EQ(peer.messages().size(), c.error.text.empty() ? 1u : 0u);
    if (!c.error.text.empty()) {
      // Once DATA has its 354 the server takes whatever comes as the message, so after a refused
      // RCPT not even a dot may follow: it would submit an empty mail to the other recipient.
      EXPECT_EQ(peer.dataBytesRead(), 0u);
    }
  }
}

// An envelope too long for one write leaves in groups, each once the replies
// to the one before are read, so that neither side writes while the other
// does not read; no group follows a refusal.
TEST(SmtpDialogue, PipelinedGroups) {
  TestMail many;
  // Takes out the default recipient, so the addresses match the list of commands built beside
  // them.
  many.to.clear();
  Transcript commands = {"MAIL FROM:<a@example.com>"};
  // The line for r0 is 26 bytes with its CRLF and the one for r999 is 28, which adds up to 27,890
  // bytes of RCPT lines.
  for (int i = 0; i < 1000; ++i) {  // some 28 KB of commands
    many.to.push_back("r" + std::to_string(i) + "@example.com");
    commands.push_back("RCPT TO:<" + many.to.back() + ">");
  }
  commands.push_back("DATA");
  const std::string all = wire(commands);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the first recipient refused" : "every recipient taken");
    PeerScript script = offering("250-peer\r\n250 PIPELINING");
    // The refused recipient is in the first group. The client learns of it when it reads that
    // group's replies, so the rest of the group has gone out but the next group must not.
    if (refused) script.replies["RCPT TO:<r0@example.com>"] = "550 5.1.1 unknown";
    SmtpPeer peer({script});
    DeliverySetup settings = settingsFor(peer);
    settings.options.pipelining = true;
    EXPECT_EQ(errorText(deliver(many, settings)),
              refused ? "failed to send message 1: 550 5.1.1 unknown" : "");
    const std::vector<std::string> reads = peer.reads().at(0);
    // At least EHLO, one group and QUIT. It is an ASSERT because the lines below take the first
    // and last reads and the text between them.
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.front(), "EHLO localhost\r\n");
    EXPECT_EQ(reads.back(), "QUIT\r\n");
    std::string said;
    // Joins what lies between EHLO and QUIT, so the checks do not depend on where the groups were
    // cut.
    for (size_t i = 1; i + 1 < reads.size(); ++i) said += reads[i];
    if (refused) {
      // Whole commands, some RCPTs short of the end, and no DATA.
      EXPECT_LT(said.size(), all.size() - wire({"DATA"}).size());
      // What was sent must be an unchanged beginning of the full list. With the bound above and
      // the CRLF check below, this shows that the client stopped between two commands and before
      // DATA.
      EXPECT_EQ(all.substr(0, said.size()), said);
      EXPECT_EQ(said.substr(said.size() - 2), "\r\n");
    } else {
      EXPECT_EQ(said, all);
    }
    EXPECT_EQ(peer.messages().size(), refused ? 0u : 1u);
  }
}

TEST(SmtpDialogue, InternationalAddresses) {
  TestMail utf8Local;
  utf8Local.to = {"J\xC3\xB6rg <j\xC3\xB6rg@example.com>"};
  TestMail utf8Sender;
  utf8Sender.from = {"j\xC3\xB6rg@example.com"};
  TestMail idn;
  // The literal is split because a hex escape takes in as many hex digits as follow: unsplit, the
  // c of "cher" would become part of \xBC.
  idn.to = {"b@b\xC3\xBC" "cher.example"};
  // The same domain as above, already in its ASCII form. The two addresses become equal only once
  // the first is converted, so a single RCPT shows that repeats are looked for after the
  // conversion.
  idn.cc = {"Zo\xC3\xAB <b@xn--bcher-kva.example>"};
  const PeerScript utf8Peer = offering("250-peer\r\n250 SMTPUTF8");
  // The message quotes the value as the caller gave it. This sender has no display name, so the
  // bare address appears; the recipient's row quotes name and address together.
  const std::string noUtf8 =
      "failed to send message 1: invalid address \"j\xC3\xB6rg@example.com\": a local part "
      "outside ASCII needs SMTPUTF8, which the server does not offer";

  const Scenario cases[] = {
      {"a UTF-8 local part goes raw to a server offering SMTPUTF8", {utf8Peer}, nullptr,
       utf8Local, "",
       {{"EHLO localhost", "MAIL FROM:<a@example.com> SMTPUTF8",
         "RCPT TO:<j\xC3\xB6rg@example.com>", "DATA", ".", "QUIT"}}},
      {"a UTF-8 recipient without SMTPUTF8: no MAIL, then QUIT", {PeerScript{}}, nullptr,
       utf8Local,
       "failed to send message 1: invalid address \"J\xC3\xB6rg <j\xC3\xB6rg@example.com>\": a "
       "local part outside ASCII needs SMTPUTF8, which the server does not offer",
       {{"EHLO localhost", "QUIT"}}},
      {"a UTF-8 sender without SMTPUTF8", {PeerScript{}}, nullptr, utf8Sender, noUtf8,
       {{"EHLO localhost", "QUIT"}}},
      {"an IDN domain as its A-label needs no SMTPUTF8; the repeat is dropped", {PeerScript{}},
       nullptr, idn, "",
       {{"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@xn--bcher-kva.example>",
         "DATA", ".", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);

  // The header carries what the envelope carries.
  SmtpPeer peer({utf8Peer});
  // Puts an address that needs SMTPUTF8 and one that does not into the same message.
  TestMail both = utf8Local;
  both.cc = idn.cc;
  ASSERT_EQ(errorText(deliver(both, settingsFor(peer))), "");
  const std::string message = peer.messages().at(0);
  // The name becomes an encoded word, with the two bytes of the umlaut written as =C3=B6, while
  // the address stays raw UTF-8. The CRLF at the front ties the match to the start of a line.
  EXPECT_NE(message.find("\r\nTo: =?UTF-8?q?J=C3=B6rg?= <j\xC3\xB6rg@example.com>\r\n"),
            std::string::npos);
  EXPECT_NE(message.find("\r\nCc: =?UTF-8?q?Zo=C3=AB?= <b@xn--bcher-kva.example>\r\n"),
            std::string::npos);
}

// Each value is read once: the header and the envelope carry the same address,
// and a value that names none stops the delivery before MAIL.
TEST(SmtpDialogue, AddressesReadOnce) {
  TestMail longName;
  // Longer than the 998 characters a line may have, so the From header cannot be written on one
  // line.
  longName.from = {std::string(1000, 'X') + " <a@example.com>"};
  TestMail control;
  // The length keeps the zero byte: 13 characters of address and one more. Without it the string
  // would end at the zero and be a valid address.
  control.to = {std::string("b@example.com\0", 14)};

  const Scenario cases[] = {
      {"a 1,000-character name keeps its address", {PeerScript{}}, nullptr, longName, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
      {"a control character: the opening, then QUIT", {PeerScript{}}, nullptr, control,
       "failed to send message 1: invalid address \"b@example.com\\x00\": control character "
       "U+0000",
       {{"EHLO localhost", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);

  SmtpPeer peer({PeerScript{}});
  ASSERT_EQ(errorText(deliver(longName, settingsFor(peer))), "");
  const std::string message = peer.messages().at(0);
  // Adding 2 keeps the line end of the last header, so the search for the address with its CRLF
  // works wherever From stands.
  const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  // The name is plain ASCII and still goes out as encoded words: those can be parted over several
  // lines, while a run of 1,000 letters has no place to fold.
  EXPECT_NE(head.find("\r\nFrom: =?UTF-8?q?XXX"), std::string::npos);
  EXPECT_NE(head.find(" <a@example.com>\r\n"), std::string::npos);
  // Measures each line without its CRLF: at is the start of a line, and end + 2 steps over the
  // line end to the next one.
  for (size_t at = 0, end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 998u);
  }
}

TEST(SmtpDialogue, DataTransparency) {
  SmtpPeer peer({PeerScript{}});
  TestMail mail;
  // A line that starts with a dot gets one more, so ".start" arrives as "..start" and "..two" as
  // "...two"; the dot in "end." is not at the start and stays single. The bare line feeds become
  // CRLF. The peer keeps the bytes as sent, with the added dots.
  mail.body = ".start\n..two\nend.";
  EXPECT_EQ(errorText(deliver(mail, settingsFor(peer))), "");
  ASSERT_EQ(peer.messages().size(), 1u);
  const std::string data = peer.messages()[0];
  EXPECT_NE(data.find("\r\n..start\r\n...two\r\nend."), std::string::npos) << data;
  // The 17 characters of the header and its CRLF make 19: the message starts with this line.
  EXPECT_EQ(data.substr(0, 19), "MIME-Version: 1.0\r\n");
}

// A link the kernel cannot smooth over: a send buffer too small to hide the
// reader's pace, and a short limit.
auto smallBuffers(std::uint64_t floorRate = 32 * 1024) {
  return [=](DeliverySetup& s) {
    // Far below the time a large message needs here: 400 KiB at the slow reader's 256 KiB a second
    // take about 1.6 s. A transfer that passes shows that this limit does not bound the data as a
    // whole.
    s.options.timeLimit = 300ms;
    s.options.sendBufferSize = 4096;
    // The slowest pace the client puts up with. For 400 KiB, 32 KiB a second amount to 12.5 s,
    // which the slow reader easily meets; 1 MiB a second amounts to about 0.4 s, which it cannot.
    s.options.minDataRate = floorRate;
  };
}

TEST(SmtpDialogue, RetryAndDeadlines) {
  const Transcript kFull = concat({"EHLO localhost"}, kPlainSend);
  // A connection that ended at MAIL has no QUIT, as there is nobody left to say it to.
  const Transcript kLostAtMail = {"EHLO localhost", "MAIL FROM:<a@example.com>"};
  const Transcript kData = {"EHLO localhost", "MAIL FROM:<a@example.com>",
                            "RCPT TO:<b@example.com>", "DATA"};
  TestMail large;  // 400 KiB of data, several time limits at the slow reader's pace
  // Base64 turns every 3 bytes into 4, so 300 KiB become 400 KiB before line ends.
  large.attachments = {{"large.bin", std::string(300 * 1024, 'x')}};
  PeerScript slowReader = with({}, [](auto& s) { s.dataReadRate = 256 * 1024; });
  PeerScript closeOnMail = with({}, [](auto& s) { s.closeOn = {"MAIL"}; });
  // A stall leaves the connection open without a reply, so it is the client's deadline that ends
  // it; a close is noticed at once.
  PeerScript stallOnMail = with({}, [](auto& s) { s.stallOn = {"MAIL"}; });
  // The rule behind the rows: a connection lost or timed out up to MAIL's reply is replaced, three
  // times at most, which gives four transcripts when each one fails. Later failures are not
  // retried; after the dot, a second attempt could deliver the message twice.
  const Scenario cases[] = {
      {"closed at MAIL: a fresh connection delivers", {closeOnMail, PeerScript{}}, nullptr, {}, "",
       {kLostAtMail, kFull}},
      {"closed at every MAIL: three fresh connections, then MAIL's failure", {closeOnMail},
       nullptr, {}, {"failed to send message 1: connection closed by the server", Stage::Mail},
       {kLostAtMail, kLostAtMail, kLostAtMail, kLostAtMail}},
      {"a hello lost to a closed connection surfaces at MAIL and is retried",
       {with({}, [](auto& s) { s.closeOn = {"EHLO"}; }), PeerScript{}}, nullptr, {}, "",
       {{"EHLO localhost"}, kFull}},
      {"MAIL past the deadline is retried too", {stallOnMail, PeerScript{}},
       timeLimit(std::chrono::milliseconds(300)), {}, "", {kLostAtMail, kFull}},
      {"the greeting wait is bounded", {with({}, [](auto& s) { s.stallOn = {""}; })},
       timeLimit(std::chrono::milliseconds(200)), {}, {"i/o timeout", Stage::Greeting}, {{}}},
      {"the opening has one deadline",
       {with(offering("250-peer\r\n250 AUTH PLAIN"), [](auto& s) { s.stallOn = {"AUTH"}; })},
       [](DeliverySetup& s) {
         // Runs the setter that user() returns directly on these settings, then adds the limit.
         user("u", "p", "localhost")(s);
         s.options.timeLimit = std::chrono::milliseconds(200);
       },
       {}, "i/o timeout", {{"EHLO localhost", "AUTH PLAIN " + b64(std::string("\0u\0p", 4))}}},
      {"a transfer past its deadline is not retried",
       {with({}, [](auto& s) { s.stallOn = {"."}; })}, timeLimit(std::chrono::milliseconds(300)),
       {}, {"failed to send message 1: i/o timeout", Stage::Transfer}, {kData}},
      {"a slow but steady reader gets a message that takes several limits", {slowReader},
       smallBuffers(), large, "", {kFull}},
      {"bytes the system still holds after the last write: the reply waits for the floor",
       {slowReader},
       [](DeliverySetup& s) {
         // With the system's larger buffer the last write can end long before the reader has the
         // bytes. The wait for the dot's reply then covers the rest of the reading as well, which
         // takes longer than one 300 ms limit.
         s.options.timeLimit = 300ms;  // the system's own send buffer
       },
       large, "", {kFull}},
      {"a reader that stops in the middle: a time-out one limit later, not the floor's",
       {with({}, [](auto& s) { s.dataReadLimit = 64 * 1024; })}, smallBuffers(), large,
       "failed to send message 1: i/o timeout", {kData}, "127.0.0.1", 2s},
      {"a message too large for the floor rate", {slowReader}, smallBuffers(1024 * 1024), large,
       "failed to send message 1: i/o timeout", {kData}},
  };
  for (const Scenario& c : cases) run(c);
}

// The caller's latest, from the moment the delivery starts.
auto latestIn(std::chrono::milliseconds span, std::function<void(DeliverySetup&)> more = nullptr) {
  return [=](DeliverySetup& s) {
    // An empty std::function throws when called, so the default has to be tested first.
    if (more) more(s);
    // The clock is read when the runner applies the settings, just before the delivery. Taken
    // while the table is built, the moment would have passed before the later rows got their turn.
    s.options.latest = std::chrono::steady_clock::now() + span;
  };
}

// The time limit is 3 s throughout: each row ends well before it would.
TEST(SmtpDialogue, CallersLatest) {
  // Each list extends the one before by a command, so a row's transcript names the last command
  // the peer got before time ran out.
  const Transcript kMail = {"EHLO localhost", "MAIL FROM:<a@example.com>"};
  const Transcript kRcpt = concat(kMail, {"RCPT TO:<b@example.com>"});
  const Transcript kData = concat(kRcpt, {"DATA"});
  TestMail large;
  // About 400 KiB once encoded. At 64 KiB a second the reader would need more than six seconds, so
  // a latest of 300 ms falls in the middle of the data.
  large.attachments = {{"large.bin", std::string(300 * 1024, 'x')}};
  const auto slowFloor = [](DeliverySetup& s) {
    // With both settings the caller's latest of 700 ms lies beyond the plain limit and well before
    // the floor's bound. An end within two seconds, at the dot's reply, shows that the latest cut
    // the floor's wait short.
    s.options.timeLimit = 300ms;
    s.options.minDataRate = 100;  // the floor alone would wait for half a minute
  };
  const Scenario cases[] = {
      {"a stalled greeting", {with({}, [](auto& s) { s.stallOn = {""}; })}, latestIn(200ms), {},
       {"i/o timeout", Stage::Greeting}, {{}}, "127.0.0.1", 1s},
      {"a stalled RCPT", {with({}, [](auto& s) { s.stallOn = {"RCPT"}; })}, latestIn(200ms), {},
       {"failed to send message 1: i/o timeout", Stage::Rcpt}, {kRcpt}, "127.0.0.1", 1s},
      {"a stalled MAIL: no fresh connection past the latest",
       {with({}, [](auto& s) { s.stallOn = {"MAIL"}; })}, latestIn(200ms), {},
       {"failed to send message 1: i/o timeout", Stage::Mail}, {kMail}, "127.0.0.1", 1s},
      {"a slow reader in the middle of the data",
       {with({}, [](auto& s) { s.dataReadRate = 64 * 1024; })},
       latestIn(300ms, [](DeliverySetup& s) { s.options.sendBufferSize = 16 * 1024; }), large,
       {"failed to send message 1: i/o timeout", Stage::Transfer}, {kData}, "127.0.0.1", 1s},
      {"less than a time limit left for the dot's reply: delivered all the same",
       {PeerScript{}}, latestIn(2s), {}, "", {concat({"EHLO localhost"}, kPlainSend)}},
      {"the dot's reply waits for the latest, not for the floor's bound",
       {with({}, [](auto& s) { s.stallOn = {"."}; })}, latestIn(700ms, slowFloor), {},
       {"failed to send message 1: i/o timeout", Stage::Transfer}, {kData}, "127.0.0.1", 2s},
  };
  for (const Scenario& c : cases) run(c);
}

// Looks through all connections for a line that matches in full. It is called from the callerLeft
// hook while the delivery is still running.
bool peerSaw(const SmtpPeer& peer, const std::string& line) {
  for (const Transcript& t : peer.transcripts()) {
    if (std::find(t.begin(), t.end(), line) != t.end()) return true;
  }
  return false;
}

// The caller leaves at a given point of the dialogue, as the peer sees it.
TEST(SmtpDialogue, CallerLeaves) {
  const Transcript kData = {"EHLO localhost", "MAIL FROM:<a@example.com>",
                            "RCPT TO:<b@example.com>", "DATA"};
  TestMail large;  // several writes of data
  large.attachments = {{"large.bin", std::string(300 * 1024, 'x')}};
  struct Case {
    const char* name;
    // Answers whether the caller has left, judged by what the peer has received so far. This ties
    // the moment to a point in the dialogue, where a timer would make the rows depend on the
    // machine's speed.
    std::function<bool(const SmtpPeer&)> gone;
    TestMail mail;
    Outcome error;
    std::vector<Transcript> transcripts;
  };
  // Before the connection is made this text comes bare; once the message has begun it carries the
  // usual prefix, as the rows add it.
  const std::string abandoned = "abandoned: the caller closed its connection";
  const Case cases[] = {
      {"before connecting: no connection", [](auto&) { return true; }, {},
       {abandoned, Stage::Connect}, {}},
      {"after the hello: QUIT, no MAIL", [](auto& p) { return peerSaw(p, "EHLO localhost"); }, {},
       {"failed to send message 1: " + abandoned, Stage::Mail}, {{"EHLO localhost", "QUIT"}}},
      {"in the middle of the data: closed without the dot",
       [](auto& p) { return p.dataBytesRead() > 0; }, large,
       {"failed to send message 1: " + abandoned, Stage::Transfer}, {kData}},
      {"after the dot: delivered as usual", [](auto& p) { return peerSaw(p, "."); }, {}, "",
       {concat({"EHLO localhost"}, kPlainSend)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer that reads the data at a pace, through small buffers: the first
    // write ends only once the peer has read some of it.
    SmtpPeer peer({with({}, [](auto& s) { s.dataReadRate = 4 * 1024 * 1024; })});
    DeliverySetup settings = settingsFor(peer);
    settings.options.sendBufferSize = 4096;
    // Holds the row and the peer by reference. Both outlive the delivery, which ends within this
    // turn of the loop.
    settings.options.callerLeft = [&] { return c.gone(peer); };
    const Result<> delivered = deliver(c.mail, settings);
    EXPECT_EQ(errorText(delivered), c.error.text);
    if (!delivered) {
      // Unlike in the shared runner, the stage is compared whenever the delivery fails, so each
      // failing row here has to name one: an empty optional equals no stage.
      EXPECT_EQ(delivered.error().stage, c.error.stage);
    }
    peer.waitForConnections(c.transcripts.size());
    EXPECT_EQ(peer.transcripts(), c.transcripts);
    // Exactly one message when delivered and none otherwise; data cut off before its dot must not
    // count as a message.
    EXPECT_EQ(peer.messages().size(), c.error.text.empty() ? 1u : 0u);
  }
}

// A reply before the end of the data could pass for the server's acceptance of
// the message, while the server refuses it. Through TLS too, where the raw
// socket says nothing about the data it holds.
TEST(SmtpDialogue, StrayRepliesBeforeTheDot) {
  const Transcript kData = {"EHLO localhost", "MAIL FROM:<a@example.com>",
                            "RCPT TO:<b@example.com>", "DATA"};
  // The hello is said twice, since what the server announced before the handshake no longer
  // counts.
  const Transcript kTlsData = {"EHLO localhost", "STARTTLS", "EHLO localhost",
                               "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "DATA"};
  TestMail oneWrite;  // data that leaves in one write, the dot at its end
  oneWrite.attachments = {{"a.bin", std::string(40 * 1024, 'x')}};
  // The true verdict on the message is a refusal. A client that took the stray 250 for the answer
  // would report a delivery, and the row would fail on its error text.
  const auto refusing = [](PeerScript s) {
    s.replies["."] = "554 5.7.1 rejected";
    return s;
  };
  const auto inData = [&](PeerScript s) {
    s.strayInData = "250 ok";
    // The stray line goes out once 8 KiB of the data have been read. The message is some 54 KiB in
    // Base64 and the send buffer 4 KiB, so most of it is then still waiting to leave.
    s.strayInDataAfter = 8 * 1024;
    return refusing(s);
  };
  const PeerScript tls = offering("250-peer\r\n250 STARTTLS");
  const auto tlsSmallBuffers = [](DeliverySetup& s) {
    s.server.host = "localhost";
    s.options.sendBufferSize = 4096;
  };
  const auto smallBuffer = [](DeliverySetup& s) { s.options.sendBufferSize = 4096; };
  const std::string unsolicited = "failed to send message 1: unsolicited data from the server";
  // In each row the client gives up the connection: neither the dot nor a QUIT follows. The stage
  // is that of the step about to be taken, so a line after MAIL's reply is reported under Rcpt.
  const Scenario cases[] = {
      {"plain: a 250 while the last write is under way", {inData({})}, smallBuffer, oneWrite,
       {unsolicited, Stage::Transfer}, {kData}},
      {"STARTTLS: a 250 while the last write is under way", {inData(tls)}, tlsSmallBuffers,
       oneWrite, {unsolicited, Stage::Transfer}, {kTlsData}},
      {"STARTTLS: a 250 in a record of its own right after the 354",
       {refusing(with(tls, [](auto& s) { s.strayAfter["DATA"] = "250 ok"; }))},
       host("localhost"), {}, {unsolicited, Stage::Transfer}, {kTlsData}},
      {"STARTTLS: a line in a record of its own after MAIL's reply: no RCPT",
       {with(tls, [](auto& s) { s.strayAfter["MAIL"] = "250 stray"; })}, host("localhost"), {},
       {unsolicited, Stage::Rcpt}, {{"EHLO localhost", "STARTTLS", "EHLO localhost",
                                     "MAIL FROM:<a@example.com>"}}},
  };
  for (const Scenario& c : cases) run(c);
}

// Hostile servers: the deadline is short, so every stall ends in milliseconds.
auto shortLimit(std::function<void(DeliverySetup&)> more = nullptr) {
  return [=](DeliverySetup& s) {
    if (more) more(s);
    // Set after the caller's own changes, so this limit holds even if they set another one.
    s.options.timeLimit = std::chrono::milliseconds(250);
  };
}

// A multi-line reply to EHLO of exactly `size` bytes, line ends included.
std::string ehloOfSize(size_t size) {
  // Full lines are 1,000 bytes each: 4 for "250-", 994 of filler and 2 for CRLF. For 65,536 bytes
  // the loop adds 65 of them and leaves 536 for the last line.
  std::string reply;
  while (size - reply.size() > 1000) reply += "250-" + std::string(994, 'x') + "\r\n";
  // The 6 bytes taken off are "250 " and the CRLF that the peer adds, so 536 bytes left give 530
  // of filler. The caller has to choose a size that leaves at least 6 here.
  return reply + "250 " + std::string(size - reply.size() - 6, 'y');
}

TEST(SmtpDialogue, HostileOpening) {
  const Transcript kEhlo = {"EHLO localhost"};
  const Transcript kStartTls = {"EHLO localhost", "STARTTLS"};
  const Transcript kAuth = {"EHLO localhost", "AUTH PLAIN " + b64(std::string("\0u\0p", 4))};
  const PeerScript tls = offering("250-peer\r\n250 STARTTLS");
  const PeerScript auth = offering("250-peer\r\n250 AUTH PLAIN");
  // Both setters are wrapped in the short limit, so a row that stalls four times in a row still
  // ends in about a second.
  const auto toLocalhost = shortLimit(host("localhost"));
  const auto withUser = shortLimit(user("u", "p", "localhost"));
  // What decides on a retry is how the first EHLO failed. A stall or a reset looks like a lost
  // connection and is tried again; an endless reply or a line nobody asked for is the server's
  // misbehaviour and ends the delivery. Failures at the greeting, STARTTLS or AUTH are not retried
  // in either case. A script text with two replies in it, such as "220 peer ready\r\n250 stray",
  // sends the second one unasked.
  const Scenario cases[] = {
      {"greeting reset: no retry", {with({}, [](auto& s) { s.resetOn = {""}; })}, shortLimit(),
       {}, "Connection reset by peer", {{}}},
      {"greeting endless: no retry", {with({}, [](auto& s) { s.floodOn = {""}; })}, shortLimit(),
       {}, "reply too long", {{}}},
      {"a line after the greeting: no EHLO, no retry",
       {with({}, [](auto& s) { s.greeting = "220 peer ready\r\n250 stray"; })}, shortLimit(), {},
       "failed to send message 1: unsolicited data from the server", {{}}},
      {"EHLO stalled every time: its time-out surfaces at MAIL, retried three times",
       {with({}, [](auto& s) { s.stallOn = {"EHLO"}; })}, shortLimit(), {},
       {"failed to send message 1: i/o timeout", Stage::Hello}, {kEhlo, kEhlo, kEhlo, kEhlo}},
      {"EHLO stalled once: retried, delivered",
       {with({}, [](auto& s) { s.stallOn = {"EHLO"}; }), PeerScript{}}, shortLimit(), {}, "",
       {kEhlo, concat(kEhlo, kPlainSend)}},
      {"EHLO reset every time: retried three times",
       {with({}, [](auto& s) { s.resetOn = {"EHLO"}; })}, shortLimit(), {},
       "failed to send message 1: Connection reset by peer", {kEhlo, kEhlo, kEhlo, kEhlo}},
      {"EHLO endless: no HELO, no retry", {with({}, [](auto& s) { s.floodOn = {"EHLO"}; })},
       shortLimit(), {}, "failed to send message 1: reply too long", {kEhlo}},
      {"a line after EHLO's reply: no MAIL, no retry",
       {offering("250-peer\r\n250 HELP\r\n250 stray")}, shortLimit(), {},
       "failed to send message 1: unsolicited data from the server", {kEhlo}},
      {"STARTTLS stalled: no retry", {with(tls, [](auto& s) { s.stallOn = {"STARTTLS"}; })},
       toLocalhost, {}, "i/o timeout", {kStartTls}},
      {"STARTTLS reset: no retry", {with(tls, [](auto& s) { s.resetOn = {"STARTTLS"}; })},
       toLocalhost, {}, {"Connection reset by peer", Stage::Tls}, {kStartTls}},
      {"STARTTLS endless: no retry", {with(tls, [](auto& s) { s.floodOn = {"STARTTLS"}; })},
       toLocalhost, {}, "reply too long", {kStartTls}},
      {"a line after EHLO's reply under TLS: no MAIL, no retry",
       {with(tls, [](auto& s) { s.ehloAfterTls = "250-peer\r\n250 HELP\r\n250 stray"; })},
       host("localhost"), {}, "failed to send message 1: unsolicited data from the server",
       {{"EHLO localhost", "STARTTLS", "EHLO localhost"}}},
      {"AUTH reset: no retry", {with(auth, [](auto& s) { s.resetOn = {"AUTH"}; })}, withUser, {},
       "Connection reset by peer", {kAuth}},
      {"AUTH endless: no star, no QUIT, no retry",
       {with(auth, [](auto& s) { s.floodOn = {"AUTH"}; })}, withUser, {}, "reply too long",
       {kAuth}},
      {"a line after AUTH's success: no MAIL, no retry",
       {with(auth, [](auto& s) { s.authReplies = {"235 ok\r\n250 stray"}; })}, withUser, {},
       "failed to send message 1: unsolicited data from the server", {kAuth}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SmtpDialogue, HostileSending) {
  const Transcript kMail = {"EHLO localhost", "MAIL FROM:<a@example.com>"};
  const Transcript kRcpt = concat(kMail, {"RCPT TO:<b@example.com>"});
  const Transcript kData = concat(kRcpt, {"DATA"});
  // MAIL is the last command whose lost connection is replaced. In the rows that close, reset or
  // flood at the dot the expected transcript ends at DATA, so the transcript alone does not tell
  // whether the dot was sent; the error text does the work there.
  const Scenario cases[] = {
      {"MAIL reset every time: retried three times",
       {with({}, [](auto& s) { s.resetOn = {"MAIL"}; })}, shortLimit(), {},
       "failed to send message 1: Connection reset by peer", {kMail, kMail, kMail, kMail}},
      {"MAIL endless: no QUIT, no retry", {with({}, [](auto& s) { s.floodOn = {"MAIL"}; })},
       shortLimit(), {}, "failed to send message 1: reply too long", {kMail}},
      {"a line after MAIL's reply: no RCPT, no retry",
       {with({}, [](auto& s) { s.replies["MAIL"] = "250 ok\r\n250 stray"; })}, shortLimit(), {},
       "failed to send message 1: unsolicited data from the server", {kMail}},
      {"RCPT stalled: no retry", {with({}, [](auto& s) { s.stallOn = {"RCPT"}; })}, shortLimit(),
       {}, {"failed to send message 1: i/o timeout", Stage::Rcpt}, {kRcpt}},
      {"RCPT reset: no retry", {with({}, [](auto& s) { s.resetOn = {"RCPT"}; })}, shortLimit(), {},
       "failed to send message 1: Connection reset by peer", {kRcpt}},
      {"RCPT endless: no retry", {with({}, [](auto& s) { s.floodOn = {"RCPT"}; })}, shortLimit(),
       {}, "failed to send message 1: reply too long", {kRcpt}},
      {"a line after RCPT's reply: no DATA, no retry",
       {with({}, [](auto& s) { s.replies["RCPT"] = "250 ok\r\n250 stray"; })}, shortLimit(), {},
       "failed to send message 1: unsolicited data from the server", {kRcpt}},
      {"DATA stalled: no retry", {with({}, [](auto& s) { s.stallOn = {"DATA"}; })}, shortLimit(),
       {}, "failed to send message 1: i/o timeout", {kData}},
      {"DATA reset: no retry", {with({}, [](auto& s) { s.resetOn = {"DATA"}; })}, shortLimit(), {},
       {"failed to send message 1: Connection reset by peer", Stage::Data}, {kData}},
      {"DATA endless: no retry", {with({}, [](auto& s) { s.floodOn = {"DATA"}; })}, shortLimit(),
       {}, "failed to send message 1: reply too long", {kData}},
      {"354 and 250 together, 554 at the end: the end of the data is never sent",
       {with({}, [](auto& s) {
         // The 250 arrives together with the go-ahead, before any data. A client that left it
         // unread would later take it for the answer to the dot, and the 554 below would go
         // unnoticed.
         s.replies["DATA"] = "354 send it\r\n250 ok";
         s.replies["."] = "554 5.7.1 rejected";
       })},
       shortLimit(), {},
       {"failed to send message 1: unsolicited data from the server", Stage::Transfer}, {kData}},
      {"end of data closed: no retry", {with({}, [](auto& s) { s.closeOn = {"."}; })},
       shortLimit(), {}, "failed to send message 1: connection closed by the server", {kData}},
      {"end of data reset: no retry", {with({}, [](auto& s) { s.resetOn = {"."}; })},
       shortLimit(), {}, "failed to send message 1: Connection reset by peer", {kData}},
      {"end of data endless: no QUIT, no retry", {with({}, [](auto& s) { s.floodOn = {"."}; })},
       shortLimit(), {}, "failed to send message 1: reply too long", {kData}},
      {"a line after the message's acceptance: delivered, no QUIT",
       {with({}, [](auto& s) { s.replies["."] = "250 queued\r\n250 stray"; })}, shortLimit(), {},
       "", {concat(kData, {"."})}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SmtpDialogue, ReplySizeBounds) {
  const Transcript kFull = concat({"EHLO localhost"}, kPlainSend);
  // Two bounds with two errors. The first pair spreads the bytes over lines of at most 1,000, so
  // only the total can be exceeded. The second pair is a single line: 4 bytes of code, 65,530 of
  // filler and the CRLF make 65,536, and one more character is too many.
  const Scenario cases[] = {
      {"a reply of 64 KiB in all is read", {offering(ehloOfSize(64 * 1024))}, nullptr, {}, "",
       {kFull}},
      {"one byte more is too long", {offering(ehloOfSize(64 * 1024 + 1))}, nullptr, {},
       "failed to send message 1: reply too long", {{"EHLO localhost"}}},
      {"a line of 64 KiB is read",
       {offering("250 " + std::string(64 * 1024 - 6, 'x'))}, nullptr, {}, "", {kFull}},
      {"one byte more is a line too long: no HELO, no QUIT",
       {offering("250 " + std::string(64 * 1024 - 5, 'x'))}, nullptr, {},
       "failed to send message 1: reply line too long", {{"EHLO localhost"}}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SmtpDialogue, NoRandomSourceMeansNoMessage) {
  SmtpPeer peer({PeerScript{}});
  TestMail mail;
  mail.attachments = {{"a.txt", "x"}};  // only a multipart message needs random bytes
  WriterSeams seams;
  // Reports failure without filling the buffer. The client has to stop here, not carry on with
  // bytes that are not random.
  seams.random = [](unsigned char*, size_t) { return false; };
  EXPECT_EQ(errorText(deliver(mail, settingsFor(peer), seams)),
            "failed to send message 1: cannot write the message: the system's random source failed");
  // The message fails before MAIL, so the connection is still in step and can be ended with QUIT.
  EXPECT_EQ(peer.transcripts(), (std::vector<Transcript>{{"EHLO localhost", "QUIT"}}));
}

TEST(SmtpDialogue, NoFreshConnectionMeansMailsFailure) {
  SmtpPeer peer({with({}, [](auto& s) { s.closeOn = {"MAIL"}; })});
  // The loss at MAIL calls for a fresh connection, and the peer takes no second one. The caller
  // should hear why MAIL failed, not that the retry could not connect.
  peer.acceptAtMost(1);
  EXPECT_EQ(errorText(deliver(TestMail{}, settingsFor(peer))), "failed to send message 1: connection closed by the server");
  EXPECT_EQ(peer.transcripts().size(), 1u);
}

TEST(SmtpDialogue, Tls) {
  const std::string plain = "AUTH PLAIN " + b64(std::string("\0u\0p", 4));
  PeerScript implicit = with(offering("250-peer\r\n250 AUTH PLAIN"), [](auto& s) {
    // The handshake comes before the greeting, so a failure in it leaves a connection without a
    // single command.
    s.implicitTls = true;
  });
  // Sets a user as well, so the rows also show that PLAIN is used once the connection is
  // encrypted.
  auto implicitTo = [](std::string name) {
    return [=](DeliverySetup& s) {
      user("u", "p", name)(s);
      s.options.implicitTls = true;
    };
  };
  const Scenario cases[] = {
      {"implicit TLS: handshake first, no STARTTLS, PLAIN allowed", {implicit},
       implicitTo("localhost"), {}, "", {concat({"EHLO localhost", plain}, kPlainSend)}},
      {"the certificate may name the IP address", {implicit}, implicitTo("127.0.0.1"), {}, "",
       {concat({"EHLO localhost", plain}, kPlainSend)}},
      {"an empty host has no name to verify", {implicit}, implicitTo(""), {},
       {"tls: no server name to verify the certificate against", Stage::Tls}, {{}}},
      {"STARTTLS to an empty host", {offering("250-peer\r\n250 STARTTLS")}, host(""), {},
       "tls: no server name to verify the certificate against", {{"EHLO localhost", "STARTTLS"}}},
      {"STARTTLS refused: no QUIT",
       {with(offering("250-peer\r\n250 STARTTLS"),
             [](auto& s) { s.replies["STARTTLS"] = "454 4.7.0 TLS not available"; })},
       host("localhost"), {}, {"454 4.7.0 TLS not available", Stage::Tls, kTemporary},
       {{"EHLO localhost", "STARTTLS"}}},
      {"EHLO refused after STARTTLS: no HELO, no QUIT",
       {with(offering("250-peer\r\n250 STARTTLS"), [](auto& s) { s.ehloAfterTls = "554 no"; })},
       host("localhost"), {}, {"554 no", Stage::Hello, kPermanent},
       {{"EHLO localhost", "STARTTLS", "EHLO localhost"}}},
      {"only the table after TLS counts; bytes sent before the handshake are dropped",
       {with(offering("250-peer\r\n250-STARTTLS\r\n250 AUTH PLAIN"), [](auto& s) {
         // The first table offers AUTH PLAIN and this one does not. Although a user is set, no
         // AUTH goes out, and MAIL has the parameter that is announced only here.
         s.ehloAfterTls = "250-peer\r\n250 8BITMIME";
         // Sent in plain text after the reply to STARTTLS. Kept in the client's buffer, these
         // lines would pass for the reply to the EHLO inside TLS and put the dialogue one reply
         // out of step.
         s.sentBeforeTls = "\r\n250-injected\r\n250 HELP";
       })},
       user("u", "p", "localhost"), {}, "",
       {{"EHLO localhost", "STARTTLS", "EHLO localhost", "MAIL FROM:<a@example.com> BODY=8BITMIME",
         "RCPT TO:<b@example.com>", "DATA", ".", "QUIT"}}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SmtpDialogue, ServerNameIndicationOnlyForNames) {
  PeerScript implicit;
  implicit.implicitTls = true;
  SmtpPeer peer({implicit});
  DeliverySetup settings = settingsFor(peer);
  settings.options.implicitTls = true;
  // A short IPv4 form is a literal too: checked against the address it means.
  for (const char* name : {"localhost", "127.0.0.1", "127.1"}) {
    // The same settings and peer serve all three deliveries, one connection each, so the names
    // below are in the order of this list.
    settings.server.host = name;
    EXPECT_EQ(errorText(deliver(TestMail{}, settings)), "") << name;
  }
  // Server name indication is defined for host names and not for addresses, so both literals send
  // none. The deliveries succeed all the same, which means the certificate was still matched
  // against the address.
  EXPECT_EQ(peer.serverNames(), (std::vector<std::string>{"localhost", "", ""}));
}

TEST(SmtpDialogue, CertificateMustNameTheHost) {
  SmtpPeer peer({offering("250-peer\r\n250 STARTTLS")}, "wrong");
  DeliverySetup settings = settingsFor(peer);
  settings.server.host = "localhost";
  const std::string failure = errorText(deliver(TestMail{}, settings));
  // Just the prefix and the reason are compared, so the wording around them may change.
  EXPECT_EQ(failure.substr(0, 5), "tls: ");
  EXPECT_NE(failure.find("hostname mismatch"), std::string::npos) << failure;
  // The handshake fails after STARTTLS, and nothing more is said on this connection, not even a
  // QUIT.
  EXPECT_EQ(peer.transcripts(), (std::vector<Transcript>{{"EHLO localhost", "STARTTLS"}}));
}

TEST(SmtpDialogue, Ipv6NeedsBrackets) {
  {
    SmtpPeer peer({PeerScript{}});
    DeliverySetup settings = settingsFor(peer);
    // Without brackets the address and the port run together as "::1:port", where the last colon
    // cannot be told from the others. The delivery fails before it dials, so the IPv4 peer of this
    // block gives just the port.
    settings.server.host = "::1";
    const Result<> delivered = deliver(TestMail{}, settings);
    EXPECT_EQ(errorText(delivered),
              "dial tcp ::1:" + std::to_string(peer.port()) + ": too many colons in address");
    if (!delivered) {
      EXPECT_EQ(delivered.error().stage, Stage::Connect);
    }
  }
  // A pointer, because the constructor throws where ::1 cannot be bound and the peer has to live
  // on after the try block.
  std::unique_ptr<SmtpPeer> peer;
  try {
    // The vector type is spelled out because make_unique cannot deduce an argument from bare
    // braces.
    peer = std::make_unique<SmtpPeer>(std::vector<PeerScript>{PeerScript{}}, "server", "::1");
  } catch (const std::exception&) {
    // Leaves the test here. The check for the missing brackets needs no IPv6 and has already run.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  DeliverySetup settings = settingsFor(*peer);
  settings.server.host = "[::1]";
  EXPECT_EQ(errorText(deliver(TestMail{}, settings)), "");
}

}  // namespace
}  // namespace ferrypost
// clang-format on
