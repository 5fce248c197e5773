// The JSON parser's callbacks as values, so that every room following the
// document is handed the same events in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrypost {

struct JsonEvent {
  // A "Part" is a piece of a key, string or number that the next event of the
  // same thing continues; the whole ends with Key, String or Number.
  enum class Kind {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    KeyPart,
    Key,
    StringPart,
    String,
    NumberPart,
    Number,
    Bool,
    Null
  };

  Kind kind;
  std::string_view text = {};                // the piece of a key, string or number
  std::optional<std::int64_t> integer = {};  // a number that is a 64-bit integer
  bool truth = false;                        // a Bool's value
};

}  // namespace ferrypost
