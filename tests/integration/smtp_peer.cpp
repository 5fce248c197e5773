/*
 * Plays an SMTP server for tests: it accepts connections and answers each by a script that can
 * also inject faults. The constructor queues the first accept and starts one thread, which runs
 * the accept handler and a coroutine per connection. That coroutine greets, reads a line, picks a
 * reply, lets the script replace it with a fault, and sends it; after a 354 to DATA it collects
 * lines up to the lone dot. The test's thread reads the results through getters that copy under
 * mutex_, while the byte and message counters are atomics.
 */
#include "smtp_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace ferrypost::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a client
// that drops the connection is an ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Upper-cases the text before the first space, so "mail FROM:x" gives "MAIL". Without a space,
// find returns npos and the whole line is the word; an empty line gives "".
std::string firstWord(const std::string& line) {
  std::string word = line.substr(0, line.find(' '));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

}  // namespace

// One connection: plain or TLS, a line reader and the script.
struct SmtpPeer::Session {
  Session(tcp::socket s, PeerScript sc, size_t i, std::atomic<size_t>& dataTotal)
      : socket(std::move(s)), script(std::move(sc)), index(i), dataBytes(dataTotal) {}

  tcp::socket socket;
  // Null while the connection is plaintext; send, fill and flood choose their stream by it. It
  // only refers to `socket`, so it must stay declared after it and be destroyed first.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  PeerScript script;
  size_t index;
  std::string input;
  // Runs on across the whole connection: a second AUTH continues in authReplies where the first
  // one stopped.
  size_t authStep = 0;
  bool inAuth = false;
  bool inData = false;
  // Counts only the current message, so the script's read limit and rate start afresh with each
  // DATA.
  size_t dataRead = 0;
  std::atomic<size_t>& dataBytes;
  // Set once and not cleared, so the stray line goes out at most once per connection, not once per
  // message.
  bool straySent = false;
  size_t accepted = 0;  // messages accepted on this connection
  std::chrono::steady_clock::time_point dataStart;
  std::vector<char> readBuffer = std::vector<char>(64 * 1024);
  std::function<void(std::string_view)> heard;  // each read outside the data

