/*
 * Turns the command line into start settings and prints the usage text. One table, built by
 * defineOptions, ties a flag's name, help and shown default to a setter that checks a value and
 * writes it into the caller's StartOptions; parseOptions looks flags up in it and writeUsage
 * prints it. The setters hold references into that StartOptions, so it has to outlive the table.
 * Values are stored as they are met, so a failed parse leaves the earlier ones in place. Rules
 * that span several flags are checked after the last flag has been read.
 */
#include "shell/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "http/ops_server.h"

namespace ferrypost {
namespace {

constexpr std::string_view kSampleHost = "smtp.example.com";
constexpr std::string_view kSampleUser = "user@example.com";
constexpr std::string_view kSamplePassword = "secret";

// Decides the type word the usage text shows after a flag, and whether the parser takes the next
// argument as its value. Integer and Text need a value; Truth may stand alone and then means true.
enum class Kind { Integer, Text, Truth };

// A day: no request waits longer, and the clock's arithmetic stays far from overflow.
constexpr std::int64_t kMaxRequestTimeout = 86'400;
// MiB whose count of bytes still fits in 64 bits.
constexpr std::int64_t kMaxBodyMemory = (std::int64_t{1} << 43) - 1;
// Idle connections are descriptors too: a pool larger than this only wastes them.
constexpr std::int64_t kMaxPool = 1000;

// One row of the flag table. defaultText is only printed, never applied: the real default is what
// StartOptions holds before parsing, or what a setter picks for an empty value, so the two have to
// be kept alike by hand.
struct Option {
  std::string_view name;
  Kind kind;
  std::string help;
  std::string defaultText;  // empty when the default is the kind's zero value
  // Stores a value; fails with the error word ("parse error", ...).
  std::function<Result<>(std::string_view)> set;
};

// Reads an optional sign, an optional base prefix and digits, with underscores as separators:
// "-0x10" gives -16, "0b101" gives 5, "010" gives 8. result is written only on success, which lets
// a setter pass the live setting as the target.
Result<> parseInteger(std::string_view text, std::int64_t& result) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" skips this branch and is read as decimal; the default case would strip it and leave
  // nothing to parse.
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so "0X1F" and "0x1f" take
    // the same path.
    switch (s[1] | 0x20) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default: base = 8; s.remove_prefix(1);  // a bare leading zero means octal
    }
  }
  // Reached by empty text, a lone sign, or a prefix with nothing after it, such as "0x".
  if (s.empty()) return Error{"parse error"};

  // Underscores must stand between two digits, or between the prefix and a digit.
  bool lastWasDigit = prefixed;
  // A misplaced underscore is only noted and refused after the loop. "0x_1f" passes because the
  // prefix counts as a digit, "1__0" fails at its second underscore, and "1_" fails because the
  // last character was no digit.
  bool underscoresOk = true;
  std::uint64_t value = 0;
  const std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscoresOk = underscoresOk && lastWasDigit;
      lastWasDigit = false;
      continue;
    }
    // 99 is above each base used here, so a character that is neither digit nor letter fails the
    // same test as a digit too large for the base, such as the 8 in "08".
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    if (digit >= base) return Error{"parse error"};
    auto d = static_cast<std::uint64_t>(digit);
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. In base 10, after
    // 1844674407370955161 a further 5 still fits and gives the 64-bit maximum, while a 6 is
    // refused.
    if (value > (maxValue - d) / static_cast<std::uint64_t>(base))
      return Error{"value out of range"};
    value = value * static_cast<std::uint64_t>(base) + d;
    lastWasDigit = true;
  }
  if (!lastWasDigit || !underscoresOk) return Error{"parse error"};
  // The negative side reaches one further: 2^63 is accepted with a minus sign, but only 2^63 - 1
  // without one.
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (value > limit) return Error{"value out of range"};
  // Negates while still unsigned, because 2^63 has no positive int64 to negate: 0 - 2^63 wraps to
  // 2^63, which the cast turns into the smallest int64.
  result = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return {};
}

