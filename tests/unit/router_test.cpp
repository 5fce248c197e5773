#include "http/router.h"

#include <gtest/gtest.h>

namespace ferrypost {
namespace {

TEST(Router, CleanPathsAndRedirects) {
  struct Case {
    const char* target;
    unsigned status;
    const char* location;
  };
  const Case cases[] = {
      {"/", 0, ""},
      {"/a/b/", 0, ""},
      {"*", 400, ""},
      {"//", 301, "/"},
      {"/a//b?x=1//", 301, "/a/b?x=1//"},
      {"/a/./b/../c/", 301, "/a/c/"},
      {"/..", 301, "/"},
      {"/a/..", 301, "/"},
      {"/a/../", 301, "/"},
      {"http://host/x//y", 301, "/x/y"},
      // A Location of "/\\host" would send browsers to another host.
      {"/./\\evil.example", 301, "/%5Cevil.example"},
      {"/a/../\\\\evil.example?q=\\", 301, "/%5C%5Cevil.example?q=%5C"},
  };
  for (const Case& c : cases) {
    RouteDecision d = route(c.target);
    EXPECT_EQ(d.status, c.status) << c.target;
    EXPECT_EQ(d.location, c.location) << c.target;
  }
}

}  // namespace
}  // namespace ferrypost