  asio::awaitable<bool> send(std::string text) {
    text += "\r\n";
    error_code ec;
    if (tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(text), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(text), kTuple);
    }
    co_return !ec;
  }

  // Takes one line off `input` and leaves the rest for the next call, so pipelined commands are
  // answered one by one. A bare LF ends a line too. False means the stream failed, ended or
  // stalled out.
  asio::awaitable<bool> readLine(std::string& line) {
    size_t feed = input.find('\n');
    while (feed == std::string::npos) {
      const size_t scanned = input.size();
      bool more = co_await fill();
      if (!more) co_return false;
      // Searches only the new bytes. With "abc" buffered and "\r\n" arriving, the search starts at
      // 3 and finds the LF at 4; the line becomes "abc" and five bytes are erased.
      feed = input.find('\n', scanned);
    }
    line = input.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    input.erase(0, feed + 1);
    co_return true;
  }

  // Reads what has arrived, up to 64 KiB; inside the data at the script's pace.
  asio::awaitable<bool> fill() {
    size_t most = readBuffer.size();
    if (inData) {
      // Only bytes read while inData is set count here; data that arrived in the same read as the
      // DATA command is already in `input`. With a limit of 1500 and a rate set, reads take at
      // most 1024 and then 476 bytes, and the next call stalls.
      if (dataRead >= script.dataReadLimit) {
        co_await stall();
        co_return false;
      }
      if (script.dataReadRate != 0) most = 1024;
      most = std::min(most, script.dataReadLimit - dataRead);
    }
    error_code ec;
    size_t n = 0;
    if (tls) {
      std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(readBuffer, most), kTuple);
    } else {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(readBuffer, most), kTuple);
    }
    if (ec) co_return false;
    input.append(readBuffer.data(), n);
    if (!inData && heard) heard(std::string_view(readBuffer.data(), n));
    if (inData) {
      dataRead += n;
      dataBytes += n;
      if (!script.strayInData.empty() && !straySent && dataRead >= script.strayInDataAfter) {
        straySent = true;
        co_await send(script.strayInData);
        // Nothing is read during this pause because the same coroutine does the reading.
        co_await pause(std::chrono::milliseconds(100));
      }
      if (script.dataReadRate != 0) {
        // The deadline is counted from the start of the data, not from the last read, so small
        // delays don't add up. At 2048 bytes a second, 1024 bytes read give 1024 * 1000000 / 2048
        // = 500000 microseconds, half a second after dataStart.
        co_await pauseUntil(dataStart +
                            std::chrono::microseconds(dataRead * 1'000'000 / script.dataReadRate));
      }
    }
    co_return true;
  }

  asio::awaitable<bool> handshake(ssl::context& context, std::string& serverName) {
    // The stream is set before the handshake and stays set if it fails, so the caller must end the
    // connection on false.
    tls = std::make_unique<ssl::stream<tcp::socket&>>(socket, context);
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
    const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
    // OpenSSL returns null when the client sent no server name.
    serverName = name ? name : "";
    co_return !ec;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds span) {
    co_await pauseUntil(std::chrono::steady_clock::now() + span);
  }

  asio::awaitable<void> pauseUntil(std::chrono::steady_clock::time_point until) {
    asio::steady_timer timer(socket.get_executor(), until);
    co_await timer.async_wait(kTuple);
  }

  // Holds what is written back until uncorked, so that separate writes leave
  // in one segment.
  void cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  asio::awaitable<void> stall() { co_await pause(std::chrono::hours(1)); }

  // A TCP reset rather than an orderly close.
  void reset() {
    error_code ignored;
    // With a linger time of zero, close discards unsent data and sends a reset.
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Continuation lines until the client stops reading; 4 MiB at most, then a
  // stall, so the peer always ends and a client without a bound waits it out.
  asio::awaitable<void> flood(std::string_view code) {
    // Each line is 3 + 1 + 1000 + 2 = 1006 bytes for a three-digit code; 64 chunks of 64 lines
    // make 4120576 bytes, just under 4 MiB.
    const std::string line = std::string(code) + "-" + std::string(1000, 'x') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    for (int i = 0; i < 64; ++i) {
      error_code ec;
      if (tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(chunk), kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(chunk), kTuple);
      }
      if (ec) co_return;
    }
    co_await stall();
  }

  // Plays the script's fault for a step in place of the reply `code` would
  // begin; false when the step has none.
  asio::awaitable<bool> misbehave(const std::string& step, std::string_view code) {
    // If a step is in several sets, reset wins over flood and flood over stall. True tells the
    // caller to end the connection, even when a flood stopped early on a write error.
    if (calm()) {
      co_return false;
    } else if (script.resetOn.contains(step)) {
      // At the greeting, a reset that came before the client saw its connect
      // complete would fail the connect instead.
      if (step.empty()) co_await pause(std::chrono::milliseconds(200));
      reset();
    } else if (script.floodOn.contains(step)) {
      co_await flood(code);
    } else if (script.stallOn.contains(step)) {
      co_await stall();
    } else {
      co_return false;
    }
    co_return true;
  }

  // With faultsAfterMessages at 1, faults wait until the first 250 after a final dot; at 0 they
  // apply from the greeting on.
  bool calm() const { return accepted < script.faultsAfterMessages; }

  // The reply to a command line, by the script and then by SMTP's usual answers.
  std::string replyTo(const std::string& line, const std::string& word) {
    // The whole line must match exactly, case included, while `word` is already upper-cased. A
    // script can thus refuse one recipient by its full line and leave other RCPT lines to the
    // "RCPT" entry or the default.
    if (auto it = script.replies.find(line); it != script.replies.end()) return it->second;
    if (auto it = script.replies.find(word); it != script.replies.end()) return it->second;
    if (word == "EHLO")
      return tls && !script.ehloAfterTls.empty() ? script.ehloAfterTls : script.ehlo;
    if (word == "HELO") return script.helo;
    if (word == "STARTTLS") return "220 go ahead";
    if (word == "QUIT") return "221 bye";
    if (word == "DATA") return "354 send it";
    if (word == "MAIL" || word == "RCPT" || word == "RSET" || word == "NOOP") return "250 ok";
    return "500 unknown command";
  }
};

