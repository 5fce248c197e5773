#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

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

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  // Trailer fields arrive here too; none of them changes how the request is served.
  if (is_header_done()) return;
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
