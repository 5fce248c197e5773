#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include "base/log.h"
#include "base/metrics.h"
#include "base/shared_budget.h"
#include "delivery/mail/media_types.h"
#include "delivery/send_email.h"
#include "delivery/smtp/session_pool.h"
#include "endpoint/handler.h"
#include "http/http_server.h"
#include "shell/options.h"
#include "shell/service_manager.h"

using namespace ferrypost;

namespace {

// Thousands of concurrent connections need more than the usual 1024 descriptors.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Large request buffers go back to the system when freed. glibc would raise
// this threshold at the first such free and keep later ones in its heaps, so
// memory would stay at its peak after a burst.
void returnLargeBuffers() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// Process listings show argv: blot out the password where it was given.
void hidePassword(char** argv, const std::vector<ArgumentSpan>& spans) {
  for (const ArgumentSpan& span : spans) {
    char* value = argv[span.index] + span.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartOptions options;
  ParseResult parsed = parseOptions(argc, argv, options, std::cout, std::cerr);
  if (parsed.status == ParseStatus::Help) return 0;
  if (parsed.status == ParseStatus::Bad) return 2;
  hidePassword(argv, parsed.passwordSpans);
  setLogFormat(options.logFormat);
  // Before any thread starts: taking the socket edits the environment.
  const Result<std::optional<int>> passed = takeListeningSocket();
  if (!passed) {
    logLine(passed.error().text);
    return 2;
  }
  raiseOpenFileLimit();
  returnLargeBuffers();
  // A log reader that goes away must not take the service with it.
  std::signal(SIGPIPE, SIG_IGN);
  // Settings are read only at start, so these have nothing to do, and their
  // default action would end the service mid-delivery. Set before any thread
  // starts, so every thread inherits it.
  for (int ignored : {SIGHUP, SIGUSR1, SIGUSR2}) std::signal(ignored, SIG_IGN);

  // Read the host's media types now: the first attachment would pay for it.
  mediaTypes().load();
  const CommandLineSettings settings = options.settings;
  // Every connection's deliveries draw on one count of slots.
  SharedBudget deliveries(settings.maxDeliveries);
  // The port as bound, so "-port=0" tells which one the system chose.
  auto announce = [&settings](std::int64_t port) {
    logEvent("started",
             joinOperands({"ferrypost server started, listening on port: ", port,
                           " host:", settings.smtp.host,
                           " allow json smtp information:", settings.smtpOverride}),
             {{"port", port},
              {"smtp_host", settings.smtp.host},
              {"smtp_port", settings.smtp.port},
              {"smtp_override", settings.smtpOverride}});
  };
  ServerSettings server = options.server;
  server.metricsPage = [] { return metrics::render(FERRYPOST_VERSION); };
  if (*passed) server.listener = **passed;
  server.ready = [] { notifyServiceManager("READY=1"); };
  server.stopping = [] { notifyServiceManager("STOPPING=1"); };
  // Besides its deliveries, each thread holds the goodbyes that outlive them
  // and, with a pool, up to -smtppool idle SMTP connections kept for reuse
  // (which say QUIT when the stop begins) and the goodbyes of those it ends.
  server.descriptorsPerThread = kGoodbyesPerThread;
  if (settings.sender.pool > 0) {
    server.atStop = [] { return smtp::endIdleSessions(); };
    server.descriptorsPerThread += settings.sender.pool + smtp::kFarewellsPerThread;
  }
  const Result<> served = serveHttp(
      options.port,
      [&settings, &deliveries](ReplyWriter& writer, RequestBody& body) {
        return sendRequestedEmail(writer, body, settings, deliveries);
      },
      announce, server);
  // The end of serving exits at once, cutting off whatever is still in flight:
  // no static destructors or exit handlers run (OpenSSL's cleanup, the
  // sanitizers' leak check). Every server thread has been joined by now.
  // A process ended from outside writes no end line.
  if (served) std::_Exit(0);
  // A supervisor restarts a service that failed only when it says so.
  logEvent("failed", served.error().text, {{"error", served.error().text}});
  logEvent("ended", joinOperands({"ferrypost server ended"}));
  std::_Exit(1);
}
