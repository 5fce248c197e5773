#pragma once

#include <string>
#include <string_view>

namespace ferrypost::jsonReply {

// The one-line JSON reply bodies; every inserted text is escaped.
std::string bodyError(std::string_view text);
std::string missingHost();
std::string attachmentError(std::string_view text);
std::string deliveryError(std::string_view text);
std::string success(std::string_view to, std::string_view subject);

}  // namespace ferrypost::jsonReply
