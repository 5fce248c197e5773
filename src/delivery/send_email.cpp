#include "delivery/send_email.h"

#include "base/log.h"
#include "base/text.h"
#include "delivery/smtp/client.h"

namespace ferrypost {

namespace asio = boost::asio;

Message composeMessage(const std::string& from, std::vector<std::string>& to,
                       std::vector<std::string>& cc, std::vector<std::string>& bcc,
                       const std::string& subject, const std::string& message,
                       const realAttachments& ra) {
  Message m;
  std::vector<std::string> fromValues{from};
  m.setHeader("From", fromValues);
  m.setHeader("To", to);
  std::vector<std::string> subjectValues{subject};
  m.setHeader("Subject", subjectValues);
  m.setBody("text/html", message);
  if (!cc.empty()) m.setHeader("Cc", cc);
  // Kept for the envelope; the writer leaves it out of the message.
  if (!bcc.empty()) m.setHeader("Bcc", bcc);
  for (const auto& [name, content] : ra) {
    logLine(joinOperands({"attachment name:", name, " data length:",
                          static_cast<std::int64_t>(content.size())}));
    m.attach(name, content);
  }
  return m;
}

asio::awaitable<Outcome> sendEmail(std::string smtphost, std::int64_t smtpport,
                                   std::string smtpuser, std::string smtppassword,
                                   const std::string& from, std::vector<std::string>& to,
                                   std::vector<std::string>& cc, std::vector<std::string>& bcc,
                                   const std::string& subject, const std::string& message,
                                   const realAttachments& ra) {
  logLine("Sending email from: " + from + ", to: " + formatList(to) + ", cc: " + formatList(cc) +
          ", bcc: " + formatList(bcc) + ", subject: " + subject);
  Message m = composeMessage(from, to, cc, bcc, subject, message, ra);

  smtp::DeliverySettings settings;
  settings.host = std::move(smtphost);
  settings.port = smtpport;
  settings.user = std::move(smtpuser);
  settings.password = std::move(smtppassword);
  settings.implicitTls = smtpport == 465;

  Outcome failed = co_await smtp::deliver(m, std::move(settings));
  if (failed) co_return failed;
  logLine("Email success from: " + from + ", to: " + formatList(to) + ", subject: " + subject);
  co_return std::nullopt;
}

}  // namespace ferrypost
