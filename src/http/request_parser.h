#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ferrypost {

// An HTTP request parser that keeps only what the server acts on: method,
// target, version and a few facts from the fields. No field is stored but the
// Idempotency-Key, and only up to its bound, so a field of any size within the
// header limit is parsed and passed over.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(std::uint32_t headerLimit, std::uint64_t bodyLimit);

  boost::beast::http::verb method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  // The first Expect field asks for "100-continue".
  bool expectsContinue() const { return expectsContinue_; }
  // By the first Connection field, as HTTP/1.0 and 1.1 read it.
  bool keepAlive() const;

  // The Idempotency-Key field: absent, one key (repeated the same or not), or
  // not a key (empty, too long, a byte outside 0x21..0x7E, or two that differ).
  enum class KeyField { Absent, Valid, Invalid };
  KeyField keyField() const { return keyField_; }
  // With KeyField::Valid.
  std::string_view idempotencyKey() const { return key_; }
  static constexpr std::size_t kKeyLimit = 255;

  // The body bytes the last put() passed; they point into its buffer.
  std::string_view takeBody() { return std::exchange(body_, {}); }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string target_;
  unsigned version_ = 11;
  bool sawExpect_ = false;
  bool expectsContinue_ = false;
  bool sawConnection_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool sawTransferEncoding_ = false;
  KeyField keyField_ = KeyField::Absent;
  std::string key_;
  std::string_view body_;
};

}  // namespace ferrypost
