// The histograms' buckets and the exposition's labels.
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ferrypost::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A time on a bound counts in that bound's bucket ("le" is less or equal);
// buckets are cumulative, and bounds print as Prometheus writes them.
TEST(Metrics, HistogramBucketsAreCumulativeAndInclusive) {
  Histogram histogram;
  histogram.observe(milliseconds(1));       // on the first bound
  histogram.observe(microseconds(1001));    // just past it
  histogram.observe(milliseconds(10'000));  // on "10"
  histogram.observe(std::chrono::seconds(31));
  std::string out;
  histogram.render(out, "x_seconds", "phase=\"tls\"");
  for (const char* line : {
           "x_seconds_bucket{phase=\"tls\",le=\"0.001\"} 1\n",
           "x_seconds_bucket{phase=\"tls\",le=\"0.0025\"} 2\n",
           "x_seconds_bucket{phase=\"tls\",le=\"5\"} 2\n",
           "x_seconds_bucket{phase=\"tls\",le=\"10\"} 3\n",
           "x_seconds_bucket{phase=\"tls\",le=\"30\"} 3\n",
           "x_seconds_bucket{phase=\"tls\",le=\"+Inf\"} 4\n",
           "x_seconds_sum{phase=\"tls\"} 41.002001\n",
           "x_seconds_count{phase=\"tls\"} 4\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

// Replies are counted by class whatever code a server makes up.
TEST(Metrics, SmtpRepliesByStepAndClass) {
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {250, "ferrypost_smtp_replies_total{step=\"rcpt\",class=\"2xx\"} "},
      {599, "ferrypost_smtp_replies_total{step=\"rcpt\",class=\"5xx\"} "},
      {699, "ferrypost_smtp_replies_total{step=\"rcpt\",class=\"other\"} "},
      {0, "ferrypost_smtp_replies_total{step=\"rcpt\",class=\"other\"} "},
  };
  for (const auto& c : cases) {
    countSmtpReply(Step::Rcpt, c.code);
    EXPECT_NE(render("1.0.0").find(c.line), std::string::npos) << c.code;
  }
  EXPECT_NE(render("1.0.0").find("ferrypost_build_info{version=\"1.0.0\"} 1\n"), std::string::npos);
}

// The figure after a histogram's "_count " in its rendering.
std::uint64_t renderedCount(const Histogram& histogram) {
  std::string out;
  histogram.render(out, "x_seconds", "");
  const size_t at = out.find("x_seconds_count ");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 16));
}

// Written from several threads while scraped: no count is lost, and no scrape
// shows less than the one before.
TEST(Metrics, HistogramCountsFromManyThreadsWhileRendered) {
  constexpr int kThreads = 4;
  constexpr int kObservations = 20'000;
  Histogram histogram;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&histogram, t] {
      for (int i = 0; i < kObservations; ++i) histogram.observe(microseconds(i % 50 * 1000 + t));
    });
  }
  std::uint64_t last = 0;
  for (int scrape = 0; scrape < 200; ++scrape) {
    const std::uint64_t now = renderedCount(histogram);
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(renderedCount(histogram), std::uint64_t(kThreads) * kObservations);
}

}  // namespace
}  // namespace ferrypost::metrics
