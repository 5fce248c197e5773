// Encoded header lines are printable ASCII, end in CR LF and fold only at a
// line start of one space; an attachment name stays inside its parameter.
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/mail/attachment_headers.h"
#include "delivery/mail/header_encoding.h"

using namespace ferrypost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Printable ASCII and tabs, CR only before LF, LF only after CR and before a
// blank or the end, and no line past maxLine.
void checkLines(std::string_view out, size_t maxLine) {
  check(out.size() >= 2 && out.substr(out.size() - 2) == "\r\n");
  size_t lineStart = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    if (u == '\r') {
      check(i + 1 < out.size() && out[i + 1] == '\n');
      check(i - lineStart <= maxLine);
    } else if (u == '\n') {
      check(i > 0 && out[i - 1] == '\r');
      lineStart = i + 1;
    } else {
      check(u == '\t' || (u >= 0x20 && u <= 0x7E));
    }
  }
}

bool isAttributeChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("*'%()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "; attribute=value" parameters to the end of an unfolded header value
// and gives back the name the filename parameters carry.
std::string filenameOf(std::string_view params) {
  std::string name;
  while (!params.empty()) {
    check(params.substr(0, 2) == "; ");
    params.remove_prefix(2);
    size_t eq = params.find('=');
    check(eq != std::string_view::npos && eq > 0);
    std::string_view attribute = params.substr(0, eq);
    params.remove_prefix(eq + 1);
    std::string value;
    if (!params.empty() && params[0] == '"') {
      size_t i = 1;
      for (;; ++i) {
        check(i < params.size());
        if (params[i] == '"') break;
        if (params[i] == '\\') ++i;
        check(i < params.size());
        value.push_back(params[i]);
      }
      params.remove_prefix(i + 1);
    } else {
      size_t end = params.find(';');
      if (end == std::string_view::npos) end = params.size();
      std::string_view raw = params.substr(0, end);
      params.remove_prefix(end);
      if (raw.starts_with("UTF-8''")) raw.remove_prefix(7);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
          check(isAttributeChar(raw[i]));
          value.push_back(raw[i]);
          continue;
        }
        check(i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0);
        value.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
        i += 2;
      }
    }
    if (attribute.starts_with("filename")) name.append(value);
  }
  return name;
}

std::string unfold(std::string_view lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\r' && i + 2 < lines.size() && lines[i + 2] == ' ') {
      ++i;
      continue;
    }
    out.push_back(lines[i]);
  }
  return out;
}

void checkAttachmentHeaders(std::string_view name, std::string_view type) {
  std::string out;
  appendAttachmentHeaders(out, name, type);
  checkLines(out, 998);
  const std::string text = unfold(out);
  const std::string_view disposition = "Content-Disposition: attachment";
  const std::string_view encoding = "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: ";
  check(text.starts_with(disposition));
  size_t middle = text.find(encoding);
  check(middle != std::string::npos);
  // The name comes back whole from the disposition, and the type's parameters close.
  check(filenameOf(std::string_view(text).substr(disposition.size(),
                                                 middle - disposition.size())) == name);
  std::string_view rest = std::string_view(text).substr(middle + encoding.size());
  check(rest.starts_with(type));
  rest.remove_prefix(type.size());
  check(rest.ends_with("\r\n") && rest.find("\r\n") == rest.size() - 2);
  rest.remove_suffix(2);
  filenameOf(rest);
}

}  // namespace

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
  checkLines(out, std::string::npos);
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == '\r') check(out[i + 2] == ' ');
  }

  checkAttachmentHeaders(input, size % 2 ? "application/pdf" : "text/plain; charset=utf-8");
  return 0;
}
