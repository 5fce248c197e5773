// Counters, gauges and histograms written from any thread without a lock, read as Prometheus text.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrypost::metrics {

// How a request ended, as the caller sees it.
enum class Outcome : std::uint8_t {
  Success,
  RequestError,   // the request could not be read or used: bad JSON, no host, bad Base64, bad key
  DeliveryError,  // the SMTP side failed or refused
  Busy,           // no room now: 503
  Repeated,       // a repeat of an Idempotency-Key answered with the first reply
};
inline constexpr std::size_t kOutcomes = 5;

// The parts of a delivery timed on their own.
enum class Phase : std::uint8_t {
  Connect,   // name lookup and TCP connect
  Tls,       // the TLS handshake (implicit, or after STARTTLS)
  Auth,      // AUTH and its exchanges
  Transfer,  // the message's bytes and the reply to the final dot
};
inline constexpr std::size_t kPhases = 4;

// The SMTP step a reply answers.
enum class Step : std::uint8_t {
  Greeting,
  Hello,
  StartTls,
  Auth,
  Mail,
  Rcpt,
  Data,
  Dot,
  Rset,
  Quit
};
inline constexpr std::size_t kSteps = 10;

// Bucket bounds in seconds, shared by every histogram: SMTP steps on loopback
// take milliseconds, a slow server's tens of seconds.
inline constexpr std::array<double, 14> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  5,     10,   30};

class Histogram {
 public:
  void observe(std::chrono::steady_clock::duration spent);
  // Appends the _bucket, _sum and _count lines; `labels` ("phase=\"tls\"") may be empty.
  void render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> counts_{};  // the last is +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

// Relaxed atomics: each figure is consistent on its own, which is all a scrape needs.
struct Registry {
  std::array<std::atomic<std::uint64_t>, kOutcomes> requests{};
  // Replies by status code, 100 to 599.
  std::array<std::atomic<std::uint64_t>, 500> httpStatuses{};
  std::atomic<std::int64_t> httpConnectionsOpen{0};
  std::atomic<std::uint64_t> httpReceivedBytes{0};
  std::atomic<std::uint64_t> httpSentBytes{0};
  std::atomic<std::uint64_t> attachmentBytes{0};
  std::atomic<std::int64_t> deliveriesInFlight{0};
  Histogram deliveryTime;
  std::array<Histogram, kPhases> phaseTime;
  // Replies by step and class: 1xx to 5xx, then any other code.
  std::array<std::array<std::atomic<std::uint64_t>, 6>, kSteps> smtpReplies{};
};

Registry& registry();

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
inline void countRequest(Outcome outcome) { add(registry().requests[std::size_t(outcome)]); }
void countHttpStatus(unsigned status);
void countSmtpReply(Step step, int code);
inline void observePhase(Phase phase, std::chrono::steady_clock::duration spent) {
  registry().phaseTime[std::size_t(phase)].observe(spent);
}

// Holds one count of a gauge up from construction to destruction.
class GaugeHold {
 public:
  explicit GaugeHold(std::atomic<std::int64_t>& gauge) : gauge_(&gauge) {
    gauge_->fetch_add(1, std::memory_order_relaxed);
  }
  ~GaugeHold() {
    if (gauge_) gauge_->fetch_sub(1, std::memory_order_relaxed);
  }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  GaugeHold& operator=(GaugeHold&&) = delete;

 private:
  std::atomic<std::int64_t>* gauge_;
};

// The whole exposition (text format 0.0.4): the registry, the process's
// figures from /proc, and a build-info gauge with `version`.
std::string render(std::string_view version);

}  // namespace ferrypost::metrics
