#pragma once

#include <string>
#include <string_view>

namespace ferrypost {

// Rewrites JSON \u escapes of unpaired surrogates to \uFFFD, which has the same
// length, so the parser reads them as U+FFFD and byte offsets stay the same.
// Works on the body in pieces; an escape split across pieces is held back.
class SurrogateEscapeRewriter {
 public:
  // Appends the rewritten piece to out.
  void rewrite(std::string_view in, std::string& out);
  // The body has ended: releases what was held back.
  void flush(std::string& out);

 private:
  enum class State { Outside, InString, Escape, Hex, AfterHigh };

  void step(char c, std::string& out);
  void release(std::string& out);
  void releaseUnpaired(std::string& out);

  State state_ = State::Outside;
  std::string held_;  // an escape not yet decided, at most 12 bytes
};

}  // namespace ferrypost
