#include "delivery/mail/mailbox.h"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.h"

namespace ferrypost {
namespace {

// Characters no address value may hold, not even quoted or in its display
// name: the address goes into SMTP commands and header lines, which cannot
// carry C0 or C1 controls, and bidirectional controls make a reader see
// another address than the one sent.
bool isRefusedControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::optional<std::string> badCharacter(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    size_t n = validUtf8Length(value.substr(i));
    if (n == 0) return "invalid UTF-8";
    char32_t cp = decodeUtf8(value.substr(i, n));
    if (isRefusedControl(cp)) {
      std::string reason = "control character U+";
      appendHex(reason, static_cast<unsigned char>(cp >> 8));
      appendHex(reason, static_cast<unsigned char>(cp & 0xFF));
      return reason;
    }
    i += n;
  }
  return std::nullopt;
}

bool isAtext(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 in atoms (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

class MailboxParser {
 public:
  explicit MailboxParser(std::string_view value) : value_(value) {}

  Result<Mailbox> parse() {
    skipCfws();
    if (failed_) return fail();
    if (atEnd()) return Error{"no address"};
    size_t start = pos_;
    if (auto bare = addrSpec(); bare && !failed_) {
      skipCfws();
      if (failed_) return fail();
      if (!atEnd()) return Error{"expected single address"};
      return Mailbox{std::move(*bare), {}, {}};
    }
    // Without angle brackets the value was meant as a bare address: its reason tells more.
    std::string bareReason = reason_;
    pos_ = start;
    failed_ = false;
    return nameAddr(std::move(bareReason));
  }

 private:
  bool atEnd() const { return pos_ >= value_.size(); }
  char peek() const { return value_[pos_]; }

  Error fail() const { return Error{reason_}; }
  void setFailure(std::string reason) {
    if (!failed_) reason_ = std::move(reason);
    failed_ = true;
  }

  // `noAngleAddr`: the failure when no "<" follows the display name.
  Result<Mailbox> nameAddr(std::string noAngleAddr) {
    Mailbox mailbox;
    if (!atEnd() && peek() != '<') {
      mailbox.displayName = std::string(phrase(mailbox.displayWords));
      if (failed_) return fail();
    }
    skipCfws();
    if (atEnd() || peek() != '<') return Error{std::move(noAngleAddr)};
    ++pos_;
    auto inner = addrSpec();
    if (failed_ || !inner) return fail();
    if (atEnd() || peek() != '>') return Error{"unclosed angle-addr"};
    ++pos_;
    skipCfws();
    if (failed_) return fail();
    if (!atEnd()) return Error{"expected single address"};
    mailbox.address = std::move(*inner);
    return mailbox;
  }

  // display-name: one or more words; "." is allowed between them (obsolete form).
  // Returns the text as written, from its first word to its last; `words` gets
  // the words unquoted, joined by single spaces.
  std::string_view phrase(std::string& words) {
    size_t first = std::string_view::npos;
    size_t last = pos_;
    for (;;) {
      skipCfws();
      if (failed_ || atEnd()) break;
      size_t start = pos_;
      std::string word;
      if (peek() == '"') {
        word = quotedString();
      } else if (isAtext(peek()) || peek() == '.') {
        while (!atEnd() && (isAtext(peek()) || peek() == '.')) ++pos_;
        word = value_.substr(start, pos_ - start);
      } else {
        break;
      }
      if (first == std::string_view::npos) {
        first = start;
      } else {
        words.push_back(' ');
      }
      words.append(word);
      last = pos_;
    }
    if (first == std::string_view::npos) {
      if (!failed_) setFailure("empty display name");
      return {};
    }
    return value_.substr(first, last - first);
  }

  std::optional<MailAddress> addrSpec() {
    skipCfws();
    if (atEnd()) {
      setFailure("missing addr-spec");
      return std::nullopt;
    }
    MailAddress address;
    if (peek() == '"') {
      address.local = quotedString();
    } else {
      address.local = dotAtom("local part");
    }
    if (failed_) return std::nullopt;
    skipCfws();
    if (atEnd() || peek() != '@') {
      setFailure("missing @ in addr-spec");
      return std::nullopt;
    }
    ++pos_;
    skipCfws();
    if (!atEnd() && peek() == '[') {
      address.domain = domainLiteral();
    } else {
      address.domain = dotAtom("domain");
    }
    if (failed_) return std::nullopt;
    skipCfws();
    return address;
  }

  std::string dotAtom(std::string_view what) {
    size_t start = pos_;
    bool lastDot = true;  // a leading dot is as bad as two in a row
    while (!atEnd() && (isAtext(peek()) || peek() == '.')) {
      bool dot = peek() == '.';
      if (dot && lastDot) {
        setFailure("invalid " + std::string(what));
        return {};
      }
      lastDot = dot;
      ++pos_;
    }
    if (pos_ == start || lastDot) {
      setFailure(pos_ == start ? "missing " + std::string(what) : "invalid " + std::string(what));
      return {};
    }
    return std::string(value_.substr(start, pos_ - start));
  }

  std::string quotedString() {
    std::string out;
    for (++pos_; !atEnd(); ++pos_) {
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (++pos_ == value_.size()) break;
        c = peek();
      }
      out.push_back(c);
    }
    setFailure("unclosed quoted-string");
    return {};
  }

  std::string domainLiteral() {
    size_t start = pos_;
    for (++pos_; !atEnd(); ++pos_) {
      char c = peek();
      if (c == ']') {
        ++pos_;
        return std::string(value_.substr(start, pos_ - start));
      }
      // Angle brackets would end the SMTP path early, outside any quotes.
      if (c == '[' || c == '\\' || c == ' ' || c == '<' || c == '>') break;
    }
    setFailure("invalid domain-literal");
    return {};
  }

  // Folding white space and comments, which may nest.
  void skipCfws() {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        for (; !atEnd(); ++pos_) {
          if (peek() == '\\' && pos_ + 1 < value_.size()) {
            ++pos_;
          } else if (peek() == '(') {
            ++depth;
          } else if (peek() == ')' && --depth == 0) {
            ++pos_;
            break;
          }
        }
        if (depth != 0) {
          setFailure("misformatted parenthetical comment");
          return;
        }
      } else {
        return;
      }
    }
  }

