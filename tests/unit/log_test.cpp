/*
 * Checks log output in two formats: text lines behind a date prefix, and JSON with one object a
 * line. Some tests compare strings returned by the formatting functions; others capture what
 * logLine and logEvent write to standard error. The log format, the TZ variable and standard error
 * belong to the whole process, so a test that changes one of them puts it back before it ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <climits>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ferrypost {
namespace {

TEST(Log, JoinedOperandsAndPrefix) {
  // One space goes between neighbours on top of those the operands carry. The empty operand still
  // counts, which gives three spaces after "host:".
  EXPECT_EQ(joinOperands({"port: ", std::int64_t{8080}, " host:", "", " allow:", true}),
            "port:  8080  host:   allow: true");
  // The pattern is 20 characters long with its final space, the length the tests below cut off
  // with substr(20).
  EXPECT_TRUE(
      std::regex_match(logPrefix(0), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// A subject or a server reply with line breaks cannot forge a log line.
TEST(Log, LineBreaksInsideAMessageAreEscaped) {
  // A line break at the very end closes the line; earlier ones become visible escapes. So "\n\n"
  // gives one escaped break and one real one, and "plain" gains its end.
  const struct {
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends its line\n", "ends its line\n"},
      {"a\n2026/12/15 09:30:00 Email success\r\nb\n",
       "a\\n2026/12/15 09:30:00 Email success\\r\\nb\n"},
      {"\n\n", "\\n\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    logLine(c.message);
    const std::string line = testing::internal::GetCapturedStderr();
    // substr(20) throws on a shorter string, so the length is asserted first.
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), c.written) << c.message;
  }
}

// Whatever bytes a value holds, the line is one JSON object on one line and the
// value reads back as sent, invalid UTF-8 as U+FFFD a byte.
TEST(Log, JsonLineKeepsEveryValueInItsField) {
  // Each byte outside valid UTF-8 becomes its own U+FFFD: two for the cut sequence, three for the
  // surrogate. The length 8 keeps the embedded NUL and also takes in the literal's terminator as a
  // second one.
  const struct {
    std::string value;
    std::string read;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c\",\"error\":\"forged", "a\"b\\c\",\"error\":\"forged"},
      {"line\nbreak\r\n2026/12/15 09:30:00 x\t", "line\nbreak\r\n2026/12/15 09:30:00 x\t"},
      {std::string("nul\0\x01\x1f\x7f", 8), std::string("nul\0\x01\x1f\x7f", 8)},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF \xf4\x90\x80\x80",
       "past U+10FFFF \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> list{c.value, "second"};
    const std::string line = jsonLogLine("2026-12-15T09:30:00.000+01:00", "delivered", c.value,
                                         {{"subject", c.value},
                                          {"to", list},
                                          {"smtp_port", std::int64_t{587}},
                                          {"smtp_override", false}});
    // The first line break must be the last character, so a raw one inside a value fails here.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << c.value;
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& object = parsed.as_object();
    // Three fixed keys and the four passed in. A value that broke out of its string could still
    // parse but would add a key.
    EXPECT_EQ(object.size(), 7u) << line;
    EXPECT_EQ(object.at("time"), "2026-12-15T09:30:00.000+01:00");
    EXPECT_EQ(object.at("event"), "delivered");
    EXPECT_EQ(object.at("msg").as_string(), c.read);
    EXPECT_EQ(object.at("subject").as_string(), c.read);
    EXPECT_EQ(object.at("to").as_array().at(0).as_string(), c.read);
    EXPECT_EQ(object.at("to").as_array().at(1).as_string(), "second");
    EXPECT_EQ(object.at("smtp_port").as_int64(), 587);
    EXPECT_EQ(object.at("smtp_override").as_bool(), false);
  }
}

TEST(Log, Rfc3339TimeCarriesTheLocalOffset) {
  // Copied to a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  // POSIX zone strings count westward, so "CET-1" is an hour ahead of UTC and is written +01:00.
  // The three rows show one instant, 08:30 UTC.
  const struct {
    const char* zone;
    std::string written;
  } cases[] = {
      {"UTC0", "2026-12-15T08:30:00.007+00:00"},
      {"CET-1", "2026-12-15T09:30:00.007+01:00"},
      {"<-0330>3:30", "2026-12-15T05:00:00.007-03:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(rfc3339(1'797'323'400, 7), c.written) << c.zone;
  }
  if (saved.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

// As text, a structured line is the message alone, byte for byte.
TEST(Log, TextFormatWritesTheMessageOnly) {
  testing::internal::CaptureStderr();
  // Text must be the format in force here, as this test does not set it. The field list leaves no
  // trace in the line.
  logEvent("delivered", "Email success from: a\nb", {{"from", "a\nb"}});
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line.substr(20), "Email success from: a\\nb\n");
}

// Lines written from several threads at once reach a pipe whole, one object
// each, though each is longer than the pipe writes in one piece.
TEST(Log, JsonLinesFromManyThreadsArriveWhole) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int savedStderr = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  // Standard error is now the one write end left open. With this copy still open the reader would
  // wait forever for the end of the pipe.
  close(ends[1]);
  std::string received;
  // Reading has to go on while the threads write: a pipe holds a limited amount, and writers block
  // once it is full.
  std::thread reader([&received, in = ends[0]] {
    char buf[1024];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  // Each line exceeds twice PIPE_BUF, the size up to which POSIX promises that a pipe write is not
  // mixed with others.
  const std::string subject = std::string(PIPE_BUF, 'x') + "\"\n" + std::string(PIPE_BUF, 'y');
  setLogFormat(LogFormat::Json);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&subject, t] {
      for (int i = 0; i < kLines; ++i) {
        logEvent("delivered", "m", {{"subject", subject}, {"thread", std::int64_t{t}}});
      }
    });
  }
  // Writers finish before the format and standard error are switched back, so no line goes out in
  // the wrong form or place.
  for (auto& writer : writers) writer.join();
  setLogFormat(LogFormat::Text);
  dup2(savedStderr, STDERR_FILENO);  // the pipe's last writer: the reader sees its end
  close(savedStderr);
  reader.join();
  close(ends[0]);

  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 200);
    EXPECT_EQ(parsed.as_object().at("subject").as_string(), subject);
  }
  // 4 threads with 50 lines each make 200; a lost or split line changes the count.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace ferrypost
