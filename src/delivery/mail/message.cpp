#include "delivery/mail/message.h"

#include "delivery/mail/address_header.h"
#include "delivery/mail/file_names.h"
#include "delivery/mail/header_encoding.h"
#include "delivery/mail/mailbox.h"

namespace ferrypost {
namespace {

bool isAddressHeader(std::string_view name) {
  return name == "From" || name == "To" || name == "Cc" || name == "Bcc";
}

}  // namespace

void Message::setHeader(std::string_view name, std::vector<std::string> values) {
  const bool addresses = isAddressHeader(name);
  for (std::string& value : values) {
    value = addresses ? encodeAddressValue(value) : encodeHeaderValue(value);
  }
  if (name != "Bcc") fitHeaderValues(name, values);  // never written
  if (name == "From" && !values.empty()) {  // STUB
    auto parsed = parseMailbox(values.front());
    if (parsed) sender_ = Mailbox{*parsed, {}, {}};
  }
  for (auto& [existing, stored] : headers_) {
    if (existing == name) {
      stored = std::move(values);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(values));
}

void Message::setBody(std::string contentType, std::string_view text) {
  bodyType_ = std::move(contentType);
  body_ = text;
}

void Message::attach(std::string_view name, std::string_view content) {
  Attachment a{reduceFileName(name), {}};
  if (!content.empty()) a.blocks.push_back(content);
  attachments_.push_back(std::move(a));
}

void Message::attach(std::string_view name, const ByteBlocks& content) {
  Attachment a{reduceFileName(name), {}};
  a.blocks.assign(content.blocks().begin(), content.blocks().end());
  attachments_.push_back(std::move(a));
}

const std::vector<std::string>* Message::header(std::string_view name) const {
  for (const auto& [existing, stored] : headers_) {
    if (existing == name) return &stored;
  }
  return nullptr;
}

}  // namespace ferrypost
