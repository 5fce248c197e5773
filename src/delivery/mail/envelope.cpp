#include "delivery/mail/envelope.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "delivery/mail/message.h"

namespace ferrypost {

namespace {

constexpr std::string_view kRecipientHeaders[] = {"To", "Cc", "Bcc"};

// Names the value as the caller wrote it, not its header form.
Error addressError(std::string_view written, std::string_view reason) {
  return Error{"invalid address " + quoteText(cutValue(written)) + ": " + std::string(reason)};
}

Result<MailAddress> addressOf(const AddressValue& value) {
  if (!value.mailbox) return addressError(value.written, value.mailbox.error().text);
  return value.mailbox->address;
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
  const auto* from = message.addresses("From");
  if (!from || from->empty()) return addressError("", "no address");
  auto sender = addressOf(from->front());
  if (!sender) return sender.error();
  envelope.sender = std::move(*sender);
  if (!isAscii(envelope.sender.local)) envelope.needsSmtpUtf8 = from->front().written;

  auto& recipients = envelope.recipients;
  std::unordered_set<size_t, TextHash, SameText> taken(0, TextHash{&recipients},
                                                       SameText{&recipients});
  for (std::string_view name : kRecipientHeaders) {
    const auto* values = message.addresses(name);
    if (!values) continue;
    for (const AddressValue& value : *values) {
      auto parsed = addressOf(value);
      if (!parsed) return parsed.error();
      if (envelope.needsSmtpUtf8.empty() && !isAscii(parsed->local)) {
        envelope.needsSmtpUtf8 = value.written;
      }
      // Added on trial: a repeat meets its first place in the set and goes again.
      recipients.push_back(std::move(*parsed));
      if (!taken.insert(recipients.size() - 1).second) recipients.pop_back();
    }
  }
  // Not recipients, but a reply must reach someone: a value that names no one fails as theirs do.
  if (const auto* replyTo = message.addresses("Reply-To")) {
    for (const AddressValue& value : *replyTo) {
      if (auto parsed = addressOf(value); !parsed) return parsed.error();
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
