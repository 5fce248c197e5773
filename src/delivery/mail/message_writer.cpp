/*
 * Writes a message piece by piece. start() settles the stamps and must come before the first
 * next(), because that call writes the headers and turns the layout tree into a flat list of steps
 * with the boundary built in. Later calls carry out one step, or a slice of a body or attachment,
 * with step_, block_ and position_ marking where to go on. Text and attachment bytes are read from
 * the message only as their step comes up.
 */
#include "delivery/mail/message_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.h"
#include "delivery/mail/attachment_headers.h"
#include "delivery/mail/header_encoding.h"

namespace ferrypost {
namespace {

// In hex this is 60 characters, 64 with "alt-" or "rel-" before it, within the 70 that MIME allows
// a boundary.
constexpr size_t kBoundaryBytes = 30;
constexpr size_t kMessageIdBytes = 16;  // 128 random bits: unique without coordination

}  // namespace

// The kernel's generator: a plain delivery never needs OpenSSL's, whose start
// costs the process megabytes of memory.
bool WriterSeams::secureRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the rest; other errors end it with the buffer perhaps partly filled.
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0 && errno != EINTR) return false;
    if (got <= 0) continue;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string WriterSeams::localHostName() {
  static const std::string name = [] {
    char buf[256] = {};
    // The last byte is held back and stays zero, so a name cut to fit is still terminated. The
    // result is kept for the process: a later change of host name is not seen.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("localhost");
    return std::string(buf);
  }();
  return name;
}

