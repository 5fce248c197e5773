/*
 * Fills an Email from a JSON body that arrives in pieces, without holding the body whole. Each
 * piece passes through the surrogate rewriter into Boost.JSON's push parser, whose callbacks
 * become events for the syntax-error wording and then for the record. A stack of contexts says
 * what the innermost open container means, and the latest key selects where its value goes. Wrong
 * kinds and refused bounds are only remembered while parsing goes on; finish() reports them if the
 * syntax held. Feed the pieces in order, then call finish(); the Email must outlive the reader.
 */
#include "endpoint/email_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "endpoint/attachment_decoder.h"
#include "endpoint/email_fields.h"
#include "endpoint/extra_fields.h"
#include "endpoint/json_events.h"
#include "endpoint/json_syntax_errors.h"
#include "endpoint/request_bounds.h"
#include "endpoint/surrogate_escapes.h"

namespace ferrypost {
namespace {

namespace json = boost::json;
using json::error_code;
using Kind = JsonEvent::Kind;

// Boost.JSON's handler: turns each callback into an event, which goes first to
// the syntax-error wording and then fills the record, in document order.
class EmailHandler {
 public:
  // The parser demands these limits of its handler. They are set out of reach, so that sizes are
  // judged by RequestBounds and kMaxFieldKey, which give their own error texts.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  EmailHandler(Email& email, JsonSyntaxErrors& syntax) : email_(email), syntax_(syntax) {}

