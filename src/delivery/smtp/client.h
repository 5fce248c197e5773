#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "delivery/mail/message.h"
#include "delivery/mail/message_writer.h"
#include "delivery/smtp/auth.h"

namespace ferrypost::smtp {

// The settings of one delivery.
struct DeliverySettings {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  bool implicitTls = false;
  std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(10);
  bool retry = true;
  int maxFreshConnections = 3;  // for a MAIL step that lost its connection
  std::string helloName = "localhost";
  Mechanism mechanism = Mechanism::None;  // chosen from the server's offer
  std::string nameServers;  // "ip:port,..." for name lookups; empty: the system's
};

// Opens a connection, sends the one message and closes. No error means the
// server accepted the message.
boost::asio::awaitable<Outcome> deliver(const Message& message, DeliverySettings settings,
                                        WriterSeams seams = {});

}  // namespace ferrypost::smtp
