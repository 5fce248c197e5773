// The operations listener's connections: a header under the main port's limits, then a page.
#include "http/ops_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>

#include "base/awaitable_tuple.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/http_stream.h"
#include "http/listener.h"
#include "http/request_parser.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a false positive that comes and goes with inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrypost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The content type last, so that a page that names none keeps the default.
struct Page {
  http::status status = http::status::ok;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

Page answer(const RequestParser& parser, const OpsPages& pages) {
  if (parser.method() != http::verb::get) return {http::status::method_not_allowed, "only GET\n"};
  const std::string_view target = parser.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/metrics") {
    return {http::status::ok, pages.metrics ? pages.metrics() : metrics::render("unknown"),
            "text/plain; version=0.0.4; charset=utf-8"};
  }
  if (path == "/healthz") return {http::status::ok, "ok\n"};
  if (path == "/readyz") {
    if (pages.ready()) return {http::status::ok, "ready\n"};
    return {http::status::service_unavailable, "stopping\n"};
  }
  return {http::status::not_found, "not found\n"};
}

asio::awaitable<void> serveOps(beast::tcp_stream& stream, const OpsPages& pages,
                               const HttpLimits& limits) {
  beast::flat_buffer buffer(kHeaderLimit);
  for (;;) {
    // The main port's parser: it keeps no field, where Beast's own throws at
    // one over 64 KiB from inside the read, past this coroutine. No body is read.
    RequestParser parser(kHeaderLimit, std::numeric_limits<std::uint64_t>::max());
    // The time to wait for a request and read its header: the longer of the main
    // port's two, so that a scraper's kept connection outlives its interval.
    stream.expires_after(std::max(limits.idle, limits.header));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::eof && ec != asio::error::connection_reset) {
        http::response<http::empty_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.content_length(0);
        stream.expires_after(limits.progress);
        co_await http::async_write(stream, bad, kTuple);
      }
      co_return;
    }
    // A body is never read: a request that has one ends its connection.
    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    Page page =
        hasBody ? Page{http::status::bad_request, "no body allowed\n"} : answer(parser, pages);
    http::response<http::string_body> res{page.status, parser.version()};
    res.set(http::field::content_type, page.contentType);
    if (page.status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
    res.body() = std::move(page.body);
    res.keep_alive(parser.keepAlive() && !hasBody);
    res.prepare_payload();
    stream.expires_after(limits.progress);
    auto [written, size] = co_await http::async_write(stream, res, kTuple);
    if (written || !res.keep_alive()) co_return;
  }
}

// Parameters, not a lambda's captures: the frame outlives the lambda.
asio::awaitable<void> serveConnection(tcp::socket socket, const OpsPages& pages,
                                      const HttpLimits& limits, std::shared_ptr<std::size_t> open) {
  {
    beast::tcp_stream stream(std::move(socket));
    try {
      co_await serveOps(stream, pages, limits);
    } catch (const std::exception& e) {
      logLine(std::string("operations connection ended by an error: ") + e.what());
    }
  }
  --*open;
}

asio::awaitable<void> acceptOps(tcp::acceptor& acceptor, const OpsPages& pages,
                                const HttpLimits& limits) {
  auto open = std::make_shared<std::size_t>(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: a pause instead of a busy loop.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (*open >= kOpsConnections) continue;  // the socket closes here
    ++*open;
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), pages, limits, open),
                   asio::detached);
  }
}

}  // namespace

Result<tcp::endpoint> parseOpsAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"want host:port"};
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  if (portText.empty() || portText.size() > 5) return Error{"bad port"};
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error{"bad port"};
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return Error{"bad port"};
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error{"an IPv6 address goes in brackets"};
  }
  error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Error{"not an IP address"};
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Result<> openOpsListener(tcp::acceptor& acceptor, const tcp::endpoint& where) {
  // ":port" (IPv6's unspecified address) means every address, IPv4 ones too.
  const bool everyAddress = where.address().is_unspecified() && where.protocol() == tcp::v6();
  return openListener(acceptor, everyAddress ? "" : where.address().to_string(), where.port());
}

void spawnOpsServer(tcp::acceptor& acceptor, const OpsPages& pages, const HttpLimits& limits) {
  asio::co_spawn(acceptor.get_executor(), acceptOps(acceptor, pages, limits), asio::detached);
}

}  // namespace ferrypost
