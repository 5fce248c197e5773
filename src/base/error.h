#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace ferrypost {

// Where in a delivery's dialogue a failure happened, for the retry rule, logs
// and metrics. None: outside the dialogue (a request, an address, a file).
// Transfer is the message itself and the reply to its end.
enum class Stage : std::uint8_t {
  None,
  Lookup,
  Connect,
  Tls,
  Greeting,
  Hello,
  Auth,
  Mail,
  Rcpt,
  Data,
  Transfer,
};

// A failure carried as a value: its text is what callers and the log see, and
// the rest classifies it without reading the text.
// `lost` marks a connection that is gone (closed by the peer, reset, or past
// its deadline). `replyCode` is the server's, when its reply was the failure.
// `abandoned` marks a delivery given up, before its final dot, because its
// caller left: nothing was sent.
struct Error {
  std::string text;
  bool lost = false;
  Stage stage = Stage::None;
  int replyCode = 0;
  bool abandoned = false;

  // A 4xx reply: the server may accept the same later.
  bool temporary() const { return replyCode >= 400 && replyCode < 500; }
  // A 5xx reply: the server will refuse the same again.
  bool permanent() const { return replyCode >= 500 && replyCode < 600; }
};

// What every operation that can fail returns: its value, or the Error.
// A string value is returned with `boost::system::in_place_value`: an Error
// can be made from a string too.
template <class T = void>
using Result = boost::system::result<T, Error>;

}  // namespace ferrypost
