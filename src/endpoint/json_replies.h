#pragma once

#include <string>
#include <string_view>

namespace ferrypost::jsonReply {

// The one-line JSON reply bodies; every inserted text is escaped.
std::string bodyError(std::string_view text);
std::string missingHost();
std::string attachmentError(std::string_view text);
std::string deliveryError(std::string_view text);
// No room for the request now (memory, a delivery slot, a repeat still running):
// sent with status 503 and Retry-After.
std::string busy();
// An Idempotency-Key that came before with another body (422).
std::string keyConflict();
// An Idempotency-Key that is not one (400).
std::string badKey();
std::string success(std::string_view to, std::string_view subject);

}  // namespace ferrypost::jsonReply
