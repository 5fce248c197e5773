#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrypost::testing {

// How the DNS peer answers.
struct DnsScript {
  bool silent = false;  // read every query and answer none
  // A and AAAA records by name, in answer order ("127.0.0.1", "::1").
  std::map<std::string, std::vector<std::string>> addresses;
  std::set<std::string> failing;  // answered with SERVFAIL; any other name with NXDOMAIN
  bool truncated = false;         // UDP replies only say so; the whole answer comes over TCP
};

// A DNS server on real loopback UDP and TCP sockets of one port, on its own
// thread. It records the name of every query it receives.
class DnsPeer {
 public:
  explicit DnsPeer(DnsScript script);
  ~DnsPeer();

  // "127.0.0.1:port", for DeliverySettings::nameServers.
  std::string server() const;
  std::vector<std::string> questions() const;

 private:
  void receive();
  void accept();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  std::string answer(const std::string& query, bool overTcp);

  DnsScript script_;
  boost::asio::io_context ioc_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::endpoint sender_;
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace ferrypost::testing
