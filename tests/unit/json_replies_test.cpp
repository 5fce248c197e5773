/*
 * Compares the exact JSON bodies for failed and successful sends, alone and extended with a
 * delivery report. The expected values are raw string literals, so a backslash in them is a
 * backslash in the reply.
 */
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
  // The argument holds a real line break, while the raw literal expects a backslash and an n: a
  // reply of several lines stays inside one JSON string.
  EXPECT_EQ(jsonReply::deliveryError("550 no\nsuch"),
            R"({"error": "Error sending email: 550 no\nsuch"})");
  EXPECT_EQ(jsonReply::success("[a@x b@x]", "q\"\\\n"),
            R"({"success": true, "to": "[a@x b@x]", "subject": "q\"\\\n"})");
}

TEST(Replies, ReportFollowsTheReplysOwnKeys) {
  // The report goes inside the finished body's closing brace, after its last key, and its replies
  // are escaped like other values.
  EXPECT_EQ(jsonReply::withReport(jsonReply::success("[a@x]", "s"),
                                  {{"a@x", "250 2.1.5 Ok"}, {"b\"@x", "250-first\nsecond"}},
                                  "250 2.0.0 Ok: queued as 4XyZ"),
            R"({"success": true, "to": "[a@x]", "subject": "s", "recipients": [)"
            R"({"address": "a@x", "reply": "250 2.1.5 Ok"}, )"
            R"({"address": "b\"@x", "reply": "250-first\nsecond"}], )"
            R"("queued": "250 2.0.0 Ok: queued as 4XyZ"})");
  // Failed before any RCPT: nothing known, and no dot.
  EXPECT_EQ(jsonReply::withReport(jsonReply::deliveryError("dial tcp: refused"), {}, std::nullopt),
            R"({"error": "Error sending email: dial tcp: refused", "recipients": [], )"
            R"("queued": null})");
}

}  // namespace
}  // namespace ferrypost
