// The completion token coroutines await I/O with.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrypost {

// Errors come back as values in a tuple, never thrown: every I/O failure is
// handled where it happens.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace ferrypost