// Port 0 lets the kernel pick a free port, which is read back after bind. The accept must be
// queued before the thread starts, since run() returns at once when there is no work.
SmtpPeer::SmtpPeer(std::vector<PeerScript> scripts, std::string certName,
                   const std::string& address)
    : scripts_(std::move(scripts)), acceptor_(ioc_) {
  const std::string& dir = certificateFolder();
  tls_.use_certificate_chain_file(dir + "/" + certName + ".pem");
  tls_.use_private_key_file(dir + "/" + certName + ".key", ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  // Set before listening, so that the window offered in the handshake is
  // small too: one larger than the buffer makes the kernel drop data it
  // already accepted, and the sender waits for a retransmission.
  if (std::any_of(scripts_.begin(), scripts_.end(), [](auto& s) { return s.pacesData(); })) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

// Stopping abandons sessions that are still stalled or waiting, so the join doesn't wait out their
// timers. The join comes before the members that the thread uses are destroyed.
SmtpPeer::~SmtpPeer() {
  ioc_.stop();
  thread_.join();
}

void SmtpPeer::stopListening() {
  // Posted because the acceptor is used on the peer's thread and isn't safe to share. Closing it
  // cancels the pending accept, whose handler then returns on the error.
  asio::post(ioc_, [this] { acceptor_.close(); });
}

void SmtpPeer::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    size_t index;
    {
      std::lock_guard lock(mutex_);
      // The two lists grow together under one lock, so the same index finds a connection's lines
      // and its reads.
      index = transcripts_.size();
      transcripts_.emplace_back();
      reads_.emplace_back();
    }
    // With a limit of 2, the connection with index 1 closes the acceptor; the check at the end of
    // the handler then queues no further accept.
    if (index + 1 >= acceptLimit_) acceptor_.close();
    auto session = std::make_shared<Session>(
        std::move(socket), scripts_[std::min(index, scripts_.size() - 1)], index, dataBytes_);
    // Looks the list up by index each time, because a later connection can make reads_ reallocate.
    session->heard = [this, index](std::string_view bytes) {
      std::lock_guard lock(mutex_);
      reads_[index].emplace_back(bytes);
    };
    asio::co_spawn(
        ioc_,
        [this, session]() -> asio::awaitable<void> {
          Session& s = *session;
          auto handshake = [this, session]() -> asio::awaitable<bool> {
            std::string name;
            bool ok = co_await session->handshake(tls_, name);
            // Locked only after the await, so the mutex isn't held while the coroutine is
            // suspended. The name is recorded even when the handshake fails.
            std::lock_guard lock(mutex_);
            serverNames_.push_back(name);
            co_return ok;
          };
          if (s.script.implicitTls) {
            bool ok = co_await handshake();
            if (!ok) co_return;
          }
          bool faulted = co_await s.misbehave("", s.script.greeting.substr(0, 3));
          if (faulted) co_return;
          bool sent = co_await s.send(s.script.greeting);
          // A greeting other than 220 is sent and then the connection closes, without reading a
          // command.
          if (!sent || s.script.greeting.substr(0, 3) != "220") co_return;
          std::string line;
          for (;;) {
            bool read = co_await s.readLine(line);
            if (!read) co_return;
            {
              std::lock_guard lock(mutex_);
              transcripts_[s.index].push_back(line);
            }
            std::string word = firstWord(line);
            // A line inside the AUTH exchange is the client's answer, not a command, so even
            // "QUIT" there must not be taken as one.
            if (s.inAuth) word = "";
            if (!s.calm() && s.script.closeOn.contains(word)) co_return;

            std::string reply;
            if (word == "AUTH" || s.inAuth) {
              reply = "501 no more";
              if (s.authStep < s.script.authReplies.size())
                reply = s.script.authReplies[s.authStep++];
              // Only a 334 keeps the exchange open. With replies "334 a" and "235 ok", AUTH gets
              // the first, the next line gets the second, and after that lines are commands again.
              s.inAuth = reply.substr(0, 3) == "334";
            } else {
              reply = s.replyTo(line, word);
            }
            // The reply is chosen first because a flood repeats its code.
            faulted = co_await s.misbehave(word, reply.substr(0, 3));
            if (faulted) co_return;
            if (word == "STARTTLS" && reply.substr(0, 3) == "220") {
              // Both go out in one write. send() adds CRLF only at the very end, so sentBeforeTls
              // must begin with its own CRLF to stand on a separate line.
              reply += s.script.sentBeforeTls;
              co_await s.send(reply);
              bool ok = co_await handshake();
              if (!ok) co_return;
              continue;
            }
            auto stray = s.script.strayAfter.find(word);
            if (stray != s.script.strayAfter.end()) s.cork(true);
            sent = co_await s.send(reply);
            if (stray != s.script.strayAfter.end()) {
              co_await s.send(stray->second);
              s.cork(false);
            }
            if (!sent || word == "QUIT") co_return;
            if (word == "DATA" && reply.substr(0, 3) == "354") {
              std::string data;
              // From here fill() applies the pace, limit and stray line, and stops passing reads
              // to `heard`.
              s.inData = true;
              s.dataRead = 0;
              s.dataStart = std::chrono::steady_clock::now();
              for (;;) {
                read = co_await s.readLine(line);
                if (!read) co_return;
                if (line == ".") break;
                // Lines are kept as received, so a dot doubled by the client stays doubled; line
                // ends are stored as CRLF.
                data += line + "\r\n";
              }
              s.inData = false;
              // Counted before any fault at the dot, so a message whose reply never comes is still
              // counted here, though not stored in messages_.
              ++dataEnds_;
              std::string ending = "250 queued";
              if (auto it = s.script.replies.find("."); it != s.script.replies.end())
                ending = it->second;
              if (!s.calm() && s.script.closeOn.contains(".")) co_return;
              faulted = co_await s.misbehave(".", ending.substr(0, 3));
              if (faulted) co_return;
              {
                // Stored before the reply is sent, so a client that has seen the reply will find
                // the message. A refused message is stored too.
                std::lock_guard lock(mutex_);
                messages_.push_back(data);
                transcripts_[s.index].push_back(".");
              }
              co_await s.send(ending);
              if (ending.substr(0, 3) == "250") ++s.accepted;
              if (s.script.idleClose.count() > 0) {
                co_await s.pause(s.script.idleClose);
                if (!s.script.idleLine.empty()) co_await s.send(s.script.idleLine);
                co_return;
              }
            }
          }
        },
        asio::detached);
    if (acceptor_.is_open()) accept();
  });
}

