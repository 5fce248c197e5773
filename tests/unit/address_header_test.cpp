#include "delivery/mail/address_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stored_headers.h"
#include "test_text.h"

namespace ferrypost {
namespace {

TEST(AddressHeaders, NamesEncodedAddressesKept) {
  struct Case {
    std::string value;
    std::string stored;
  };
  std::string xWords;
  for (int i = 0; i < 15; ++i) xWords += "=?UTF-8?q?" + repeat("X", 63) + "?= ";
  xWords += "=?UTF-8?q?" + repeat("X", 55) + "?=";
  const Case cases[] = {
      {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m <alice@example.com>",
       "=?UTF-8?q?Zo=C3=AB_=C3=85ngstr=C3=B6m?= <alice@example.com>"},
      // Quotes go, the words stay; a comma or quote inside a word is encoded.
      {"\"\xC3\x85ngstr\xC3\xB6m, \\\"Zo\xC3\xAB\\\"\" <a@example.com>",
       "=?UTF-8?q?=C3=85ngstr=C3=B6m=2C_=22Zo=C3=AB=22?= <a@example.com>"},
      {"  Zo\xC3\xAB (at work)  <a@example.com> (comment)", "=?UTF-8?q?Zo=C3=AB?= <a@example.com>"},
      {"<j\xC3\xB6rg@example.com>", "j\xC3\xB6rg@example.com"},
      // A domain goes as its A-label, after the mapping (capitals, full stops).
      {"j\xC3\xB6rg@B\xC3\xBC"
       "cher.example",
       "j\xC3\xB6rg@xn--bcher-kva.example"},
      {"a@b\xC3\xBC"
       "cher\xE3\x80\x82"
       "example",
       "a@xn--bcher-kva.example"},
      // An ASCII name is kept as written when only the address changes.
      {"\"Smith, J.\" <j@b\xC3\xBC"
       "cher.example>",
       "\"Smith, J.\" <j@xn--bcher-kva.example>"},
      {"\"j\xC3\xB6rg smith\"@example.com", "\"j\xC3\xB6rg smith\"@example.com"},
      // Refused, as any value that names no mailbox: stored as any header value is.
      {"a@b\xFF.example", "=?UTF-8?q?a@b=FF.example?="},
      {"Bee\r\n <b@example.com>", "=?UTF-8?q?Bee=0D=0A_<b@example.com>?="},
      // A name too long for a line becomes encoded words, which fold; the address stays.
      {repeat("X", 1000) + " <a@example.com>", xWords + " <a@example.com>"},
      // Not one mailbox: the whole value as encoded words, as for any header.
      {"Zo\xC3\xAB <a@example.com>, b@example.com",
       "=?UTF-8?q?Zo=C3=AB_<a@example.com>,_b@example.com?="},
      {"Zo\xC3\xAB", "=?UTF-8?q?Zo=C3=AB?="},
      // Printable ASCII stays byte for byte, however it is written.
      {"  Sender   (x) <a@example.com>", "  Sender   (x) <a@example.com>"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"From", "To", "Cc", "Bcc"}) {
      EXPECT_EQ(stored(name, {c.value}), std::vector<std::string>{c.stored})
          << name << " " << c.value;
    }
  }
  // Other headers encode the whole value.
  EXPECT_EQ(stored("Subject", {"Zo\xC3\xAB <a@example.com>"}),
            std::vector<std::string>{"=?UTF-8?q?Zo=C3=AB_<a@example.com>?="});
}

}  // namespace
}  // namespace ferrypost
