// Reads one mail request as JSON on standard input and writes the message the
// service would send, so an independent reader can check it. With
// "--dkim DOMAIN SELECTOR KEYFILE" the message is signed as the service signs it.
// "text", "replyto", "headers" and "inline" may be given too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <iostream>
#include <iterator>

#include "delivery/mail/message_writer.h"
#include "delivery/send_email.h"

namespace json = boost::json;
using namespace ferrypost;

namespace {

std::vector<std::string> texts(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  DkimSigner signer;
  if (argc == 5 && std::string_view(argv[1]) == "--dkim") {
    auto key = DkimKey::load(argv[4]);
    if (!key) {
      std::cerr << key.error().text << "\n";
      return 2;
    }
    signer = {argv[2], argv[3], std::move(*key)};
  }
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  json::object request = json::parse(input).as_object();
  DeliveryRequest mail;
  mail.from = request.at("from").as_string();
  mail.to = texts(request.at("to"));
  mail.cc = texts(request.at("cc"));
  mail.bcc = texts(request.at("bcc"));
  mail.subject = request.at("subject").as_string();
  mail.html = request.at("message").as_string();
  // Contents come as lists of byte values, so any bytes can be given.
  auto parts = [](const json::value& v, Attachments& into) {
    for (const auto& [name, content] : v.as_object()) {
      std::string bytes;
      for (const auto& b : content.as_array()) bytes.push_back(static_cast<char>(b.as_int64()));
      into[std::string(name)].append(bytes);
    }
  };
  parts(request.at("attachments"), mail.attachments);
  // The optional fields, as the service takes them once checked.
  if (auto* v = request.if_contains("text")) mail.text = v->as_string();
  if (auto* v = request.if_contains("replyto")) mail.replyTo = texts(*v);
  if (auto* v = request.if_contains("headers")) {
    for (const auto& [name, value] : v->as_object()) {
      mail.headers.emplace_back(std::string(name), std::string(value.as_string()));
    }
  }
  if (auto* v = request.if_contains("inline")) parts(*v, mail.inlines);

  const Message message = composeMessage(mail);
  MessageWriter writer(message);
  if (auto started = writer.start(); !started) {
    std::cerr << started.error().text << "\n";
    return 1;
  }
  if (signer.key) {
    boost::asio::io_context ioc;
    Result<> signed_ = Error{"the signing never finished"};
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          signed_ = co_await signMessage(signer, message, writer);
        },
        boost::asio::detached);
    ioc.run();
    if (!signed_) {
      std::cerr << signed_.error().text << "\n";
      return 1;
    }
  }
  for (auto piece = writer.next(); !piece.empty(); piece = writer.next()) std::cout << piece;
  return 0;
}
