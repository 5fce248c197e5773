#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>

namespace ferrypost {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::uint32_t headerLimit, std::uint64_t bodyLimit) {
  header_limit(headerLimit);
  body_limit(bodyLimit);
}

bool RequestParser::keepAlive() const {
  if (version_ < 11) return sawConnection_ && connectionKeepAlive_;
  return !(sawConnection_ && connectionClose_);
}

void RequestParser::on_request_impl(http::verb method, string_view, string_view target, int version,
                                    error_code&) {
  method_ = method;
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

namespace {

// Printable ASCII without the space: a space inside a key is more likely a
// mistake than a choice, and proxies may fold or trim it.
bool isKey(std::string_view value) {
  return !value.empty() && value.size() <= RequestParser::kKeyLimit &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code&) {
  // Trailer fields arrive here too; none of them changes how the request is served.
  if (is_header_done()) return;
  if (boost::beast::iequals(nameText, "idempotency-key")) {
    const std::string_view text(value.data(), value.size());
    if (keyField_ == KeyField::Invalid) return;
    if (!isKey(text) || (keyField_ == KeyField::Valid && text != key_)) {
      keyField_ = KeyField::Invalid;
      key_.clear();
      return;
    }
    keyField_ = KeyField::Valid;
    key_.assign(text);
    return;
  }
  switch (name) {
    case http::field::expect:
      if (!std::exchange(sawExpect_, true)) {
        expectsContinue_ = boost::beast::iequals(value, "100-continue");
      }
      break;
    case http::field::connection:
      if (!std::exchange(sawConnection_, true)) {
        http::token_list tokens{value};
        connectionClose_ = tokens.exists("close");
        connectionKeepAlive_ = tokens.exists("keep-alive");
      }
      break;
    case http::field::transfer_encoding: sawTransferEncoding_ = true; break;
    default: break;
  }
}

// Without chunked as the last coding the body has no known end; reading it as
// empty would take the body for the next request.
void RequestParser::on_header_impl(error_code& ec) {
  if (sawTransferEncoding_ && !chunked()) ec = http::error::bad_transfer_encoding;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (!body_.empty()) {
    ec = http::error::need_buffer;
    return 0;
  }
  body_ = std::string_view(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace ferrypost
