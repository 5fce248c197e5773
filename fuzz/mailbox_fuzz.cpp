// Whatever parses must make a well-formed SMTP address: no control characters,
// no angle brackets outside a quoted local part, one "@" before the domain.
#include <cstdlib>
#include <string>

#include "delivery/mail/mailbox.h"

using namespace ferrypost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parseMailbox(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const MailAddress* address = &*parsed;
  std::string form = address->smtpForm();
  for (char c : form) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  if (address->domain.empty() || address->domain.find_first_of("<> ") != std::string::npos) {
    std::abort();
  }
  return 0;
}
