// The reader must give the same record and error whatever the piece sizes.
#include <cstdlib>
#include <string_view>

#include "endpoint/email_reader.h"

using namespace ferrypost;

namespace {

std::string describe(const Email& e, const Outcome& o) {
  std::string s = o ? "error:" + o->text : "ok";
  s += "|" + e.From + "|" + e.Subject + "|" + e.Message + "|" + std::to_string(e.To.size()) + "|" +
       std::to_string(e.Attachments.size());
  for (const auto& [name, a] : e.Attachments) {
    s += "|" + name + "=" + a.content + (a.failure ? "!" + std::to_string(*a.failure) : "");
  }
  return s;
}

std::string readInPieces(std::string_view body, size_t piece) {
  Email email;
  EmailReader reader(email);
  for (size_t i = 0; i < body.size(); i += piece) reader.feed(body.substr(i, piece));
  Outcome result = reader.finish();
  return describe(email, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string whole = readInPieces(body, body.size() + 1);
  if (readInPieces(body, 1) != whole || readInPieces(body, 7) != whole) std::abort();
  return 0;
}
