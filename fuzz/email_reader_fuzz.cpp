// The reader must give the same record and error whatever the piece sizes; its
// escape pre-pass and UTF-8 repair must give what their byte-at-a-time
// statements give.
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "byte_at_a_time.h"
#include "endpoint/email_reader.h"
#include "endpoint/surrogate_escapes.h"

using namespace ferrypost;

namespace {

// A failed read's record is thrown away, and how far it got depends on where
// the pieces end: only the error counts then.
std::string describe(const Email& e, const Result<>& read) {
  if (!read) return "error:" + read.error().text;
  std::string s = "ok";
  s += "|" + e.from + "|" + e.subject + "|" + e.message + "|" + std::to_string(e.to.size()) + "|" +
       std::to_string(e.attachments.size());
  for (const auto& [name, a] : e.attachments) {
    s +=
        "|" + name + "=" + a.content.joined() + (a.failure ? "!" + std::to_string(*a.failure) : "");
  }
  s += "|" + e.text + "|" + std::to_string(e.replyTo.size()) + (e.report ? "|report" : "|");
  for (const auto& [name, value] : e.headers) s += "|h:" + name + "=" + value;
  for (const auto& [name, a] : e.inlines) {
    s += "|i:" + name + "=" + a.content.joined() +
         (a.failure ? "!" + std::to_string(*a.failure) : "");
  }
  return s;
}

std::string readInPieces(std::string_view body, size_t piece) {
  Email email;
  EmailReader reader(email);
  for (size_t i = 0; i < body.size(); i += piece) reader.feed(body.substr(i, piece));
  return describe(email, reader.finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string whole = readInPieces(body, body.size() + 1);
  if (readInPieces(body, 1) != whole || readInPieces(body, 7) != whole) std::abort();

  for (size_t piece : {size_t{1}, size_t{5}, body.size() + 1}) {
    SurrogateEscapeRewriter rewriter;
    reference::Rewritten got;
    for (size_t i = 0; i < body.size(); i += piece) {
      rewriter.rewrite(body.substr(i, piece), got.text);
    }
    rewriter.flush(got.text);
    if (auto bad = rewriter.badEscape()) got.badEscape = std::pair{bad->offset, bad->character};
    if (got != reference::surrogateRewrite(body)) std::abort();
  }

  const std::string repaired = reference::sanitizeUtf8(body);
  if (sanitizeUtf8(body) != repaired || isValidUtf8(body) != (repaired == body)) std::abort();
  return 0;
}
