#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8 (the %q form of messages).
std::string quoteText(std::string_view text);

// How much of a caller's value an error text or log line quotes.
constexpr size_t kQuotedValueBytes = 256;

// The text as an error text or a log line quotes it: whole when it fits in
// `limit` bytes, else its first bytes up to a whole UTF-8 sequence and "...".
std::string cutValue(std::string_view text, size_t limit = kQuotedValueBytes);

// Appends a quoted string of mail headers (RFC 5322): the text in double
// quotes, with a backslash before each quote and backslash inside it.
void appendQuotedString(std::string& out, std::string_view text);

// Whether every byte is below 0x80.
bool isAscii(std::string_view text);

// Equal, with ASCII letters compared without regard to case (names in mail and
// DNS).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// "[" then the items separated by single blanks, then "]".
std::string formatList(const std::vector<std::string>& items);

// Escapes a text as JSON string content (quotes, backslashes, U+0000..U+001F);
// each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonEscape(std::string_view text);

// Appends a byte as two hexadecimal digits, upper case unless asked otherwise.
void appendHex(std::string& out, unsigned char byte, bool upper = true);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Length of the valid UTF-8 sequence at the start of text, or 0 when the
// first byte does not begin one (overlong forms and surrogates count as invalid).
size_t validUtf8Length(std::string_view text);

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// Where the next '"' or '\\' stands at or after `from`, or npos: the bytes that
// end a run of plain JSON string content.
size_t findQuoteOrBackslash(std::string_view text, size_t from);

// Decodes the code point of a valid sequence of the given length.
char32_t decodeUtf8(std::string_view sequence);

}  // namespace ferrypost
