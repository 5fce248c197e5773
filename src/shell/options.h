#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "endpoint/smtp_settings.h"
#include "http/http_server.h"

namespace ferrypost {

struct StartOptions {
  std::int64_t port = 8080;
  CommandLineSettings settings;
  ServerSettings server;
  LogFormat logFormat = LogFormat::Text;
};

enum class ParseStatus { Serve, Help, Bad };

// Where in argv a value was read, so a secret can be blotted out afterwards.
struct ArgumentSpan {
  int index;
  size_t offset;
};

struct ParseResult {
  ParseStatus status = ParseStatus::Serve;
  std::vector<ArgumentSpan> passwordSpans;
};

// Parses argv[1..] into options. On a help request or a bad command line the
// message (if any) and the usage text have been written to out and err.
ParseResult parseOptions(int argc, const char* const* argv, StartOptions& options,
                         std::ostream& out, std::ostream& err);

// The whole usage text, each piece on its own stream.
void writeUsage(std::string_view programName, std::ostream& out, std::ostream& err);

}  // namespace ferrypost
