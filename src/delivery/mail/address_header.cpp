#include "delivery/mail/address_header.h"

#include <idn2.h>

#include <memory>

#include "delivery/mail/header_encoding.h"
#include "delivery/mail/mailbox.h"

namespace ferrypost {
namespace {

// No name is this long, even before the mapping drops what it drops; the bound
// keeps a hostile value from costing the library's time.
constexpr size_t kMaxDomainInput = 1024;

}  // namespace

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Result<std::string> asciiDomain(std::string_view domain) {
  if (isAscii(domain)) return {boost::system::in_place_value, domain};
  if (domain.front() == '[') return Error{"invalid domain-literal"};
  if (domain.size() > kMaxDomainInput) return Error{"invalid domain: too long"};
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(std::string(domain).c_str(), &converted, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Error{"invalid domain: " + std::string(idn2_strerror(rc))};
  std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
  return {boost::system::in_place_value, converted};
}

std::string encodeAddressValue(std::string_view value) {
  if (needsNoEncoding(value)) return std::string(value);
  auto parsed = parseMailboxParts(value);
  if (!parsed) return encodeHeaderValue(value);
  Mailbox& mailbox = *parsed;
  // A domain without an A-label stays as written: the envelope names the reason.
  auto domain = asciiDomain(mailbox.address.domain);
  if (domain) mailbox.address.domain = std::move(*domain);
  std::string address = mailbox.address.smtpForm();
  if (mailbox.displayName.empty()) return address;
  std::string name = needsNoEncoding(mailbox.displayName)
                         ? std::string(mailbox.displayName)
                         : encodeDisplayName(mailbox.displayWords);
  return name + " <" + address + ">";
}

}  // namespace ferrypost
