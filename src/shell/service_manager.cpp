// The descriptor-passing and readiness protocols of systemd, as its documentation gives them.
#include "shell/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

namespace ferrypost {
namespace {

constexpr int kFirstPassedDescriptor = 3;

// A decimal number with nothing around it, as systemd writes it.
std::optional<long> wholeNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Result<std::optional<int>> takeListeningSocket() {
  const std::optional<long> pid = wholeNumber(std::getenv("LISTEN_PID"));
  const std::optional<long> count = wholeNumber(std::getenv("LISTEN_FDS"));
  // Inherited from a parent that was itself activated: not ours.
  if (!pid || !count || *pid != static_cast<long>(::getpid())) return std::optional<int>{};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (*count == 0) return std::optional<int>{};
  if (*count != 1) {
    return Error{"systemd passed " + std::to_string(*count) + " sockets; one is served"};
  }
  const int fd = kFirstPassedDescriptor;
  int listening = 0;
  int type = 0;
  sockaddr_storage address{};
  socklen_t size = sizeof listening;
  const bool isListener =
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
  size = sizeof type;
  const bool isStream =
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
  size = sizeof address;
  const bool isInternet = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                          (address.ss_family == AF_INET || address.ss_family == AF_INET6);
  if (!isListener || !isStream || !isInternet) {
    return Error{"the socket systemd passed is not a listening TCP socket"};
  }
  // Connections and SMTP helpers started later must not hold the listener open.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::optional<int>{fd};
}

void notifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  static std::atomic<bool> failedBefore{false};
  auto fail = [](const std::string& why) {
    if (!failedBefore.exchange(true)) logLine("systemd notification failed: " + why);
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // An absolute path, or "@name" for the abstract namespace (a leading zero byte).
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
    return fail("NOTIFY_SOCKET is not a socket path");
  }
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // Never waits: a receiver that stops reading must not hold up serving or a stop.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), size);
  const int error = errno;
  ::close(fd);
  if (sent < 0) fail(std::strerror(error));
}

}  // namespace ferrypost
