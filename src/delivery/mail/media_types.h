#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferrypost {

// Extension to media type: the built-in entries, then the host's registry
// (a mime.types file). Built once, by load() or the first lookup; concurrent
// first lookups wait for that build, and later lookups read it without locks.
class MediaTypeTable {
 public:
  explicit MediaTypeTable(std::string registryPath = "/etc/mime.types");

  // Reads the registry now, so that no request waits for it.
  void load();

  // The media type for a reduced file name; "application/octet-stream" when unknown.
  std::string_view lookup(std::string_view fileName);

 private:
  void build();
  void addRegistryEntry(const std::string& extension, std::string_view type);

  std::string registryPath_;
  std::once_flag built_;
  std::unordered_map<std::string, std::string> types_;
};

// The process-wide table, reading the host's registry.
MediaTypeTable& mediaTypes();

// Lower case for an extension: ASCII letters, and non-ASCII text by Unicode case mapping.
std::string lowerExtension(std::string_view extension);

}  // namespace ferrypost
