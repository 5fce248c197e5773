// Decoding in pieces equals decoding whole and the byte-at-a-time statement of
// the rules, bytes and failure offset alike; encoded bytes decode back.
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "byte_at_a_time.h"

using namespace ferrypost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint64_t offset = 0;
  auto whole = base64Decode(text, &offset);
  Base64Decoder decoder;
  std::string pieces;
  for (size_t i = 0; i < text.size(); i += 3) decoder.feed(text.substr(i, 3), pieces);
  auto failed = decoder.finish();
  if (whole.has_value() == failed.has_value()) std::abort();
  if (whole && *whole != pieces) std::abort();
  if (failed && (*failed != offset || *failed > text.size())) std::abort();
  if (reference::base64Decode(text) != reference::Decoded{pieces, failed}) std::abort();
  if (base64Encode(text) != reference::base64(text)) std::abort();
  if (base64Decode(base64Encode(text)) != std::optional<std::string>(std::string(text)))
    std::abort();
  return 0;
}
