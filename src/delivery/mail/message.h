#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_blocks.h"
#include "delivery/mail/address_header.h"
#include "delivery/mail/mailbox.h"

namespace ferrypost {

struct Attachment {
  std::string fileName;   // already reduced to its last path element
  std::string contentId;  // an inline part's name, as "cid:" URLs give it; else empty
  // Read when the message is written. Every block but the last holds whole
  // 57-byte groups, so the Base64 lines come out as for one contiguous block.
  std::vector<std::string_view> blocks;
};

// A composed message: header table (values stored encoded), one HTML or text
// body, with it a plain-text alternative and inline parts, and the attachments
// in the order attached.
class Message {
 public:
  // Stores the list under the name, replacing any earlier one, each value
  // encoded; no line of it passes 998 octets. A "From", "To", "Cc", "Bcc" or
  // "Reply-To" value is read once into a mailbox, and its header form is made
  // from that.
  void setHeader(std::string_view name, std::vector<std::string> values);
  void setBody(std::string contentType, std::string_view text);
  // A text/plain alternative written before an HTML body; not copied. Empty: none.
  void setPlainText(std::string_view text) { plainText_ = text; }
  // The content is not copied: it must outlive the writing of the message.
  void attach(std::string_view name, std::string_view content);
  void attach(std::string_view name, const ByteBlocks& content);
  // A part shown within the body, named by its Content-ID; its file name (and
  // so its media type) is the name up to its first "@". Not copied either.
  void attachInline(std::string_view name, const ByteBlocks& content);

  // The stored values under exactly that name, or none.
  const std::vector<std::string>* header(std::string_view name) const;
  // The values of "From", "To", "Cc", "Bcc" or "Reply-To" as read when set, in order, or
  // none when that header is not set.
  const std::vector<AddressValue>* addresses(std::string_view name) const;
  // The mailbox of the first "From" value; nullptr when it names none.
  const Mailbox* sender() const;

  const std::vector<std::pair<std::string, std::vector<std::string>>>& headers() const {
    return headers_;
  }
  const std::string& bodyType() const { return bodyType_; }
  std::string_view body() const { return body_; }
  std::string_view plainText() const { return plainText_; }
  const std::vector<Attachment>& attachments() const { return attachments_; }
  const std::vector<Attachment>& inlines() const { return inlines_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
  std::vector<std::pair<std::string, std::vector<AddressValue>>> addresses_;
  std::string bodyType_ = "text/plain";
  std::string_view body_;
  std::string_view plainText_;
  std::vector<Attachment> attachments_;
  std::vector<Attachment> inlines_;
};

}  // namespace ferrypost
