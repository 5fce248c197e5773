#pragma once

#include <string>
#include <string_view>

#include "delivery/mail/dkim.h"

namespace ferrypost {

// A body in DKIM's relaxed form, fed to the canonicalizer in pieces of a size.
inline std::string canonicalBody(std::string_view body, size_t pieceSize) {
  RelaxedBody relaxed;
  std::string out;
  for (size_t i = 0; i < body.size(); i += pieceSize) relaxed.feed(body.substr(i, pieceSize), out);
  relaxed.finish(out);
  return out;
}

}  // namespace ferrypost
