// An address header value never carries a control character out of the input,
// and an envelope made from such values names only addresses that an SMTP
// command can carry: no control character, an ASCII domain without blanks or
// angle brackets.
#include <cstdlib>
#include <string>

#include "delivery/mail/address_header.h"
#include "delivery/mail/envelope.h"
#include "delivery/mail/message.h"

using namespace ferrypost;

namespace {

bool hasControl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return true;
  }
  return false;
}

void checkAddress(const MailAddress& address) {
  if (hasControl(address.smtpForm())) std::abort();
  if (address.domain.empty() || !isAscii(address.domain) ||
      address.domain.find_first_of("<> \t") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (hasControl(encodeAddressValue(input))) std::abort();
  Message message;
  message.setHeader("From", {input});
  message.setHeader("To", {input});
  auto envelope = makeEnvelope(message);
  if (!envelope) return 0;
  checkAddress(envelope->sender);
  for (const MailAddress& recipient : envelope->recipients) checkAddress(recipient);
  return 0;
}
