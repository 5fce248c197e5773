#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "delivery/send_email.h"

namespace ferrypost::testing {

// Where a test delivery goes and how it talks there.
struct DeliverySetup {
  SmtpServer server;
  smtp::ClientOptions options;
};

// The completion of a spawned test coroutine: an exception that escaped it is
// thrown again from run(), so it fails the test instead of passing for success.
inline void rethrow(std::exception_ptr escaped) {
  if (escaped) std::rethrow_exception(escaped);
}

// Delivers the message once on an io_context of its own.
inline Result<> runDelivery(const Message& message, const DeliverySetup& setup,
                            WriterSeams seams = {}) {
  boost::asio::io_context ioc;
  Result<> result = Error{"the delivery never finished"};
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await deliverMessage(message, setup.server, setup.options, seams);
      },
      rethrow);
  ioc.run();
  return result;
}

}  // namespace ferrypost::testing
