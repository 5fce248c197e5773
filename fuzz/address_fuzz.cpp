// An address value is read once into a mailbox, and both its header form and
// the envelope come from that reading: the header form is ASCII but for a
// UTF-8 local part, holds no line break, keeps its lines within 998 octets and
// names the envelope's address; the envelope address is one an SMTP command
// can carry. A value that names no mailbox fails the envelope under the
// caller's own text.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "delivery/mail/envelope.h"
#include "delivery/mail/header_encoding.h"
#include "delivery/mail/message.h"

using namespace ferrypost;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// C0, DEL, C1 and the bidirectional formatting controls, or bytes that are not UTF-8.
bool hasControlOrBadUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = validUtf8Length(text.substr(i));
    if (n == 0) return true;
    char32_t cp = decodeUtf8(text.substr(i, n));
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return true;
    }
    i += n;
  }
  return false;
}

void checkAddress(const MailAddress& address) {
  check(!hasControlOrBadUtf8(address.smtpForm()));
  const std::string& domain = address.domain;
  check(!domain.empty() && isAscii(domain));
  if (domain.front() == '[') return;
  check(domain.size() <= 253);
  for (size_t at = 0;;) {
    size_t end = domain.find('.', at);
    if (end == std::string::npos) end = domain.size();
    check(end > at && end - at <= 63);
    if (end == domain.size()) break;
    at = end + 1;
  }
  check(domain.find_first_of("<> ") == std::string::npos);
}

// Outside the local part, which goes raw, the form is ASCII; it breaks no line,
// and read again it names the same address.
void checkHeaderForm(const std::string& form, const MailAddress& address) {
  check(form.find_first_of("\r\n") == std::string::npos);
  if (isAscii(address.local)) {
    check(isAscii(form));
  } else {
    const std::string smtp = address.smtpForm();
    size_t at = form.rfind(smtp);
    check(at != std::string::npos);
    check(isAscii(form.substr(0, at)) && isAscii(form.substr(at + smtp.size())));
  }
  auto again = parseMailbox(form);
  check(again && again->address.text() == address.text());
}

void checkLines(const Message& message, const char* name) {
  std::string block;
  appendHeaderLine(block, name, *message.header(name));
  for (size_t at = 0, end; (end = block.find("\r\n", at)) != std::string::npos; at = end + 2) {
    check(end - at <= kMaxLineLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Message message;
  message.setHeader("From", {input});
  // After a first value that leaves the fullest open line a run can land on.
  message.setHeader("To", {std::string(59, 'f') + "@example.com", input});
  auto envelope = makeEnvelope(message);
  const Mailbox* mailbox = message.sender();
  if (!mailbox) {
    check(!envelope);
    check(
        envelope.error().text.starts_with("invalid address " + quoteText(cutValue(input)) + ": "));
    // Stored as any header value: encoded, so still no line break.
    for (const char* name : {"From", "To"}) {
      for (const std::string& value : *message.header(name)) check(needsNoEncoding(value));
    }
    return 0;
  }
  check(bool(envelope));
  checkAddress(mailbox->address);
  check(envelope->sender.text() == mailbox->address.text());
  check(envelope->recipients.back().text() == mailbox->address.text());
  checkHeaderForm(message.header("From")->front(), mailbox->address);
  checkHeaderForm(message.header("To")->back(), mailbox->address);
  checkLines(message, "From");
  checkLines(message, "To");
  return 0;
}
