#include "endpoint/email_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "endpoint/json_syntax_errors.h"
#include "endpoint/surrogate_escapes.h"

namespace ferrypost {
namespace {

namespace json = boost::json;
using json::error_code;

enum class Field {
  From, To, Cc, Bcc, Subject, Message, Attachments,
  SmtpHost, SmtpPort, SmtpUser, SmtpPassword, Unknown
};

struct FieldInfo {
  std::string_view key;
  Field field;
  std::string_view type;  // the kind the field wants, as error texts name it
};

constexpr std::array<FieldInfo, 11> kFields = {{
    {"from", Field::From, "string"},
    {"to", Field::To, "[]string"},
    {"cc", Field::Cc, "[]string"},
    {"bcc", Field::Bcc, "[]string"},
    {"subject", Field::Subject, "string"},
    {"message", Field::Message, "string"},
    {"attachments", Field::Attachments, "map[string]string"},
    {"smtphost", Field::SmtpHost, "string"},
    {"smtpport", Field::SmtpPort, "int64"},
    {"smtpuser", Field::SmtpUser, "string"},
    {"smtppassword", Field::SmtpPassword, "string"},
}};

// Folds a key for comparison with the (ASCII) field names, by Unicode simple
// case folding. Only two non-ASCII characters fold into ASCII letters.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t n = validUtf8Length(key.substr(i));
    if (n == 0) return std::nullopt;
    char32_t cp = decodeUtf8(key.substr(i, n));
    i += n;
    if (cp == 0x017F) cp = 's';       // LATIN SMALL LETTER LONG S
    else if (cp == 0x212A) cp = 'k';  // KELVIN SIGN
    else if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

const FieldInfo* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  auto folded = foldKey(key);
  if (!folded) return nullptr;
  for (const auto& f : kFields) {
    if (f.key == *folded) return &f;
  }
  return nullptr;
}

bool isListField(Field f) { return f == Field::To || f == Field::Cc || f == Field::Bcc; }

// What one request may hold, whatever its size: each recipient and attachment
// costs far more memory than its few bytes of JSON, and header texts are copied
// and encoded several times on their way to the server.
constexpr size_t kMaxRecipients = 10000;
constexpr size_t kMaxAttachments = 1000;
constexpr size_t kMaxShortTexts = 1 << 20;  // every text but the message and attachment contents
constexpr size_t kMaxFieldKey = 64;  // field names, however their letters are written

// Receives the parser's events in document order and fills the record.
class EmailHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Forwards the structural events to syntax, which words syntax errors by them.
  EmailHandler(Email& email, JsonSyntaxErrors& syntax) : email_(email), syntax_(syntax) {}

