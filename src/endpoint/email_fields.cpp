// The request's key table and the record fields it names.
#include "endpoint/email_fields.h"

#include <array>
#include <optional>
#include <utility>

#include "base/text.h"

namespace ferrypost {
namespace {

// Keys are spelt in lower-case ASCII because findField() compares its folded key with them as they
// stand. The size must equal the number of rows: a missing one would leave a blank row that the
// key "" matches as Field::From. "headers" shares the Attachments kind for its type name only, and
// the reader tells it apart by its Field.
constexpr std::array<FieldInfo, 16> kFields = {{
    {"from", Field::From, FieldKind::Text},
    {"to", Field::To, FieldKind::Recipients},
    {"cc", Field::Cc, FieldKind::Recipients},
    {"bcc", Field::Bcc, FieldKind::Recipients},
    {"subject", Field::Subject, FieldKind::Text},
    {"message", Field::Message, FieldKind::Text},
    {"attachments", Field::Attachments, FieldKind::Attachments},
    {"smtphost", Field::SmtpHost, FieldKind::Text},
    {"smtpport", Field::SmtpPort, FieldKind::Integer},
    {"smtpuser", Field::SmtpUser, FieldKind::Text},
    {"smtppassword", Field::SmtpPassword, FieldKind::Text},
    {"text", Field::Text, FieldKind::Text},
    {"replyto", Field::ReplyTo, FieldKind::Recipients},
    {"headers", Field::Headers, FieldKind::Attachments},
    {"inline", Field::Inline, FieldKind::Attachments},
    {"report", Field::Report, FieldKind::Bool},
}};

// Folds a key for comparison with the (ASCII) field names, by Unicode simple
// case folding. Only two non-ASCII characters fold into ASCII letters.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t n = validUtf8Length(key.substr(i));
    // A length of 0 marks bytes that are not valid UTF-8. No field name holds such bytes, so the
    // whole key is given up.
    if (n == 0) return std::nullopt;
    char32_t cp = decodeUtf8(key.substr(i, n));
    i += n;
    if (cp == 0x017F) cp = 's';       // LATIN SMALL LETTER LONG S
    else if (cp == 0x212A) cp = 'k';  // KELVIN SIGN
    else if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    // No field name has a character outside ASCII, so the key cannot match. This also keeps the
    // cast below from losing bits.
    if (cp >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

}  // namespace

// "SmtpPort" fails the first pass, folds to "smtpport" and is found in the second; a key spelt as
// in the table costs no folding. The pointer leads into the constant table, so a caller may hold
// it for as long as it likes.
const FieldInfo* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  auto folded = foldKey(key);
  if (!folded) return nullptr;
  for (const auto& f : kFields) {
    if (f.key == *folded) return &f;
  }
  return nullptr;
}

std::string_view typeName(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "string";
    case FieldKind::Recipients: return "[]string";
    case FieldKind::Attachments: return "map[string]string";
    case FieldKind::Integer: return "int64";
    case FieldKind::Bool: return "bool";
  }
  return "";
}

// An empty string still sets the optional SMTP fields, so "" stays distinct from a key that was
// not given. Fields of other kinds are ignored.
void setText(Email& email, Field field, std::string value) {
  switch (field) {
    case Field::From: email.from = std::move(value); break;
    case Field::Subject: email.subject = std::move(value); break;
    case Field::Message: email.message = std::move(value); break;
    case Field::SmtpHost: email.smtpHost = std::move(value); break;
    case Field::SmtpUser: email.smtpUser = std::move(value); break;
    case Field::SmtpPassword: email.smtpPassword = std::move(value); break;
    case Field::Text: email.text = std::move(value); break;
    default: break;
  }
}

void setInteger(Email& email, Field field, std::int64_t value) {
  if (field == Field::SmtpPort) email.smtpPort = value;
}

void setBool(Email& email, Field field, bool value) {
  if (field == Field::Report) email.report = value;
}

// Whatever is not To, Cc or ReplyTo yields bcc, so the caller must have checked that the field's
// kind is Recipients.
std::vector<std::string>& recipients(Email& email, Field field) {
  if (field == Field::To) return email.to;
  if (field == Field::Cc) return email.cc;
  if (field == Field::ReplyTo) return email.replyTo;
  return email.bcc;
}

// The optional fields go back to holding nothing, not to an empty value. A new Field needs its
// case here, or a null would leave its earlier value standing.
void clearField(Email& email, Field field) {
  switch (field) {
    case Field::From: email.from.clear(); break;
    case Field::To:
    case Field::Cc:
    case Field::Bcc: recipients(email, field).clear(); break;
    case Field::Subject: email.subject.clear(); break;
    case Field::Message: email.message.clear(); break;
    case Field::Attachments: email.attachments.clear(); break;
    case Field::SmtpHost: email.smtpHost.reset(); break;
    case Field::SmtpPort: email.smtpPort.reset(); break;
    case Field::SmtpUser: email.smtpUser.reset(); break;
    case Field::SmtpPassword: email.smtpPassword.reset(); break;
    case Field::Text: email.text.clear(); break;
    case Field::ReplyTo: email.replyTo.clear(); break;
    case Field::Headers: email.headers.clear(); break;
    case Field::Inline: email.inlines.clear(); break;
    case Field::Report: email.report = false; break;
  }
}

}  // namespace ferrypost
