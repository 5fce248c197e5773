/*
 * Finds the media type for a file name by its extension, in a map filled once: build() puts in the
 * built-in entries, then each registry line overwrites or adds to them through addRegistryEntry().
 * registryValue() checks each registry type with a small parser whose helpers share one index into
 * the text, each leaving it where the next goes on. The map does not change after call_once has
 * run build(), which is why lookup() can read it without a lock and hand out views into it.
 */
#include "delivery/mail/media_types.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/text.h"

namespace ferrypost {
namespace {

// Keys are in lower case and keep the dot, as lookup() cuts names. build() copies these without
// registryValue(), so text types must spell out their charset here.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Controls, space, DEL and bytes from 0x80 up are refused with the RFC 2045 separators, so a token
// is plain ASCII.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void skipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Stops at the first character that cannot be in a token; an empty result means there was none,
// and the caller decides whether that is an error.
std::string_view takeToken(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// A quoted string's content, or nothing when it does not close.
std::optional<std::string> takeQuoted(std::string_view s, size_t& i) {
  std::string out;
  // Starts on the opening quote and steps over it; on success the index ends just past the closing
  // one.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') {
      ++i;
      return out;
    }
    // A backslash makes the next character literal, so a\"b inside the quotes gives a"b and does
    // not end the string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;                               // "type/subtype", in lower case
  std::map<std::string, std::string> parameters;  // names in lower case
};

// RFC 2045: type "/" subtype *(";" attribute "=" value); nothing when malformed.
std::optional<MediaType> parseMediaType(std::string_view s) {
  size_t i = 0;
  skipBlanks(s, i);
  std::string_view type = takeToken(s, i);
  if (type.empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  std::string_view subtype = takeToken(s, i);
  if (subtype.empty()) return std::nullopt;
  MediaType mt{asciiLower(type) + "/" + asciiLower(subtype), {}};
  // With "text/html; Charset=UTF-8" the first pass takes the ";", the name and the value, and the
  // second finds the end: the type is "text/html" and "charset" maps to "UTF-8". Values keep their
  // case.
  for (;;) {
    skipBlanks(s, i);
    if (i == s.size()) return mt;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skipBlanks(s, i);
    if (i == s.size()) return mt;  // a trailing ";" is tolerated
    std::string_view name = takeToken(s, i);
    skipBlanks(s, i);
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipBlanks(s, i);
    std::string value;
    if (i < s.size() && s[i] == '"') {
      auto quoted = takeQuoted(s, i);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(takeToken(s, i));
      if (value.empty()) return std::nullopt;
    }
    auto [_, fresh] = mt.parameters.emplace(asciiLower(name), std::move(value));
    // emplace keeps the first value and reports the clash; as names are lowered first, "Charset"
    // repeats "charset".
    if (!fresh) return std::nullopt;  // a repeated parameter
  }
}

// Parameters come out in the map's name order, not as first written. A value that is no token, the
// empty one included, has to be quoted to be read back.
std::string formatMediaType(const MediaType& mt) {
  std::string out = mt.type;
  for (const auto& [name, value] : mt.parameters) {
    out.append("; ").append(name).append("=");
    if (isToken(value)) {
      out.append(value);
    } else {
      appendQuotedString(out, value);
    }
  }
  return out;
}

// The type as the table keeps it, or nothing when the entry is skipped.
std::optional<std::string> registryValue(std::string_view extension, std::string_view value) {
  // A plain-text entry for ".js" would replace the built-in JavaScript type, so it is passed over.
  if (extension == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) {
    return std::nullopt;
  }
  auto parsed = parseMediaType(value);
  if (!parsed) return std::nullopt;
  // "text/csv" becomes "text/csv; charset=utf-8". A type that needs no charset added is kept as
  // written, not rebuilt from its parts.
  if (value.substr(0, 5) == "text/" && !parsed->parameters.contains("charset")) {
    parsed->parameters["charset"] = "utf-8";
    return formatMediaType(*parsed);
  }
  return std::string(value);
}

}  // namespace

std::string lowerExtension(std::string_view extension) {
  bool ascii = std::all_of(extension.begin(), extension.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return asciiLower(extension);
  // Made once and kept for the life of the process, so the mapping does not depend on the locale
  // the program runs in. newlocale can fail, hence the test before towlower_l.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  for (size_t i = 0; i < extension.size();) {
    size_t n = validUtf8Length(extension.substr(i));
    // A byte that starts no valid sequence is copied unchanged, so the loop still moves forward.
    if (n == 0) {
      out.push_back(extension[i++]);
      continue;
    }
    char32_t cp = decodeUtf8(extension.substr(i, n));
    i += n;
    // towlower_l gives one character for one, so this mapping to two has to be made by hand.
    if (cp == 0x130) {  // capital I with dot above lowers to i and a combining dot
      out.append("i\xCC\x87");
      continue;
    }
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    appendUtf8(out, cp);
  }
  return out;
}

MediaTypeTable::MediaTypeTable(std::string registryPath) : registryPath_(std::move(registryPath)) {}

// Stored as written and in lower case: an entry for "Z" answers both ".Z" and ".z". A later line
// for the same extension wins, and a skipped type leaves the earlier entry in place.
void MediaTypeTable::addRegistryEntry(const std::string& extension, std::string_view type) {
  auto value = registryValue(extension, type);
  if (!value) return;
  types_[extension] = *value;
  types_[lowerExtension(extension)] = *value;
}

void MediaTypeTable::build() {
  for (const auto& [ext, type] : kBuiltIn) types_[ext] = type;
  if (registryPath_.empty()) return;
  // A file that cannot be opened fails the first getline, which leaves the built-in entries alone
  // in the table.
  std::ifstream in(registryPath_);
  std::string line;
  // Each line: a media type, then the extensions (without dots) that map to it.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type) || type[0] == '#') continue;
    while (words >> extension) {
      if (extension[0] == '#') break;
      addRegistryEntry("." + extension, type);
    }
  }
}

void MediaTypeTable::load() {
  // If build() throws, the flag stays unset and the next call tries again.
  std::call_once(built_, [this] { build(); });
}

std::string_view MediaTypeTable::lookup(std::string_view fileName) {
  load();
  size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(fileName.substr(dot));
    // The exact spelling goes first, so an entry that differs only by case keeps its own type;
    // ".PNG" usually misses here and is then found as ".png". Only the last dot counts: "a.tar.gz"
    // is looked up as ".gz".
    if (auto it = types_.find(extension); it != types_.end()) return it->second;
    if (auto it = types_.find(lowerExtension(extension)); it != types_.end()) return it->second;
  }
  return "application/octet-stream";
}

MediaTypeTable& mediaTypes() {
  static MediaTypeTable table;
  return table;
}

}  // namespace ferrypost
