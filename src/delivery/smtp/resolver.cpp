/*
 * Turns a host and port into endpoints by running c-ares inside an Asio coroutine. resolve()
 * answers IP literals at once and gives other names to a Lookup, whose run() starts the query and
 * then sleeps on a timer. c-ares reports its sockets to the lookup, which waits on them through
 * the reactor and hands readiness back; each such step cancels the timer, so that run() looks for
 * a result again. The first result set stays, be it endpoints, an error or the deadline. The state
 * has no lock, so the executor must not run two handlers at once.
 */
#include "delivery/smtp/resolver.h"
#include "base/awaitable_tuple.h"

#include <ares.h>
#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "delivery/smtp/server_address.h"

namespace ferrypost::smtp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The texts getaddrinfo gave for the same outcomes, so callers read what they read before.
std::string reasonFor(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME: return error_code(asio::error::host_not_found).message();
    case ARES_ESERVFAIL:
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED: return error_code(asio::error::host_not_found_try_again).message();
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EREFUSED:
    case ARES_EBADRESP: return error_code(asio::error::no_recovery).message();
    default: return ares_strerror(status);
  }
}

// Once per process, before the first channel.
void initLibrary() {
  // A local static is initialized once even when several threads arrive together; the later ones
  // wait for it.
  static const int once = ares_library_init(ARES_LIB_INIT_ALL);
  (void)once;  // a failure shows again in ares_init_options
}

// A socket of c-ares, watched by the reactor without taking it over.
struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}

  asio::posix::stream_descriptor descriptor;
  bool read = false;  // what c-ares waits for
  bool write = false;
  // At most one wait per direction is outstanding: arm() sets these flags and the wait's handler
  // clears them.
  bool readPending = false;
  bool writePending = false;
  // Set when c-ares gives the socket up, so that a handler still queued leaves it alone.
  bool closed = false;
};

