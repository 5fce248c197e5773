#pragma once

#include <string>
#include <string_view>

namespace ferrypost::smtp {

// SMTP transparency for the data: a line that begins with "." gets another in
// front, and a line feed without a carriage return gets one. Keeps its state
// across pieces.
class DataStream {
 public:
  // Appends the transformed piece to out.
  void transform(std::string_view piece, std::string& out);
  // The closing: ends an unfinished line, then "." on a line of its own.
  std::string_view ending() const;

 private:
  void transformLines(std::string_view piece, std::string& out);

  bool lineStart_ = true;
  bool afterCr_ = false;
};

}  // namespace ferrypost::smtp
