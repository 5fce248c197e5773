// DKIM's relaxed canonicalization: the body gives the same bytes however it is
// cut into pieces, and neither form keeps white space a verifier would drop.
#include <cstdlib>
#include <string>

#include "delivery/mail/dkim.h"
#include "relaxed_body.h"

using namespace ferrypost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pieceSize = 1 + data[0] % 7;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string body = canonicalBody(input, input.size() + 1);
  check(canonicalBody(input, pieceSize) == body);
  check(body.empty() || (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n"));
  check(body.find("\r\n\r\n", body.size() < 4 ? 0 : body.size() - 4) == std::string::npos);
  for (size_t i = 0; i < body.size(); ++i) {
    check(body[i] != '\t');
    // A lone CR is a character like any other; only CR LF ends a line.
    if (body[i] == ' ') {
      check(i + 1 < body.size() && body[i + 1] != ' ' && body.compare(i + 1, 2, "\r\n") != 0);
    }
  }

  // The value: unfolded, one space between words, none at either end.
  const std::string header = relaxedHeader(input);
  check(header.size() >= 3 && header.substr(header.size() - 2) == "\r\n");
  const std::string_view field(header.data(), header.size() - 2);
  const std::string_view value = field.substr(field.find(':') + 1);
  check(value.find_first_of("\r\n\t") == std::string_view::npos);
  check(value.find("  ") == std::string_view::npos);
  check(value.empty() || (!blank(value.front()) && !blank(value.back())));
  return 0;
}
