#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "endpoint/email.h"

namespace ferrypost {

// Reads the first JSON value of a request body into an Email, piece by piece as
// the body arrives. Attachment Base64 is decoded as it streams past. Anything
// after the first value is ignored.
class EmailReader {
 public:
  explicit EmailReader(Email& email);
  ~EmailReader();
  EmailReader(const EmailReader&) = delete;
  EmailReader& operator=(const EmailReader&) = delete;

  // Takes the next piece of the body.
  void feed(std::string_view piece);
  // True once the first value is complete or reading has failed.
  bool settled() const;
  // The body has ended; returns the reading error, if any. Syntax errors win
  // over kind errors, and of kind errors the first in document order wins.
  Result<> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrypost
