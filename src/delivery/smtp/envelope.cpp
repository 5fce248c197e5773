#include "delivery/smtp/envelope.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.h"

namespace ferrypost::smtp {

namespace {

constexpr std::string_view kRecipientHeaders[] = {"To", "Cc", "Bcc"};

std::variant<MailAddress, Error> parseAddress(const std::string& value) {
  auto parsed = parseMailbox(value);
  if (auto* e = std::get_if<Error>(&parsed)) {
    return Error{"invalid address " + quoteText(value) + ": " + e->text};
  }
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

std::variant<Envelope, Error> makeEnvelope(const Message& message) {
  Envelope envelope;
  const auto* from = message.header("From");
  auto sender = parseAddress(from && !from->empty() ? from->front() : std::string());
  if (auto* e = std::get_if<Error>(&sender)) return *e;
  envelope.sender = std::get<MailAddress>(sender);

  auto& recipients = envelope.recipients;
  std::unordered_set<size_t, TextHash, SameText> taken(0, TextHash{&recipients},
                                                       SameText{&recipients});
  for (std::string_view name : kRecipientHeaders) {
    const auto* values = message.header(name);
    if (!values) continue;
    for (const std::string& value : *values) {
      auto parsed = parseAddress(value);
      if (auto* e = std::get_if<Error>(&parsed)) return *e;
      // Added on trial: a repeat meets its first place in the set and goes again.
      recipients.push_back(std::move(std::get<MailAddress>(parsed)));
      if (!taken.insert(recipients.size() - 1).second) recipients.pop_back();
    }
  }
  return envelope;
}

}  // namespace ferrypost::smtp
