// Whatever parses must make a well-formed SMTP address: no control characters,
// one "@" before an ASCII domain without blanks or angle brackets, and display
// words without control characters.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "delivery/mail/mailbox.h"

using namespace ferrypost;

namespace {

bool hasControl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parseMailbox(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const MailAddress& address = parsed->address;
  if (hasControl(address.smtpForm()) || hasControl(parsed->displayWords)) std::abort();
  if (address.domain.empty() || !isAscii(address.domain) ||
      address.domain.find_first_of("<> ") != std::string::npos) {
    std::abort();
  }
  return 0;
}