// One lookup on a channel of its own: c-ares channels are not safe across
// threads, and this one lives on the executor (a strand in the service) of
// the coroutine that asked.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(asio::any_io_executor executor, std::string host, unsigned short port)
      : executor_(std::move(executor)), wake_(executor_), host_(std::move(host)), port_(port) {}

  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() { destroyChannel(); }

  asio::awaitable<Result<Endpoints>> run(Clock::time_point deadline,
                                         const std::string& nameServers) {
    if (auto failed = openChannel(nameServers)) co_return failure(reasonFor(*failed));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Answers from /etc/hosts arrive before this returns.
    ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &Lookup::onAddresses, this);
    while (!result_) {
      const auto now = Clock::now();
      if (now >= deadline) {
        // Must be set before destroyChannel(), which makes c-ares call onAddresses() for the
        // unfinished query: that call finds a result and leaves it.
        result_ = Error{"i/o timeout"};
        break;
      }
      // Sleeps until the nearer of the two times. With 5 s left and a retry due in 2 s it wakes
      // after 2 s, lets c-ares retry and computes the delay afresh.
      wake_.expires_at(std::min(deadline, now + retryDelay()));
      // Woken early by socket activity, which cancels the wait.
      auto [ec] = co_await wake_.async_wait(kTuple);
      if (!ec) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own time-outs
    }
    destroyChannel();
    co_return std::move(*result_);
  }

 private:
  std::optional<int> openChannel(const std::string& nameServers) {
    initLibrary();
    ares_options options{};
    options.sock_state_cb = &Lookup::onSocketState;
    options.sock_state_cb_data = this;
    ares_channel channel = nullptr;
    int status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) return status;
    // Stored before the servers are set, so that the destructor still frees the channel when that
    // step fails.
    channel_ = channel;
    if (!nameServers.empty()) {
      status = ares_set_servers_ports_csv(channel_, nameServers.c_str());
      if (status != ARES_SUCCESS) return status;
    }
    return std::nullopt;
  }

  // Does nothing the second time, when the destructor follows a finished run(). The socket
  // callbacks it sets off only drop watches and arm nothing, so shared_from_this() is not needed
  // while the object is being destroyed.
  void destroyChannel() {
    if (!channel_) return;
    ares_destroy(channel_);  // closes the sockets, which releases their watches
    channel_ = nullptr;
  }

  // Until c-ares's next retry, or a while when nothing waits for one.
  Clock::duration retryDelay() {
    timeval tv{};
    // The hour never outlasts the lookup, since run() cuts the sleep to the deadline.
    if (!ares_timeout(channel_, nullptr, &tv)) return std::chrono::hours(1);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  }

  static void onAddresses(void* arg, int status, int, ares_addrinfo* info) noexcept {
    // Frees the list on every way out, the early return included; endpointsOf() has copied the
    // addresses by then.
    std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(info, &ares_freeaddrinfo);
    auto* self = static_cast<Lookup*>(arg);
    if (self->result_) return;
    // Nothing may unwind through c-ares's frames.
    try {
      self->result_ = self->endpointsOf(status, info);
    } catch (const std::exception& e) {
      self->result_ = self->failure(e.what());
    }
  }

  Error failure(std::string_view reason) const {
    return Error{"lookup " + host_ + ": " + std::string(reason)};
  }

  // Keeps the order c-ares gave. The port comes from the lookup, as the query named no service. A
  // success without a single IPv4 or IPv6 address counts as host not found.
  Result<Endpoints> endpointsOf(int status, const ares_addrinfo* info) const {
    if (status != ARES_SUCCESS) return failure(reasonFor(status));
    Endpoints endpoints;
    for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
      if (node->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        endpoints.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port_);
      } else if (node->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port_);
      }
    }
    if (endpoints.empty()) return failure(reasonFor(ARES_ENODATA));
    return endpoints;
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto* self = static_cast<Lookup*>(data);
    try {
      self->watch(fd, readable != 0, writable != 0);
    } catch (const std::exception& e) {
      // The exception becomes the result, and cancelling the timer lets run() return it now
      // instead of at the next retry.
      if (!self->result_) self->result_ = self->failure(e.what());
      self->wake_.cancel();
    }
  }

  void watch(int fd, bool read, bool write) {
    if (!read && !write) {
      // c-ares closes the socket itself right after this.
      auto it = watches_.find(fd);
      if (it == watches_.end()) return;
      it->second->closed = true;
      // Gives the descriptor back without closing it and ends its waits with an error. Otherwise
      // the Watch would close the same number again on destruction, when it might already belong
      // to another socket.
      it->second->descriptor.release();
      watches_.erase(it);
      return;
    }
    std::shared_ptr<Watch>& w = watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(executor_);
      error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) throw boost::system::system_error(ec);
    }
    w->read = read;
    w->write = write;
    arm(w);
  }

  // A wait fires once, so ready() comes back here after each event. The pending flags keep a
  // repeated report from c-ares from starting a second wait. Each handler holds the lookup and the
  // watch, so both outlive the map entry and run() itself until it has fired.
  void arm(const std::shared_ptr<Watch>& w) {
    using Wait = asio::posix::descriptor_base::wait_type;
    if (w->read && !w->readPending) {
      w->readPending = true;
      w->descriptor.async_wait(Wait::wait_read, [self = shared_from_this(), w](error_code ec) {
        w->readPending = false;
        self->ready(w, true, ec);
      });
    }
    if (w->write && !w->writePending) {
      w->writePending = true;
      w->descriptor.async_wait(Wait::wait_write, [self = shared_from_this(), w](error_code ec) {
        w->writePending = false;
        self->ready(w, false, ec);
      });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, bool readable, const error_code& ec) {
    if (ec || w->closed || !channel_) return;
    const int fd = w->descriptor.native_handle();
    // Only the direction that fired is passed on. The call may re-enter onAddresses() and
    // onSocketState(), and so close this very watch, hence the check of closed after it.
    ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : fd);
    if (!w->closed) arm(w);
    wake_.cancel();
  }

  asio::any_io_executor executor_;
  // Built from executor_, so it must stay declared after it.
  asio::steady_timer wake_;
  std::string host_;
  unsigned short port_;
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
  std::optional<Result<Endpoints>> result_;
};

}  // namespace

asio::awaitable<Result<Endpoints>> resolve(const std::string& host, unsigned short port,
                                           Clock::time_point deadline,
                                           const std::string& nameServers) {
  // The C interfaces below would read such a name only up to the NUL.
  if (host.find('\0') != std::string::npos) {
    co_return Error{"lookup " + host + ": " + reasonFor(ARES_ENOTFOUND)};
  }
  if (auto address = parseIpLiteral(host)) co_return Endpoints{tcp::endpoint(*address, port)};
  // Has to be owned by a shared_ptr, because arm() calls shared_from_this(). This one also keeps
  // the lookup alive during run(), while c-ares holds only a raw pointer to it.
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, host, port);
  co_return co_await lookup->run(deadline, nameServers);
}

}  // namespace ferrypost::smtp
