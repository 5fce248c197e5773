#include "delivery/mail/dkim.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>

#include "relaxed_body.h"
#include "result_text.h"

namespace ferrypost {
namespace {

TEST(Dkim, RelaxedBodyWhateverThePieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\r\n\r\n\r\n", ""},
      {"  \t\r\n \r\n", ""},
      {"a", "a\r\n"},
      {"a  b \t\r\n", "a b\r\n"},
      {" \tlead\r\n", " lead\r\n"},
      {"a\r\n\r\nb\r\n\r\n\r\n", "a\r\n\r\nb\r\n"},
      {"a \r\n \t \r\nb", "a\r\n\r\nb\r\n"},
      {"a\rb\r", "a\rb\r\r\n"},
      {"=20 \r\n.\r\n", "=20\r\n.\r\n"},
  };
  for (const auto& [body, canonical] : cases) {
    for (size_t pieceSize : {size_t{1}, size_t{2}, size_t{1000}}) {
      EXPECT_EQ(canonicalBody(body, pieceSize), canonical) << body << " by " << pieceSize;
    }
  }
}

TEST(Dkim, RelaxedHeaders) {
  const std::pair<std::string, std::string> cases[] = {
      {"Subject:  Hello   World \t\r\n", "subject:Hello World\r\n"},
      {"SUBJECT : a: b\r\n", "subject:a: b\r\n"},
      {"To: a@example.com,\r\n b@example.com\r\n", "to:a@example.com, b@example.com\r\n"},
      {"To:\r\n", "to:\r\n"},
      {"Content-Type: multipart/mixed;\r\n boundary=ab\r\n",
       "content-type:multipart/mixed; boundary=ab\r\n"},
  };
  for (const auto& [field, canonical] : cases) EXPECT_EQ(relaxedHeader(field), canonical) << field;
}

TEST(Dkim, CoversItsDomainAndTheNamesBelowIt) {
  const DkimSigner signer{"example.com", "sel", nullptr};
  EXPECT_TRUE(signer.covers("example.com"));
  EXPECT_TRUE(signer.covers("EXAMPLE.com"));
  EXPECT_TRUE(signer.covers("news.example.com"));
  EXPECT_FALSE(signer.covers("badexample.com"));
  EXPECT_FALSE(signer.covers("example.com.evil"));
  EXPECT_FALSE(signer.covers("com"));
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(Dkim, KeysThatCannotServeAreRefusedWithTheReason) {
  const struct {
    std::string pem;
    std::string error;  // empty: the key serves
  } cases[] = {
      {pemOf(EVP_RSA_gen(2048)), ""},
      {pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), ""},
      {pemOf(EVP_RSA_gen(1024)), "an RSA key of 1024 bits is too weak; 2048 or more are needed"},
      {pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
       "the key is neither RSA nor Ed25519"},
      {"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n",
       "not a usable PEM private key"},
  };
  for (const auto& c : cases) {
    auto key = DkimKey::fromPem(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(key) << errorText(key);
    } else {
      EXPECT_EQ(errorText(key).substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_EQ(errorText(DkimKey::load("/nonexistent/dkim.pem")), "No such file or directory");
}

}  // namespace
}  // namespace ferrypost