std::string formatDate(std::chrono::system_clock::time_point when) {
  // Fixed English names, as the mail date format requires; strftime would take them from the
  // locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // The sign is taken off before the split into hours and minutes: -12600 seconds is -210 minutes,
  // written as "-0330".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

// The message is held by reference and must outlive the writer.
MessageWriter::MessageWriter(const Message& message, WriterSeams seams)
    : message_(message), seams_(std::move(seams)) {}

Result<> MessageWriter::start() {
  // Filled aside and stored only at the end, so a failure leaves the earlier stamps as they were.
  MessageStamps stamps;
  stamps.date = formatDate(seams_.clock());
  // One buffer serves both draws, as the boundary needs the more bytes of the two.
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
  // Makes next() return empty at once, so nothing goes out without stamps.
  done_ = true;
  return Error{"cannot write the message: the system's random source failed"};
}

void MessageWriter::start(MessageStamps stamps) { stamps_ = std::move(stamps); }

// Must agree with layout(): if that built a multipart where this says no, start() would have left
// its boundary empty. Each of the three lists or texts here leads to a multipart there.
bool MessageWriter::multipart() const {
  return !message_.attachments().empty() || !message_.inlines().empty() ||
         !message_.plainText().empty();
}

// One MIME entity of the layout: a body, an attached or inline part, or a
// multipart of others.
struct MessageWriter::Entity {
  enum class Kind { Body, Part, Multipart };
  Kind kind;
  std::string type;  // a body's media type; a multipart's subtype and parameters
  std::string_view text = {};
  // Points into the message's own lists. plan() copies this pointer and the text view into the
  // steps, so the tree can go once it is planned.
  const Attachment* part = nullptr;
  std::string boundary = {};
  std::vector<Entity> children = {};
};

// The layout mail readers expect: the text before the HTML in an alternative
// (readers show the last one they can), inline parts in a related with the
// HTML that names them, and all of that first in a mixed with the
// attachments. With no HTML to show them, inline parts go in the mixed.
MessageWriter::Entity MessageWriter::layout() const {
  using Kind = Entity::Kind;
  const std::string& b = stamps_.boundary;
  // Wrapped from the inside out. HTML with a plain text, an inline image and an attachment ends as
  // mixed(alternative(text, related(html, image)), attachment).
  Entity body{Kind::Body, message_.bodyType(), message_.body()};
  const auto& inlines = message_.inlines();
  const bool related = !inlines.empty() && message_.bodyType() == "text/html";
  if (related) {
    Entity r{Kind::Multipart, "related; type=\"text/html\"", {}, nullptr, "rel-" + b};
    r.children.push_back(std::move(body));
    for (const Attachment& a : inlines) r.children.push_back({Kind::Part, {}, {}, &a});
    body = std::move(r);
  }
  if (!message_.plainText().empty()) {
    Entity alternative{Kind::Multipart, "alternative", {}, nullptr, "alt-" + b};
    alternative.children.push_back({Kind::Body, "text/plain", message_.plainText()});
    alternative.children.push_back(std::move(body));
    body = std::move(alternative);
  }
  // A mixed is needed only for attachments, or for inline parts that no related has taken in.
  if (message_.attachments().empty() && (related || inlines.empty())) return body;
  Entity mixed{Kind::Multipart, "mixed", {}, nullptr, b};
  mixed.children.push_back(std::move(body));
  if (!related) {
    for (const Attachment& a : inlines) mixed.children.push_back({Kind::Part, {}, {}, &a});
  }
  for (const Attachment& a : message_.attachments()) {
    mixed.children.push_back({Kind::Part, {}, {}, &a});
  }
  return mixed;
}

// A part's head: at the top its fields are the message's own.
void MessageWriter::plan(const Entity& entity, bool top) {
  using Kind = Entity::Kind;
  // Steps are added depth first, in the order they are written; only the outermost entity is
  // planned with top set.
  switch (entity.kind) {
    case Kind::Body: {
      const std::string type = entity.type + "; charset=UTF-8";
      std::string head;
      if (top) {
        appendHeaderLine(head, "Content-Type", {type});
        appendHeaderLine(head, "Content-Transfer-Encoding", {"quoted-printable"});
      } else {
        head.append("Content-Transfer-Encoding: quoted-printable\r\n");
        head.append("Content-Type: ").append(type).append("\r\n");
      }
      // The extra line break is the blank line that ends the head.
      steps_.push_back({Step::Kind::Literal, head + "\r\n"});
      steps_.push_back({Step::Kind::Body, {}, entity.text});
      return;
    }
    case Kind::Part:
      steps_.push_back({Step::Kind::PartHead, {}, {}, entity.part});
      steps_.push_back({Step::Kind::PartContent, {}, {}, entity.part});
      return;
    case Kind::Multipart: {
      const std::string& b = entity.boundary;
      steps_.push_back({Step::Kind::Literal, "Content-Type: multipart/" + entity.type +
                                                 ";\r\n boundary=" + b + "\r\n\r\n"});
      for (size_t i = 0; i < entity.children.size(); ++i) {
        // The line break before a delimiter belongs to the delimiter, so the part before it need
        // not end in one. The first delimiter follows the head's blank line and needs none.
        steps_.push_back({Step::Kind::Literal, (i ? "\r\n--" : "--") + b + "\r\n"});
        plan(entity.children[i], false);
      }
      steps_.push_back({Step::Kind::Literal, "\r\n--" + b + "--\r\n"});
      return;
    }
  }
}

void MessageWriter::writeHeaders() {
  piece_.append(first_);
  // These three are made up only when the caller has not set them, so no field appears twice.
  if (!message_.header("MIME-Version")) appendHeaderLine(piece_, "MIME-Version", {"1.0"});
  if (!message_.header("Date")) appendHeaderLine(piece_, "Date", {stamps_.date});
  if (!message_.header("Message-ID")) appendHeaderLine(piece_, "Message-ID", {stamps_.messageId});
  for (const auto& [name, values] : message_.headers()) {
    // The blind recipients must not show in what the others receive.
    if (name != "Bcc") appendHeaderLine(piece_, name, values);
  }
}

void MessageWriter::produce() {
  if (!headersWritten_) {
    writeHeaders();
    // The step list does not change after this, so the reference to a step taken below stays
    // valid.
    plan(layout(), true);
    headersWritten_ = true;
    // The message's own content fields end its header block, in the same piece.
    for (; step_ < steps_.size() && steps_[step_].kind == Step::Kind::Literal; ++step_) {
      // In a multipart this takes in the opening delimiters too, up to the first body or part
      // head.
      piece_.append(steps_[step_].literal);
    }
    return;
  }
  if (step_ == steps_.size()) {
    done_ = true;
    return;
  }
  const Step& step = steps_[step_];
  switch (step.kind) {
    case Step::Kind::Literal:
      piece_.append(step.literal);
      ++step_;
      return;
    case Step::Kind::Body:
      position_ = qp_.encode(step.text, position_, kPieceSize, piece_);
      // The encoder is finished only once the whole text is through. The offset then goes back to
      // zero, as the next body or attachment starts from it.
      if (position_ == step.text.size()) {
        qp_.finish(piece_);
        position_ = 0;
        ++step_;
      }
      return;
    case Step::Kind::PartHead: {
      const Attachment& a = *step.part;
      // The type is looked up only now, from the reduced file name; layout() leaves it empty for
      // parts.
      const std::string_view type = seams_.mediaTypes->lookup(a.fileName);
      if (a.contentId.empty()) {
        appendAttachmentHeaders(piece_, a.fileName, type);
      } else {
        appendInlineHeaders(piece_, a.fileName, type, a.contentId);
      }
      piece_.append("\r\n");
      ++step_;
      return;
    }
    case Step::Kind::PartContent: {
      const auto& blocks = step.part->blocks;
      // A call encodes from one block at most. A zero position marks the start of a block, so the
      // line break above goes in once per block and not between slices of the same one. An
      // attachment without blocks falls through and ends the step.
      if (block_ < blocks.size()) {
        // A block after the first goes on from a whole line.
        if (block_ > 0 && position_ == 0) piece_.append("\r\n");
        position_ = base64_.encode(blocks[block_], position_, kPieceSize, piece_);
        if (position_ < blocks[block_].size()) return;
        position_ = 0;
        if (++block_ < blocks.size()) return;
      }
      // Back to zero for the next attachment, which shares this counter.
      block_ = 0;
      ++step_;
      return;
    }
  }
}

std::string_view MessageWriter::next() {
  // Some steps add nothing, such as the content of an empty attachment, and an empty piece would
  // tell the caller that the message is complete; so steps are run until there is output or the
  // end. The view returned is good only until the next call, which clears the buffer.
  piece_.clear();
  while (piece_.empty() && !done_) produce();
  return piece_;
}

}  // namespace ferrypost
