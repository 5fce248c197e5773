#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// Printable ASCII and tabs only.
bool needsNoEncoding(std::string_view text);

// A header value as stored: unchanged when it is printable ASCII and tabs only,
// else Q-encoded words of at most 63 encoded characters, joined by spaces.
std::string encodeHeaderValue(std::string_view text);

// A display name's words as encoded words, even when all ASCII; in them only
// letters, digits and "!*+-/" stand as themselves.
std::string encodeDisplayName(std::string_view words);

// The text as Q-encoded words even when all ASCII, each of at most maxText
// (and never over 63) encoded characters, joined by spaces; quotes and
// backslashes are encoded, so the words may stand inside a quoted string.
std::string encodeQuotedWords(std::string_view text, size_t maxText);

// Appends "Name: v1, v2" CR LF, folded at spaces by the room counter.
void appendHeaderLine(std::string& out, std::string_view name,
                      const std::vector<std::string>& values);

// Keeps the header's lines within 998 octets: a value that would write a
// longer line, having a run of non-blank characters too long for one, is
// replaced by encoded words, which fold. Other values stay as they are.
void fitHeaderValues(std::string_view name, std::vector<std::string>& values);

constexpr size_t kMaxLineLength = 998;  // octets, line break aside (RFC 5322)

// The longest run without a blank that keeps its line within the limit
// wherever it falls: the folding may write it after 77 octets of its line (a
// line with room left, then ", "), and a comma may follow it.
constexpr size_t kMaxUnbrokenRun = kMaxLineLength - 77 - 1;

// One header's values laid out in order as appendHeaderLine writes them, to
// tell which of them keep every line within 998 octets. Only the open line is
// kept.
class HeaderLineFit {
 public:
  explicit HeaderLineFit(std::string_view name);

  // Lays the value out when every line it completes fits, and the line it
  // leaves open fits with the comma that a fold before a further value puts at
  // its end; else leaves everything as it was and returns false.
  bool tryAdd(std::string_view value, bool more);
  // Lays the value out whatever its lines.
  void add(std::string_view value);

 private:
  std::string line_;
  long room_;
  bool first_ = true;
};

}  // namespace ferrypost