// Knows only these spellings, so "yes", "tRUE" and empty text give nullopt; whether empty text is
// an error is left to the calling setter.
std::optional<bool> parseTruth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Letters, digits and inner hyphens, 63 octets at most (RFC 1123).
bool isLabel(std::string_view label) {
  // The empty test has to come first, as front() and back() need a character. Refusing an empty
  // label is also what makes isHostName reject "a..b" and "a.".
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// An integer option within [least, most]. Empty keeps the default: a settings
// file from before the option passes it so.
Result<> parseBounded(std::string_view text, std::int64_t least, std::int64_t most,
                      const std::function<void(std::int64_t)>& store) {
  if (text.empty()) return {};
  std::int64_t value = 0;
  if (auto parsed = parseInteger(text, value); !parsed) return parsed;
  // Both bounds are included. The setters that cast to an unsigned type rely on `least` being 0 or
  // more.
  if (value < least || value > most) return Error{"value out of range"};
  store(value);
  return {};
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    // With no dot left, dot is npos and the count runs past the end, so substr gives the whole
    // last label.
    if (!isLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]", as the hello may name the client.
bool isAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  // The copy gives inet_pton the terminating NUL it needs, which a string_view does not promise.
  std::string inner(text.substr(1, text.size() - 2));
  unsigned char address[16];
  if (inner.rfind("IPv6:", 0) == 0) return inet_pton(AF_INET6, inner.c_str() + 5, address) == 1;
  return inet_pton(AF_INET, inner.c_str(), address) == 1;
}

// "host:port,host:port"; an IPv6 host in brackets. Empty: none.
Result<std::vector<SmtpServer>> parseFallbacks(std::string_view text) {
  std::vector<SmtpServer> servers;
  // Cuts one item off the front each turn. A comma at the very end leaves nothing and ends the
  // loop, so "a:25," is one server; the empty item in "a:25,,b:25" has no colon and fails the
  // whole list.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // The last colon splits host from port, because an IPv6 host holds colons itself:
    // "[2001:db8::1]:25" gives "[2001:db8::1]" and 25, and the brackets come off below.
    const size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return Error{"not host:port: " + quoteText(item)};
    std::string_view host = item.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    std::int64_t port = 0;
    // An empty port fails in parseInteger, and the range is tested only after a successful parse.
    // The prefixes work here too: "0x19" is port 25.
    if (host.empty() || !parseInteger(item.substr(colon + 1), port) || port < 1 || port > 65535) {
      return Error{"not host:port: " + quoteText(item)};
    }
    servers.push_back(
        SmtpServer{.host = std::string(host), .port = port, .user = "", .password = ""});
  }
  return servers;
}

// A password longer than this is a wrong file, not a password.
constexpr std::size_t kMaxPasswordFile = 4096;

// The whole file but a trailing line end, which editors add. A regular file only: opening a
// FIFO would wait for a writer forever, and a device has no end.
Result<> readPasswordFile(std::string_view path, std::string& password) {
  const std::string name(path);
  // O_NONBLOCK makes the open return at once on a FIFO without a writer, so that the test below
  // gets to refuse it. O_NOCTTY keeps a terminal named here from becoming the controlling one.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error{"open " + name + ": " + std::strerror(errno)};
  struct stat status {};
  // Asks about the open descriptor rather than the path, so the file tested is the file read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return Error{"read " + name + ": not a regular file"};
  }
  // One byte more than the limit, so a full buffer proves the file too long without reading the
  // rest. The line end counts as well: 4096 characters and a newline are refused.
  std::string text(kMaxPasswordFile + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Error{"read " + name + ": " + std::strerror(error)};
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(size);
  if (text.size() > kMaxPasswordFile) {
    return Error{"longer than " + std::to_string(kMaxPasswordFile) + " bytes"};
  }
  // AUTH PLAIN separates its fields with NUL: one in the password would sign in as a
  // different split of user and password.
  if (text.find('\0') != std::string::npos) return Error{"holds a NUL byte"};
  // Takes off one line end at most: "pw\r\n" gives "pw", "pw\n\n" keeps one newline, and a lone
  // "\r" stays part of the password.
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  // Assigned only after the checks, so a failure leaves the earlier password as it was.
  password = std::move(text);
  return {};
}

// An IPv4 or IPv6 address, as bind takes it; empty: every address.
Result<> parseListenAddress(std::string_view text, std::string& address) {
  std::string literal(text);
  unsigned char bytes[16];
  // The address stands without brackets: "::1" passes, "[::1]" and "localhost" do not.
  if (!literal.empty() && inet_pton(AF_INET, literal.c_str(), bytes) != 1 &&
      inet_pton(AF_INET6, literal.c_str(), bytes) != 1) {
    return Error{"not an IP address"};
  }
  address = std::move(literal);
  return {};
}

