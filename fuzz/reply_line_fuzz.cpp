/*
 * Aborts when a parsed reply line has a code outside 100 to 999 or text not exactly four
 * characters shorter.
 */
#include <cstdlib>
#include <string_view>

#include "delivery/smtp/reply.h"

using namespace ferrypost::smtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = parseReplyLine(line);
  if (parsed && (parsed->code < 100 || parsed->code > 999 || parsed->text.size() + 4 != size)) {
    std::abort();
  }
  return 0;
}
