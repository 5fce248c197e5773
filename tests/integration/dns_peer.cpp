/*
 * Runs a small DNS server on the loopback address that answers address queries from a script, over
 * UDP and TCP on one port. The constructor binds both sockets, queues the first receive and
 * accept, and then starts the thread that runs the handlers; the destructor stops and joins it.
 * Both transports pass their queries to answer(), which notes the name asked and builds the reply.
 * The list of names is shared with the calling thread and guarded by the mutex.
 */
#include "dns_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

namespace ferrypost::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code beside the byte count instead of throwing, so a
// closed connection simply ends the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr unsigned char kServerFailure = 2;
constexpr unsigned char kNoSuchName = 3;

// High byte first, the order DNS uses: 300 becomes 0x01 0x2c.
void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// The casts keep bytes from 0x80 up from turning negative. The caller makes sure that at + 1 lies
// inside the text.
unsigned get16(const std::string& in, size_t at) {
  return static_cast<unsigned char>(in[at]) << 8 | static_cast<unsigned char>(in[at + 1]);
}

}  // namespace

DnsPeer::DnsPeer(DnsScript script) : script_(std::move(script)), socket_(ioc_), acceptor_(ioc_) {
  // The same port for UDP and TCP: a free UDP port may be taken for TCP, so
  // try again with another.
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Assigning a new UDP socket closes the last one and picks another free port. After 21 failed
  // tries the error is thrown.
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code ec;
    socket_ = udp::socket(ioc_, udp::endpoint(loopback, 0));
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(loopback, socket_.local_endpoint().port()), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    acceptor_.close();
    if (attempt == 20) throw boost::system::system_error(ec);
  }
  // Queued before the thread starts: run() returns at once when it finds no work.
  receive();
  accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

DnsPeer::~DnsPeer() {
  ioc_.stop();
  thread_.join();
}

std::string DnsPeer::server() const {
  return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
}

std::vector<std::string> DnsPeer::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void DnsPeer::receive() {
  buffer_.assign(1500, '\0');
  // buffer_ and sender_ serve one datagram at a time, so the next receive starts only after the
  // reply has been sent.
  socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](error_code ec, size_t n) {
    if (ec) return;
    std::string reply = answer(buffer_.substr(0, n), false);
    if (!script_.silent && !reply.empty()) socket_.send_to(asio::buffer(reply), sender_, 0, ec);
    receive();
  });
}

void DnsPeer::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    accept();
  });
}

// Queries and replies over TCP, each after its length in two bytes.
asio::awaitable<void> DnsPeer::serve(tcp::socket socket) {
  for (;;) {
    unsigned char length[2];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), kTuple);
    if (ec) co_return;
    // The two length bytes, high one first: 0x01 0x2c makes room for 300 bytes.
    std::string query(length[0] << 8 | length[1], '\0');
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(query), kTuple);
    if (ec) co_return;
    std::string reply = answer(query, true);
    if (script_.silent || reply.empty()) continue;
    std::string framed;
    put16(framed, static_cast<unsigned>(reply.size()));
    framed += reply;
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(framed), kTuple);
    if (ec) co_return;
  }
}

// The reply to one query of one question: the question again, then the
// records of its type.
std::string DnsPeer::answer(const std::string& query, bool overTcp) {
  // The header takes 12 bytes, with the number of questions at offset 4.
  if (query.size() < 12 || get16(query, 4) != 1) return {};
  std::string name;
  size_t at = 12;
  // Each label follows its length byte, and a zero byte ends the name. Names are joined with dots
  // in lower case, so the script's names have to be written that way, without a final dot.
  while (at < query.size() && query[at] != 0) {
    size_t length = static_cast<unsigned char>(query[at]);
    if (at + 1 + length >= query.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (char c : query.substr(at + 1, length)) name.push_back(static_cast<char>(std::tolower(c)));
    at += 1 + length;
  }
  // Past the zero byte, the type and the class: for "a.test" the labels take 7 bytes, so at is 19
  // and the question ends at 24.
  const size_t questionEnd = at + 5;
  if (questionEnd > query.size()) return {};
  const unsigned type = get16(query, at + 1);
  {
    std::lock_guard lock(mutex_);
    // Noted before the reply is built, so a silent peer still shows what it was asked.
    questions_.push_back(name);
  }

  std::vector<std::string> records;
  unsigned char code = 0;
  // A known name without an address of the type asked gets code 0 and no records, not "no such
  // name".
  if (auto found = script_.addresses.find(name); found != script_.addresses.end()) {
    for (const std::string& text : found->second) {
      asio::ip::address address = asio::ip::make_address(text);
      if (address.is_v4() && type == kTypeA) {
        auto bytes = address.to_v4().to_bytes();
        records.emplace_back(bytes.begin(), bytes.end());
      } else if (address.is_v6() && type == kTypeAaaa) {
        auto bytes = address.to_v6().to_bytes();
        records.emplace_back(bytes.begin(), bytes.end());
      }
    }
  } else {
    code = script_.failing.contains(name) ? kServerFailure : kNoSuchName;
  }

  // Only UDP replies are cut short, so asking again over TCP gets the records.
  const bool truncated = script_.truncated && !overTcp;
  if (truncated) records.clear();
  std::string reply = query.substr(0, 2);
  // A reply, authoritative, perhaps truncated, recursion desired as asked, and available.
  reply.push_back(static_cast<char>(0x84 | (truncated ? 0x02 : 0) | (query[2] & 0x01)));
  reply.push_back(static_cast<char>(0x80 | code));
  put16(reply, 1);
  put16(reply, static_cast<unsigned>(records.size()));
  put16(reply, 0);
  put16(reply, 0);
  // Copied as it came, so the letter case of the query is kept.
  reply.append(query, 12, questionEnd - 12);
  for (const std::string& data : records) {
    // The two top bits mark a pointer; the rest is 12, where the question starts.
    put16(reply, 0xc00c);  // the name, by pointer to the question
    put16(reply, type);
    put16(reply, 1);  // class IN
    put16(reply, 0);
    put16(reply, 60);  // time to live
    put16(reply, static_cast<unsigned>(data.size()));
    reply += data;
  }
  return reply;
}

}  // namespace ferrypost::testing
