// The header lines of an attachment part, with its name written in ASCII.
#include "delivery/mail/attachment_headers.h"

#include "base/text.h"
#include "delivery/mail/header_encoding.h"

// A server without SMTPUTF8 must never see an 8-bit header byte, and no line may
// pass 998 octets, so a name is written by the first rule that fits:
//  - printable ASCII, lines within 998: filename="N" and name="N", quoted pairs
//    for '"' and '\', one line each;
//  - ASCII with a control character, lines within 998: filename*=UTF-8''<pct>
//    and name*=UTF-8''<pct>, one line each;
//  - anything else (a byte from 0x80, or too long): RFC 2231 continuations
//    filename*0*=UTF-8''<pct>; filename*1*=<pct>; ... in Content-Disposition,
//    and, since many readers look only at name=, name="<RFC 2047 encoded words>"
//    in Content-Type, folded between the words; every line within 78 octets.

namespace ferrypost {
namespace {

constexpr size_t kFoldedLine = 78;
// The first word's line holds ' name="', the word's 12 octets of framing and,
// when it is the only word, the closing quote: 78 - 20 leaves 58.
constexpr size_t kNameWordText = 58;

bool hasControlCharacter(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// RFC 2231 attribute-char: printable ASCII but blank, "*", "'", "%" and tspecials.
bool isAttributeChar(unsigned char u) {
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(u)) ==
         std::string_view::npos;
}

void appendPercentEncoded(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (isAttributeChar(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      appendHex(out, u);
    }
  }
}

// Each segment on a line of its own; a character's bytes stay in one segment,
// so every segment decodes to whole characters.
void appendContinuations(std::string& out, std::string_view attribute, std::string_view name) {
  size_t i = 0;
  for (size_t k = 0;; ++k) {
    std::string line = " ";
    line.append(attribute).append("*").append(std::to_string(k)).append("*=");
    if (k == 0) line.append("UTF-8''");
    // One octet stays free for the ";" before the next segment.
    const size_t room = kFoldedLine - 1 - line.size();
    size_t used = 0;
    while (i < name.size()) {
      size_t n = validUtf8Length(name.substr(i));
      if (n == 0) n = 1;  // a stray byte goes alone
      size_t cost = 0;
      for (size_t b = 0; b < n; ++b) {
        cost += isAttributeChar(static_cast<unsigned char>(name[i + b])) ? 1 : 3;
      }
      if (used > 0 && used + cost > room) break;
      appendPercentEncoded(line, name.substr(i, n));
      used += cost;
      i += n;
    }
    out.append("\r\n").append(line);
    if (i == name.size()) return;
    out.push_back(';');
  }
}

}  // namespace

std::string nameParameter(std::string_view attribute, std::string_view name) {
  std::string out(attribute);
  if (hasControlCharacter(name)) {
    out.append("*=UTF-8''");
    appendPercentEncoded(out, name);
    return out;
  }
  out.push_back('=');
  appendQuotedString(out, name);
  return out;
}

namespace {

void appendPartHeaders(std::string& out, std::string_view dispositionType,
                       std::string_view fileName, std::string_view mediaType) {
  if (isAscii(fileName)) {
    std::string disposition = "Content-Disposition: ";
    disposition.append(dispositionType).append("; ");
    disposition.append(nameParameter("filename", fileName));
    std::string type = "Content-Type: ";
    type.append(mediaType).append("; ").append(nameParameter("name", fileName));
    if (disposition.size() <= kMaxLineLength && type.size() <= kMaxLineLength) {
      out.append(disposition).append("\r\n");
      out.append("Content-Transfer-Encoding: base64\r\n");
      out.append(type).append("\r\n");
      return;
    }
  }
  out.append("Content-Disposition: ").append(dispositionType).append(";");
  appendContinuations(out, "filename", fileName);
  out.append("\r\nContent-Transfer-Encoding: base64\r\n");
  out.append("Content-Type: ").append(mediaType).append(";\r\n name=\"");
  // Encoded words hold no blank (a space is "_"): the blanks are the folds.
  for (char c : encodeQuotedWords(fileName, kNameWordText)) {
    if (c == ' ') {
      out.append("\r\n ");
    } else {
      out.push_back(c);
    }
  }
  out.append("\"\r\n");
}

}  // namespace

void appendAttachmentHeaders(std::string& out, std::string_view fileName,
                             std::string_view mediaType) {
  appendPartHeaders(out, "attachment", fileName, mediaType);
}

void appendInlineHeaders(std::string& out, std::string_view fileName, std::string_view mediaType,
                         std::string_view contentId) {
  appendPartHeaders(out, "inline", fileName, mediaType);
  out.append("Content-ID: <").append(contentId).append(">\r\n");
}

}  // namespace ferrypost
