#include "delivery/mail/dkim.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace ferrypost {

struct DkimKey::Pkey {
  explicit Pkey(EVP_PKEY* key) : key(key) {}
  ~Pkey() { EVP_PKEY_free(key); }
  Pkey(const Pkey&) = delete;
  Pkey& operator=(const Pkey&) = delete;
  EVP_PKEY* key;
};

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;  // a PEM key is a few KiB at most
constexpr size_t kFoldAt = 76;             // header lines stay within 78 octets

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a PEM private key";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "not a PEM private key";
}

// No passphrase can be asked for: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

struct Field {
  std::string_view name;
  std::string_view text;  // the whole field, folded lines and CR LF included
  bool used = false;
};

// The fields of a header block, each line that begins with white space
// belonging to the field before it.
std::vector<Field> splitFields(std::string_view block) {
  std::vector<Field> fields;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = start;
    for (;;) {
      size_t lineEnd = block.find("\r\n", end);
      end = lineEnd == std::string_view::npos ? block.size() : lineEnd + 2;
      if (end >= block.size() || !isBlank(block[end])) break;
    }
    std::string_view text = block.substr(start, end - start);
    fields.push_back({text.substr(0, text.find(':')), text});
    start = end;
  }
  return fields;
}

// Appends `token` to the folded header text, starting a continuation line when
// it would pass the fold column. `line` is the length of the open line.
void appendFolded(std::string& out, size_t& line, std::string_view token) {
  if (line + token.size() > kFoldAt && line > 1) {
    out.append("\r\n ");
    line = 1;
  }
  out.append(token);
  line += token.size();
}

// The header with an empty b= tag, as it is signed; the value follows it.
std::string unsignedHeader(const DkimSigner& signer, const std::vector<Field>& fields,
                           std::time_t now, std::string_view bodyHash, size_t& openLine) {
  std::string out = "DKIM-Signature:";
  size_t line = out.size();
  appendFolded(out, line, " v=1;");
  appendFolded(out, line, " a=" + std::string(signer.key->algorithm()) + ";");
  appendFolded(out, line, " c=relaxed/relaxed;");
  appendFolded(out, line, " d=" + signer.domain + ";");
  appendFolded(out, line, " s=" + signer.selector + ";");
  appendFolded(out, line, " t=" + std::to_string(static_cast<long long>(now)) + ";");
  // Every name, then each once more than it occurs: a verifier then counts a
  // header added above them (a second From or Subject) as a change.
  std::vector<std::string_view> names;
  for (const Field& field : fields) names.push_back(field.name);
  for (const Field& field : fields) {
    if (std::none_of(names.begin() + static_cast<std::ptrdiff_t>(fields.size()), names.end(),
                     [&](std::string_view n) { return equalsIgnoringAsciiCase(n, field.name); })) {
      names.push_back(field.name);
    }
  }
  std::string prefix = " h=";
  for (size_t i = 0; i < names.size(); ++i) {
    appendFolded(out, line, prefix + std::string(names[i]) + (i + 1 < names.size() ? ":" : ";"));
    prefix.clear();
  }
  appendFolded(out, line, " bh=" + std::string(bodyHash) + ";");
  appendFolded(out, line, " b=");
  openLine = line;
  return out;
}

// The b= value in lines that fit, each continued on a line of its own; `line`
// is the length of the open line it begins on.
void appendFoldedValue(std::string& out, size_t line, std::string_view value) {
  size_t room = line < kFoldAt ? kFoldAt - line : 0;
  while (value.size() > room) {
    out.append(value.substr(0, room)).append("\r\n ");
    value.remove_prefix(room);
    room = kFoldAt - 1;
  }
  out.append(value);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

DkimKey::DkimKey(std::unique_ptr<Pkey> key) : key_(std::move(key)) {}
DkimKey::~DkimKey() = default;

Result<std::shared_ptr<const DkimKey>> DkimKey::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{std::strerror(errno)};
  std::string pem;
  pem.resize(kMaxKeyFile + 1);
  file.read(pem.data(), static_cast<std::streamsize>(pem.size()));
  if (file.bad()) return Error{"cannot read the file"};
  pem.resize(static_cast<size_t>(file.gcount()));
  if (pem.size() > kMaxKeyFile) return Error{"not a PEM private key: the file is too large"};
  return fromPem(pem);
}

Result<std::shared_ptr<const DkimKey>> DkimKey::fromPem(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error{"out of memory"};
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
  BIO_free(bio);
  if (!raw) return Error{"not a usable PEM private key (" + openSslReason() + ")"};
  auto key = std::make_unique<Pkey>(raw);
  const int type = EVP_PKEY_get_base_id(raw);
  if (type == EVP_PKEY_RSA) {
    const int bits = EVP_PKEY_get_bits(raw);
    if (bits < kMinRsaBits) {
      return Error{"an RSA key of " + std::to_string(bits) + " bits is too weak; " +
                   std::to_string(kMinRsaBits) + " or more are needed"};
    }
  } else if (type != EVP_PKEY_ED25519) {
    return Error{"the key is neither RSA nor Ed25519"};
  }
  return std::shared_ptr<const DkimKey>(new DkimKey(std::move(key)));
}

