#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// A reply with the server's replies after its own keys: each recipient's, in
// the order sent, and the dot's (null when none came).
std::string withReport(std::string_view reply,
                       const std::vector<std::pair<std::string, std::string>>& recipients,
                       const std::optional<std::string>& queued);

}  // namespace ferrypost::jsonReply
