#pragma once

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

}  // namespace ferrypost