// The order of the rows is free, since parsing searches by name and the usage text sorts; names
// have to be unique, as the search stops at the first match. Rows using integer() refuse empty
// text, while rows using parseBounded let it keep the present value.
std::vector<Option> defineOptions(StartOptions& start) {
  auto integer = [](std::int64_t& target) {
    return [&target](std::string_view v) { return parseInteger(v, target); };
  };
  auto text = [](std::string& target) {
    return [&target](std::string_view v) {
      target.assign(v);
      return Result<>{};
    };
  };
  auto& settings = start.settings;
  auto& server = start.server;
  std::vector<Option> options = {
      {"smtphost", Kind::Text, "smtp host, e.g. " + std::string(kSampleHost), "",
       text(settings.smtp.host)},
      {"smtpport", Kind::Integer, "the port of the smtp server", "587",
       integer(settings.smtp.port)},
      {"smtpuser", Kind::Text, "username for the smtp", "", text(settings.smtp.user)},
      {"smtppassword", Kind::Text, "password for the smtp user", "", text(settings.smtp.password)},
      {"smtppasswordfile", Kind::Text,
       "file holding the password for the smtp user, read once at start; a trailing newline is "
       "dropped",
       "",
       [&settings](std::string_view v) -> Result<> {
         // Returns before touching the password, which -smtppassword writes to the same field.
         if (v.empty()) return {};  // a settings file that leaves it out
         return readPasswordFile(v, settings.smtp.password);
       }},
      {"smtpoverride", Kind::Truth,
       "true - allows to pass smtp parameters in the json call, false will always use the "
       "config smtp data",
       "true",
       [&settings](std::string_view v) -> Result<> {
         // Empty text is an error here, unlike for -smtppipelining, because parseTruth does not
         // know it.
         auto truth = parseTruth(v);
         if (!truth) return Error{"parse error"};
         settings.smtpOverride = *truth;
         return {};
       }},
      {"port", Kind::Integer, "the port to listen on", "8080", integer(start.port)},
      {"listen", Kind::Text, "the IP address to listen on; empty: every address", "",
       [&server](std::string_view v) { return parseListenAddress(v, server.address); }},
      {"smtphelo", Kind::Text, "the name to give in the smtp hello, e.g. mail.example.com",
       "localhost",
       [&settings](std::string_view v) -> Result<> {
         // Empty keeps the default, as a settings file from before the option gives it.
         if (v.empty()) v = "localhost";
         // Brackets and colons are no label characters, so an address literal cannot pass as a
         // host name and needs its own test.
         if (!isHostName(v) && !isAddressLiteral(v)) {
           return Error{"not a host name or an address literal"};
         }
         settings.sender.helloName.assign(v);
         return {};
       }},
      {"dkimdomain", Kind::Text, "sign mail from this domain and the domains below it with DKIM",
       "",
       [&settings](std::string_view v) -> Result<> {
         // Empty leaves signing off, as a settings file with no DKIM domain does.
         if (!v.empty() && !isHostName(v)) return Error{"not a domain name"};
         settings.sender.dkim.domain.assign(v);
         return {};
       }},
      {"dkimselector", Kind::Text, "the DKIM selector, published as SELECTOR._domainkey.DOMAIN", "",
       [&settings](std::string_view v) -> Result<> {
         // A selector may consist of several labels, as in "a.b", so the host name rules serve for
         // it too.
         if (!v.empty() && !isHostName(v)) return Error{"not a selector"};
         settings.sender.dkim.selector.assign(v);
         return {};
       }},
      {"dkimkey", Kind::Text,
       "PEM file with the DKIM private key: RSA of 2048 bits or more, or Ed25519", "",
       [&settings](std::string_view v) -> Result<> {
         // Drops the key of an earlier -dkimkey first, so an empty value or a failed load leaves
         // none; parseOptions counts a null key as not given.
         settings.sender.dkim.key.reset();
         if (v.empty()) return {};
         auto key = DkimKey::load(std::string(v));
         if (!key) return key.error();
         settings.sender.dkim.key = std::move(*key);
         return {};
       }},
      {"requesttimeout", Kind::Integer,
       "the longest a request may take, from its first byte to its reply, in seconds", "120",
       [&server](std::string_view v) {
         return parseBounded(v, 1, kMaxRequestTimeout, [&server](std::int64_t s) {
           server.requestTimeout = std::chrono::seconds(s);
         });
       }},
      {"bodymemory", Kind::Integer,
       "MiB that request bodies, and what they decode into, may hold in all; 0 derives it from "
       "the memory of the machine or its cgroup",
       "",
       [&server](std::string_view v) {
         return parseBounded(v, 0, kMaxBodyMemory, [&server](std::int64_t m) {
           // MiB to bytes: 512 << 20 is 536870912. The upper bound checked before keeps the shift
           // from losing high bits.
           server.bodyMemory = std::uint64_t(m) << 20;
         });
       }},
      {"maxdeliveries", Kind::Integer,
       "deliveries under way at once, over all requests; more wait for a slot", "1000",
       [&settings](std::string_view v) {
         // Zero is out of range here, while -smtppool and -idempotencykeys accept it as off.
         return parseBounded(
             v, 1, std::numeric_limits<std::int64_t>::max(),
             [&settings](std::int64_t n) { settings.maxDeliveries = std::size_t(n); });
       }},
      {"smtppipelining", Kind::Truth,
       "send MAIL, RCPT and DATA in one write where the server offers PIPELINING", "",
       [&settings](std::string_view v) -> Result<> {
         if (v.empty()) return {};  // a settings file from before the option
         auto truth = parseTruth(v);
         if (!truth) return Error{"parse error"};
         settings.sender.pipelining = *truth;
         return {};
       }},
      {"smtppool", Kind::Integer,
       "opened smtp connections kept idle for reuse on each I/O thread, over all servers; 0 opens "
       "a fresh one for each delivery",
       "",
       [&settings](std::string_view v) {
         return parseBounded(v, 0, kMaxPool, [&settings](std::int64_t n) {
           settings.sender.pool = std::size_t(n);
         });
       }},
      {"smtpfallback", Kind::Text,
       "other smtp servers of the operator, host:port,..., tried in order when -smtphost cannot "
       "be reached or answers with 4xx before the message",
       "",
       [&settings](std::string_view v) -> Result<> {
         auto servers = parseFallbacks(v);
         if (!servers) return servers.error();
         settings.fallbacks = std::move(*servers);
         return {};
       }},
      {"opsaddr", Kind::Text,
       "address for metrics, health and readiness over HTTP, e.g. 127.0.0.1:9465; empty: none", "",
       [&server](std::string_view v) -> Result<> {
         if (!v.empty()) {
           // Parsed only as a check: the setting keeps the text as given, not the parsed address.
           auto where = parseOpsAddress(v);
           if (!where) return where.error();
         }
         server.opsAddress.assign(v);
         return {};
       }},
      {"logformat", Kind::Text, "log lines as text, or as json: one object a line", "text",
       [&start](std::string_view v) -> Result<> {
         // Empty keeps the default, as a settings file from before the option gives it.
         if (v.empty() || v == "text") {
           start.logFormat = LogFormat::Text;
         } else if (v == "json") {
           start.logFormat = LogFormat::Json;
         } else {
           return Error{"not text or json"};
         }
         return {};
       }},
      {"idempotencykeys", Kind::Integer,
       "Idempotency-Key values remembered, the oldest forgotten first; 0 ignores the header",
       "10000",
       [&server](std::string_view v) {
         return parseBounded(
             v, 0, std::numeric_limits<std::int64_t>::max(),
             [&server](std::int64_t n) { server.idempotencyKeys = std::size_t(n); });
       }},
  };
  return options;
}