  std::optional<std::string> kindError;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    syntax_.opened('{');
    switch (context()) {
      case Context::Top:
        frames_.push_back(Context::EmailObject);
        break;
      case Context::EmailObject:
        if (field_ && field_->field == Field::Attachments) {
          frames_.push_back(Context::AttachmentsObject);
        } else {
          wrongKind("object");
          frames_.push_back(Context::Skip);
        }
        break;
      default:
        wrongKind("object");
        frames_.push_back(Context::Skip);
    }
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    syntax_.closed();
    frames_.pop_back();
    valueDone();
    return true;
  }
  bool on_array_begin(error_code&) {
    syntax_.opened('[');
    if (context() == Context::EmailObject && field_ && isListField(field_->field)) {
      list(field_->field).clear();
      frames_.push_back(Context::List);
    } else {
      wrongKind("array");
      frames_.push_back(Context::Skip);
    }
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    syntax_.closed();
    frames_.pop_back();
    valueDone();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    keyPiece(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    keyPiece(s);
    syntax_.keyDone();
    const bool dropped = std::exchange(droppingKey_, false);
    if (context() == Context::EmailObject) {
      field_ = dropped ? nullptr : findField(sanitizeUtf8(key_));
    } else if (context() == Context::AttachmentsObject) {
      attachment_ = !dropped && admitAttachment() ? &email_.attachments[sanitizeUtf8(key_)] : nullptr;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    stringPiece(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    stringPiece(s);
    stringEnd();
    valueDone();
    return true;
  }

  bool on_number_part(json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, error_code&) { return number(v, s); }
  bool on_uint64(std::uint64_t, json::string_view s, error_code&) { return number({}, s); }
  bool on_double(double, json::string_view s, error_code&) { return number({}, s); }

  bool on_bool(bool, error_code&) {
    wrongKind("bool");
    valueDone();
    return true;
  }
  bool on_null(error_code&) {
    switch (context()) {
      case Context::EmailObject:
        if (field_) clearField(field_->field);
        break;
      case Context::List:
        if (admitRecipient()) list(field_->field).emplace_back();
        break;
      case Context::AttachmentsObject:
        if (attachment_) *attachment_ = DecodedAttachment{};
        break;
      default:
        break;
    }
    valueDone();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Context { Top, EmailObject, AttachmentsObject, List, Skip };

  Context context() const { return frames_.empty() ? Context::Top : frames_.back(); }

  void wrongKind(std::string_view found) {
    if (kindError || context() == Context::Skip) return;
    if (context() == Context::Top) {
      kindError = "json: cannot unmarshal " + std::string(found) + " into Email";
      return;
    }
    if (context() == Context::EmailObject && !field_) return;  // unknown keys take anything
    std::string_view type = field_->type;
    if (context() != Context::EmailObject) type = "string";  // an element or an attachment
    kindError = "json: cannot unmarshal " + std::string(found) + " into field Email." +
                std::string(field_->key) + " of type " + std::string(type);
  }

  // A value inside the email object has ended: the next one needs a new key.
  void valueDone() {
    syntax_.valueDone();
    if (context() == Context::EmailObject) field_ = nullptr;
    if (context() == Context::AttachmentsObject) attachment_ = nullptr;
  }

  bool wantsText() const {
    switch (context()) {
      case Context::EmailObject:
        return field_ && field_->field != Field::Attachments && field_->field != Field::SmtpPort &&
               !isListField(field_->field);
      case Context::List:
      case Context::AttachmentsObject:
        return true;
      default:
        return false;
    }
  }

  // Only attachment names are kept whole; a longer key names no field.
  void keyPiece(json::string_view s) {
    if (context() == Context::AttachmentsObject) {
      if (!admitShortText(s.size())) droppingKey_ = true;
    } else if (key_.size() + s.size() > kMaxFieldKey) {
      droppingKey_ = true;
    }
    if (!droppingKey_) key_.append(s.data(), s.size());
  }

  void stringPiece(json::string_view s) {
    if (context() == Context::AttachmentsObject) {
      if (!attachment_) return;
      if (!inString_) *attachment_ = DecodedAttachment{};
      inString_ = true;
      decoded_.clear();
      decoder_.feed(std::string_view(s.data(), s.size()), decoded_);
      attachment_->content.append(decoded_);
      return;
    }
    const bool starts = !inString_;
    inString_ = true;
    if (!wantsText()) return;
    if (starts && context() == Context::List) dropping_ = !admitRecipient();
    const bool isMessage = context() == Context::EmailObject && field_->field == Field::Message;
    if (!isMessage && !admitShortText(s.size())) dropping_ = true;
    if (!dropping_) text_.append(s.data(), s.size());
  }

  void stringEnd() {
    inString_ = false;
    if (context() == Context::AttachmentsObject) {
      if (!attachment_) return;
      attachment_->failure = decoder_.finish();
      decoder_ = Base64Decoder{};
      return;
    }
    if (!wantsText()) {
      wrongKind("string");
      text_.clear();
      return;
    }
    if (std::exchange(dropping_, false)) {
      text_.clear();
      return;
    }
    // Valid text (the usual case) moves into the record without a second copy.
    std::string value = isValidUtf8(text_) ? std::move(text_) : sanitizeUtf8(text_);
    text_ = std::string();  // a large text's buffer is not kept for the rest of the request
    if (context() == Context::List) {
      list(field_->field).push_back(std::move(value));
      return;
    }
    switch (field_->field) {
      case Field::From: email_.from = std::move(value); break;
      case Field::Subject: email_.subject = std::move(value); break;
      case Field::Message: email_.message = std::move(value); break;
      case Field::SmtpHost: email_.smtpHost = std::move(value); break;
      case Field::SmtpUser: email_.smtpUser = std::move(value); break;
      case Field::SmtpPassword: email_.smtpPassword = std::move(value); break;
      default: break;
    }
  }

  bool number(std::optional<std::int64_t> v, json::string_view s) {
    number_.append(s.data(), s.size());
    bool isPort = context() == Context::EmailObject && field_ && field_->field == Field::SmtpPort;
    bool integerText = number_.find_first_of(".eE") == std::string::npos;
    if (isPort && v && integerText) {
      email_.smtpPort = *v;
    } else {
      wrongKind("number " + number_);
    }
    number_.clear();
    valueDone();
    return true;
  }

  bool admitRecipient() {
    if (++recipients_ <= kMaxRecipients) return true;
    return refuse("too many recipients: more than " + std::to_string(kMaxRecipients) +
                  " in to, cc and bcc");
  }
  bool admitAttachment() {
    if (++attachments_ <= kMaxAttachments) return true;
    return refuse("too many attachments: more than " + std::to_string(kMaxAttachments));
  }
  bool admitShortText(size_t bytes) {
    shortTexts_ += bytes;
    if (shortTexts_ <= kMaxShortTexts) return true;
    return refuse("texts too long: more than " + std::to_string(kMaxShortTexts) +
                  " bytes besides the message and the attachment contents");
  }
  // Past a bound nothing more is stored; the reading goes on for syntax errors.
  bool refuse(std::string text) {
    if (!kindError) kindError = std::move(text);
    return false;
  }

  std::vector<std::string>& list(Field f) {
    if (f == Field::To) return email_.to;
    if (f == Field::Cc) return email_.cc;
    return email_.bcc;
  }

  void clearField(Field f) {
    switch (f) {
      case Field::From: email_.from.clear(); break;
      case Field::To: case Field::Cc: case Field::Bcc: list(f).clear(); break;
      case Field::Subject: email_.subject.clear(); break;
      case Field::Message: email_.message.clear(); break;
      case Field::Attachments: email_.attachments.clear(); break;
      case Field::SmtpHost: email_.smtpHost.reset(); break;
      case Field::SmtpPort: email_.smtpPort.reset(); break;
      case Field::SmtpUser: email_.smtpUser.reset(); break;
      case Field::SmtpPassword: email_.smtpPassword.reset(); break;
      case Field::Unknown: break;
    }
  }

  Email& email_;
  JsonSyntaxErrors& syntax_;
  std::vector<Context> frames_;
  const FieldInfo* field_ = nullptr;
  DecodedAttachment* attachment_ = nullptr;
  std::string key_;
  std::string text_;
  std::string number_;
  bool inString_ = false;
  bool dropping_ = false;     // the current string is past a bound
  bool droppingKey_ = false;  // so is the current key
  size_t recipients_ = 0;
  size_t attachments_ = 0;
  size_t shortTexts_ = 0;
  Base64Decoder decoder_;
  std::string decoded_;  // one piece's bytes on their way into the attachment's blocks
};

json::parse_options readerOptions() {
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // the handler turns bad bytes into U+FFFD
  return opts;
}

}  // namespace

struct EmailReader::Impl {
  explicit Impl(Email& email) : parser(readerOptions(), email, syntax) {}

  JsonSyntaxErrors syntax;  // before the parser, whose handler feeds it
  json::basic_parser<EmailHandler> parser;
  SurrogateEscapeRewriter rewriter;
  std::string scratch;
  bool sawValue = false;  // any byte other than white space
  std::optional<std::string> syntaxError;

  void parse(bool more) {
    if (settled()) return;
    error_code ec;
    size_t used = parser.write_some(more, scratch.data(), scratch.size(), ec);
    if (ec && !(more && ec == json::error::incomplete)) {
      syntaxError = syntax.describe(ec, scratch, used, rewriter.badEscape());
    }
    syntax.pieceRead(scratch);
    scratch.clear();
  }

  bool settled() const { return syntaxError.has_value() || parser.done(); }
};

EmailReader::EmailReader(Email& email) : impl_(std::make_unique<Impl>(email)) {}
EmailReader::~EmailReader() = default;

void EmailReader::feed(std::string_view piece) {
  if (impl_->settled()) return;
  for (char c : piece) {
    if (!isJsonSpace(c)) {
      impl_->sawValue = true;
      break;
    }
  }
  impl_->rewriter.rewrite(piece, impl_->scratch);
  impl_->parse(true);
}

bool EmailReader::settled() const { return impl_->settled(); }

Result<> EmailReader::finish() {
  if (!impl_->settled()) {
    if (!impl_->sawValue) return Error{"EOF"};
    impl_->rewriter.flush(impl_->scratch);
    impl_->parse(false);
  }
  if (impl_->syntaxError) return Error{*impl_->syntaxError};
  if (auto& kind = impl_->parser.handler().kindError) return Error{*kind};
  return {};
}

}  // namespace ferrypost
