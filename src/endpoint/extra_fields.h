// Checks on the caller's own header fields and inline part names.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

constexpr std::size_t kMaxHeaderName = 76;  // "Name: " still starts a 78-octet line
constexpr std::size_t kMaxInlineName = 200;

// An RFC 5322 field name the caller may set: printable ASCII other than ":"
// and ";" (a DKIM-Signature's h= tag lists the names, and ";" would end it),
// and none of those that say who sends, who receives, what the message is
// or how it is encoded, nor a trace or signature field.
Result<> checkHeaderName(std::string_view name);
// A value holds no line break: it would start a field of its own.
Result<> checkHeaderValue(std::string_view name, std::string_view value);
// An inline name stands in "Content-ID: <name>" and in "cid:name" URLs: atext
// but "%#?", "." and "@" only, so it needs no quoting or escaping in either.
Result<> checkInlineName(std::string_view name);

}  // namespace ferrypost
