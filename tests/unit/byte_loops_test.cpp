// Differential tests: each loop that works a block at a time against a plain
// byte-at-a-time statement of the same rules, on seeded random inputs of random
// sizes fed in random pieces. Inputs are built from fragments that put the
// bytes the loops treat specially at every distance from block edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/vector_support.h"
#include "byte_at_a_time.h"
#include "delivery/mail/body_encoding.h"
#include "delivery/smtp/data_stream.h"
#include "endpoint/email_reader.h"
#include "endpoint/surrogate_escapes.h"

namespace ferrypost {
namespace {

constexpr int kRounds = 400;

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }

  std::string bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(below(256)));
    return s;
  }

  // Up to `length` bytes of fragments; a fragment "*" is a run of 1 to 120
  // bytes drawn from `runOf`.
  std::string text(const std::vector<std::string>& fragments, std::string_view runOf,
                   size_t length) {
    std::string s;
    while (s.size() < length) {
      const std::string& f = fragments[below(fragments.size())];
      if (f != "*") {
        s += f;
        continue;
      }
      for (size_t n = between(1, 120); n > 0; --n) s.push_back(runOf[below(runOf.size())]);
    }
    s.resize(length);
    return s;
  }

  // The text cut into pieces of 1 to maxPiece bytes.
  std::vector<std::string_view> pieces(std::string_view text, size_t maxPiece) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < text.size();) {
      size_t n = std::min(between(1, maxPiece), text.size() - i);
      out.push_back(text.substr(i, n));
      i += n;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

constexpr std::string_view kBase64Alphabet = reference::kAlphabet;
constexpr std::string_view kPrintable =
    " !\"#$%&'()*+,-./0123456789:;<>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}~";

// Loops that run 32 bytes at a time where the processor allows, and a byte at
// a time for what those leave: both ways are checked.
class VectorLoops : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { vectors::setEnabled(GetParam()); }
  void TearDown() override { vectors::setEnabled(true); }
};