  // The first wrong kind or refused bound, in document order.
  std::optional<std::string> recordError;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return take({Kind::ObjectBegin}); }
  bool on_object_end(std::size_t, error_code&) { return take({Kind::ObjectEnd}); }
  bool on_array_begin(error_code&) { return take({Kind::ArrayBegin}); }
  bool on_array_end(std::size_t, error_code&) { return take({Kind::ArrayEnd}); }
  // The view holds this piece alone, and the callback that ends a key, string or number brings
  // just the last piece. Text therefore has to be gathered across the calls.
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    return take({Kind::KeyPart, s});
  }
  bool on_key(json::string_view s, std::size_t, error_code&) { return take({Kind::Key, s}); }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    return take({Kind::StringPart, s});
  }
  bool on_string(json::string_view s, std::size_t, error_code&) { return take({Kind::String, s}); }
  bool on_number_part(json::string_view s, error_code&) { return take({Kind::NumberPart, s}); }
  bool on_int64(std::int64_t v, json::string_view s, error_code&) {
    return take({Kind::Number, s, v});
  }
  // The parser calls this for integers too large for int64, such as 9223372036854775808. Leaving
  // the event's integer empty makes number() refuse them.
  bool on_uint64(std::uint64_t, json::string_view s, error_code&) {
    return take({Kind::Number, s});
  }
  bool on_double(double, json::string_view s, error_code&) { return take({Kind::Number, s}); }
  bool on_bool(bool b, error_code&) { return take({Kind::Bool, {}, {}, b}); }
  bool on_null(error_code&) { return take({Kind::Null}); }
  // The reader allows no comments.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // One frame stands for each open object or array. Top is never pushed: it is what an empty stack
  // means. Skip marks a container whose contents are read for syntax only.
  enum class Context { Top, EmailObject, AttachmentsObject, HeadersObject, List, Skip };

  bool take(const JsonEvent& e) {
    syntax_.follow(e);
    switch (e.kind) {
      case Kind::ObjectBegin: objectBegin(); break;
      case Kind::ArrayBegin: arrayBegin(); break;
      case Kind::ObjectEnd:
      case Kind::ArrayEnd:
        // The frame goes first, so that valueDone() sees the container around the value: at the
        // end of a "to" list that is the email object, and field_ is reset.
        frames_.pop_back();
        valueDone();
        break;
      case Kind::KeyPart: keyPiece(e.text); break;
      case Kind::Key:
        keyPiece(e.text);
        keyEnd();
        break;
      case Kind::StringPart: stringPiece(e.text); break;
      case Kind::String:
        stringPiece(e.text);
        stringEnd();
        valueDone();
        break;
      case Kind::NumberPart: numberPiece(e.text); break;
      case Kind::Number:
        numberPiece(e.text);
        number(e.integer);
        valueDone();
        break;
      case Kind::Bool:
        boolean(e.truth);
        valueDone();
        break;
      case Kind::Null:
        null();
        valueDone();
        break;
    }
    return true;
  }

  Context context() const { return frames_.empty() ? Context::Top : frames_.back(); }

  void objectBegin() {
    // Headers must be tested before the Attachments kind, which its table row shares; the other
    // way round, header values would be decoded as Base64.
    if (context() == Context::Top) {
      frames_.push_back(Context::EmailObject);
    } else if (context() == Context::EmailObject && field_ && field_->field == Field::Headers) {
      frames_.push_back(Context::HeadersObject);
    } else if (context() == Context::EmailObject && field_ &&
               field_->kind == FieldKind::Attachments) {
      inlineParts_ = field_->field == Field::Inline;
      // Nothing is cleared here, unlike for a list: a repeated "attachments" object adds to the
      // first one.
      frames_.push_back(Context::AttachmentsObject);
    } else {
      // Called before the push, as it judges by the enclosing context and is silent within Skip.
      // The Skip frame is pushed for unknown keys and nested containers too, so that each end
      // event has a frame to pop.
      wrongKind("object");
      frames_.push_back(Context::Skip);
    }
  }

  void arrayBegin() {
    if (context() == Context::EmailObject && field_ && field_->kind == FieldKind::Recipients) {
      // A repeated key replaces the earlier list instead of adding to it.
      recipients(email_, field_->field).clear();
      frames_.push_back(Context::List);
    } else {
      wrongKind("array");
      frames_.push_back(Context::Skip);
    }
  }

  void wrongKind(std::string_view found) {
    if (recordError || context() == Context::Skip) return;
    if (context() == Context::Top) {
      recordError = "json: cannot unmarshal " + std::string(found) + " into Email";
      return;
    }
    if (context() == Context::EmailObject && !field_) return;  // unknown keys take anything
    // field_ is set here: inside a list or a parts object it still names the key that opened it.
    // So 5 within "to" reads "json: cannot unmarshal number 5 into field Email.to of type string",
    // while 5 in place of the list gives "[]string".
    std::string_view type = typeName(field_->kind);
    if (context() != Context::EmailObject) type = "string";  // an element or an attachment
    recordError = "json: cannot unmarshal " + std::string(found) + " into field Email." +
                  std::string(field_->key) + " of type " + std::string(type);
  }

  // A value inside the email object has ended: the next one needs a new key.
  void valueDone() {
    if (context() == Context::EmailObject) field_ = nullptr;
    if (context() == Context::AttachmentsObject) attachment_ = nullptr;
    if (context() == Context::HeadersObject) header_ = kNoHeader;
  }

  bool wantsText() const {
    switch (context()) {
      case Context::EmailObject: return field_ && field_->kind == FieldKind::Text;
      case Context::List:
      case Context::AttachmentsObject: return true;
      default: return false;
    }
  }

  // Only attachment and header names are kept whole; a longer key names no field.
  void keyPiece(std::string_view s) {
    if (context() == Context::AttachmentsObject || context() == Context::HeadersObject) {
      if (!admitted(bounds_.admitShortText(s.size()))) droppingKey_ = true;
    } else if (key_.size() + s.size() > kMaxFieldKey) {
      // With pieces of 40 and 30 bytes the second would make 70, past 64, so the key is dropped.
      // The flag holds until keyEnd(), lest a later short piece be joined to the start.
      droppingKey_ = true;
    }
    if (!droppingKey_) key_.append(s);
  }

  void keyEnd() {
    const bool dropped = std::exchange(droppingKey_, false);
    if (context() == Context::EmailObject) {
      field_ = dropped ? nullptr : findField(sanitizeUtf8(key_));
    } else if (context() == Context::AttachmentsObject) {
      attachment_ = dropped ? nullptr : part(sanitizeUtf8(key_));
    } else if (context() == Context::HeadersObject) {
      header_ = dropped ? kNoHeader : header(sanitizeUtf8(key_));
    }
    key_.clear();
  }

  // The entry is made as soon as its name is read, so it stays, empty, even if the value is null
  // or of a wrong kind. The pointer holds while other names are added, as a std::map does not move
  // its elements. nullptr makes the string's pieces pass unread.
  DecodedAttachment* part(std::string name) {
    if (!inlineParts_) {
      return admitted(bounds_.admitAttachment()) ? &email_.attachments[std::move(name)] : nullptr;
    }
    if (!admitted(bounds_.admitInline()) || !admitted(checkInlineName(name))) return nullptr;
    return &email_.inlines[std::move(name)];
  }

  // Its place in the record, a repeated name keeping the first one's.
  size_t header(std::string name) {
    if (!admitted(bounds_.admitHeader()) || !admitted(checkHeaderName(name))) return kNoHeader;
    auto& headers = email_.headers;
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].first == name) return i;
    }
    headers.emplace_back(std::move(name), std::string());
    // An index and not a pointer, since the vector may move its elements as it grows.
    return headers.size() - 1;
  }

  void stringPiece(std::string_view s) {
    if (context() == Context::AttachmentsObject) {
      if (!attachment_) return;
      // Once per string, at its first piece. Even an empty string sends one piece before its end,
      // so end() is always preceded by begin().
      if (!inString_) attachmentDecoder_.begin(*attachment_);
      inString_ = true;
      attachmentDecoder_.feed(s);
      return;
    }
    const bool starts = !inString_;
    inString_ = true;
    if (context() == Context::HeadersObject) {
      if (header_ == kNoHeader) return;
      if (!admitted(bounds_.admitShortText(s.size()))) dropping_ = true;
      if (!dropping_) text_.append(s);
      return;
    }
    if (!wantsText()) return;
    // An element counts once, at its first piece, however many pieces it comes in.
    if (starts && context() == Context::List) dropping_ = !admitted(admitListElement());
    // The bodies, like the attachment contents, are bounded by the body's size alone.
    const bool isBody = context() == Context::EmailObject &&
                        (field_->field == Field::Message || field_->field == Field::Text);
    // Once set, the flag stays up to the string's end, where the whole text is discarded: a value
    // past a bound is never stored cut short.
    if (!isBody && !admitted(bounds_.admitShortText(s.size()))) dropping_ = true;
    if (!dropping_) text_.append(s);
  }

  void stringEnd() {
    inString_ = false;
    if (context() == Context::AttachmentsObject) {
      if (attachment_) attachmentDecoder_.end();
      return;
    }
    if (context() == Context::HeadersObject) {
      headerValueEnd();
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
      recipients(email_, field_->field).push_back(std::move(value));
    } else {
      setText(email_, field_->field, std::move(value));
    }
  }

  void headerValueEnd() {
    // Taken out before the early return, so that nothing is left over for the next string.
    std::string value = std::move(text_);
    text_ = std::string();
    if (header_ == kNoHeader || std::exchange(dropping_, false)) return;
    if (!isValidUtf8(value)) value = sanitizeUtf8(value);
    auto& [name, stored] = email_.headers[header_];
    // Checked after the repair, in the form to be stored. A refused value leaves the earlier one,
    // or the empty string a new header began with.
    if (admitted(checkHeaderValue(name, value))) stored = std::move(value);
  }

  Result<> admitListElement() {
    if (field_->field == Field::ReplyTo) return bounds_.admitReplyTo();
    return bounds_.admitRecipient();
  }

  void boolean(bool value) {
    if (context() == Context::EmailObject && field_ && field_->kind == FieldKind::Bool) {
      setBool(email_, field_->field, value);
    } else {
      wrongKind("bool");
    }
  }

  // Only the start of a number is kept, as much as an error text quotes: a
  // body may hold one of many megabytes.
  void numberPiece(std::string_view s) {
    // Looks at the whole piece, since a fraction or exponent may come after the part that is kept.
    if (s.find_first_of(".eE") != std::string_view::npos) numberIsInteger_ = false;
    if (number_.size() <= kQuotedValueBytes) {
      // The test above keeps this subtraction from wrapping. The one byte beyond the quoted length
      // shows that the number went on.
      number_.append(s.substr(0, kQuotedValueBytes + 1 - number_.size()));
    }
  }

  void number(std::optional<std::int64_t> v) {
    const bool isInteger =
        context() == Context::EmailObject && field_ && field_->kind == FieldKind::Integer;
    // 587 is stored; 25.0 and 1e2 are refused for their spelling, though their values are whole.
    if (isInteger && v && numberIsInteger_) {
      setInteger(email_, field_->field, *v);
    } else {
      wrongKind("number " + cutValue(number_));
    }
    number_.clear();
    numberIsInteger_ = true;
  }

  void null() {
    switch (context()) {
      case Context::EmailObject:
        if (field_) clearField(email_, field_->field);
        break;
      case Context::List:
        // A null in a list becomes an empty string and counts towards the bound like any other
        // element.
        if (admitted(admitListElement())) recipients(email_, field_->field).emplace_back();
        break;
      case Context::AttachmentsObject:
        if (attachment_) *attachment_ = DecodedAttachment{};
        break;
      case Context::HeadersObject:  // as if the header had not been given
        if (header_ != kNoHeader) {
          // Later headers move down one place; valueDone() then resets header_, so the old index
          // is not used again.
          email_.headers.erase(email_.headers.begin() + static_cast<std::ptrdiff_t>(header_));
        }
        break;
      default: break;
    }
  }

  // Past a bound nothing more is stored; the reading goes on for syntax errors.
  bool admitted(Result<> admission) {
    if (admission) return true;
    if (!recordError) recordError = std::move(admission.error().text);
    return false;
  }

  Email& email_;
  JsonSyntaxErrors& syntax_;
  std::vector<Context> frames_;
  const FieldInfo* field_ = nullptr;
  DecodedAttachment* attachment_ = nullptr;
  bool inlineParts_ = false;  // the parts object is "inline", not "attachments"
  static constexpr size_t kNoHeader = size_t(-1);
  size_t header_ = kNoHeader;  // the current header's place in the record
  std::string key_;
  std::string text_;
  std::string number_;           // its first bytes, one past what is quoted
  bool numberIsInteger_ = true;  // no fraction or exponent so far
  bool inString_ = false;
  bool dropping_ = false;     // the current string is past a bound
  bool droppingKey_ = false;  // so is the current key
  RequestBounds bounds_;
  AttachmentDecoder attachmentDecoder_;
};

