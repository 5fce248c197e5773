#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace ferrypost {

// A failure carried as a value: its text is what callers and the log see.
// `lost` marks a connection that is gone (closed by the peer, reset, or past
// its deadline); only such a failure allows a retry on a fresh one.
struct Error {
  std::string text;
  bool lost = false;
};

// What every operation that can fail returns: its value, or the Error.
// A string value is returned with `boost::system::in_place_value`: an Error
// can be made from a string too.
template <class T = void>
using Result = boost::system::result<T, Error>;

}  // namespace ferrypost
