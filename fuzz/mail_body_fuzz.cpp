// Quoted-printable and Base64 lines: no bare CR or LF, line lengths in bounds,
// and the quoted-printable text decodes back to the body with CR LF breaks.
#include <cstdlib>
#include <string>

#include "delivery/mail/body_encoding.h"

using namespace ferrypost;

namespace {

void checkLines(const std::string& out, size_t maxLine) {
  size_t lineStart = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
    if (out[i] == '\r') {
      if (i + 1 >= out.size() || out[i + 1] != '\n') std::abort();
      if (i - lineStart > maxLine) std::abort();
      lineStart = i + 2;
    }
  }
  if (out.size() - lineStart > maxLine) std::abort();
}

int hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string decodeQuotedPrintable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (s[i + 1] == '\r') {
      i += 2;  // soft break
    } else {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

std::string withCrLf(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  QuotedPrintableEncoder qp;
  std::string encoded;
  for (size_t at = 0; at < body.size();) at = qp.encode(body, at, 5, encoded);
  qp.finish(encoded);
  checkLines(encoded, 76);
  if (decodeQuotedPrintable(encoded) != withCrLf(body)) std::abort();

  Base64LineEncoder b64;
  std::string lines;
  for (size_t at = 0; at < body.size();) at = b64.encode(body, at, 5, lines);
  checkLines(lines, 76);
  return 0;
}
