// Quoted-printable and Base64 lines: no bare CR or LF, line lengths in bounds,
// the quoted-printable text decodes back to the body with CR LF breaks, and
// both, like the SMTP data stream, give what their byte-at-a-time statements
// give, call by call.
#include <cstdlib>
#include <string>

#include "byte_at_a_time.h"
#include "delivery/mail/body_encoding.h"
#include "delivery/smtp/data_stream.h"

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
  // The first byte, when there is one, sets the budget and the piece size.
  const size_t budget = size > 0 ? data[0] % 97 + 1 : 5;

  QuotedPrintableEncoder qp;
  reference::QuotedPrintable qpReference;
  std::string encoded;
  std::string expected;
  for (size_t at = 0, expectedAt = 0; at < body.size();) {
    at = qp.encode(body, at, budget, encoded);
    expectedAt = qpReference.encode(body, expectedAt, budget, expected);
    if (at != expectedAt || encoded != expected) std::abort();
  }
  qp.finish(encoded);
  qpReference.finish(expected);
  if (encoded != expected) std::abort();
  checkLines(encoded, 76);
  if (decodeQuotedPrintable(encoded) != withCrLf(body)) std::abort();

  Base64LineEncoder b64;
  std::string lines;
  std::string expectedLines;
  for (size_t at = 0, expectedAt = 0; at < body.size();) {
    at = b64.encode(body, at, budget, lines);
    expectedAt = reference::base64Lines(body, expectedAt, budget, expectedLines);
    if (at != expectedAt || lines != expectedLines) std::abort();
  }
  checkLines(lines, 76);

  smtp::DataStream stream;
  reference::DataStream streamReference;
  std::string sent;
  std::string expectedSent;
  for (size_t at = 0; at < body.size(); at += budget) {
    stream.transform(body.substr(at, budget), sent);
    streamReference.transform(body.substr(at, budget), expectedSent);
  }
  if (sent != expectedSent) std::abort();
  return 0;
}