json::parse_options readerOptions() {
  json::parse_options opts;
  // Applies within ignored keys too, and so limits how far frames_ can grow. Boost.JSON's own
  // default is 32.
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
  std::string scratch;    // a piece that the rewriter changed
  bool sawValue = false;  // any byte other than white space
  std::optional<std::string> syntaxError;

  void parse(std::string_view text, bool more) {
    if (settled()) return;
    error_code ec;
    size_t used = parser.write_some(more, text.data(), text.size(), ec);
    // While more is to come, an incomplete document is no error; on the last call it is.
    if (ec && !(more && ec == json::error::incomplete)) {
      syntaxError = syntax.describe(ec, text, used, rewriter.badEscape());
    }
    syntax.pieceRead(text);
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
  impl_->parse(impl_->rewriter.rewritten(piece, impl_->scratch), true);
}

bool EmailReader::settled() const { return impl_->settled(); }

// A failure may leave the record partly filled.
Result<> EmailReader::finish() {
  if (!impl_->settled()) {
    // An empty body, or one of white space alone, never held a value.
    if (!impl_->sawValue) return Error{"EOF"};
    impl_->scratch.clear();
    impl_->rewriter.flush(impl_->scratch);
    // Hands over what the rewriter still held back and tells the parser that the input is over.
    // Only now can a truncated body be refused, or a bare number at the top be known to have
    // ended.
    impl_->parse(impl_->scratch, false);
  }
  // Syntax comes first even if the record failed earlier: {"to":5,} reports the stray comma's
  // error, not the number.
  if (impl_->syntaxError) return Error{*impl_->syntaxError};
  if (auto& kind = impl_->parser.handler().recordError) return Error{*kind};
  return {};
}

}  // namespace ferrypost
