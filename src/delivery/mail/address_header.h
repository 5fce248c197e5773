#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

// A "From", "To", "Cc" or "Bcc" value as stored. A value of printable ASCII,
// or one that is not exactly one mailbox, is stored as any header value is.
// Otherwise it is rewritten from its parts: a display name with characters
// outside ASCII as encoded words, a domain outside ASCII as its A-label, a
// local part as it is (raw UTF-8). Comments are dropped.
std::string encodeAddressValue(std::string_view value);

// The domain as SMTP carries it: unchanged when ASCII, else its A-label
// (IDNA2008 with the UTS 46 mapping); or why it has none.
Result<std::string> asciiDomain(std::string_view domain);

bool isAscii(std::string_view text);

}  // namespace ferrypost
