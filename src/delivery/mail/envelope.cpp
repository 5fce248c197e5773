#include "delivery/mail/envelope.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "delivery/mail/address_header.h"
#include "delivery/mail/message.h"

namespace ferrypost {

namespace {

constexpr std::string_view kRecipientHeaders[] = {"To", "Cc", "Bcc"};

bool isValidUtf8(std::string_view text) {
  for (size_t n = 0; !text.empty(); text.remove_prefix(n)) {
    n = validUtf8Length(text);
    if (n == 0) return false;
  }
  return true;
}

Error addressError(const std::string& value, std::string_view reason) {
  return Error{"invalid address " + quoteText(value) + ": " + std::string(reason)};
}

// Stored values carry A-labels already; a domain still outside ASCII had none.
Result<MailAddress> parseAddress(const std::string& value) {
  auto parsed = parseMailbox(value);
  if (!parsed) return addressError(value, parsed.error().text);
  const MailAddress& address = *parsed;
  auto domain = asciiDomain(address.domain);
  if (!domain) return addressError(value, domain.error().text);
  if (!isValidUtf8(address.local)) return addressError(value, "invalid UTF-8 in local part");
  return parsed;
}

// Places in the recipient list, hashed and compared by address text: the list
// already holds every address, so the set keeps no second copy of any.
struct TextHash {
  const std::vector<MailAddress>* list;
  size_t operator()(size_t place) const { return std::hash<std::string>{}((*list)[place].text()); }
};

struct SameText {
  const std::vector<MailAddress>* list;
  bool operator()(size_t a, size_t b) const { return (*list)[a].text() == (*list)[b].text(); }
};

}  // namespace

Result<Envelope> makeEnvelope(const Message& message) {
  Envelope envelope;
  const auto* from = message.header("From");
  auto sender = parseAddress(from && !from->empty() ? from->front() : std::string());
  if (!sender) return sender.error();
  envelope.sender = std::move(*sender);
  if (!isAscii(envelope.sender.local)) envelope.needsSmtpUtf8 = from->front();

  auto& recipients = envelope.recipients;
  std::unordered_set<size_t, TextHash, SameText> taken(0, TextHash{&recipients},
                                                       SameText{&recipients});
  for (std::string_view name : kRecipientHeaders) {
    const auto* values = message.header(name);
    if (!values) continue;
    for (const std::string& value : *values) {
      auto parsed = parseAddress(value);
      if (!parsed) return parsed.error();
      if (envelope.needsSmtpUtf8.empty() && !isAscii(parsed->local)) envelope.needsSmtpUtf8 = value;
      // Added on trial: a repeat meets its first place in the set and goes again.
      recipients.push_back(std::move(*parsed));
      if (!taken.insert(recipients.size() - 1).second) recipients.pop_back();
    }
  }
  return envelope;
}

Result<> smtpUtf8Refusal(const Envelope& envelope, bool offered) {
  if (offered || envelope.needsSmtpUtf8.empty()) return {};
  return addressError(envelope.needsSmtpUtf8,
                      "a local part outside ASCII needs SMTPUTF8, which the server does not offer");
}

}  // namespace ferrypost
