// The metrics registry and its Prometheus text rendering, with the process's own figures.
#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace ferrypost::metrics {
namespace {

constexpr std::array<std::string_view, kOutcomes> kOutcomeNames{
    "success", "request_error", "delivery_error", "busy", "repeated"};
constexpr std::array<std::string_view, kPhases> kPhaseNames{"connect", "tls", "auth", "transfer"};
constexpr std::array<std::string_view, kSteps> kStepNames{
    "greeting", "hello", "starttls", "auth", "mail", "rcpt", "data", "dot", "rset", "quit"};
constexpr std::array<std::string_view, 6> kClassNames{"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The shortest text that reads back as the same double: "0.005", "10".
std::string number(double value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  sample(out, name, labels, std::to_string(value));
}

std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + std::string(value) + "\"";
}

// What /proc says of this process; zero where it cannot be read.
struct ProcessFigures {
  double cpuSeconds = 0;
  double startTime = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
};

double bootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> value;
      return value;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

ProcessFigures processFigures() {
  ProcessFigures figures;
  const double ticks = double(sysconf(_SC_CLK_TCK));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  if (size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      figures.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      figures.startTime = bootTime() + std::stod(f[19]) / ticks;
      figures.virtualBytes = std::stoull(f[20]);
      figures.residentBytes = std::stoull(f[21]) * std::uint64_t(sysconf(_SC_PAGESIZE));
    }
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++figures.openFds;
    }
    closedir(fds);
    if (figures.openFds > 0) --figures.openFds;  // the directory's own descriptor
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxFds = limit.rlim_cur;
  return figures;
}

}  // namespace

void Histogram::observe(std::chrono::steady_clock::duration spent) {
  const double seconds = std::chrono::duration<double>(spent).count();
  size_t at = 0;
  while (at < kBuckets.size() && seconds > kBuckets[at]) ++at;
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
  sumNanos_.fetch_add(nanos > 0 ? std::uint64_t(nanos) : 0, std::memory_order_relaxed);
}

void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    cumulative += load(counts_[i]);
    const std::string le = i < kBuckets.size() ? number(kBuckets[i]) : "+Inf";
    sample(out, bucket, prefix + label("le", le), cumulative);
  }
  sample(out, std::string(name) + "_sum", labels, number(double(load(sumNanos_)) / 1e9));
  sample(out, std::string(name) + "_count", labels, cumulative);
}

Registry& registry() {
  static Registry instance;
  return instance;
}

void countHttpStatus(unsigned status) {
  if (status >= 100 && status < 600) add(registry().httpStatuses[status - 100]);
}

void countSmtpReply(Step step, int code) {
  const size_t kind = code >= 100 && code < 600 ? size_t(code / 100 - 1) : 5;
  add(registry().smtpReplies[size_t(step)][kind]);
}

std::string render(std::string_view version) {
  const Registry& r = registry();
  std::string out;
  out.reserve(16 * 1024);

  head(out, "ferrypost_requests_total", "counter", "Requests by how they ended.");
  for (size_t i = 0; i < kOutcomes; ++i) {
    sample(out, "ferrypost_requests_total", label("outcome", kOutcomeNames[i]),
           load(r.requests[i]));
  }
  head(out, "ferrypost_http_responses_total", "counter", "HTTP replies by status code.");
  for (size_t i = 0; i < r.httpStatuses.size(); ++i) {
    // Only the codes that occurred: most of the 500 never do.
    if (std::uint64_t n = load(r.httpStatuses[i])) {
      sample(out, "ferrypost_http_responses_total", label("code", std::to_string(i + 100)), n);
    }
  }
  head(out, "ferrypost_http_connections_open", "gauge", "HTTP connections open now.");
  sample(out, "ferrypost_http_connections_open", "",
         std::to_string(r.httpConnectionsOpen.load(std::memory_order_relaxed)));
  head(out, "ferrypost_http_received_bytes_total", "counter", "Bytes read from HTTP clients.");
  sample(out, "ferrypost_http_received_bytes_total", "", load(r.httpReceivedBytes));
  head(out, "ferrypost_http_sent_bytes_total", "counter", "Bytes written to HTTP clients.");
  sample(out, "ferrypost_http_sent_bytes_total", "", load(r.httpSentBytes));
  head(out, "ferrypost_attachment_bytes_total", "counter", "Decoded bytes of attachments sent.");
  sample(out, "ferrypost_attachment_bytes_total", "", load(r.attachmentBytes));
  head(out, "ferrypost_deliveries_in_flight", "gauge", "Deliveries under way now.");
  sample(out, "ferrypost_deliveries_in_flight", "",
         std::to_string(r.deliveriesInFlight.load(std::memory_order_relaxed)));
  head(out, "ferrypost_delivery_duration_seconds", "histogram",
       "Time of a delivery, from its start to its outcome, over every server tried.");
  r.deliveryTime.render(out, "ferrypost_delivery_duration_seconds", "");
  head(out, "ferrypost_smtp_phase_duration_seconds", "histogram",
       "Time of each phase of an SMTP dialogue that completed it.");
  for (size_t i = 0; i < kPhases; ++i) {
    r.phaseTime[i].render(out, "ferrypost_smtp_phase_duration_seconds",
                          label("phase", kPhaseNames[i]));
  }
  head(out, "ferrypost_smtp_replies_total", "counter",
       "SMTP server replies by the step they answer and their class.");
  for (size_t s = 0; s < kSteps; ++s) {
    for (size_t c = 0; c < kClassNames.size(); ++c) {
      if (std::uint64_t n = load(r.smtpReplies[s][c])) {
        sample(out, "ferrypost_smtp_replies_total",
               label("step", kStepNames[s]) + "," + label("class", kClassNames[c]), n);
      }
    }
  }

  const ProcessFigures p = processFigures();
  head(out, "process_cpu_seconds_total", "counter",
       "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", number(p.cpuSeconds));
  head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", p.residentBytes);
  head(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", p.virtualBytes);
  head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", p.openFds);
  head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", "", p.maxFds);
  head(out, "process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", number(p.startTime));

  head(out, "ferrypost_build_info", "gauge", "Always 1; its label names the version running.");
  sample(out, "ferrypost_build_info", label("version", version), 1);
  return out;
}

}  // namespace ferrypost::metrics
