#include "delivery/mail/message_writer.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <ctime>

#include "base/text.h"
#include "delivery/mail/attachment_headers.h"
#include "delivery/mail/header_encoding.h"

namespace ferrypost {
namespace {

constexpr size_t kBoundaryBytes = 30;
constexpr size_t kMessageIdBytes = 16;  // 128 random bits: unique without coordination

}  // namespace

bool WriterSeams::secureRandom(unsigned char* out, size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

std::string WriterSeams::localHostName() {
  static const std::string name = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("localhost");
    return std::string(buf);
  }();
  return name;
}

std::string formatDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

MessageWriter::MessageWriter(const Message& message, WriterSeams seams)
    : message_(message), seams_(std::move(seams)) {}

Result<> MessageWriter::start() {
  MessageStamps stamps;
  stamps.date = formatDate(seams_.clock());
  unsigned char bytes[kBoundaryBytes];
  if (multipart()) {
    if (!seams_.random(bytes, kBoundaryBytes)) return failStart();
    for (unsigned char b : bytes) appendHex(stamps.boundary, b, false);
  }
  if (!seams_.random(bytes, kMessageIdBytes)) return failStart();
  std::string unique;
  for (size_t i = 0; i < kMessageIdBytes; ++i) appendHex(unique, bytes[i], false);
  const Mailbox* sender = message_.sender();
  const std::string domain = sender ? sender->address.domain : seams_.hostName();
  stamps.messageId = "<" + unique + "@" + domain + ">";
  stamps_ = std::move(stamps);
  return {};
}

Error MessageWriter::failStart() {
  stage_ = Stage::Done;
  return Error{"cannot write the message: the system's random source failed"};
}

void MessageWriter::start(MessageStamps stamps) { stamps_ = std::move(stamps); }

void MessageWriter::writeHeaders() {
  piece_.append(first_);
  if (!message_.header("MIME-Version")) appendHeaderLine(piece_, "MIME-Version", {"1.0"});
  if (!message_.header("Date")) appendHeaderLine(piece_, "Date", {stamps_.date});
  if (!message_.header("Message-ID")) appendHeaderLine(piece_, "Message-ID", {stamps_.messageId});
  for (const auto& [name, values] : message_.headers()) {
    if (name != "Bcc") appendHeaderLine(piece_, name, values);
  }
  const std::string bodyType = message_.bodyType() + "; charset=UTF-8";
  if (multipart()) {
    piece_.append("Content-Type: multipart/mixed;\r\n boundary=").append(stamps_.boundary);
    piece_.append("\r\n\r\n--").append(stamps_.boundary).append("\r\n");
    piece_.append("Content-Transfer-Encoding: quoted-printable\r\n");
    piece_.append("Content-Type: ").append(bodyType).append("\r\n\r\n");
  } else {
    appendHeaderLine(piece_, "Content-Type", {bodyType});
    appendHeaderLine(piece_, "Content-Transfer-Encoding", {"quoted-printable"});
    piece_.append("\r\n");
  }
}

void MessageWriter::writeAttachmentHead(const Attachment& a) {
  piece_.append("\r\n--").append(stamps_.boundary).append("\r\n");
  appendAttachmentHeaders(piece_, a.fileName, seams_.mediaTypes->lookup(a.fileName));
  piece_.append("\r\n");
}

void MessageWriter::produce() {
  const auto& attachments = message_.attachments();
  switch (stage_) {
    case Stage::Headers:
      writeHeaders();
      stage_ = Stage::Body;
      position_ = 0;
      return;
    case Stage::Body:
      position_ = qp_.encode(message_.body(), position_, kPieceSize, piece_);
      if (position_ == message_.body().size()) {
        qp_.finish(piece_);
        stage_ = multipart() ? Stage::AttachmentHead : Stage::Done;
        attachment_ = 0;
      }
      return;
    case Stage::AttachmentHead:
      writeAttachmentHead(attachments[attachment_]);
      stage_ = Stage::AttachmentContent;
      position_ = 0;
      return;
    case Stage::AttachmentContent: {
      const auto& blocks = attachments[attachment_].blocks;
      if (block_ < blocks.size()) {
        // A block after the first goes on from a whole line.
        if (block_ > 0 && position_ == 0) piece_.append("\r\n");
        position_ = base64_.encode(blocks[block_], position_, kPieceSize, piece_);
        if (position_ < blocks[block_].size()) return;
        position_ = 0;
        if (++block_ < blocks.size()) return;
      }
      block_ = 0;
      stage_ = ++attachment_ < attachments.size() ? Stage::AttachmentHead : Stage::Closing;
      return;
    }
    case Stage::Closing:
      piece_.append("\r\n--").append(stamps_.boundary).append("--\r\n");
      stage_ = Stage::Done;
      return;
    case Stage::Done: return;
  }
}

std::string_view MessageWriter::next() {
  piece_.clear();
  while (piece_.empty() && stage_ != Stage::Done) produce();
  return piece_;
}

}  // namespace ferrypost
