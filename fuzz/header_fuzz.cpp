// Encoded header lines are printable ASCII, end in CR LF and fold only at a
// line start of one space.
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/mail/header_encoding.h"

using namespace ferrypost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\x1e', start);
    if (end == std::string_view::npos) end = input.size();
    values.push_back(encodeHeaderValue(input.substr(start, end - start)));
    start = end + 1;
  }
  std::string out;
  appendHeaderLine(out, "Subject", values);
  if (out.size() < 2 || out.substr(out.size() - 2) != "\r\n") std::abort();
  for (size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    if (u == '\r') {
      if (i + 1 >= out.size() || out[i + 1] != '\n') std::abort();
      if (i + 2 < out.size() && out[i + 2] != ' ') std::abort();
    } else if (u == '\n') {
      if (i == 0 || out[i - 1] != '\r') std::abort();
    } else if (u != '\t' && (u < 0x20 || u > 0x7E)) {
      std::abort();
    }
  }
  return 0;
}