INSTANTIATE_TEST_SUITE_P(ByteLoops, VectorLoops, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Vectors" : "Plain"; });

TEST_P(VectorLoops, Base64DecodingInPieces) {
  Random random(1);
  const std::vector<std::string> fragments = {"*",
                                              "*",
                                              "*",
                                              "*",
                                              "\r\n",
                                              "\r\n",
                                              "\n",
                                              "\r",
                                              "=",
                                              "==",
                                              "A",
                                              "AB",
                                              "ABC",
                                              " ",
                                              "-",
                                              "\xC3\xA9",
                                              std::string(1, '\0')};
  for (int round = 0; round < kRounds; ++round) {
    // Mostly whole groups in lines, so decoding gets far before any error.
    std::string text;
    if (round % 2 == 0) {
      std::string encoded = base64Encode(random.bytes(random.below(3000)));
      for (size_t i = 0; i < encoded.size(); i += 76) text += encoded.substr(i, 76) + "\r\n";
      if (round % 4 == 0 && !text.empty()) {
        text.insert(random.below(text.size()), fragments[random.between(4, 16)]);
      }
    } else {
      text = random.text(fragments, kBase64Alphabet, random.below(600));
    }
    const reference::Decoded expected = reference::base64Decode(text);

    Base64Decoder decoder;
    reference::Decoded got;
    for (std::string_view piece : random.pieces(text, random.between(1, 200))) {
      decoder.feed(piece, got.bytes);
    }
    got.failure = decoder.finish();
    ASSERT_EQ(got, expected) << "round " << round << ": " << text;

    uint64_t offset = 0;
    auto whole = base64Decode(text, &offset);
    ASSERT_EQ(whole.has_value(), !expected.failure) << text;
    if (whole) {
      ASSERT_EQ(*whole, expected.bytes);
    } else {
      ASSERT_EQ(offset, *expected.failure);
    }
  }
}

TEST_P(VectorLoops, Base64Encoding) {
  Random random(2);
  for (int round = 0; round < kRounds; ++round) {
    const std::string bytes = random.bytes(random.below(round % 10 == 0 ? 2000 : 200));
    ASSERT_EQ(base64Encode(bytes), reference::base64(bytes));
    std::string appended = "kept";
    appendBase64(appended, bytes);
    ASSERT_EQ(appended, "kept" + reference::base64(bytes));

    // The writer asks for lines by budget: each call must stop where the
    // line-at-a-time encoder stops and give the same bytes.
    Base64LineEncoder encoder;
    const size_t budget = random.between(1, 400);
    size_t at = 0;
    size_t expectedAt = 0;
    while (expectedAt < bytes.size()) {
      std::string out = "x";
      std::string expected = "x";
      at = encoder.encode(bytes, at, budget, out);
      expectedAt = reference::base64Lines(bytes, expectedAt, budget, expected);
      ASSERT_EQ(at, expectedAt) << "size " << bytes.size() << ", budget " << budget;
      ASSERT_EQ(out, expected);
    }
  }
}

TEST(ByteLoops, QuotedPrintable) {
  Random random(3);
  const std::string line74(74, 'q');
  const std::vector<std::string> fragments = {"*",
                                              "*",
                                              "*",
                                              " ",
                                              "\t",
                                              "=",
                                              "\r\n",
                                              "\n",
                                              "\r",
                                              "\xC3\xA9",
                                              "\xFF",
                                              "\x7F",
                                              "\x01",
                                              " \n",
                                              "\t\r\n",
                                              line74 + " \n",
                                              line74 + "\t",
                                              std::string(75, 'x'),
                                              std::string(73, 'x') + "="};
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = random.text(fragments, kPrintable, random.below(2500));
    const size_t budget = random.between(1, 300);
    QuotedPrintableEncoder encoder;
    reference::QuotedPrintable expectedEncoder;
    size_t at = 0;
    size_t expectedAt = 0;
    std::string out;
    std::string expected;
    while (expectedAt < text.size()) {
      at = encoder.encode(text, at, budget, out);
      expectedAt = expectedEncoder.encode(text, expectedAt, budget, expected);
      ASSERT_EQ(at, expectedAt) << "round " << round;
      ASSERT_EQ(out, expected) << "round " << round;
    }
    encoder.finish(out);
    expectedEncoder.finish(expected);
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

TEST_P(VectorLoops, DataStreamTransparency) {
  Random random(4);
  // Long lines that need no change as well, as Base64 sends them.
  const std::vector<std::string> fragments = {
      "*", ".", "..", "\r", "\n", "\r\n", "\n.", "\r\n.\r\n", std::string(70, 'b') + "\r\n"};
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = random.text(fragments, "ab.\r\n", random.below(2000));
    smtp::DataStream stream;
    reference::DataStream expectedStream;
    std::string out;
    std::string expected;
    for (std::string_view piece : random.pieces(text, random.between(1, 300))) {
      stream.transform(piece, out);
      expectedStream.transform(piece, expected);
      ASSERT_EQ(out, expected) << "round " << round;
    }
  }
}

// Each change at every place against the 32-byte steps and the ends of pieces,
// with the byte before it in the same step, the step before or the piece before.
TEST_P(VectorLoops, DataStreamAtStepEdges) {
  for (std::string_view change : {".", "\n", "\r\n.", "\n.", "\r\n"}) {
    for (size_t at = 0; at < 70; ++at) {
      const std::string text = std::string(at, 'b') + std::string(change) + std::string(70, 'b');
      for (size_t cut : {size_t{0}, at, at + 1, size_t{32}, size_t{33}}) {
        cut = std::min(cut, text.size());
        for (std::string_view first : {"", "x\n", "x\r"}) {
          smtp::DataStream stream;
          reference::DataStream expectedStream;
          std::string out;
          std::string expected;
          for (std::string_view piece :
               {first, std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
            stream.transform(piece, out);
            expectedStream.transform(piece, expected);
          }
          ASSERT_EQ(out, expected) << "at " << at << ", cut " << cut;
        }
      }
    }
  }
}

TEST(ByteLoops, SurrogateEscapeRewrite) {
  Random random(5);
  const std::vector<std::string> fragments = {"*",
                                              "*",
                                              "\"",
                                              "\"",
                                              "\\",
                                              "\\u",
                                              "\\ud800",
                                              "\\uDBFF",
                                              "\\udc00",
                                              "\\uDfFf",
                                              "\\ud83d\\ude00",
                                              "\\ud800\\ud800",
                                              "\\u0041",
                                              "\\uFFFD",
                                              "\\n",
                                              "\\\"",
                                              "\\\\",
                                              "\\x",
                                              "\\u12",
                                              "u",
                                              "d8",
                                              "G",
                                              "{\"a\": "};
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = random.text(fragments, "ab 0Fu\"\\", random.below(1500));
    const reference::Rewritten expected = reference::surrogateRewrite(body);
    SurrogateEscapeRewriter rewriter;
    reference::Rewritten got;
    for (std::string_view piece : random.pieces(body, random.between(1, 64))) {
      rewriter.rewrite(piece, got.text);
    }
    rewriter.flush(got.text);
    if (auto bad = rewriter.badEscape()) got.badEscape = std::pair{bad->offset, bad->character};
    ASSERT_EQ(got, expected) << "round " << round << ": " << body;
  }
}

TEST(ByteLoops, Utf8Checks) {
  Random random(6);
  const std::vector<std::string> fragments = {"*",
                                              "*",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "\xEF\xBF\xBD",
                                              "\xC3",
                                              "\xE2\x82",
                                              "\xF0\x9F\x98",
                                              "\x80",
                                              "\xBF",
                                              "\xC0\x80",
                                              "\xC1\xBF",
                                              "\xE0\x9F\xBF",
                                              "\xED\xA0\x80",
                                              "\xED\x9F\xBF",
                                              "\xF4\x8F\xBF\xBF",
                                              "\xF4\x90\x80\x80",
                                              "\xF5\x80\x80\x80",
                                              "\xFF"};
  for (int round = 0; round < kRounds; ++round) {
    std::string text = random.text(fragments, kPrintable, random.below(600));
    // Half of them valid, so the fast path runs to the end.
    if (round % 2 == 0) text = reference::sanitizeUtf8(text);
    const std::string expected = reference::sanitizeUtf8(text);
    ASSERT_EQ(sanitizeUtf8(text), expected) << "round " << round;
    ASSERT_EQ(isValidUtf8(text), expected == text) << "round " << round;
    for (size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(validUtf8Length(std::string_view(text).substr(i)),
                reference::utf8SequenceLength(std::string_view(text).substr(i)));
    }
  }
}

TEST(ByteLoops, FindQuoteOrBackslash) {
  Random random(7);
  for (int round = 0; round < kRounds; ++round) {
    // The two bytes, their neighbours, and the same with the high bit set.
    const std::string text = random.text({"*"}, "abcdefgh\"\\!#[]\xA2\xDC", random.below(100));
    for (size_t from = 0; from <= text.size(); ++from) {
      ASSERT_EQ(findQuoteOrBackslash(text, from), text.find_first_of("\"\\", from)) << text;
    }
  }
}

std::string jsonValue(Random& random, int depth);

std::string jsonObject(Random& random, int depth) {
  static const std::vector<std::string> kKeys = {"subject",  "message",     "from", "to",
                                                 "smtpport", "attachments", "a",    "other"};
  std::string out = "{";
  for (size_t n = random.below(7); n > 0; --n) {
    out += "\"" + kKeys[random.below(kKeys.size())] + "\": " + jsonValue(random, depth + 1) +
           (n > 1 ? ",\n " : "");
  }
  return out + "}";
}

// A JSON value of any kind, strings with escapes and long runs of token
// characters among them.
std::string jsonValue(Random& random, int depth) {
  static const std::vector<std::string> kInString = {
      "*",    "*",    "\\n",      "\\r\\n", "\\u00e9", "\\ud800", "\\ud83d\\ude00",
      "\\\"", "\\\\", "\xC3\xA9", "\xFF"};
  static const std::vector<std::string> kNumbers = {"0",        "-12",
                                                    "3.25e+10", "1.00000000000000000000",
                                                    "-0.5E-3",  "123456789012345678901234567890"};
  switch (random.below(depth > 2 ? 3 : 5)) {
    case 0: return "\"" + random.text(kInString, "aGVsbG8+0123456789 ", random.below(100)) + "\"";
    case 1: return kNumbers[random.below(kNumbers.size())];
    case 2: return std::vector<std::string>{"true", "false", "null"}[random.below(3)];
    case 3: {
      std::string out = "[";
      for (size_t n = random.below(4); n > 0; --n) {
        out += jsonValue(random, depth + 1) + (n > 1 ? ", " : "");
      }
      return out + "]";
    }
    default: return jsonObject(random, depth);
  }
}

// The reader's record and error are the same for every way of cutting the body:
// reading a byte at a time is the reference for what it remembers between pieces.
TEST(ByteLoops, ReaderInPieces) {
  Random random(8);
  const std::vector<std::string> faults = {"x",     "\"", "\\", "\\x", "}",  ",",    " 1", "tr",
                                           "\\u12", "-",  "e",  ".",   "\n", "\x01", ":"};
  auto read = [](const std::vector<std::string_view>& pieces) {
    Email email;
    EmailReader reader(email);
    for (std::string_view piece : pieces) reader.feed(piece);
    // A failed read's record is thrown away, and how far it got depends on
    // where the pieces end: only the error counts then.
    if (auto read = reader.finish(); !read) return "error: " + read.error().text;
    std::string s = "ok";
    s += "|" + email.from + "|" + email.subject + "|" + email.message + "|" + formatList(email.to);
    for (const auto& [name, a] : email.attachments) {
      s += "|" + name + "=" + a.content.joined() +
           (a.failure ? "!" + std::to_string(*a.failure) : "");
    }
    return s;
  };
  for (int round = 0; round < kRounds; ++round) {
    // A request, then mostly a fault somewhere in it: a stray byte or an early end.
    std::string body = jsonObject(random, 0);
    const size_t at = random.below(body.size());
    if (round % 6 == 5) {
      body.resize(at);
    } else if (round % 6 != 0) {
      body.insert(at, faults[random.below(faults.size())]);
    }
    const std::string whole = read({body});
    ASSERT_EQ(read(random.pieces(body, 1)), whole) << body;
    ASSERT_EQ(read(random.pieces(body, random.between(2, 40))), whole) << body;
  }
}

}  // namespace
}  // namespace ferrypost
