#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrypost::testing {

// How the peer answers on one connection.
struct PeerScript {
  std::string greeting = "220 peer ready";
  bool implicitTls = false;
  std::string ehlo = "250-peer\r\n250 HELP";  // the whole reply; "5.." refuses
  std::string ehloAfterTls;                   // when set, the reply once TLS is on
  std::string helo = "250 peer";
  // Replies by whole command line first, then by its first word ("MAIL").
  std::map<std::string, std::string> replies;
  // Faults instead of a reply, by command word. For stalls, resets and floods
  // "" names the greeting; "." names the end of the data everywhere.
  std::set<std::string> closeOn;  // close; "" closes on a line inside AUTH's exchange
  std::set<std::string> stallOn;  // stop answering
  std::set<std::string> resetOn;  // abort the connection (TCP reset)
  std::set<std::string> floodOn;  // a multi-line reply that never ends
  std::vector<std::string> authReplies = {"235 ok"};  // to AUTH and each line after it
  std::string sentBeforeTls;  // plaintext sent right after the 220 to STARTTLS
  // While the message flows: bytes a second the peer reads (0: as fast as it
  // can), and how many it reads before it stops reading altogether. Either one,
  // or a stray line in the data, shrinks the peer's receive buffer, so that
  // the kernel does not hide the pace.
  size_t dataReadRate = 0;
  size_t dataReadLimit = SIZE_MAX;
  // Replies no command asked for. By command word: a line sent right after the
  // reply, in a write (a TLS record) of its own but the same TCP segment.
  std::map<std::string, std::string> strayAfter;
  // A line sent once this many bytes of the message's data are read; the peer
  // then reads nothing for a moment, so that the line lands before more data.
  std::string strayInData;
  size_t strayInDataAfter = 0;
  // For connections that carry several transactions: the faults above
  // (closeOn, stallOn, resetOn, floodOn) hold off until this many messages
  // have been accepted on the connection.
  size_t faultsAfterMessages = 0;
  // Once a message is accepted: this long (0: never) without reading, then
  // `idleLine` (none when empty), then the connection closes.
  std::chrono::milliseconds idleClose{0};
  std::string idleLine;

  bool pacesData() const {
    return dataReadRate != 0 || dataReadLimit != SIZE_MAX || !strayInData.empty();
  }
};

// A scriptable SMTP server on a real loopback socket, on its own thread. It
// records every line it receives, per connection, and the data of each message.
class SmtpPeer {
 public:
  // Connection i follows scripts[i], the last script for any later one.
  explicit SmtpPeer(std::vector<PeerScript> scripts, std::string certName = "server",
                    const std::string& address = "127.0.0.1");

  // After this many connections the peer stops listening.
  void acceptAtMost(size_t connections) { acceptLimit_ = connections; }
  // The server's TLS settings (versions, certificate, sessions): change them
  // only while no handshake is under way.
  boost::asio::ssl::context& tlsContext() { return tls_; }
  ~SmtpPeer();

  unsigned short port() const { return port_; }
  // Stops listening: later connections are refused.
  void stopListening();

  std::vector<std::vector<std::string>> transcripts() const;
  // The bytes of each read outside the message data, per connection: commands
  // that left in one write arrive in one read, as on a wire of one segment.
  std::vector<std::vector<std::string>> reads() const;
  // A client may close before the peer's thread has seen the connection: wait
  // (briefly) until it has accepted this many.
  void waitForConnections(size_t count) const;
  std::vector<std::string> messages() const;
  // The server name each TLS client asked for ("" without one), in handshake order.
  std::vector<std::string> serverNames() const;
  // Bytes of message data read so far, on every connection together.
  size_t dataBytesRead() const { return dataBytes_; }
  // Ends of data (the final dot) read so far, on every connection, whatever
  // the reply: a message sent twice counts twice.
  size_t endsOfData() const { return dataEnds_; }

  // The folder of the test certificates (made once per process).
  static const std::string& certificateFolder();

 private:
  struct Session;
  void accept();

  std::vector<PeerScript> scripts_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<size_t> acceptLimit_{SIZE_MAX};
  std::atomic<size_t> dataBytes_{0};
  std::atomic<size_t> dataEnds_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> transcripts_;
  std::vector<std::vector<std::string>> reads_;
  std::vector<std::string> messages_;
  std::vector<std::string> serverNames_;
  std::thread thread_;
};

}  // namespace ferrypost::testing
