// The request's keys: which Email field each names, and the kind of value it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/email.h"

namespace ferrypost {

enum class Field {
  From,
  To,
  Cc,
  Bcc,
  Subject,
  Message,
  Attachments,
  SmtpHost,
  SmtpPort,
  SmtpUser,
  SmtpPassword,
  Text,
  ReplyTo,
  Headers,
  Inline,
  Report
};

enum class FieldKind { Text, Recipients, Attachments, Integer, Bool };

struct FieldInfo {
  std::string_view key;
  Field field;
  FieldKind kind;
};

// No field's key is longer, however its letters are written, so a reader need
// keep no more of a key than this.
constexpr std::size_t kMaxFieldKey = 64;

// The field a key names: the exact key, else the key by Unicode simple case
// folding; nullptr for any other key.
const FieldInfo* findField(std::string_view key);

// The kind as error texts name it.
std::string_view typeName(FieldKind kind);

// The record's side of the table, by field of the kind each names.
void setText(Email& email, Field field, std::string value);
void setInteger(Email& email, Field field, std::int64_t value);
void setBool(Email& email, Field field, bool value);
std::vector<std::string>& recipients(Email& email, Field field);
// A null value: the field as if it had not been given.
void clearField(Email& email, Field field);

}  // namespace ferrypost