// Takes the table by value because it sorts it. A row reads "-port int", then on the next line the
// help and "(default 8080)"; a Truth flag shows no type word, and a Text default is quoted.
void writeOptionList(std::vector<Option> options, std::ostream& err) {
  std::sort(options.begin(), options.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
  for (const Option& opt : options) {
    err << "  -" << opt.name;
    if (opt.kind == Kind::Integer) err << " int";
    if (opt.kind == Kind::Text) err << " string";
    err << "\n    \t" << opt.help;
    if (!opt.defaultText.empty()) {
      err << " (default " << (opt.kind == Kind::Text ? quoteText(opt.defaultText) : opt.defaultText)
          << ")";
    }
    err << "\n";
  }
}

}  // namespace

void writeUsage(std::string_view programName, std::ostream& out, std::ostream& err) {
  // Only gives the setters something to refer to; none of them runs here.
  StartOptions unused;
  const std::string credentials = " --port=8200 --smtphost='" + std::string(kSampleHost) +
                                  "' --smtpport=587 --smtpuser='" + std::string(kSampleUser) +
                                  "' --smtppassword='" + std::string(kSamplePassword) + "'";
  // Word for word, misspellings and the split between stdout and stderr included:
  // scripts and operators read this text, and it is the service's own.
  out << "ferrypost utility https://example.org/ferrypost v1.0.0 2026-12-15\n"
      << "Get json input and calls smtp - function as a json to smtp proxy\n"
      << "Options:\n"
      << std::flush;
  // out is flushed before this list and err after it, so the pieces keep their order when both
  // streams end in the same place.
  writeOptionList(defineOptions(unused), err);
  err << std::flush;
  out << "\nExample:\n"
      << "\t" << programName << credentials << " --smtpoverride=false"
      << "\nRun in the background:\n"
      << "\tnohup " << programName << credentials << " >> logfile.log 2>&1 &"
      << "\n\nParametrs to pass in the json call:\n"
      << "{\n"
      << "\t\"from\": \"Example Sender <sender@example.com>\",\n"
      << "\t\"to\": [\"recipient1@example.com\", \"recipient2@example.com\"],\n"
      << "\t\"cc\": [\"cc@example.com\"],\n"
      << "\t\"bcc\": [\"bcc@example.com\"],\n"
      << "\t\"subject\": \"email subject line\",\n"
      << "\t\"message\": \"message body in text/html to be sent\",\n"
      << "\t\"attachments\": {\"filename.pdf\": \"base64 file encoded\", "
         "\"anotherfilename.txt\": \"base64 file encoded\"},\n"
      << "\t\"smtphost\": \"" << kSampleHost << " - optional parameter\",\n"
      << "\t\"smtpport\": 587 - optional paramater,\n"
      << "\t\"smtpuser\": \"" << kSampleUser << " - optional parameter\",\n"
      << "\t\"smtppassword\": \"" << kSamplePassword << " - optional parameter\"\n"
      << "}\n"
      << "\nRecommendation: Put the service behind caddy for SSL/TLS connection encryption\n"
      << std::flush;
}

