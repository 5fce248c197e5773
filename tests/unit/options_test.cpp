/*
 * Checks how the command line becomes start options: what each spelling sets, what is refused and
 * with which message, and what the usage text says. Most tests hand their arguments to parse(),
 * which puts a program name in front, runs parseOptions and returns its result, the filled options
 * and both captured streams together. The usual pattern is a table of cases, each row parsed into
 * fresh options, so no row sees values left by another. The error and help tests compare the error
 * stream with the text usageErr() gets from writeUsage, so a reworded option needs changing only
 * in UsageText, which spells the text out in full.
 */
#include "shell/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

namespace ferrypost {
namespace {

// What one run of the parser left behind. It owns its strings and options, so a test can read them
// after the argument vector and the streams inside parse() are gone.
struct Parsed {
  ParseResult result;
  StartOptions options;
  std::string out;
  std::string err;
};

// The vector is taken by value because the program name is inserted into it, which moves a test's
// first argument from index 0 to index 1, as in a real argv. The pointers are not copied into
// strings, so a std::string whose c_str() is passed in must live until the call returns. No null
// pointer follows the last argument; the count alone marks the end.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "ferrypost");
  Parsed run;
  std::ostringstream out, err;
  run.result = parseOptions(static_cast<int>(args.size()), args.data(), run.options, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Gives only what writeUsage sends to the error stream, the list of options. The heading and the
// example go to the other stream and are dropped here.
std::string usageErr() {
  std::ostringstream out, err;
  writeUsage("ferrypost", out, err);
  return err.str();
}

// With no arguments the parser still asks to serve, and it writes nothing to either stream. An
// empty smtp host is therefore accepted at this stage and is no parse error.
TEST(Options, Defaults) {
  Parsed run = parse({});
  EXPECT_EQ(run.result.status, ParseStatus::Serve);
  EXPECT_EQ(run.options.port, 8080);
  EXPECT_EQ(run.options.settings.smtp.host, "");
  EXPECT_EQ(run.options.settings.smtp.port, 587);
  EXPECT_TRUE(run.options.settings.smtpOverride);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Numbers follow the rules of Go's integer literals: a prefix chooses the base, and an underscore
// may stand between digits or after the prefix. The parser checks only that the value fits 64
// bits, not that it is a usable port.
TEST(Options, PortSyntax) {
  struct Case {
    std::vector<const char*> args;
    // As wide as the option itself, so that INT64_MIN and 70000 can be expected unchanged.
    std::int64_t port;
  };
  // Worked values: 0x1F90 is 4096 + 3840 + 144 = 8080, 017 and 0o17 are both octal for 8 + 7 = 15,
  // and 0x_1F is 31. In the rows with "extra", "--" and "-", the first argument ends the options,
  // so the -port after it is left unread and the default 8080 stays. Given twice, the last value
  // wins.
  const Case cases[] = {
      {{"-port", "8200"}, 8200},
      {{"-port=8200"}, 8200},
      {{"--port", "8200"}, 8200},
      {{"--port=8200"}, 8200},
      {{"-port=0x1F90"}, 8080},
      {{"-port=8_080"}, 8080},
      {{"-port=017"}, 15},
      {{"-port=0o17"}, 15},
      {{"-port=0b11"}, 3},
      {{"-port=0x_1F"}, 31},
      {{"-port=-3"}, -3},
      {{"-port=+3"}, 3},
      {{"-port=-9223372036854775808"}, INT64_MIN},
      {{"-port=70000"}, 70000},
      {{"extra", "-port=8200"}, 8080},
      {{"--", "-port=8200"}, 8080},
      {{"-", "-port=8200"}, 8080},
      {{"-port=1", "-port=2"}, 2},
  };
  // The first argument labels a failure, which works only because no row in this table is empty.
  for (const Case& c : cases) {
    Parsed run = parse(c.args);
    EXPECT_EQ(run.result.status, ParseStatus::Serve) << c.args[0];
    EXPECT_EQ(run.options.port, c.port) << c.args[0];
  }
}

// A text option without "=" takes the next argument whatever it looks like, so "-x" becomes the
// user name and is not read as an option. With "=", the split is at the first one:
// "-smtppassword=a=b" gives "a=b".
TEST(Options, TextAndTruthValues) {
  Parsed run = parse({"-smtpuser", "-x", "-smtphost=", "-smtppassword=a=b", "-smtpoverride=F"});
  EXPECT_EQ(run.result.status, ParseStatus::Serve);
  EXPECT_EQ(run.options.settings.smtp.user, "-x");
  EXPECT_EQ(run.options.settings.smtp.host, "");
  EXPECT_EQ(run.options.settings.smtp.password, "a=b");
  EXPECT_FALSE(run.options.settings.smtpOverride);

  // A truth option never takes the next argument: "false" ends the options.
  run = parse({"-smtpoverride", "false", "-port=1"});
  // The bare option means true. The word "false" is then a plain argument, which stops parsing
  // before -port=1, hence the default port below.
  EXPECT_TRUE(run.options.settings.smtpOverride);
  EXPECT_EQ(run.options.port, 8080);
}

// A valid name is kept as typed, and the brackets of an address literal stay part of it. An empty
// value counts as not given and falls back to "localhost".
TEST(Options, HelloNames) {
  EXPECT_EQ(parse({}).options.settings.sender.helloName, "localhost");
  // A settings file from before the option passes it empty.
  EXPECT_EQ(parse({"-smtphelo="}).options.settings.sender.helloName, "localhost");
  for (const char* name : {"mail.example.com", "localhost", "[192.0.2.1]", "[IPv6:2001:db8::1]",
                           "xn--bcher-kva.example"}) {
    Parsed run = parse({"-smtphelo", name});
    EXPECT_EQ(run.result.status, ParseStatus::Serve) << name;
    EXPECT_EQ(run.options.settings.sender.helloName, name);
  }
}

// The key file is deleted right after parsing, before the key is looked at, so the checks pass
// only if parseOptions has already read the key into memory.
TEST(Options, DkimKeyIsLoadedOnceAtStart) {
  const std::string path = ::testing::TempDir() + "options_dkim.pem";
  {
    // A fresh key for each run spares the test a stored private key. The inner block closes the
    // file before parse() opens it; without the fclose the PEM text could still sit in the
    // stream's buffer.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* file = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_free(key);
  }
  // Held in a named string because parse() receives only a pointer to its characters.
  const std::string keyOption = "-dkimkey=" + path;
  Parsed run = parse({"-dkimdomain=example.com", "-dkimselector=s2026", keyOption.c_str()});
  std::remove(path.c_str());
  // An error puts the whole usage text after its message, so the failure output is cut to 200
  // characters to keep the message readable. The assertion stops the test here because the key is
  // dereferenced further down.
  ASSERT_EQ(run.result.status, ParseStatus::Serve) << run.err.substr(0, 200);
  const DkimSigner& dkim = run.options.settings.sender.dkim;
  EXPECT_EQ(dkim.domain, "example.com");
  EXPECT_EQ(dkim.selector, "s2026");
  ASSERT_TRUE(dkim.key);
  EXPECT_EQ(dkim.key->algorithm(), "ed25519-sha256");
  // Without the options there is no key at all, and an empty key pointer is how the options say
  // that mail goes unsigned.
  EXPECT_FALSE(parse({}).options.settings.sender.dkim.key);
  // Empty values, as a settings file without DKIM gives them, leave signing off.
  run = parse({"-dkimdomain=", "-dkimselector=", "-dkimkey="});
  EXPECT_EQ(run.result.status, ParseStatus::Serve);
  EXPECT_FALSE(run.options.settings.sender.dkim.key);
}

// Covers pipelining, the connection pool and the fallback servers, first by default, then set,
// then passed empty.
TEST(Options, RelayChoices) {
  Parsed plain = parse({});
  EXPECT_FALSE(plain.options.settings.sender.pipelining);
  EXPECT_EQ(plain.options.settings.sender.pool, 0u);
  EXPECT_TRUE(plain.options.settings.fallbacks.empty());

  // The fallback list is split at commas and keeps its order. Brackets are needed to tell an IPv6
  // address from its port, and they are removed in the result: "[2001:db8::1]:465" gives host
  // 2001:db8::1 and port 465. This differs from -smtphelo, which keeps them.
  Parsed run = parse({"-smtppipelining", "-smtppool=16",
                      "-smtpfallback=b.example.com:587,[2001:db8::1]:465,192.0.2.7:25"});
  ASSERT_EQ(run.result.status, ParseStatus::Serve) << run.err.substr(0, 200);
  EXPECT_TRUE(run.options.settings.sender.pipelining);
  EXPECT_EQ(run.options.settings.sender.pool, 16u);
  const auto& fallbacks = run.options.settings.fallbacks;
  // The size is asserted, not just expected, because the lines below index the list.
  ASSERT_EQ(fallbacks.size(), 3u);
  EXPECT_EQ(fallbacks[0].host, "b.example.com");
  EXPECT_EQ(fallbacks[0].port, 587);
  EXPECT_EQ(fallbacks[1].host, "2001:db8::1");
  EXPECT_EQ(fallbacks[1].port, 465);
  EXPECT_EQ(fallbacks[2].host, "192.0.2.7");
  // A settings file that leaves them empty keeps the defaults.
  Parsed empty = parse({"-smtppipelining=", "-smtppool=", "-smtpfallback="});
  ASSERT_EQ(empty.result.status, ParseStatus::Serve);
  EXPECT_FALSE(empty.options.settings.sender.pipelining);
  EXPECT_EQ(empty.options.settings.sender.pool, 0u);
  EXPECT_TRUE(empty.options.settings.fallbacks.empty());
}

// Rows sit on the edges of the accepted ranges where there is one; the values just outside them
// are refused in BadCommandLines. For example, 86400 seconds passes here and 86401 fails there.
TEST(Options, ServerBounds) {
  struct Case {
    std::vector<const char*> args;
    std::int64_t timeoutSeconds;
    // In bytes, while the option counts MiB: -bodymemory=2048 must come out as 2048 * 2^20. Zero
    // stays zero, which the usage text describes as deriving the limit from the machine's memory.
    std::uint64_t bodyMemory;
    std::size_t maxDeliveries;
    std::size_t keys;
  };
  // The largest body memory, 8796093022207, is 2^43 - 1 MiB. Shifted by 20 bits it is 2^63 - 2^20
  // bytes, which still fits a signed 64-bit number; one MiB more would be 2^63 and is refused. A
  // row with fewer options also checks that the others keep their defaults.
  const Case cases[] = {
      {{}, 120, 0, 1000, 10'000},
      {{"-requesttimeout=30", "-bodymemory=2048", "-maxdeliveries=8", "-idempotencykeys=0"},
       30,
       std::uint64_t{2048} << 20,
       8,
       0},
      {{"--requesttimeout", "1", "-bodymemory", "1", "-maxdeliveries", "1", "-idempotencykeys",
        "1"},
       1,
       1 << 20,
       1,
       1},
      {{"-requesttimeout=86400", "-bodymemory=8796093022207"},
       86'400,
       std::uint64_t{8796093022207} << 20,
       1000,
       10'000},
      // A settings file from before the options passes them empty: the defaults hold.
      {{"-requesttimeout=", "-bodymemory=", "-maxdeliveries=", "-idempotencykeys="},
       120,
       0,
       1000,
       10'000},
  };
  for (const Case& c : cases) {
    Parsed run = parse(c.args);
    // The first row has no arguments, so args[0] may be read only after this check.
    const std::string args = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(run.result.status, ParseStatus::Serve) << args << run.err.substr(0, 200);
    EXPECT_EQ(run.options.server.requestTimeout, std::chrono::seconds(c.timeoutSeconds)) << args;
    EXPECT_EQ(run.options.server.bodyMemory, c.bodyMemory) << args;
    EXPECT_EQ(run.options.settings.maxDeliveries, c.maxDeliveries) << args;
    EXPECT_EQ(run.options.server.idempotencyKeys, c.keys) << args;
  }
}

// A span tells where a password's characters start within argv: the argument's index and the
// offset inside it. Both ways of writing the option are covered, and the earlier value is reported
// although the later one replaces it.
TEST(Options, PasswordSpansPointAtEveryValue) {
  std::vector<const char*> args = {"ferrypost", "-smtppassword=one", "-smtppassword", "two"};
  StartOptions options;
  std::ostringstream out, err;
  // Called directly rather than through parse(), because the spans are checked against this very
  // array, whose index 0 is the program name.
  ParseResult r = parseOptions(4, args.data(), options, out, err);
  ASSERT_EQ(r.passwordSpans.size(), 2u);
  EXPECT_EQ(r.passwordSpans[0].index, 1);
  // The offset skips "-smtppassword=", which is 14 characters, and lands on "one".
  EXPECT_STREQ(args[1] + r.passwordSpans[0].offset, "one");
  EXPECT_EQ(r.passwordSpans[1].index, 3);
  // Here the value is an argument of its own, index 3, and starts at its first character.
  EXPECT_EQ(r.passwordSpans[1].offset, 0u);
}

// A file under the test's temporary folder holding exactly `content`.
std::string writeTempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  // Binary mode and an explicit length let NUL bytes and carriage returns reach the file
  // unchanged. Opening with "w" empties an existing file, so cases may reuse one name as long as
  // each is parsed before the next is written.
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  return path;
}

// The option takes a bare address, with neither port nor brackets, and stores it as written.
TEST(Options, ListenAddress) {
  struct Case {
    const char* arg;
    std::string address;
  };
  const Case cases[] = {
      {"-port=1", ""},
      {"-listen=", ""},  // a settings file that leaves it empty: every address
      {"-listen=127.0.0.1", "127.0.0.1"},
      {"-listen=::1", "::1"},
      {"-listen=2001:db8::7", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    Parsed run = parse({c.arg});
    ASSERT_EQ(run.result.status, ParseStatus::Serve) << c.arg << run.err.substr(0, 200);
    EXPECT_EQ(run.options.server.address, c.address) << c.arg;
  }
}

// At most one line end is removed, either "\n" or "\r\n", and the rest is kept byte for byte.
TEST(Options, PasswordFileIsReadExactlyButItsLineEnd) {
  struct Case {
    std::string content;
    std::string password;
  };
  // "two\nlines\n\n" loses only its last newline and becomes "two\nlines\n", and a file holding
  // just a newline gives an empty password. 4096 bytes is the longest content accepted;
  // BadCommandLines tries 4097.
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {"secret\r\n", "secret"},
      // A carriage return alone ends no line.
      {"secret\r", "secret\r"},
      // Backslashes, blanks, quotes and inner line ends are the password's own.
      {" back\\slash \"q\" \n", " back\\slash \"q\" "},
      {"two\nlines\n\n", "two\nlines\n"},
      {"\n", ""},
      {std::string(4096, 'p'), std::string(4096, 'p')},
  };
  for (const Case& c : cases) {
    const std::string option = "-smtppasswordfile=" + writeTempFile("options_password", c.content);
    Parsed run = parse({"-smtpuser=u", option.c_str()});
    ASSERT_EQ(run.result.status, ParseStatus::Serve) << run.err.substr(0, 200);
    EXPECT_EQ(run.options.settings.smtp.password, c.password) << c.content;
    // Nothing in argv is the password, so nothing there needs blotting out.
    EXPECT_TRUE(run.result.passwordSpans.empty());
  }
  // Empty, as a settings file without it passes it, reads nothing.
  Parsed run = parse({"-smtppasswordfile=", "-smtppassword=p"});
  // An empty file option also does not count as given, so it may stand next to -smtppassword,
  // while a real file name there is refused.
  ASSERT_EQ(run.result.status, ParseStatus::Serve) << run.err.substr(0, 200);
  EXPECT_EQ(run.options.settings.smtp.password, "p");
}

// Each row must yield exactly one message, then the usage. The option strings built first are
// named variables because the table stores only pointers into them.
TEST(Options, BadCommandLines) {
  // One byte over the limit that the password file test shows to be accepted.
  const std::string longPassword =
      "-smtppasswordfile=" + writeTempFile("options_long_password", std::string(4097, 'p'));
  const std::string password = "-smtppasswordfile=" + writeTempFile("options_password", "p\n");
  // The length 4 is needed: without it the string would end at the NUL, and the file would hold
  // just "p".
  const std::string withNul =
      "-smtppasswordfile=" + writeTempFile("options_nul_password", std::string("p\0w\n", 4));
  // A FIFO with no writer: opening it the usual way would wait for one forever.
  const std::string fifo = ::testing::TempDir() + "options_password_fifo";
  ::unlink(fifo.c_str());
  // mkfifo fails if the name exists, so anything left by an earlier run is unlinked first. Without
  // the FIFO the row using it would test a missing file instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoOption = "-smtppasswordfile=" + fifo;
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  // Values are quoted with control characters escaped, so a tab shows as \t, and the option is
  // named with one dash even when typed with two. 08 fails because the leading zero makes it
  // octal, and 9223372036854775808 is 2^63, one past the largest value. A bad value is reported
  // before the rule that options go together: a malformed -dkimdomain alone names the domain, not
  // the missing key. substr(18) cuts off "-smtppasswordfile=", which is 18 characters, leaving the
  // path.
  const Case cases[] = {
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=8_"}, "invalid value \"8_\" for flag -port: parse error"},
      {{"-port=_8"}, "invalid value \"_8\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=\t"}, "invalid value \"\\t\" for flag -port: parse error"},
      {{"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-smtpoverride=yes"}, "invalid boolean value \"yes\" for -smtpoverride: parse error"},
      {{"-smtpoverride="}, "invalid boolean value \"\" for -smtpoverride: parse error"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-smtphelo=mail example"},
       "invalid value \"mail example\" for flag -smtphelo: not a host name or an address literal"},
      {{"-smtphelo=-mail.example.com"},
       "invalid value \"-mail.example.com\" for flag -smtphelo: not a host name or an address "
       "literal"},
      {{"-smtphelo=[300.1.1.1]"},
       "invalid value \"[300.1.1.1]\" for flag -smtphelo: not a host name or an address literal"},
      {{"-dkimdomain=example.com", "-dkimselector=s1"},
       "flags -dkimdomain, -dkimselector and -dkimkey go together"},
      {{"-dkimdomain=exa_mple.com"},
       "invalid value \"exa_mple.com\" for flag -dkimdomain: not a domain name"},
      {{"-dkimkey=/nonexistent/key.pem"},
       "invalid value \"/nonexistent/key.pem\" for flag -dkimkey: No such file or directory"},
      {{"-requesttimeout=0"}, "invalid value \"0\" for flag -requesttimeout: value out of range"},
      {{"-requesttimeout=86401"},
       "invalid value \"86401\" for flag -requesttimeout: value out of range"},
      {{"-requesttimeout=2m"}, "invalid value \"2m\" for flag -requesttimeout: parse error"},
      {{"-bodymemory=-1"}, "invalid value \"-1\" for flag -bodymemory: value out of range"},
      {{"-bodymemory=8796093022208"},
       "invalid value \"8796093022208\" for flag -bodymemory: value out of range"},
      {{"-maxdeliveries=0"}, "invalid value \"0\" for flag -maxdeliveries: value out of range"},
      {{"-idempotencykeys=-1"},
       "invalid value \"-1\" for flag -idempotencykeys: value out of range"},
      {{"-idempotencykeys"}, "flag needs an argument: -idempotencykeys"},
      {{"-smtppool=1001"}, "invalid value \"1001\" for flag -smtppool: value out of range"},
      {{"-smtppipelining=yes"}, "invalid boolean value \"yes\" for -smtppipelining: parse error"},
      {{"-smtpfallback=relay.example.com"},
       "invalid value \"relay.example.com\" for flag -smtpfallback: not host:port: "
       "\"relay.example.com\""},
      {{"-smtpfallback=a.example.com:25,:25"},
       "invalid value \"a.example.com:25,:25\" for flag -smtpfallback: not host:port: \":25\""},
      {{"-listen=localhost"}, "invalid value \"localhost\" for flag -listen: not an IP address"},
      {{"-listen=[::1]"}, "invalid value \"[::1]\" for flag -listen: not an IP address"},
      {{"-listen=127.0.0.1:80"},
       "invalid value \"127.0.0.1:80\" for flag -listen: not an IP address"},
      {{"-smtppasswordfile=/nonexistent/password"},
       "invalid value \"/nonexistent/password\" for flag -smtppasswordfile: open "
       "/nonexistent/password: No such file or directory"},
      {{"-smtppasswordfile=/"},
       "invalid value \"/\" for flag -smtppasswordfile: read /: not a regular file"},
      {{fifoOption.c_str()},
       "invalid value \"" + fifo + "\" for flag -smtppasswordfile: read " + fifo +
           ": not a regular file"},
      {{"-smtppasswordfile=/dev/zero"},
       "invalid value \"/dev/zero\" for flag -smtppasswordfile: read /dev/zero: not a regular "
       "file"},
      {{withNul.c_str()},
       "invalid value \"" + withNul.substr(18) + "\" for flag -smtppasswordfile: holds a NUL byte"},
      {{longPassword.c_str()},
       "invalid value \"" + longPassword.substr(18) +
           "\" for flag -smtppasswordfile: longer than 4096 bytes"},
      {{password.c_str(), "-smtppassword=p"},
       "flags -smtppassword and -smtppasswordfile exclude each other"},
      {{"-smtppassword", "p", password.c_str()},
       "flags -smtppassword and -smtppasswordfile exclude each other"},
      {{"-smtpfallback=a.example.com:0"},
       "invalid value \"a.example.com:0\" for flag -smtpfallback: not host:port: "
       "\"a.example.com:0\""},
      {{"-logformat=JSON"}, "invalid value \"JSON\" for flag -logformat: not text or json"},
      {{"-opsaddr=localhost:9465"},
       "invalid value \"localhost:9465\" for flag -opsaddr: not an IP address"},
      {{"-opsaddr=::1:9465"},
       "invalid value \"::1:9465\" for flag -opsaddr: an IPv6 address goes in brackets"},
      {{"-opsaddr=127.0.0.1:65536"},
       "invalid value \"127.0.0.1:65536\" for flag -opsaddr: bad port"},
      {{"-opsaddr=127.0.0.1"}, "invalid value \"127.0.0.1\" for flag -opsaddr: want host:port"},
  };
  const std::string usage = usageErr();
  for (const Case& c : cases) {
    Parsed run = parse(c.args);
    EXPECT_EQ(run.result.status, ParseStatus::Bad) << c.args[0];
    // Compared whole, so a second message or a missing line break would fail too.
    EXPECT_EQ(run.err, c.message + "\n" + usage) << c.args[0];
    // The heading and example are still printed on the other stream after an error.
    EXPECT_NE(run.out.find("Example:"), std::string::npos);
  }
}

// The operations address is kept as given; an empty value (a settings file
// from before the options) keeps the defaults.
TEST(Options, OperationsAddressAndLogFormat) {
  // Unlike -listen, this option needs a port and keeps brackets in the stored text. The host may
  // be left out, as in ":9465", and port 0 is accepted.
  const struct {
    std::vector<const char*> args;
    std::string opsAddress;
    LogFormat format;
  } cases[] = {
      {{}, "", LogFormat::Text},
      {{"-opsaddr=127.0.0.1:9465", "-logformat=json"}, "127.0.0.1:9465", LogFormat::Json},
      {{"-opsaddr", "[::1]:0", "-logformat", "text"}, "[::1]:0", LogFormat::Text},
      {{"-opsaddr=:9465"}, ":9465", LogFormat::Text},
      {{"-opsaddr=", "-logformat="}, "", LogFormat::Text},
  };
  for (const auto& c : cases) {
    Parsed run = parse(c.args);
    ASSERT_EQ(run.result.status, ParseStatus::Serve) << run.err;
    EXPECT_EQ(run.options.server.opsAddress, c.opsAddress);
    EXPECT_EQ(run.options.logFormat, c.format);
  }
}

// Help may be asked for with one or two dashes, and a value after "=" makes no difference. The
// error stream must hold the usage alone, with no message before it.
TEST(Options, HelpRequests) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=x"}) {
    Parsed run = parse({"-port=1", arg});
    EXPECT_EQ(run.result.status, ParseStatus::Help) << arg;
    EXPECT_EQ(run.err, usageErr()) << arg;
  }
}

// Pins both streams character by character, so a change to an option's description or default, or
// a new option, has to be made here as well.
TEST(Options, UsageText) {
  std::ostringstream out, err;
  writeUsage("./ferrypost", out, err);
  // Shared by both examples in the output; only the first one adds --smtpoverride=false after it.
  const std::string cmd =
      " --port=8200 --smtphost='smtp.example.com' --smtpport=587 "
      "--smtpuser='user@example.com' --smtppassword='secret'";
  // The program name passed to writeUsage appears in both example commands, here as "./ferrypost".
  EXPECT_EQ(
      out.str(),
      "ferrypost utility https://example.org/ferrypost v1.0.0 2026-12-15\n"
      "Get json input and calls smtp - function as a json to smtp proxy\n"
      "Options:\n"
      "\nExample:\n"
      "\t./ferrypost" +
          cmd +
          " --smtpoverride=false\n"
          "Run in the background:\n"
          "\tnohup ./ferrypost" +
          cmd +
          " >> logfile.log 2>&1 &\n"
          "\nParametrs to pass in the json call:\n"
          "{\n"
          "\t\"from\": \"Example Sender <sender@example.com>\",\n"
          "\t\"to\": [\"recipient1@example.com\", \"recipient2@example.com\"],\n"
          "\t\"cc\": [\"cc@example.com\"],\n"
          "\t\"bcc\": [\"bcc@example.com\"],\n"
          "\t\"subject\": \"email subject line\",\n"
          "\t\"message\": \"message body in text/html to be sent\",\n"
          "\t\"attachments\": {\"filename.pdf\": \"base64 file encoded\", "
          "\"anotherfilename.txt\": \"base64 file encoded\"},\n"
          "\t\"smtphost\": \"smtp.example.com - optional parameter\",\n"
          "\t\"smtpport\": 587 - optional paramater,\n"
          "\t\"smtpuser\": \"user@example.com - optional parameter\",\n"
          "\t\"smtppassword\": \"secret - optional parameter\"\n"
          "}\n"
          "\nRecommendation: Put the service behind caddy for SSL/TLS connection encryption\n");
  // Options are listed in alphabetical order. A default is shown only if it is not empty, zero or
  // false, with text in quotes and numbers bare: -smtppool, whose default is 0, shows none, while
  // -logformat shows "text". Truth options carry no type name after them.
  EXPECT_EQ(err.str(),
            "  -bodymemory int\n    \tMiB that request bodies, and what they decode into, may "
            "hold in all; 0 derives it from the memory of the machine or its cgroup\n"
            "  -dkimdomain string\n    \tsign mail from this domain and the domains below it "
            "with DKIM\n"
            "  -dkimkey string\n    \tPEM file with the DKIM private key: RSA of 2048 bits or "
            "more, or Ed25519\n"
            "  -dkimselector string\n    \tthe DKIM selector, published as "
            "SELECTOR._domainkey.DOMAIN\n"
            "  -idempotencykeys int\n    \tIdempotency-Key values remembered, the oldest "
            "forgotten first; 0 ignores the header (default 10000)\n"
            "  -listen string\n    \tthe IP address to listen on; empty: every address\n"
            "  -logformat string\n    \tlog lines as text, or as json: one object a line "
            "(default \"text\")\n"
            "  -maxdeliveries int\n    \tdeliveries under way at once, over all requests; more "
            "wait for a slot (default 1000)\n"
            "  -opsaddr string\n    \taddress for metrics, health and readiness over HTTP, e.g. "
            "127.0.0.1:9465; empty: none\n"
            "  -port int\n    \tthe port to listen on (default 8080)\n"
            "  -requesttimeout int\n    \tthe longest a request may take, from its first byte "
            "to its reply, in seconds (default 120)\n"
            "  -smtpfallback string\n    \tother smtp servers of the operator, host:port,..., "
            "tried in order when -smtphost cannot be reached or answers with 4xx before the "
            "message\n"
            "  -smtphelo string\n    \tthe name to give in the smtp hello, e.g. "
            "mail.example.com (default \"localhost\")\n"
            "  -smtphost string\n    \tsmtp host, e.g. smtp.example.com\n"
            "  -smtpoverride\n    \ttrue - allows to pass smtp parameters in the json call, "
            "false will always use the config smtp data (default true)\n"
            "  -smtppassword string\n    \tpassword for the smtp user\n"
            "  -smtppasswordfile string\n    \tfile holding the password for the smtp user, "
            "read once at start; a trailing newline is dropped\n"
            "  -smtppipelining\n    \tsend MAIL, RCPT and DATA in one write where the server "
            "offers PIPELINING\n"
            "  -smtppool int\n    \topened smtp connections kept idle for reuse on each I/O "
            "thread, over all servers; 0 opens a fresh one for each delivery\n"
            "  -smtpport int\n    \tthe port of the smtp server (default 587)\n"
            "  -smtpuser string\n    \tusername for the smtp\n");
}

}  // namespace
}  // namespace ferrypost
