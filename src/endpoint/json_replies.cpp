#include "endpoint/json_replies.h"

#include "base/text.h"

namespace ferrypost::jsonReply {
namespace {

std::string errorReply(std::string_view lead, std::string_view text) {
  return "{\"error\": \"" + std::string(lead) + jsonEscape(text) + "\"}";
}

}  // namespace

std::string bodyError(std::string_view text) {
  return errorReply("Error decoding JSON request body: ", text);
}

std::string missingHost() { return errorReply("Missing smtp host data for sending", ""); }

std::string attachmentError(std::string_view text) {
  return errorReply("Error decoding base64 attachment: ", text);
}

std::string deliveryError(std::string_view text) {
  return errorReply("Error sending email: ", text);
}

std::string busy() { return errorReply("Server busy, try again later", ""); }

std::string keyConflict() {
  return errorReply("Idempotency-Key was used with a different request body", "");
}

std::string badKey() {
  return errorReply("Invalid Idempotency-Key: it must be 1 to 255 printable ASCII characters", "");
}

std::string success(std::string_view to, std::string_view subject) {
  return "{\"success\": true, \"to\": \"" + jsonEscape(to) + "\", \"subject\": \"" +
         jsonEscape(subject) + "\"}";
}

std::string withReport(std::string_view reply,
                       const std::vector<std::pair<std::string, std::string>>& recipients,
                       const std::optional<std::string>& queued) {
  std::string out(reply.substr(0, reply.rfind('}')));
  out.append(", \"recipients\": [");
  for (size_t i = 0; i < recipients.size(); ++i) {
    out.append(i ? ", " : "").append("{\"address\": \"").append(jsonEscape(recipients[i].first));
    out.append("\", \"reply\": \"").append(jsonEscape(recipients[i].second)).append("\"}");
  }
  out.append("], \"queued\": ");
  out.append(queued ? "\"" + jsonEscape(*queued) + "\"" : "null").append("}");
  return out;
}

}  // namespace ferrypost::jsonReply