// Reads flags from left to right, as -name=value or -name value with one or two hyphens, and stops
// at the first error or help request. Flags before that point have already been stored in options.
ParseResult parseOptions(int argc, const char* const* argv, StartOptions& options,
                         std::ostream& out, std::ostream& err) {
  std::vector<Option> defined = defineOptions(options);
  std::string_view program = argc > 0 ? argv[0] : "ferrypost";
  ParseResult result;
  // Returns a copy of result as it stands, so the password spans found so far reach the caller
  // even when the line is refused.
  auto fail = [&](const std::string& message) {
    err << message << "\n" << std::flush;
    writeUsage(program, out, err);
    result.status = ParseStatus::Bad;
    return result;
  };

  bool passwordGiven = false;
  bool passwordFileGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An empty argument, a lone "-" or a word without a hyphen ends the flags, as "--" does; what
    // follows is ignored without an error. The length test also makes arg[1] valid below.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    size_t valueOffset = 0;
    // Only the first '=' splits, so "-smtppassword=a=b" gives "a=b". The offset counts from the
    // start of the argument: in "--smtppassword=abc" it is 2 + 12 + 1 = 15, the place of the "a".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    auto opt = std::find_if(defined.begin(), defined.end(),
                            [&](const Option& o) { return o.name == name; });
    if (opt == defined.end()) {
      // These two are not in the table, so the usage list does not show them.
      if (name == "h" || name == "help") {
        writeUsage(program, out, err);
        result.status = ParseStatus::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    int valueIndex = i;
    // A Truth flag does not take the next argument: "-smtpoverride false" stores true, and "false"
    // then ends the flags. Storing false needs "-smtpoverride=false".
    if (opt->kind == Kind::Truth) {
      if (value) {
        if (auto stored = opt->set(*value); !stored) {
          return fail("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                      ": " + stored.error().text);
        }
      } else {
        // The result can be dropped, because the setters of both Truth flags accept "true".
        opt->set("true");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, so "-smtppassword -x" stores "-x". Advancing i keeps the
      // loop from reading the value as a flag.
      value = argv[++i];
      valueIndex = i;
      valueOffset = 0;
    }
    if (opt->name == "smtppassword") {
      // Recorded for each occurrence, since a password that a later flag replaces still stands in
      // argv.
      result.passwordSpans.push_back({valueIndex, valueOffset});
      // An empty value does not count as given, so both password flags may be passed as long as
      // one is empty.
      passwordGiven = passwordGiven || !value->empty();
    }
    passwordFileGiven = passwordFileGiven || (opt->name == "smtppasswordfile" && !value->empty());
    if (auto stored = opt->set(*value); !stored) {
      return fail("invalid value " + quoteText(*value) + " for flag -" + std::string(name) + ": " +
                  stored.error().text);
    }
  }
  // Either could silently win over the other: the operator meant one of them.
  if (passwordGiven && passwordFileGiven) {
    return fail("flags -smtppassword and -smtppasswordfile exclude each other");
  }
  const DkimSigner& dkim = options.settings.sender.dkim;
  // Each part counts as 0 or 1: a domain and a selector without a key make 2 and are refused. This
  // waits until after the loop because the flags may come in any order.
  const int dkimParts = !dkim.domain.empty() + !dkim.selector.empty() + (dkim.key != nullptr);
  if (dkimParts != 0 && dkimParts != 3) {
    return fail("flags -dkimdomain, -dkimselector and -dkimkey go together");
  }
  return result;
}

}  // namespace ferrypost
