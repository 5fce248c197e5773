// One opened SMTP connection and what it learnt from its server, shared by the client and the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "delivery/smtp/connection.h"

namespace ferrypost::smtp {

// Where a session stands once a transaction has ended, for whoever takes it next.
enum class SessionState {
  Ready,       // no transaction open: the next MAIL may follow
  NeedsReset,  // a transaction failed on a reply: RSET (250) first, or close
  Unknown,     // cut short (mid-data, abandoned, lost): only closing is safe
};

struct Session {
  explicit Session(boost::asio::any_io_executor executor)
      : executor(executor), conn(std::move(executor)) {}

  bool helloFailed() const { return helloOutcome && !*helloOutcome; }

  boost::asio::any_io_executor executor;
  Connection conn;
  std::optional<Result<>> helloOutcome;                        // once said
  std::map<std::string, std::string, std::less<>> extensions;  // from the last EHLO
  SessionState state = SessionState::Ready;
  bool reused = false;           // taken from the pool rather than opened for this delivery
  std::size_t transactions = 0;  // MAIL sequences begun on it
};

}  // namespace ferrypost::smtp
