#pragma once

#include <string>
#include <string_view>

namespace ferrypost {

// Quoted-printable encoder for the body. Holds one output line; finished lines
// are appended to the caller's buffer as they are made.
class QuotedPrintableEncoder {
 public:
  // Encodes the text from `from` on, until out has grown by about `budget`
  // bytes or the text ends. Returns where it stopped.
  size_t encode(std::string_view text, size_t from, size_t budget, std::string& out);
  // Writes the last line, without a line break of its own.
  void finish(std::string& out);

 private:
  void softBreak(std::string& out);
  void appendEncoded(unsigned char byte, std::string& out);
  void hardBreak(std::string& out);
  void encodeTrailingBlank(std::string& out);

  std::string line_;
};

// Base64 content in lines of 76 characters separated by CR LF, with no line
// break after the last line.
class Base64LineEncoder {
 public:
  // Encodes whole lines from `from` on until out has grown by about `budget`
  // bytes or the content ends (the last, shorter line included). Returns where it stopped.
  size_t encode(std::string_view content, size_t from, size_t budget, std::string& out);

  static constexpr size_t kBytesPerLine = 57;  // 76 Base64 characters
};

}  // namespace ferrypost