std::string_view DkimKey::algorithm() const {
  return EVP_PKEY_get_base_id(key_->key) == EVP_PKEY_ED25519 ? "ed25519-sha256" : "rsa-sha256";
}

Result<std::string> DkimKey::sign(std::string_view data) const {
  const bool ed25519 = EVP_PKEY_get_base_id(key_->key) == EVP_PKEY_ED25519;
  // Ed25519 signs the SHA-256 hash of the data (RFC 8463); RSA hashes as it signs.
  std::string hashed;
  if (ed25519) {
    Sha256 hash;
    hash.update(data);
    hashed = hash.finish();
    data = hashed;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return Error{"dkim: out of memory"};
  std::string signature;
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key_->key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, bytes, data.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                        data.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error{"dkim: signing failed (" + openSslReason() + ")"};
  return {boost::system::in_place_value, std::move(signature)};
}

bool DkimSigner::covers(std::string_view fromDomain) const {
  if (fromDomain.size() == domain.size()) return equalsIgnoringAsciiCase(fromDomain, domain);
  return fromDomain.size() > domain.size() &&
         fromDomain[fromDomain.size() - domain.size() - 1] == '.' &&
         equalsIgnoringAsciiCase(fromDomain.substr(fromDomain.size() - domain.size()), domain);
}

void RelaxedBody::content(char c, std::string& out) {
  for (; pendingBreaks_ > 0; --pendingBreaks_) out.append("\r\n");
  if (pendingSpace_) out.push_back(' ');
  pendingSpace_ = false;
  out.push_back(c);
  any_ = true;
}

void RelaxedBody::feed(std::string_view piece, std::string& out) {
  for (char c : piece) {
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') {
        pendingSpace_ = false;  // white space at a line's end goes
        ++pendingBreaks_;
        continue;
      }
      content('\r', out);  // a lone CR is a character like any other
    }
    if (c == '\r') {
      afterCr_ = true;
    } else if (isBlank(c)) {
      pendingSpace_ = true;
    } else {
      content(c, out);
    }
  }
}

void RelaxedBody::finish(std::string& out) {
  if (afterCr_) content('\r', out);
  afterCr_ = false;
  // Empty lines at the end go; a body with anything in it ends with one CR LF.
  if (any_) out.append("\r\n");
  pendingBreaks_ = 0;
  pendingSpace_ = false;
}

std::string relaxedHeader(std::string_view field) {
  const size_t colon = field.find(':');
  std::string out;
  out.reserve(field.size());
  for (char c : field.substr(0, colon)) out.push_back(lowerAscii(c));
  // The name's own trailing white space goes with the space around the colon.
  while (!out.empty() && isBlank(out.back())) out.pop_back();
  out.push_back(':');
  if (colon == std::string_view::npos) return out + "\r\n";
  bool space = false;
  bool started = false;  // white space before the value's first character goes
  for (char c : field.substr(colon + 1)) {
    if (c == '\r' || c == '\n' || isBlank(c)) {
      space = true;  // unfolded: a line break is white space like any other
      continue;
    }
    if (space && started) out.push_back(' ');
    space = false;
    started = true;
    out.push_back(c);
  }
  return out + "\r\n";
}

struct DkimSigning::BodyHash {
  RelaxedBody canonical;
  Sha256 hash;
  std::string out;

  void feed(std::string_view piece) {
    out.clear();
    canonical.feed(piece, out);
    hash.update(out);
  }
};

DkimSigning::DkimSigning(const DkimSigner& signer)
    : signer_(signer), body_(std::make_unique<BodyHash>()) {}

DkimSigning::~DkimSigning() = default;

void DkimSigning::feed(std::string_view piece) {
  if (inBody_) {
    body_->feed(piece);
    return;
  }
  const size_t searchFrom = block_.size() < 3 ? 0 : block_.size() - 3;
  block_.append(piece);
  const size_t end = block_.find("\r\n\r\n", searchFrom);
  if (end == std::string::npos) return;
  inBody_ = true;
  body_->feed(std::string_view(block_).substr(end + 4));
  block_.resize(end + 2);
}

Result<std::string> DkimSigning::finish(std::time_t now) {
  body_->out.clear();
  body_->canonical.finish(body_->out);
  body_->hash.update(body_->out);
  std::vector<Field> fields = splitFields(block_);
  size_t line = 0;
  std::string header =
      unsignedHeader(signer_, fields, now, base64Encode(body_->hash.finish()), line);

  std::string data;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Each name takes the last of its fields not yet taken (RFC 6376 5.4.2).
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      if (!it->used && equalsIgnoringAsciiCase(it->name, fields[i].name)) {
        it->used = true;
        data.append(relaxedHeader(it->text));
        break;
      }
    }
  }
  std::string self = relaxedHeader(header);
  self.resize(self.size() - 2);  // signed without its CR LF
  data.append(self);
  auto signature = signer_.key->sign(data);
  if (!signature) return signature.error();
  appendFoldedValue(header, line, base64Encode(*signature));
  header.append("\r\n");
  return {boost::system::in_place_value, std::move(header)};
}

bool signs(const DkimSigner& signer, const Message& message) {
  const Mailbox* sender = message.sender();
  return signer.key && sender && signer.covers(sender->address.domain);
}

}  // namespace ferrypost
