#include "delivery/smtp/data_stream.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ferrypost {
namespace {

TEST(DataStream, Transparency) {
  struct Case {
    std::vector<std::string> pieces;
    std::string sent;
  };
  const Case cases[] = {
      {{}, ".\r\n"},
      {{"a\r\n"}, "a\r\n.\r\n"},
      {{"a"}, "a\r\n.\r\n"},
      {{".a\r\n.", "b\n"}, "..a\r\n..b\r\n.\r\n"},
      {{"x\r", "\n.", "\r\n"}, "x\r\n..\r\n.\r\n"},
      {{"line\nnext"}, "line\r\nnext\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    smtp::DataStream stream;
    std::string out;
    for (const auto& p : c.pieces) stream.transform(p, out);
    out.append(stream.ending());
    EXPECT_EQ(out, c.sent);
  }
}

}  // namespace
}  // namespace ferrypost
