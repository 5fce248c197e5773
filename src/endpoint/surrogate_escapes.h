#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrypost {

// Rewrites JSON \u escapes of unpaired surrogates to \uFFFD, which has the same
// length, so the parser reads them as U+FFFD and byte offsets stay the same.
// Works on the body in pieces; an escape split across pieces is held back.
class SurrogateEscapeRewriter {
 public:
  // The rewritten piece: the start of `in` itself when nothing in it changes
  // (all but an escape held back at its end: the usual case), else written to
  // `scratch`, which is cleared first. Valid until `in` or `scratch` changes.
  std::string_view rewritten(std::string_view in, std::string& scratch);
  // Appends the rewritten piece to out.
  void rewrite(std::string_view in, std::string& out);
  // The body has ended: releases what was held back.
  void flush(std::string& out);

  // The first malformed escape seen: its offset in the body and the character
  // that breaks it. The parser reports such errors at varying places.
  struct BadEscape {
    uint64_t offset;
    char character;
  };
  std::optional<BadEscape> badEscape() const { return badEscape_; }

 private:
  enum class State { Outside, InString, Escape, Hex, AfterHigh };
  class Output;

  void step(char c, uint64_t offset, Output& out);
  void noteBadEscape(uint64_t offset, char c);
  void release(Output& out);
  void releaseUnpaired(Output& out);

  State state_ = State::Outside;
  std::string held_;  // an escape not yet decided, at most 12 bytes
  uint64_t heldStart_ = 0;
  uint64_t offset_ = 0;  // of the next input byte
  std::optional<BadEscape> badEscape_;
};

}  // namespace ferrypost
