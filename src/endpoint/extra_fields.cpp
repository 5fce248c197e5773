// Checks on the caller's own header fields and inline part names.
#include "endpoint/extra_fields.h"

#include <string>

#include "base/text.h"

namespace ferrypost {
namespace {

constexpr std::string_view kRefusedNames[] = {
    "From",     "To",         "Cc",         "Bcc",          "Reply-To",
    "Subject",  "Date",       "Message-ID", "MIME-Version", "DKIM-Signature",
    "Received", "Return-Path"};

bool refused(std::string_view name) {
  for (std::string_view r : kRefusedNames) {
    if (equalsIgnoringAsciiCase(name, r)) return true;
  }
  constexpr std::string_view content = "Content-";
  return name.size() >= content.size() &&
         equalsIgnoringAsciiCase(name.substr(0, content.size()), content);
}

// What a Content-ID and a "cid:" URL hold as themselves: atext, "." and "@",
// but for "%" (an escape in the URL), "#" and "?" (its fragment and query).
bool isContentIdChar(unsigned char u) {
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return std::string_view("!$&'*+-/=^_`{|}~.@").find(static_cast<char>(u)) !=
         std::string_view::npos;
}

}  // namespace

Result<> checkHeaderName(std::string_view name) {
  bool valid = !name.empty() && name.size() <= kMaxHeaderName;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == ':' || c == ';') valid = false;
  }
  if (!valid) {
    return Error{"invalid header name " + quoteText(cutValue(name)) + ": a name is 1 to " +
                 std::to_string(kMaxHeaderName) +
                 " printable ASCII characters other than \":\" and \";\""};
  }
  if (refused(name)) {
    return Error{"header " + quoteText(name) +
                 " is not allowed in headers: the service sets it, or it decides who sends, who "
                 "receives or what the message is"};
  }
  return {};
}

Result<> checkHeaderValue(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return Error{"invalid value for header " + quoteText(name) + ": it holds a line break"};
}

Result<> checkInlineName(std::string_view name) {
  bool valid = !name.empty() && name.size() <= kMaxInlineName;
  for (char c : name) {
    if (!isContentIdChar(static_cast<unsigned char>(c))) valid = false;
  }
  if (valid) return {};
  return Error{"invalid inline name " + quoteText(cutValue(name)) + ": a name is 1 to " +
               std::to_string(kMaxInlineName) +
               " letters, digits and characters of !$&'*+-./=@^_`{|}~"};
}

}  // namespace ferrypost
