/*
 * Collects the parts of a message in the form the writer needs them: header values are encoded as
 * they are set, while body and attachment bytes stay with the caller and are held as views.
 * Address headers go into two tables, the header text for writing and the mailboxes as read for
 * addresses() and sender(), and setHeader() replaces both together so that they agree.
 */
#include "delivery/mail/message.h"

#include "delivery/mail/address_header.h"
#include "delivery/mail/file_names.h"
#include "delivery/mail/header_encoding.h"

namespace ferrypost {
namespace {

bool isAddressHeader(std::string_view name) {
  return name == "From" || name == "To" || name == "Cc" || name == "Bcc" || name == "Reply-To";
}

template <class T>
void put(std::vector<std::pair<std::string, T>>& table, std::string_view name, T value) {
  // Replacing in place keeps a header where it was first set, and headers() gives the fields in
  // that order.
  for (auto& [existing, stored] : table) {
    if (existing == name) {
      stored = std::move(value);
      return;
    }
  }
  table.emplace_back(std::string(name), std::move(value));
}

// The pointer leads into the table, so adding another name may invalidate it.
template <class T>
const T* find(const std::vector<std::pair<std::string, T>>& table, std::string_view name) {
  for (const auto& [existing, stored] : table) {
    if (existing == name) return &stored;
  }
  return nullptr;
}

}  // namespace

void Message::setHeader(std::string_view name, std::vector<std::string> values) {
  if (isAddressHeader(name)) {
    std::vector<AddressValue> read;
    read.reserve(values.size());
    for (std::string& value : values) read.push_back(readAddress(std::move(value)));
    // The header text is made before the next line moves the mailboxes away.
    put(headers_, name, addressHeaderValues(name, read));
    put(addresses_, name, std::move(read));
    return;
  }
  for (std::string& value : values) value = encodeHeaderValue(value);
  // Fitting works on the encoded values, as encoding can change their length.
  fitHeaderValues(name, values);
  put(headers_, name, std::move(values));
}

// Only the type is owned; the text must stay alive until the message is written.
void Message::setBody(std::string contentType, std::string_view text) {
  bodyType_ = std::move(contentType);
  body_ = text;
}

void Message::attach(std::string_view name, std::string_view content) {
  Attachment a{reduceFileName(name), {}, {}};
  // Empty content adds no block, so the part is written as a head alone.
  if (!content.empty()) a.blocks.push_back(content);
  attachments_.push_back(std::move(a));
}

// Without an "@" the whole name serves as the file name; the Content-ID keeps the full name in
// both cases.
void Message::attachInline(std::string_view name, const ByteBlocks& content) {
  // A Content-ID's right side is a domain, no file type: "logo.png@x" is
  // named, and typed, as "logo.png".
  Attachment a{reduceFileName(name.substr(0, name.find('@'))), std::string(name), {}};
  for (const ByteBlocks::Block& block : content.blocks()) a.blocks.push_back(block.view());
  inlines_.push_back(std::move(a));
}

void Message::attach(std::string_view name, const ByteBlocks& content) {
  Attachment a{reduceFileName(name), {}, {}};
  for (const ByteBlocks::Block& block : content.blocks()) a.blocks.push_back(block.view());
  attachments_.push_back(std::move(a));
}

const std::vector<std::string>* Message::header(std::string_view name) const {
  return find(headers_, name);
}

const std::vector<AddressValue>* Message::addresses(std::string_view name) const {
  return find(addresses_, name);
}

const Mailbox* Message::sender() const {
  const auto* from = addresses("From");
  // Covers a header not set, an empty list and a first value that gave no mailbox.
  if (!from || from->empty() || !from->front().mailbox) return nullptr;
  return &*from->front().mailbox;
}

}  // namespace ferrypost
