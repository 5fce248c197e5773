#include "endpoint/json_replies.h"

#include <gtest/gtest.h>

namespace ferrypost {
namespace {

TEST(Replies, BodiesAreEscapedJson) {
  EXPECT_EQ(jsonReply::bodyError("invalid character '\"'"),
            R"({"error": "Error decoding JSON request body: invalid character '\"'"})");
  EXPECT_EQ(jsonReply::missingHost(), R"({"error": "Missing smtp host data for sending"})");
  EXPECT_EQ(
      jsonReply::attachmentError("illegal base64 data at input byte 4"),
      R"({"error": "Error decoding base64 attachment: illegal base64 data at input byte 4"})");
  EXPECT_EQ(jsonReply::deliveryError("550 no\nsuch"),
            R"({"error": "Error sending email: 550 no\nsuch"})");
  EXPECT_EQ(jsonReply::success("[a@x b@x]", "q\"\\\n"),
            R"({"success": true, "to": "[a@x b@x]", "subject": "q\"\\\n"})");
}

}  // namespace
}  // namespace ferrypost
