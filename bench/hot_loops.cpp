// The loops every byte of a large request passes through, in MB/s (10^6 bytes
// a second) beside memcpy over buffers of the same size. Uses only the public
// interfaces of the loops, so the same program measures older code too.
//
//   build/release/bench/hot_loops [repetitions [part of a loop's name]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "delivery/mail/body_encoding.h"
#include "delivery/mail/message.h"
#include "delivery/mail/message_writer.h"
#include "delivery/smtp/data_stream.h"
#include "endpoint/email_reader.h"
#include "endpoint/surrogate_escapes.h"

using namespace ferrypost;

namespace {

constexpr size_t kSize = 16 << 20;
constexpr size_t kBodyPiece = 64 << 10;  // request body pieces, as the HTTP server hands them on
constexpr size_t kMessagePiece = MessageWriter::kPieceSize;

std::mt19937_64 rng(20261215);

std::string randomBytes(size_t n) {
  std::string s(n / 8 * 8 + 8, '\0');
  for (size_t i = 0; i < s.size(); i += 8) {
    uint64_t word = rng();
    std::memcpy(&s[i], &word, 8);
  }
  s.resize(n);
  return s;
}

// Base64 in 76-character lines separated by CR LF, as mail clients send it.
std::string base64Lines(size_t n) {
  std::string b64 = base64Encode(randomBytes(n / 78 * 57 + 57));
  std::string out;
  for (size_t i = 0; i < b64.size() && out.size() < n; i += 76) {
    if (i > 0) out.append("\r\n");
    out.append(b64, i, 76);
  }
  out.resize(n / 4 * 4);
  return out;
}

// Mostly ASCII markup with now and then an accented letter, a symbol or an
// emoji, in lines of varied length; now and then a line begins with a dot.
std::string html(size_t n) {
  static const char* kWords[] = {"the",
                                 "message",
                                 "délivrée",
                                 "<p class=\"note\">",
                                 "</p>",
                                 "Grüße",
                                 "price:",
                                 "20 €",
                                 "ok",
                                 "😀",
                                 "a=b",
                                 "\t",
                                 "<a href=\"https://example.com/x?y=1\">",
                                 "link</a>",
                                 "and",
                                 "<div>",
                                 "</div>",
                                 "your",
                                 "order",
                                 "has",
                                 "shipped",
                                 "<br>",
                                 "thanks",
                                 "for",
                                 "waiting",
                                 "<td style=\"padding:4px\">",
                                 "</td>",
                                 "total",
                                 "item",
                                 "quantity",
                                 "see",
                                 "below"};
  constexpr int kLast = sizeof kWords / sizeof kWords[0] - 1;
  std::string out;
  std::uniform_int_distribution<int> word(0, kLast), lineWords(3, 20), dot(0, 40);
  while (out.size() < n) {
    if (dot(rng) == 0) out.push_back('.');
    for (int k = lineWords(rng); k > 0; --k) out.append(kWords[word(rng)]).push_back(' ');
    out.push_back('\n');
  }
  out.resize(n);
  while (!isValidUtf8(out)) out.pop_back();
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

struct Row {
  const char* name;
  const char* counted;  // what the MB/s figure counts
  size_t bytes;
  std::function<size_t()> run;  // returns something of the output so it is not optimised away
};

double medianSeconds(const Row& row, int repetitions, size_t& sink) {
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    auto start = std::chrono::steady_clock::now();
    sink += row.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    times.push_back(std::chrono::duration<double>(elapsed).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";

  const std::string random = randomBytes(kSize);
  const std::string lines = base64Lines(kSize);
  const std::string page = html(kSize);
  std::string pageWithBadBytes = page;
  for (size_t i = 4096; i < pageWithBadBytes.size(); i += 65536) pageWithBadBytes[i] = '\xFF';
  const std::string attachmentBody =
      "{\"subject\": \"x\", \"attachments\": {\"a.bin\": " + jsonString(lines) + "}}";
  const std::string attachment = random.substr(0, kSize / 4 * 3);
  const std::string oneLineBody =
      "{\"subject\": \"x\", \"attachments\": {\"a.bin\": \"" + base64Encode(attachment) + "\"}}";
  const std::string messageBody = "{\"subject\": \"x\", \"message\": " + jsonString(page) + "}";

  std::string out;
  out.reserve(2 * kSize);

  auto inPieces = [](std::string_view text, size_t piece, auto&& f) {
    for (size_t i = 0; i < text.size(); i += piece) f(text.substr(i, piece));
  };

  const Row rows[] = {
      {"memcpy", "bytes copied", kSize,
       [&] {
         out.resize(kSize);
         std::memcpy(out.data(), random.data(), kSize);
         return static_cast<size_t>(out[kSize / 2]);
       }},
      {"base64 decode, 76-char lines", "Base64 text", lines.size(),
       [&] {
         out.clear();
         Base64Decoder decoder;
         inPieces(lines, kBodyPiece, [&](std::string_view p) { decoder.feed(p, out); });
         return out.size() + (decoder.finish() ? 1 : 0);
       }},
      {"base64 encode, whole", "bytes in", random.size(),
       [&] {
         out.clear();
         appendBase64(out, random);
         return out.size();
       }},
      {"base64 lines (message writer)", "bytes in", random.size(),
       [&] {
         Base64LineEncoder encoder;
         size_t total = 0;
         for (size_t at = 0; at < random.size();) {
           out.clear();
           at = encoder.encode(random, at, kMessagePiece, out);
           total += out.size();
         }
         return total;
       }},
      {"quoted-printable, HTML", "bytes in", page.size(),
       [&] {
         QuotedPrintableEncoder encoder;
         size_t total = 0;
         for (size_t at = 0; at < page.size();) {
           out.clear();
           at = encoder.encode(page, at, kMessagePiece, out);
           total += out.size();
         }
         out.clear();
         encoder.finish(out);
         return total + out.size();
       }},
      {"SMTP data stream, Base64 lines", "bytes in", lines.size(),
       [&] {
         smtp::DataStream stream;
         size_t total = 0;
         inPieces(lines, kMessagePiece, [&](std::string_view p) {
           out.clear();
           stream.transform(p, out);
           total += out.size();
         });
         return total;
       }},
      {"SMTP data stream, HTML (LF)", "bytes in", page.size(),
       [&] {
         smtp::DataStream stream;
         size_t total = 0;
         inPieces(page, kMessagePiece, [&](std::string_view p) {
           out.clear();
           stream.transform(p, out);
           total += out.size();
         });
         return total;
       }},
      {"surrogate pre-pass, JSON of Base64", "body bytes", attachmentBody.size(),
       [&] {
         SurrogateEscapeRewriter rewriter;
         size_t total = 0;
         inPieces(attachmentBody, kBodyPiece, [&](std::string_view p) {
           out.clear();
           rewriter.rewrite(p, out);
           total += out.size();
         });
         return total;
       }},
      {"isValidUtf8, HTML", "bytes in", page.size(), [&] { return size_t{isValidUtf8(page)}; }},
      {"sanitizeUtf8, HTML with bad bytes", "bytes in", pageWithBadBytes.size(),
       [&] { return sanitizeUtf8(pageWithBadBytes).size(); }},
      {"reader, JSON of Base64 in lines", "body bytes", attachmentBody.size(),
       [&] {
         Email email;
         EmailReader reader(email);
         inPieces(attachmentBody, kBodyPiece, [&](std::string_view p) { reader.feed(p); });
         return email.attachments["a.bin"].content.size() + (reader.finish() ? 1 : 0);
       }},
      {"reader, JSON of one-line Base64", "body bytes", oneLineBody.size(),
       [&] {
         Email email;
         EmailReader reader(email);
         inPieces(oneLineBody, kBodyPiece, [&](std::string_view p) { reader.feed(p); });
         return email.attachments["a.bin"].content.size() + (reader.finish() ? 1 : 0);
       }},
      {"reader, JSON of an HTML message", "body bytes", messageBody.size(),
       [&] {
         Email email;
         EmailReader reader(email);
         inPieces(messageBody, kBodyPiece, [&](std::string_view p) { reader.feed(p); });
         return email.message.size() + (reader.finish() ? 1 : 0);
       }},
      {"message writer + data stream, attachment", "attachment bytes", attachment.size(),
       [&] {
         Message message;
         message.setBody("text/html", "<p>hello</p>");
         message.attach("a.bin", attachment);
         MessageWriter writer(message);
         if (!writer.start()) std::abort();
         smtp::DataStream stream;
         size_t total = 0;
         for (std::string_view piece = writer.next(); !piece.empty(); piece = writer.next()) {
           out.clear();
           stream.transform(piece, out);
           total += out.size();
         }
         return total;
       }},
  };

  size_t sink = 0;
  std::printf("%-42s %10s  %-16s %s\n", "loop", "MB/s", "counting", "x memcpy");
  double memcpyRate = 0;
  for (const Row& row : rows) {
    if (memcpyRate != 0 && std::string(row.name).find(only) == std::string::npos) continue;
    double rate = row.bytes / medianSeconds(row, repetitions, sink) / 1e6;
    if (memcpyRate == 0) memcpyRate = rate;
    std::printf("%-42s %10.0f  %-16s %.3f\n", row.name, rate, row.counted, rate / memcpyRate);
  }
  std::printf("(median of %d runs, 16 MiB inputs; checksum %zu)\n", repetitions, sink);
  return 0;
}
