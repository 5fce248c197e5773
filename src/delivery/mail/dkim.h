// DKIM signatures (RFC 6376, RFC 8463) over a message as the writer produces it.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "delivery/mail/message.h"

namespace ferrypost {

// A private key for signing: RSA of 2048 bits or more, or Ed25519. Read once
// at start-up, then shared read-only by every delivery.
class DkimKey {
 public:
  static constexpr int kMinRsaBits = 2048;

  // From a PEM file; the error says why the key cannot serve.
  static Result<std::shared_ptr<const DkimKey>> load(const std::string& path);
  static Result<std::shared_ptr<const DkimKey>> fromPem(std::string_view pem);

  ~DkimKey();
  DkimKey(const DkimKey&) = delete;
  DkimKey& operator=(const DkimKey&) = delete;

  // "rsa-sha256" or "ed25519-sha256", as the a= tag names it.
  std::string_view algorithm() const;
  // The signature of the canonical header data, as the b= tag carries it
  // before Base64.
  Result<std::string> sign(std::string_view data) const;

 private:
  struct Pkey;
  explicit DkimKey(std::unique_ptr<Pkey> key);
  std::unique_ptr<Pkey> key_;
};

// Who signs: mail from this domain, or a domain below it, is signed with the
// key, under the selector.
struct DkimSigner {
  std::string domain;  // ASCII, as the d= tag names it
  std::string selector;
  std::shared_ptr<const DkimKey> key;

  // Whether mail from this (ASCII) domain is signed: the domain itself or a
  // name below it, in any case.
  bool covers(std::string_view fromDomain) const;
};

// The relaxed body canonicalization, fed piece by piece: white space runs
// become one space, white space at line ends and empty lines at the end go,
// and a body that is not empty ends with CR LF.
class RelaxedBody {
 public:
  void feed(std::string_view piece, std::string& out);
  void finish(std::string& out);

 private:
  void content(char c, std::string& out);

  size_t pendingBreaks_ = 0;  // line ends not yet written: the lines after may all be empty
  bool pendingSpace_ = false;
  bool afterCr_ = false;
  bool any_ = false;  // anything but empty lines so far
};

// A header field (name, colon, value, folded lines and its CR LF) in the
// relaxed form: the name in lower case, the value unfolded, white space runs
// as one space, none around the colon or at the end; then CR LF.
std::string relaxedHeader(std::string_view field);

// Signs a message as its pieces pass, in order: the header block up to the
// empty line is kept, the body is canonicalized and hashed as it comes, never
// held. Every header of the block is signed, and each name once more than it
// occurs, so no header can be added above them; the body hash covers exactly
// the body bytes.
class DkimSigning {
 public:
  explicit DkimSigning(const DkimSigner& signer);
  ~DkimSigning();
  DkimSigning(const DkimSigning&) = delete;
  DkimSigning& operator=(const DkimSigning&) = delete;

  void feed(std::string_view piece);
  // The "DKIM-Signature: ..." header lines, CR LF included; signing time `now`.
  Result<std::string> finish(std::time_t now);

 private:
  struct BodyHash;

  const DkimSigner& signer_;
  std::string block_;  // the header block, until its empty line
  bool inBody_ = false;
  std::unique_ptr<BodyHash> body_;
};

// Whether the signer signs this message: its sender's domain is the signer's
// or below it. Mail from other domains goes unsigned.
bool signs(const DkimSigner& signer, const Message& message);

}  // namespace ferrypost