std::vector<std::vector<std::string>> SmtpPeer::transcripts() const {
  std::lock_guard lock(mutex_);
  return transcripts_;
}

// Polls 200 times, 5 ms apart, so for about a second. It returns silently if the count isn't
// reached, so the caller must check for itself. The sleep is outside the lock so that the peer's
// thread can add connections.
void SmtpPeer::waitForConnections(size_t count) const {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (transcripts_.size() >= count) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::vector<std::string>> SmtpPeer::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<std::string> SmtpPeer::serverNames() const {
  std::lock_guard lock(mutex_);
  return serverNames_;
}

std::vector<std::string> SmtpPeer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

const std::string& SmtpPeer::certificateFolder() {
  // The static's initializer runs once even when threads race to it; if it throws, the next call
  // tries again.
  static const std::string folder = [] {
    // Static, so that the removal at exit can still read it.
    static char dir[] = "/tmp/ferrypost-certs-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("cannot make a folder for test certificates");
    // Every test process makes its own folder: none is left behind.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    std::string command =
        std::string("bash ") + FERRYPOST_SOURCE_DIR + "/tests/fixtures/make_certs.sh " + dir;
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("cannot make test certificates");
    return std::string(dir);
  }();
  return folder;
}

}  // namespace ferrypost::testing
