// Reads one mail request as JSON on standard input and writes the message the
// service would send, so an independent reader can check it.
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

int main() {
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  json::object request = json::parse(input).as_object();
  std::string from(request.at("from").as_string());
  std::vector<std::string> to = texts(request.at("to"));
  std::vector<std::string> cc = texts(request.at("cc"));
  std::vector<std::string> bcc = texts(request.at("bcc"));
  std::string subject(request.at("subject").as_string());
  std::string message(request.at("message").as_string());
  realAttachments ra;
  for (const auto& [name, content] : request.at("attachments").as_object()) {
    // Contents come as lists of byte values, so any bytes can be given.
    std::string bytes;
    for (const auto& b : content.as_array()) bytes.push_back(static_cast<char>(b.as_int64()));
    ra[std::string(name)].append(bytes);
  }

  Message m = composeMessage(from, to, cc, bcc, subject, message, ra);
  MessageWriter writer(m);
  if (auto failed = writer.start()) {
    std::cerr << failed->text << "\n";
    return 1;
  }
  for (auto piece = writer.next(); !piece.empty(); piece = writer.next()) std::cout << piece;
  return 0;
}
