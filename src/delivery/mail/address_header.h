#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delivery/mail/mailbox.h"

namespace ferrypost {

// One "From", "To", "Cc" or "Bcc" value: as the caller wrote it, and the
// mailbox read from it once, or why it names none.
struct AddressValue {
  std::string written;
  Result<Mailbox> mailbox;
};

// Reads a value as one mailbox. Beyond what parseMailbox refuses, an address
// too long to stand on a header line is refused: it can be neither folded nor
// sent.
AddressValue readAddress(std::string written);

// The header form of each value, made from its parts, never parsed back:
// - a value of printable ASCII, one mailbox, whose lines fit stays as written;
// - else the display name as written when printable ASCII and its lines fit,
//   or as encoded words, then " <", the address, ">"; the address alone when
//   there is no name. The address has its A-label domain and the local part
//   as it is (raw UTF-8). Comments are dropped.
// - a value that names no mailbox is stored as any header value is.
// Every line stays within 998 octets when every value names a mailbox.
std::vector<std::string> addressHeaderValues(std::string_view name,
                                             const std::vector<AddressValue>& values);

}  // namespace ferrypost
