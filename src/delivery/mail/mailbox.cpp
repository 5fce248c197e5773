#include "delivery/mail/mailbox.h"

#include <optional>

namespace ferrypost {
namespace {

// Control characters, tab included, never stand in an address, not even
// quoted: the address goes into SMTP commands, which cannot carry them.
bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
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
      return Mailbox{*bare, {}, {}};
    }
    // Without angle brackets the value was meant as a bare address: its reason tells more.
    std::string bareReason = reason_;
    pos_ = start;
    failed_ = false;
    auto named = nameAddr();
    if (!named && named.error().text == "no angle-addr") {
      return Error{bareReason};
    }
    return named;
  }

 private:
  bool atEnd() const { return pos_ >= value_.size(); }
  char peek() const { return value_[pos_]; }

  Error fail() const { return Error{reason_}; }
  void setFailure(std::string reason) {
    if (!failed_) reason_ = std::move(reason);
    failed_ = true;
  }

  Result<Mailbox> nameAddr() {
    Mailbox mailbox;
    if (!atEnd() && peek() != '<') {
      mailbox.displayName = phrase(mailbox.displayWords);
      if (failed_) return fail();
    }
    skipCfws();
    if (atEnd() || peek() != '<') return Error{"no angle-addr"};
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
      if (isControl(c)) {
        setFailure("bad character in quoted-string");
        return {};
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
      if (c == '[' || c == '\\' || c == ' ' || c == '<' || c == '>' || isControl(c)) break;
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

}  // namespace

std::string MailAddress::smtpForm() const {
  if (isDotAtom(local)) return text();
  std::string out = "\"";
  for (char c : local) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"@" + domain;
}

Result<MailAddress> parseMailbox(std::string_view value) {
  auto parsed = MailboxParser(value).parse();
  if (!parsed) return parsed.error();
  return std::move(parsed->address);
}

Result<Mailbox> parseMailboxParts(std::string_view value) {
  return MailboxParser(value).parse();
}

}  // namespace ferrypost