  std::string_view value_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string reason_;
};

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.' ? s[i - 1] == '.' : !isAtext(s[i])) return false;
  }
  return true;
}

// No name is this long, even before the mapping drops what it drops; the bound
// keeps a hostile value from costing the library's time.
constexpr size_t kMaxDomainInput = 1024;
constexpr size_t kMaxLabel = 63;    // octets (RFC 1035)
constexpr size_t kMaxDomain = 253;  // octets, without a final dot

using IdnText = std::unique_ptr<char, decltype(&idn2_free)>;

// An "xn--" label stands for a name only if that name gives the label back:
// other Punycode would let two spellings, or none, stand for one domain.
bool isALabel(std::string_view label) {
  char* unicode = nullptr;
  if (idn2_to_unicode_8z8z(std::string(label).c_str(), &unicode, 0) != IDN2_OK) return false;
  IdnText ownedUnicode(unicode, idn2_free);
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(unicode, &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
  IdnText ownedAscii(ascii, idn2_free);
  return equalsIgnoringAsciiCase(ascii, label);
}

bool isDigits(std::string_view label) {
  for (char c : label) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The domain as SMTP carries it: as written when ASCII, else its A-label
// (IDNA2008 with the UTS 46 mapping); or why it has none.
Result<std::string> asciiDomain(std::string_view domain) {
  if (domain.front() == '[') {
    if (!isAscii(domain)) return Error{"invalid domain-literal"};
    return {boost::system::in_place_value, domain};
  }
  const bool written = isAscii(domain);
  std::string ascii;
  if (written) {
    ascii = domain;
  } else {
    if (domain.size() > kMaxDomainInput) return Error{"invalid domain: too long"};
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(std::string(domain).c_str(), &converted, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return Error{"invalid domain: " + std::string(idn2_strerror(rc))};
    ascii = IdnText(converted, idn2_free).get();
    // The mapping turns fullwidth forms into ASCII, "<" and ">" among them:
    // the result must be a dot-atom, as a domain written in ASCII is.
    for (char c : ascii) {
      if (c != '.' && !isAtext(c)) return Error{"invalid domain: maps to " + quoteText({&c, 1})};
    }
  }
  // Measured first, so a hostile length costs no label checks.
  if (ascii.size() > kMaxDomain) return Error{"invalid domain: over 253 octets"};
  bool numeric = true;
  for (size_t at = 0;;) {
    size_t end = std::min(ascii.find('.', at), ascii.size());
    std::string_view label = std::string_view(ascii).substr(at, end - at);
    if (label.empty()) return Error{"invalid domain: empty label"};
    if (label.size() > kMaxLabel) return Error{"invalid domain: label over 63 octets"};
    if (equalsIgnoringAsciiCase(label.substr(0, 4), "xn--") && !isALabel(label)) {
      return Error{"invalid domain: " + std::string(label) + " is not an A-label"};
    }
    numeric = numeric && isDigits(label);
    if (end == ascii.size()) break;
    at = end + 1;
  }
  // Fullwidth digits and full stops map to an IPv4 address, which a name may not be.
  if (!written && numeric) return Error{"invalid domain: an IPv4 address written outside ASCII"};
  return {boost::system::in_place_value, std::move(ascii)};
}

}  // namespace

std::string MailAddress::smtpForm() const {
  if (isDotAtom(local)) return text();
  std::string out;
  appendQuotedString(out, local);
  return out + "@" + domain;
}

Result<Mailbox> parseMailbox(std::string_view value) {
  if (auto bad = badCharacter(value)) return Error{std::move(*bad)};
  auto parsed = MailboxParser(value).parse();
  if (!parsed) return parsed;
  auto domain = asciiDomain(parsed->address.domain);
  if (!domain) return domain.error();
  parsed->address.domain = std::move(*domain);
  return parsed;
}

}  // namespace ferrypost
