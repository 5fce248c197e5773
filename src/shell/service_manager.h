// systemd's two small protocols: the listening socket it hands over, and the state we tell it.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

// The listening socket systemd passed (LISTEN_FDS and LISTEN_PID, the descriptor at 3), or
// none when the variables are absent or meant for another process. More than one socket, or
// a descriptor that is not a listening TCP socket, is an error. The variables are removed so
// that nothing started later takes them for its own. Call before any thread starts.
Result<std::optional<int>> takeListeningSocket();

// Sends `state` ("READY=1", "STOPPING=1") to the socket named by NOTIFY_SOCKET; does
// nothing when it is unset. A failure is logged once and otherwise ignored: the service
// serves the same either way.
void notifyServiceManager(std::string_view state);

}  // namespace ferrypost
