#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/mail/header_encoding.h"
#include "delivery/mail/message.h"

namespace ferrypost {

// The header's lines as the writer writes them.
inline std::string headerLine(std::string_view name, std::vector<std::string> values) {
  std::string out;
  appendHeaderLine(out, name, values);
  return out;
}

// The values as a message stores them under the name.
inline std::vector<std::string> stored(std::string_view name, std::vector<std::string> values) {
  Message message;
  message.setHeader(name, std::move(values));
  return *message.header(name);
}

}  // namespace ferrypost
