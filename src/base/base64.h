#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrypost {

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// The same, appended to out.
void appendBase64(std::string& out, std::string_view bytes);
// The same, written to `to`, which has room for base64Size(bytes.size())
// characters; returns the end of what was written.
char* writeBase64(std::string_view bytes, char* to);
constexpr size_t base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }
// Each 57 bytes of `bytes` (whose size is a multiple of 57) as CR LF and a line
// of 76 characters, written to `to`; returns the end of what was written.
char* writeBase64Lines(std::string_view bytes, char* to);

// Strict decoder that takes the text in pieces as it arrives. Line breaks are
// skipped anywhere; everything else must be whole padded four-character groups.
// On failure it remembers the offset (line breaks counted) where decoding
// stopped, and ignores all further input.
class Base64Decoder {
 public:
  // Decodes a piece, appending the bytes to out.
  void feed(std::string_view piece, std::string& out);
  // Decodes a piece to `to`, which has room for maxDecodedSize(piece.size())
  // bytes; returns the end of what was written.
  char* feed(std::string_view piece, char* to);
  static constexpr size_t maxDecodedSize(size_t characters) { return (characters + 3) / 4 * 3; }
  // Ends the text; returns the failure offset, if any.
  std::optional<uint64_t> finish();
  std::optional<uint64_t> failure() const { return failure_; }

 private:
  enum class State { Groups, SecondPad, Padded };
  bool step(char c, uint64_t at, char*& to);
  void fail(uint64_t offset) { failure_ = offset; }

  State state_ = State::Groups;
  uint32_t group_ = 0;
  int count_ = 0;          // characters of the current group read so far
  uint64_t offset_ = 0;    // offset of the next byte
  uint64_t firstPad_ = 0;  // offset of a lone "=" in third place
  std::optional<uint64_t> failure_;
};

// Decodes a whole text; an error gives the failure offset.
std::optional<std::string> base64Decode(std::string_view text, uint64_t* failureOffset = nullptr);

// "illegal base64 data at input byte N"
std::string base64ErrorText(uint64_t offset);

}  // namespace ferrypost
